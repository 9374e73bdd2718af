// The real coding-agent programs as the model, offline: `codex app-server` from @openai/codex
// and the Claude Code program bundled with @zed-industries/claude-code-acp, both with aimock as
// their model service (the Responses API for Codex, the messages API for Claude Code), and
// `vesk daemon` answering `vesk ask` through Codex. Skips, saying why, when node or the
// packages are missing (scripts/bootstrap installs them with `npm ci`).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"
#include "testing/aimock.h"
#include "testing/eventually.h"
#include "testing/matchers.h"
#include "testing/procs.h"
#include "testing/temp_dir.h"
#include "testing/vesk_daemon.h"
#include "vesk/agentadapter/claude_stream.h"
#include "vesk/agentadapter/codex_server.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_vesk::ErrorMatches;
using testing_vesk::Eventually;
using testing_vesk::IsOk;
using vesk::agentadapter::ClaudeStream;
using vesk::agentadapter::CodexServer;
using vesk::agentadapter::Turn;

// A question with "SLOWQ" in it is answered after half a minute, so a test can kill the program
// in the middle of its turn; everything else gets the answer at once.
constexpr std::string_view kFixtures = R"({"fixtures": [
  {"match": {"userMessage": "SLOWQ"}, "response": {"content": "too late"}, "latency": 30000},
  {"match": {}, "response": {"content":
    "<openai_response>{\"role\":\"assistant\",\"content\":\"Answer from aimock.\"}</openai_response>"}}
]})";

// The exact text both agents return for any ordinary question: the default fixture's content, tags
// included. The tests can therefore compare whole replies with EXPECT_EQ, not a substring.
constexpr std::string_view kAnswer =
    R"(<openai_response>{"role":"assistant","content":"Answer from aimock."}</openai_response>)";

// Each test gets its own temporary folder holding a codex home whose config points at aimock, a
// home for the claude program, and a shared working folder. SetUp skips the test when the base
// suite skipped it or when either program is missing.
class CodingAgentsTest : public testing_vesk::AimockSuite<kFixtures> {
 protected:
  void SetUp() override {
    AimockSuite::SetUp();
    // When the base suite skipped the test, nothing below may run, because the config written at
    // the end of SetUp reads mock().url().
    if (IsSkipped()) return;
    const std::string modules = testing_vesk::SourceDir() + "/tests/interop/node_modules/";
    codex_ = modules + ".bin/codex";
    claude_ = modules + "@anthropic-ai/claude-agent-sdk/cli.js";
    // Both entry points must exist. A missing one skips the test rather than failing it, because
    // the packages come from npm ci in tests/interop.
    if (!base::Stat(codex_).ok() || !base::Stat(claude_).ok()) {
      GTEST_SKIP() << "the coding agents are not installed (run npm ci in tests/interop)";
    }
    ASSERT_THAT(base::MakeDirs(dir_.Join("codex-home")), IsOk());
    ASSERT_THAT(base::MakeDirs(dir_.Join("home")), IsOk());
    ASSERT_THAT(base::MakeDirs(dir_.Join("work")), IsOk());
    // The config sends codex to aimock's /v1 over the responses wire API and reads the key from
    // AIMOCK_API_KEY, which CodexEnv sets. Request and stream retries are zero, so a failed
    // request reaches the test at once instead of being retried against the mock.
    ASSERT_THAT(base::WriteFileAtomic(dir_.Join("codex-home/config.toml"),
                                      "model = \"gpt-4o\"\n"
                                      "model_provider = \"aimock\"\n"
                                      "approval_policy = \"never\"\n"
                                      "sandbox_mode = \"read-only\"\n"
                                      "[model_providers.aimock]\n"
                                      "name = \"aimock\"\n"
                                      "base_url = \"" +
                                          mock().url() +
                                          "/v1\"\n"
                                          "wire_api = \"responses\"\n"
                                          "env_key = \"AIMOCK_API_KEY\"\n"
                                          "request_max_retries = 0\n"
                                          "stream_max_retries = 0\n"),
                IsOk());
  }

  // CODEX_HOME points codex at the config.toml written in SetUp. AIMOCK_API_KEY is the variable
  // that config names in env_key.
  std::vector<std::string> CodexEnv() const {
    return {"CODEX_HOME=" + dir_.Join("codex-home"), "AIMOCK_API_KEY=test-key"};
  }
  // HOME is a fresh folder under the test's temporary directory. ANTHROPIC_BASE_URL sends the
  // program's messages requests to aimock, and the DISABLE variables switch off its other traffic.
  std::vector<std::string> ClaudeEnv() const {
    std::vector<std::string> env = {
        "HOME=" + dir_.Join("home"),  "ANTHROPIC_BASE_URL=" + mock().url(),
        "ANTHROPIC_API_KEY=test-key", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
        "DISABLE_TELEMETRY=1",        "DISABLE_AUTOUPDATER=1",
        "DISABLE_ERROR_REPORTING=1"};
    // IS_SANDBOX=1 is added only when the test runs with effective uid 0.
    if (::geteuid() == 0) env.push_back("IS_SANDBOX=1");
    return env;
  }
  // Every question built here is turn index 1; the tests check only the reply text.
  static Turn Question(std::string text) { return Turn{.index = 1, .prompt = std::move(text)}; }

  // Kills the whole program (`pid` leads its process group) once aimock has its slow question.
  std::thread KillDuringSlowQuestion(int pid) {
    // The thread polls aimock's journal for up to 60 seconds until a request containing SLOWQ
    // shows up, which means the program is mid-turn. kill with a negative pid sends SIGKILL to the
    // whole process group, so child processes die too. The SLOWQ fixture's 30-second latency
    // leaves the killer ample time before any answer could arrive. The caller must join the
    // returned thread.
    return std::thread([pid] {
      EXPECT_TRUE(Eventually(
          [] {
            auto journal = mock().Get("/__aimock/journal");
            return journal.ok() && journal->body.find("SLOWQ") != std::string::npos;
          },
          60s));
      ::kill(-pid, SIGKILL);
    });
  }

