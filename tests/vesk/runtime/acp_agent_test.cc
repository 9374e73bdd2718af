/*
 * Tests ACPAgent against a fake program that replays a scripted list of JSON-RPC lines whenever it
 * receives a session prompt. The helpers build those lines: Line stamps the protocol version and
 * ends the line, Chunk makes a text update for session s-1, Permission makes a request offering an
 * allow and a reject option, and kEndTurn is the reply that ends the turn. Each test writes a
 * script into the fake's "on-session-prompt" file, runs a prompt, and then reads what the fake
 * recorded. The fake records what the agent sent in "received" and its own process id in "pid".
 */
#include "vesk/runtime/acp_agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "testing/eventually.h"
#include "testing/fake_programs.h"
#include "testing/matchers.h"
#include "testing/procs.h"
#include "vesk/approvals/store.h"
#include "vesk/runtime/runtime.h"

namespace vesk::runtime {
namespace {

using ::testing::ElementsAre;
using testing_vesk::ErrorIs;
using testing_vesk::Eventually;
using testing_vesk::FakeProgram;
using testing_vesk::HasValue;
using testing_vesk::IsOk;

// Works on a copy so the caller's JSON is left as given; the trailing newline keeps one message
// per line, which is how the fake replays its script.
std::string Line(const base::Json& message) {
  base::Json m = message;
  m["jsonrpc"] = "2.0";
  return base::Marshal(m) + "\n";
}

std::string Chunk(const std::string& text) {
  return Line({{"method", "session/update"},
               {"params",
                {{"sessionId", "s-1"},
                 {"update",
                  {{"sessionUpdate", "agent_message_chunk"},
                   {"content", {{"type", "text"}, {"text", text}}}}}}}});
}

// The "id" makes this a request the agent must answer rather than a notification; the option ids
// "allow" and "reject" are what Outcomes later reports.
std::string Permission(const base::Json& tool_call) {
  return Line({{"id", "perm-1"},
               {"method", "session/request_permission"},
               {"params",
                {{"sessionId", "s-1"},
                 {"toolCall", tool_call},
                 {"options",
                  base::Json::array(
                      {{{"optionId", "allow"}, {"name", "Allow"}, {"kind", "allow_once"}},
                       {{"optionId", "reject"}, {"name", "Reject"}, {"kind", "reject_once"}}})}}}});
}

// The reply to the prompt request, ending the turn; its id is left as the @PROMPT_ID@ marker in
// the script.
const std::string kEndTurn =
    R"({"jsonrpc":"2.0","id":@PROMPT_ID@,"result":{"stopReason":"end_turn"}})"
    "\n";

class ACPAgentTest : public ::testing::Test {
 protected:
  std::shared_ptr<ACPAgent> Agent() {
    return std::make_shared<ACPAgent>(
        quorvex::ACPOptions{.command = fake_.path(), .cwd = fake_.dir()});
  }
  // The outcomes the agent received for its permission requests.
  std::vector<std::string> Outcomes() const {
    std::vector<std::string> out;
    for (std::string_view line : base::Split(fake_.Read("received"), "\n")) {
      auto m = base::Parse(line);
      // Keeps only replies, meaning lines with a result and no method; unparsable lines (such as
      // the empty piece after the last newline) and the agent's own requests are skipped.
      if (!m.ok() || m->contains("method") || !m->contains("result")) continue;
      const base::Json& outcome = m->at("result").at("outcome");
      // A chosen option is reported by its optionId; otherwise the "outcome" field is used (for
      // example "cancelled"), or "" when neither field is present.
      out.push_back(outcome.value("optionId", outcome.value("outcome", "")));
    }
    return out;
  }
  // atoi yields 0 when the fake has not written a pid.
  int Pid() const { return std::atoi(fake_.Read("pid").c_str()); }

