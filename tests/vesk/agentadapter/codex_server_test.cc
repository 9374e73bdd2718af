// The Codex app-server agent against the fake codex program: the JSON-RPC conversation, the
// spare thread, answers of completed and failed turns, requests from the server, and a server
// that dies.

#include "vesk/agentadapter/codex_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "testing/eventually.h"
#include "testing/fake_programs.h"
#include "testing/matchers.h"
#include "testing/procs.h"
#include "testing/temp_dir.h"

namespace vesk::agentadapter {
namespace {

using base::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_vesk::ErrorIs;
using testing_vesk::ErrorMatches;
using testing_vesk::Eventually;
using testing_vesk::FakeProgram;
using testing_vesk::IsOk;
using testing_vesk::Running;
using namespace std::chrono_literals;

class CodexServerTest : public ::testing::Test {
 protected:
  CodexServer::Options Options() const { return {.bin = fake_.path(), .workdir = work_.path()}; }
  static Turn MakeTurn(std::string model = "") {
    return Turn{.index = 1, .model = std::move(model), .prompt = "the prompt"};
  }
  std::vector<std::string> Starts() const { return base::Fields(fake_.Read("starts")); }
  // Every message the agent sent, in order.
  std::vector<Json> Received() const {
    return base::ParseLines(fake_.Read("received.jsonl")).values;
  }
  // The methods of the requests the agent sent (with the thread of each turn/start).
  std::vector<std::string> Methods() const {
    std::vector<std::string> out;
    for (const Json& m : Received()) {
      if (!m.contains("method")) continue;
      std::string line = m.at("method").get<std::string>();
      if (line == "turn/start") line += " " + m.at("params").at("threadId").get<std::string>();
      out.push_back(line);
    }
    return out;
  }