  testing_vesk::TempDir dir_;
  std::string codex_;
  std::string claude_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(CodingAgentsTest, CodexAppServerAnswersKeepsASpareThreadAndRestartsAfterDying) {
  CodexServer agent({.bin = codex_, .env = CodexEnv(), .workdir = dir_.Join("work")});
  // Warm starts the app server and prepares a spare thread before any question is asked.
  ASSERT_THAT(agent.Warm(ctx_), IsOk());
  EXPECT_TRUE(agent.HasSpare());
  const int server = agent.CurrentPid();
  ASSERT_NE(server, 0);
  auto first = agent.Execute(ctx_, Question("hello"));
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(*first, kAnswer);
  // The second question is asked only once a spare thread exists again after the first turn.
  ASSERT_TRUE(Eventually([&] { return agent.HasSpare(); }, 60s));
  auto second = agent.Execute(ctx_, Question("and again"));
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(*second, kAnswer);
  // Both answered questions went to the same server process.
  EXPECT_EQ(agent.CurrentPid(), server);

  // aimock holds the SLOWQ answer, the killer thread ends the server meanwhile, and Execute
  // reports the stopped process instead of an answer.
  std::thread killer = KillDuringSlowQuestion(server);
  EXPECT_THAT(agent.Execute(ctx_, Question("SLOWQ")),
              ErrorMatches(StartsWith("codex: the process stopped")));
  killer.join();
  // The next Execute starts a new server, which the changed pid below confirms.
  auto after = agent.Execute(ctx_, Question("after the crash"));
  ASSERT_THAT(after, IsOk());
  EXPECT_EQ(*after, kAnswer);
  EXPECT_NE(agent.CurrentPid(), server);
  ASSERT_THAT(agent.Close(), IsOk());
  EXPECT_TRUE(Eventually([&] { return !testing_vesk::Running(server); }));
}

TEST_F(CodingAgentsTest, ClaudeCodeAnswersInProcessesStartedInAdvanceOrInOne) {
  // Without reuse, each question runs in its own process, and the process for the next question is
  // started ahead of time.
  ClaudeStream fresh({.bin = claude_, .env = ClaudeEnv(), .workdir = dir_.Join("work")});
  ASSERT_THAT(fresh.Warm(ctx_), IsOk());
  int before = fresh.CurrentPid();
  ASSERT_NE(before, 0);
  for (int turn = 0; turn < 2; ++turn) {
    auto reply = fresh.Execute(ctx_, Question("hello " + std::to_string(turn)));
    ASSERT_THAT(reply, IsOk());
    EXPECT_EQ(*reply, kAnswer);
    // The next question's process is already running, and it is a new one.
    const int next = fresh.CurrentPid();
    EXPECT_NE(next, 0);
    EXPECT_NE(next, before);
    before = next;
  }
  ASSERT_THAT(fresh.Close(), IsOk());

  // With reuse set, one process answers every question until it dies.
  ClaudeStream reused(
      {.bin = claude_, .env = ClaudeEnv(), .workdir = dir_.Join("work"), .reuse = true});
  ASSERT_THAT(reused.Warm(ctx_), IsOk());
  const int one = reused.CurrentPid();
  for (int turn = 0; turn < 2; ++turn) {
    auto reply = reused.Execute(ctx_, Question("hello again " + std::to_string(turn)));
    ASSERT_THAT(reply, IsOk());
    EXPECT_EQ(*reply, kAnswer);
  }
  // Both turns ran in the process started by Warm.
  EXPECT_EQ(reused.CurrentPid(), one);

  // Killing the reused process mid-turn fails that question; the following one starts a
  // replacement with a new pid.
  std::thread killer = KillDuringSlowQuestion(one);
  EXPECT_THAT(reused.Execute(ctx_, Question("SLOWQ")),
              ErrorMatches(StartsWith("claude: the process stopped")));
  killer.join();
  auto after = reused.Execute(ctx_, Question("after the crash"));
  ASSERT_THAT(after, IsOk());
  EXPECT_EQ(*after, kAnswer);
  EXPECT_NE(reused.CurrentPid(), one);
}

TEST_F(CodingAgentsTest, DaemonAnswersAskThroughCodex) {
  std::vector<std::string> env = CodexEnv();
  // VESK_AGENT and VESK_CLI_CMD make the daemon answer through the codex binary from node_modules,
  // and CodexEnv lets that codex reach aimock.
  env.push_back("VESK_AGENT=codex");
  env.push_back("VESK_CLI_CMD=" + codex_);
  testing_vesk::VeskDaemon daemon({.serve_addr = "off", .extra_env = env});
  ASSERT_THAT(daemon.Start(), IsOk());
  auto asked = daemon.Vesk({"ask", "what", "is", "on", "my", "screen"}, {}, 120s);
  ASSERT_THAT(asked.status, IsOk()) << asked.stderr_text << daemon.log();
  EXPECT_THAT(asked.stdout_text, HasSubstr("Answer from aimock."));
  auto journal = mock().Get("/__aimock/journal");
  ASSERT_TRUE(journal.ok());
  // The question's words in aimock's journal show that the answer came from the model service
  // through codex.
  EXPECT_THAT(journal->body, HasSubstr("what is on my screen"));
  EXPECT_THAT(daemon.Stop(), IsOk());
}

}  // namespace