  FakeProgram fake_{"acp"};
};

TEST_F(ACPAgentTest, ChunksBecomeTokensAndPermissionRequestsBecomeApprovals) {
  struct Case {
    const char* name;
    base::Json tool_call;
    std::string choice;
    std::string want_action;
    std::string want_outcome;
  };
  const Case kCases[] = {
      {"allowed",
       {{"title", "Write notes.txt"}, {"kind", "edit"}},
       "Allow",
       "Write notes.txt",
       "allow"},
      {"refused", {{"title", "Write notes.txt"}}, "Reject", "Write notes.txt", "reject"},
      {"no title: the kind", {{"title", ""}, {"kind", "edit"}}, "Allow", "edit", "allow"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's replies so Outcomes sees only this case's answer.
    fake_.Remove("received");
    fake_.Write("on-session-prompt", Chunk("Hel") + Chunk("lo") + Permission(c.tool_call) +
                                         "@WAIT@\n" + Chunk(".") + kEndTurn);
    approvals::Store store;
    Runtime rt;
    rt.agent = Agent();
    rt.approvals = &store;
    std::mutex mu;
    std::vector<std::string> events;
    std::vector<std::thread> deciders;
    // Events are collected under mu because emit may run off the test thread; the approval is
    // resolved on its own thread rather than inside emit, and that thread is joined after Ask
    // returns.
    core::Emit emit = [&](const core::Event& e) {
      std::lock_guard lock(mu);
      if (e.type == "approval") {
        events.push_back("approval:" + e.action + ":" + base::Join(e.options, ","));
        deciders.emplace_back(
            [&store, id = e.id, choice = c.choice] { (void)store.Resolve(id, choice, "t"); });
        return;
      }
      events.push_back(e.type + ":" + e.text);
    };
    EXPECT_THAT(rt.Ask(base::Context::Background(), {"write it", "ask", ""}, nullptr, emit),
                IsOk());
    for (auto& t : deciders) t.join();
    // The final chunk must come after the approval event, and the answer joins all three chunks
    // into "Hello.".
    EXPECT_THAT(events,
                ElementsAre("token:Hel", "token:lo", "approval:" + c.want_action + ":Allow,Reject",
                            "token:.", "answer:Hello."));
    EXPECT_THAT(Outcomes(), ElementsAre(c.want_outcome));
  }
}

// A bare Prompt has no approver, so the permission request is answered with the reject option and
// the turn still finishes with "ok".
TEST_F(ACPAgentTest, WithoutAnApproverPermissionIsRefused) {
  fake_.Write("on-session-prompt",
              Permission({{"title", "Run rm"}}) + "@WAIT@\n" + Chunk("ok") + kEndTurn);
  auto agent = Agent();
  EXPECT_THAT(agent->Prompt(base::Context::Background(), "go"), HasValue(std::string("ok")));
  EXPECT_THAT(Outcomes(), ElementsAre("reject"));
  // A choice that names no option is refused too.
  fake_.Remove("received");
  // "Maybe" matches neither option name, so it is treated like a refusal.
  Permit odd = [](const base::Context&, const std::string&, const std::vector<std::string>&) {
    return base::Result<std::string>(std::string("Maybe"));
  };
  EXPECT_THAT(agent->PromptStream(base::Context::Background(), "go", {}, odd),
              HasValue(std::string("ok")));
  EXPECT_THAT(Outcomes(), ElementsAre("reject"));
  // Nothing to choose from: no question, and the request is answered "cancelled".
  fake_.Remove("received");
  // A request with an empty options array never reaches the Permit callback and is answered with
  // the outcome "cancelled".
  fake_.Write("on-session-prompt", Line({{"id", "perm-2"},
                                         {"method", "session/request_permission"},
                                         {"params",
                                          {{"sessionId", "s-1"},
                                           {"toolCall", {{"title", "Run rm"}}},
                                           {"options", base::Json::array()}}}}) +
                                       "@WAIT@\n" + Chunk("ok") + kEndTurn);
  bool asked = false;
  Permit ask = [&](const base::Context&, const std::string&, const std::vector<std::string>&) {
    asked = true;
    return base::Result<std::string>(std::string("Allow"));
  };
  EXPECT_THAT(agent->PromptStream(base::Context::Background(), "go", {}, ask),
              HasValue(std::string("ok")));
  EXPECT_FALSE(asked);
  EXPECT_THAT(Outcomes(), ElementsAre("cancelled"));
}

// The fake exits with status 3 in the middle of a turn. The prompt must fail with that status, and
// Pid must drop to 0. The next prompt must then start a new process.
TEST_F(ACPAgentTest, AFailedPromptStopsTheProgramAndTheNextOneStartsANewOne) {
  fake_.Write("on-session-prompt", Chunk("half") + "@EXIT 3@\n");
  auto agent = Agent();
  EXPECT_THAT(agent->Prompt(base::Context::Background(), "one"),
              ErrorIs("quorvex: acp: the agent stopped (exit status 3)"));
  // Read before the next prompt, when the new process writes its own pid.
  const int first = Pid();
  EXPECT_EQ(agent->Pid(), 0);

  // @CHILD@ has the fake start a child process and record its pid in "child"; Close is expected to
  // stop that child as well as the program.
  fake_.Write("on-session-prompt", "@CHILD@\n" + Chunk("fine") + kEndTurn);
  EXPECT_THAT(agent->Prompt(base::Context::Background(), "two"), HasValue(std::string("fine")));
  const int second = Pid();
  EXPECT_NE(second, first);
  EXPECT_EQ(agent->Pid(), second);
  const int child = std::atoi(fake_.Read("child").c_str());
  ASSERT_NE(child, 0);

  EXPECT_THAT(agent->Close(), IsOk());
  EXPECT_EQ(agent->Pid(), 0);
  EXPECT_TRUE(Eventually([&] { return !testing_vesk::Running(second); }));
  EXPECT_TRUE(Eventually([&] { return !testing_vesk::Running(child); }));
}

}  // namespace
}  // namespace vesk::runtime
