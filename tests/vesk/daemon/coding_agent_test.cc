// `vesk daemon` with a coding-agent program as its model: `vesk ask` answered through the fake
// one-shot agent, and no agent process (nor anything it started) outliving the daemon.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "testing/eventually.h"
#include "testing/fake_programs.h"
#include "testing/matchers.h"
#include "testing/procs.h"
#include "testing/vesk_daemon.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing_vesk::Eventually;
using testing_vesk::FakeProgram;
using testing_vesk::IsOk;
using testing_vesk::Running;
using testing_vesk::VeskDaemon;

TEST(CodingAgentDaemon, AskIsAnsweredByTheProgramWithTheScreenAndTheComputerTools) {
  FakeProgram agent("agent");
  agent.Write("reply-1",
              "<openai_response>{\"role\":\"assistant\",\"content\":\"It is sunny in "
              "Paris.\"}</openai_response>");
  VeskDaemon daemon(
      {.serve_addr = "off", .extra_env = {"VESK_AGENT=gemini", "VESK_CLI_CMD=" + agent.path()}});
  ASSERT_THAT(daemon.Start(), IsOk());
  auto asked = daemon.Vesk({"ask", "what", "is", "the", "weather"});
  ASSERT_THAT(asked.status, IsOk()) << asked.stderr_text << daemon.log();
  EXPECT_THAT(asked.stdout_text, HasSubstr("It is sunny in Paris."));
  auto calls = agent.Calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 2u);
  EXPECT_EQ(calls[0][0], "-p");
  EXPECT_THAT(calls[0][1], HasSubstr("what is the weather"));
  EXPECT_THAT(calls[0][1], HasSubstr("Paris forecast"));

  // The computer tools run on the program's tool calls, and it answers from their results.
  agent.Write("reply-2",
              "<openai_response>{\"role\":\"assistant\",\"content\":null,\"tool_calls\":[{"
              "\"type\":\"function\",\"function\":{\"name\":\"machine\",\"arguments\":{"
              "\"command\":\"battery status\"}}}]}</openai_response>");
  agent.Write("reply-3",
              "<openai_response>{\"role\":\"assistant\",\"content\":\"You have "
              "87%, charging.\"}</openai_response>");
  auto battery = daemon.Vesk({"ask", "how", "much", "battery", "do", "I", "have?"});
  ASSERT_THAT(battery.status, IsOk()) << battery.stderr_text << daemon.log();
  EXPECT_EQ(battery.stdout_text, "You have 87%, charging.\n");
  calls = agent.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_THAT(calls[2][1], HasSubstr("87% charging"));
  EXPECT_THAT(daemon.Stop(), IsOk());
}

TEST(CodingAgentDaemon, NoAgentProcessOutlivesTheDaemon) {
  // A warmed Claude Code process waiting for the next question.
  {
    FakeProgram claude("claude");
    VeskDaemon daemon(
        {.serve_addr = "off", .extra_env = {"VESK_AGENT=claude", "VESK_CLI_CMD=" + claude.path()}});
    ASSERT_THAT(daemon.Start(), IsOk());
    ASSERT_TRUE(Eventually([&] { return !claude.Read("starts").empty(); }));
    const std::vector<std::string> pids = base::Fields(claude.Read("starts"));
    EXPECT_THAT(daemon.Stop(), IsOk());
    for (const std::string& pid : pids) {
      // The program led its own process group: nothing of that group runs on.
      EXPECT_TRUE(Eventually([&] { return testing_vesk::GroupMembers(std::stoi(pid)).empty(); }))
          << pid;
    }
  }
  // A one-shot program in the middle of an answer, with a child of its own.
  {
    FakeProgram agent("agent");
    agent.Write("mode", "hang-child");
    VeskDaemon daemon(
        {.serve_addr = "off", .extra_env = {"VESK_AGENT=copilot", "VESK_CLI_CMD=" + agent.path()}});
    ASSERT_THAT(daemon.Start(), IsOk());
    std::atomic<bool> answered{false};
    base::ProcessOutput asked;
    std::thread asker([&] {
      asked = daemon.Vesk({"ask", "slow", "question"});
      answered = true;
    });
    ASSERT_TRUE(Eventually([&] { return !agent.Read("hang-1.pids").empty(); }));
    EXPECT_FALSE(answered.load());
    EXPECT_THAT(daemon.Stop(), IsOk());
    asker.join();
    EXPECT_FALSE(asked.status.ok());
    const std::vector<std::string> pids = base::Fields(agent.Read("hang-1.pids"));
    ASSERT_EQ(pids.size(), 2u);
    for (const std::string& pid : pids) {
      EXPECT_TRUE(Eventually([&] { return !Running(std::stoi(pid)); })) << pid;
    }
  }
}

}  // namespace
