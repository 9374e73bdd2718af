// Claude Code in stream-JSON mode, against the fake claude program: the arguments, turns in
// processes started in advance (or one reused process), results that fail, dying processes,
// the back-off, and closing.

#include "vesk/agentadapter/claude_stream.h"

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

namespace vesk::agentadapter {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_vesk::ErrorIs;
using testing_vesk::ErrorMatches;
using testing_vesk::ErrorWraps;
using testing_vesk::Eventually;
using testing_vesk::FakeProgram;
using testing_vesk::IsOk;
using testing_vesk::Running;
using namespace std::chrono_literals;

class ClaudeStreamTest : public ::testing::Test {
 protected:
  ClaudeStream::Options Options() const { return {.bin = fake_.path()}; }
  static Turn MakeTurn(std::string prompt, std::string model = "") {
    return Turn{.index = 1, .model = std::move(model), .prompt = std::move(prompt)};
  }
  // The fake adds its pid to "starts" each time it starts, so the fields list the starts in order.
  std::vector<std::string> Starts() const { return base::Fields(fake_.Read("starts")); }
  // The process id a default answer names.
  static std::string AnsweredBy(const std::string& reply) {
    // Returns the text between the last "from " and the next quote. For "…answer 1 from 4321\"" it
    // gives "4321".
    return reply.substr(reply.rfind("from ") + 5,
                        reply.find('"', reply.rfind("from ")) - reply.rfind("from ") - 5);
  }

  FakeProgram fake_{"claude"};
  base::Context ctx_ = base::Context::Background();
};

TEST_F(ClaudeStreamTest, StartsWithTheFixedArgumentsAndSendsOneUserLinePerTurn) {
  // The fixed arguments come first, then --model when the turn has one, then `extra_args`.
  ClaudeStream agent({.bin = fake_.path(), .extra_args = {"--debug"}, .reuse = true});
  auto reply = agent.Execute(ctx_, MakeTurn("first \"question\"", "sonnet"));
  ASSERT_THAT(reply, IsOk());
  EXPECT_THAT(*reply, StartsWith("<openai_response>{\"role\":\"assistant\",\"content\":\"fake "
                                 "claude answer 1 from "));
  EXPECT_THAT(
      fake_.Calls(),
      ElementsAre(ElementsAre("-p", "--input-format", "stream-json", "--output-format",
                              "stream-json", "--verbose", "--tools", "", "--disable-slash-commands",
                              "--strict-mcp-config", "--setting-sources", "",
                              "--no-session-persistence", "--model", "sonnet", "--debug")));
  // Each turn is one JSON line holding the user message, with the quotes escaped and the keys in
  // sorted order.
  EXPECT_EQ(fake_.Read("input.jsonl"),
            R"({"message":{"content":[{"text":"first \"question\"","type":"text"}],)"
            R"("role":"user"},"type":"user"})"
            "\n");
  // Another model needs another process; without a model there is no --model.
  ASSERT_THAT(agent.Execute(ctx_, MakeTurn("second")), IsOk());
  EXPECT_EQ(fake_.Calls().size(), 2u);
  EXPECT_THAT(
      fake_.Calls()[1],
      ElementsAre("-p", "--input-format", "stream-json", "--output-format", "stream-json",
                  "--verbose", "--tools", "", "--disable-slash-commands", "--strict-mcp-config",
                  "--setting-sources", "", "--no-session-persistence", "--debug"));
}

// Without `reuse`, Warm starts one process. Each turn uses the process already running, then a
// replacement is started and the used one stops. Two turns therefore make three starts.
TEST_F(ClaudeStreamTest, WithoutReuseEveryTurnRunsInAProcessStartedInAdvance) {
  ClaudeStream agent(Options());
  ASSERT_THAT(agent.Warm(ctx_), IsOk());
  for (size_t turn = 1; turn <= 2; ++turn) {
    SCOPED_TRACE(turn);
    // Waiting for `turn` starts ensures that before.back() is the process started in advance for
    // this turn.
    ASSERT_TRUE(Eventually([&] { return Starts().size() == turn; }));
    const std::vector<std::string> before = Starts();
    auto reply = agent.Execute(ctx_, MakeTurn("q"));
    ASSERT_THAT(reply, IsOk());
    // The turn was answered by the process that was already running before it began; the
    // next one is started right after it, and this one stops.
    EXPECT_EQ(AnsweredBy(*reply), before.back());
    EXPECT_TRUE(Eventually([&] { return !Running(std::stoi(before.back())); }));
  }
  EXPECT_TRUE(Eventually([&] { return Starts().size() == 3; }));
}

TEST_F(ClaudeStreamTest, WithReuseOneProcessAnswersEveryTurn) {
  // With `reuse`, all three answers come from the single process started by Warm.
  ClaudeStream agent({.bin = fake_.path(), .reuse = true});
  ASSERT_THAT(agent.Warm(ctx_), IsOk());
  ASSERT_TRUE(Eventually([&] { return Starts().size() == 1; }));
  std::vector<std::string> answered;
  for (int turn = 0; turn < 3; ++turn) {
    auto reply = agent.Execute(ctx_, MakeTurn("q"));
    ASSERT_THAT(reply, IsOk());
    answered.push_back(AnsweredBy(*reply));
  }
  EXPECT_EQ(Starts().size(), 1u);
  EXPECT_THAT(answered, ElementsAre(Starts()[0], Starts()[0], Starts()[0]));
}

TEST_F(ClaudeStreamTest, AWarmPromptRunsATurn) {
  // With `warm_prompt`, Warm itself sends a turn, which shows up in input.jsonl.
  ClaudeStream agent({.bin = fake_.path(), .reuse = true, .warm_prompt = "ready?"});
  ASSERT_THAT(agent.Warm(ctx_), IsOk());
  EXPECT_THAT(fake_.Read("input.jsonl"), HasSubstr("\"text\":\"ready?\""));
}