  FakeProgram fake_{"codex"};
  testing_vesk::TempDir work_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(CodexServerTest, SpeaksTheAppServerProtocolAndKeepsASpareThread) {
  CodexServer agent(Options());
  ASSERT_THAT(agent.Warm(ctx_), IsOk());
  EXPECT_THAT(fake_.Calls(), ElementsAre(ElementsAre("app-server")));
  std::vector<Json> sent = Received();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(
      sent[0],
      (Json{{"jsonrpc", "2.0"},
            {"id", 1},
            {"method", "initialize"},
            {"params", {{"clientInfo", {{"name", "tovrask-agentadapter"}, {"version", "1"}}}}}}));
  EXPECT_EQ(sent[1], (Json{{"jsonrpc", "2.0"}, {"method", "initialized"}}));
  EXPECT_EQ(sent[2]["method"], "thread/start");
  EXPECT_EQ(sent[2]["params"]["sandbox"], "read-only");
  EXPECT_EQ(sent[2]["params"]["approvalPolicy"], "never");
  EXPECT_EQ(sent[2]["params"]["cwd"], work_.path());
  EXPECT_FALSE(sent[2]["params"].contains("model"));

  // Each turn runs in the spare thread prepared after the one before.
  auto first = agent.Execute(ctx_, MakeTurn());
  ASSERT_THAT(first, IsOk());
  EXPECT_THAT(*first, HasSubstr("fake codex answer 1"));
  ASSERT_TRUE(Eventually([&] { return agent.HasSpare(); }));
  auto second = agent.Execute(ctx_, MakeTurn());
  ASSERT_THAT(second, IsOk());
  EXPECT_THAT(*second, HasSubstr("fake codex answer 2"));
  ASSERT_TRUE(Eventually([&] { return agent.HasSpare(); }));
  EXPECT_THAT(Methods(),
              ElementsAre("initialize", "initialized", "thread/start", "turn/start thread-1",
                          "thread/start", "turn/start thread-2", "thread/start"));
  EXPECT_EQ(Received()[3]["params"]["input"],
            Json::parse(R"([{"type":"text","text":"the prompt"}])"));
  EXPECT_EQ(Starts().size(), 1u);

  // A turn for another model does not take the spare.
  ASSERT_THAT(agent.Execute(ctx_, MakeTurn("o4")), IsOk());
  std::vector<Json> all = Received();
  ASSERT_GE(all.size(), 9u);
  EXPECT_EQ(all[7]["method"], "thread/start");
  EXPECT_EQ(all[7]["params"]["model"], "o4");
  EXPECT_EQ(all[8]["params"]["threadId"], "thread-4");
}

TEST_F(CodexServerTest, WithReuseEveryTurnContinuesOneThread) {
  CodexServer::Options o = Options();
  o.reuse = true;
  CodexServer agent(o);
  for (int i = 0; i < 3; ++i) ASSERT_THAT(agent.Execute(ctx_, MakeTurn()), IsOk());
  EXPECT_THAT(Methods(),
              ElementsAre("initialize", "initialized", "thread/start", "turn/start thread-1",
                          "turn/start thread-1", "turn/start thread-1"));
}

TEST_F(CodexServerTest, AnswersOfCompletedAndFailedTurns) {
  // Two agent messages: the second is the answer; a request from the server is refused and a
  // reply with a non-numeric id ignored on the way.
  fake_.Write(
      "turn-1.notes",
      R"({"id":7,"method":"item/commandExecution/requestApproval","params":{"threadId":"THREAD"}})"
      "\n"
      R"({"id":"abc","result":{}})"
      "\n"
      R"({"method":"turn/completed","params":{"threadId":"other","turn":{"status":"failed"}}})"
      "\n"
      R"({"method":"turn/completed","params":{"threadId":"THREAD","turn":{"status":"completed",)"
      R"("error":null,"items":[{"type":"agentMessage","text":"one"},{"type":"reasoning",)"
      R"("text":"hm"},{"type":"agentMessage","text":" two "},{"type":"agentMessage","text":" "}]}}})"
      "\n");
  // A failed turn without an error of its own takes the message of the "error" notification.
  fake_.Write(
      "turn-2.notes",
      R"({"method":"error","params":{"threadId":"THREAD","error":{"message":"quota exceeded"}}})"
      "\n"
      R"({"method":"turn/completed","params":{"threadId":"THREAD","turn":{"status":"failed",)"
      R"("error":null,"items":[]}}})"
      "\n");
  fake_.Write(
      "turn-3.notes",
      R"({"method":"turn/completed","params":{"threadId":"THREAD","turn":{"status":"completed","items":[]}}})"
      "\n");
  fake_.Write("turn-4.notes",
              R"({"method":"turn/completed","params":{"threadId":"THREAD","turn":"nonsense"}})"
              "\n");
  CodexServer agent(Options());
  EXPECT_EQ(agent.Execute(ctx_, MakeTurn()).value_or(""), "two");
  // The refusal is written beside the turn; the fake reads it when it gets to it.
  EXPECT_TRUE(Eventually([&] {
    for (const Json& m : Received()) {
      if (m.value("id", Json()) == 7 && m.contains("error")) {
        return m.at("error") == Json{{"code", -32601}, {"message", "not supported by this client"}};
      }
    }
    return false;
  }));
  EXPECT_THAT(agent.Execute(ctx_, MakeTurn()), ErrorIs("codex: turn failed: quota exceeded"));
  EXPECT_THAT(agent.Execute(ctx_, MakeTurn()), ErrorIs("the session produced no text"));
  EXPECT_THAT(agent.Execute(ctx_, MakeTurn()), ErrorMatches(StartsWith("codex: turn/completed: ")));
  // Every failure stops the server; the turn after one starts a new server.
  EXPECT_EQ(Starts().size(), 3u);
}

TEST_F(CodexServerTest, ADyingServerFailsTheTurnAndTheNextTurnStartsANewOne) {
  fake_.Write("turn-1.mode", "die");
  CodexServer agent(Options());
  ASSERT_THAT(agent.Warm(ctx_), IsOk());
  EXPECT_THAT(agent.Execute(ctx_, MakeTurn()),
              ErrorIs("codex: the process stopped (exit status 3); stderr: codex: the model "
                      "connection broke"));
  const auto start = std::chrono::steady_clock::now();
  auto reply = agent.Execute(ctx_, MakeTurn());
  ASSERT_THAT(reply, IsOk());
  EXPECT_THAT(*reply, HasSubstr("fake codex answer 2"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);  // the back-off
  EXPECT_EQ(Starts().size(), 2u);
}

TEST_F(CodexServerTest, ServersThatCannotStartOrInitialise) {
  fake_.Write("start.mode", "fail");
  CodexServer agent(Options());
  EXPECT_THAT(agent.Execute(ctx_, MakeTurn()),
              ErrorIs("codex: the process stopped (exit status 1); stderr: codex: cannot start"));
  fake_.Hide();
  auto [ctx, cancel] = base::WithTimeout(ctx_, 5s);
  EXPECT_THAT(agent.Execute(ctx, MakeTurn()),
              ErrorMatches(StartsWith("start " + fake_.path() + ": ")));
}

TEST_F(CodexServerTest, CancellingOrClosingEndsTheTurnAndTheServer) {
  fake_.Write("turn-1.mode", "hang");
  fake_.Write("turn-2.mode", "hang");
  CodexServer agent(Options());
  auto [ctx, cancel] = base::WithTimeout(ctx_, 300ms);
  EXPECT_THAT(agent.Execute(ctx, MakeTurn()), ErrorIs("context deadline exceeded"));
  ASSERT_TRUE(Eventually([&] { return Starts().size() == 1; }));
  EXPECT_TRUE(Eventually([&] { return !Running(std::stoi(Starts()[0])); }));

  // On a slow machine the first turn may have ended before its turn/start went out.
  const std::string turns_before = fake_.Read("turns");
  std::thread closer([&] {
    EXPECT_TRUE(Eventually([&] {
      const std::string turns = fake_.Read("turns");
      return !turns.empty() && turns != turns_before;
    }));
    EXPECT_THAT(agent.Close(), IsOk());
  });
  EXPECT_THAT(agent.Execute(ctx_, MakeTurn()),
              ErrorMatches(StartsWith("codex: the process stopped")));
  closer.join();
  EXPECT_THAT(agent.Execute(ctx_, MakeTurn()), ErrorIs("agentadapter: agent is closed"));
  ASSERT_EQ(Starts().size(), 2u);
  EXPECT_TRUE(Eventually([&] { return !Running(std::stoi(Starts()[1])); }));
}

}  // namespace
}  // namespace vesk::agentadapter