// The "not json" line before each result is skipped. An error result gives "claude: <subtype>:
// <trimmed result>", is_error wins over a success subtype, and a blank success gives ErrNoText.
TEST_F(ClaudeStreamTest, ResultLinesThatAreNotAnswers) {
  const struct Case {
    const char* name;
    std::string out;
    std::string error;
  } kCases[] = {
      {"error result",
       R"({"type":"result","subtype":"error_during_execution","is_error":true,"result":" boom "})",
       "claude: error_during_execution: boom"},
      {"success marked as error",
       R"({"type":"result","subtype":"success","is_error":true,"result":"x"})",
       "claude: success: x"},
      {"empty success", R"({"type":"result","subtype":"success","is_error":false,"result":"  "})",
       "the session produced no text"},
  };
  ClaudeStream agent(Options());
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ++n;
    // Each case scripts the output of the next turn number, since n counts turns across the
    // replaced processes.
    fake_.Write("turn-" + std::to_string(n) + ".out", "not json\n" + c.out + "\n");
    auto reply = agent.Execute(ctx_, MakeTurn("q"));
    EXPECT_THAT(reply, ErrorIs(c.error));
    if (c.error == ErrNoText().Text()) {
      EXPECT_THAT(reply, ErrorWraps(ErrNoText()));
    }
  }
  // The process of a failed turn is replaced, and the next turn works.
  EXPECT_THAT(agent.Execute(ctx_, MakeTurn("q")), IsOk());
}

TEST_F(ClaudeStreamTest, ADyingProcessFailsTheTurnAndTheNextTurnRestartsIt) {
  ClaudeStream agent({.bin = fake_.path(), .reuse = true});
  // The dying process's exit status and stderr make up the error. The next turn starts a second
  // process.
  fake_.Write("turn-1.mode", "die");
  EXPECT_THAT(agent.Execute(ctx_, MakeTurn("q")),
              ErrorIs("claude: the process stopped (exit status 5); stderr: claude: lost the "
                      "connection to the model"));
  auto reply = agent.Execute(ctx_, MakeTurn("q"));
  ASSERT_THAT(reply, IsOk());
  EXPECT_THAT(*reply, HasSubstr("fake claude answer 2"));
  EXPECT_EQ(Starts().size(), 2u);
}

TEST_F(ClaudeStreamTest, CancellingATurnKillsItsProcess) {
  ClaudeStream agent({.bin = fake_.path(), .reuse = true});
  fake_.Write("turn-1.mode", "hang");
  // On the 300 ms deadline the error wraps DeadlineExceeded, the process is killed, and a later
  // turn works again.
  auto [ctx, cancel] = base::WithTimeout(ctx_, 300ms);
  EXPECT_THAT(agent.Execute(ctx, MakeTurn("q")), ErrorWraps(base::DeadlineExceeded()));
  ASSERT_FALSE(Starts().empty());
  EXPECT_TRUE(Eventually([&] { return !Running(std::stoi(Starts()[0])); }));
  EXPECT_THAT(agent.Execute(ctx_, MakeTurn("q")), IsOk());
}

TEST_F(ClaudeStreamTest, FailedStartsBackOff) {
  // The process starts and exits at once with status 1. This first failure makes the next start
  // wait 250 ms; 200 ms leaves room for timer slack.
  fake_.Write("start.mode", "fail");
  ClaudeStream agent(Options());
  // The process starts, then ends at once: the turn fails with what it said.
  EXPECT_THAT(agent.Execute(ctx_, MakeTurn("q")),
              ErrorIs("claude: the process stopped (exit status 1); stderr: claude: cannot start"));
  // A failure with the process gone delays the next start by a quarter second.
  const auto start = std::chrono::steady_clock::now();
  fake_.Remove("start.mode");
  EXPECT_THAT(agent.Execute(ctx_, MakeTurn("q")), IsOk());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);

  fake_.Hide();
  ClaudeStream missing(Options());
  // Without the program, Warm fails at start. The second Warm faces the 250 ms back-off, so its
  // 100 ms deadline expires first.
  EXPECT_THAT(missing.Warm(ctx_), ErrorMatches(StartsWith("start " + fake_.path() + ": ")));
  auto [ctx, cancel] = base::WithTimeout(ctx_, 100ms);
  EXPECT_THAT(missing.Warm(ctx), ErrorWraps(base::DeadlineExceeded()));
}

TEST_F(ClaudeStreamTest, CloseStopsTheProcessAndLaterTurns) {
  ClaudeStream agent(Options());
  fake_.Write("turn-1.mode", "hang");
  ASSERT_THAT(agent.Warm(ctx_), IsOk());
  // Close runs once the fake has recorded turn 1. It stops the hanging process, so the turn fails,
  // and later turns and Warm report the agent closed without starting anything new.
  std::thread closer([&] {
    EXPECT_TRUE(Eventually([&] { return fake_.Read("turns") == "1\n"; }));
    EXPECT_THAT(agent.Close(), IsOk());
  });
  EXPECT_THAT(agent.Execute(ctx_, MakeTurn("q")),
              ErrorMatches(StartsWith("claude: the process stopped")));
  closer.join();
  EXPECT_THAT(agent.Execute(ctx_, MakeTurn("q")), ErrorIs("agentadapter: agent is closed"));
  EXPECT_THAT(agent.Warm(ctx_), ErrorIs("agentadapter: agent is closed"));
  ASSERT_EQ(Starts().size(), 1u);
  EXPECT_TRUE(Eventually([&] { return !Running(std::stoi(Starts()[0])); }));
}

}  // namespace
}  // namespace vesk::agentadapter
