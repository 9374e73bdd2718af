// Remote-agent tools against a real A2A agent written on the official @a2a-js/sdk with express
// (tests/interop/a2a_agent.mjs): its card, a skill called as a tool, a task that needs polling,
// a failed task, a task that never finishes, and the agents section of a configuration. Skips,
// saying why, when node or the packages are missing (scripts/bootstrap installs them with
// `npm ci`). Everything stays on the loopback address.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/fs.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/process.h"
#include "quorvex/a2a.h"
#include "quorvex/toolkit_assembly.h"
#include "testing/aimock.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/matchers.h"

namespace {

using namespace std::chrono_literals;
using base::Json;
using quorvex::Tool;
using quorvex::ToolContext;
using quorvex::ToolResult;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_vesk::Eventually;
using testing_vesk::IsOk;
using testing_vesk::SourceDir;

// Paths are built under the interop test folder; an empty argument gives the folder itself with a
// trailing slash, which Start uses as the agent's working directory.
std::string Interop(std::string_view file) {
  return SourceDir() + "/tests/interop/" + std::string(file);
}

// The agent program, started once for the suite.
class A2AAgent {
 public:
  // When Start returned before launching anything (node or a package missing), process_ is null
  // and there is nothing to stop. Otherwise the context the process was started under is cancelled
  // first, then Wait reaps the node process before the suite's object goes away.
  ~A2AAgent() {
    if (!process_) return;
    cancel_();
    (void)process_->Wait(base::Context::Background());
  }

  // Nothing when the agent runs; else why it cannot run here.
  std::optional<std::string> Start() {
    // Each missing prerequisite returns its reason; SetUpTestSuite keeps it in skip_ and every
    // test's SetUp turns it into a skip.
    if (!base::LookPath("node").ok()) return "node is not installed";
    for (const char* package : {"@a2a-js/sdk", "express"}) {
      if (!base::Exists(Interop("node_modules/") + package + "/package.json")) {
        return std::string(package) + " is not installed (run npm ci in tests/interop)";
      }
    }
    // The process runs under this cancellable context, and cancel_ keeps the cancel function so
    // the destructor can end the agent.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    base::ProcessOptions opts("node", {"a2a_agent.mjs"});
    opts.dir = Interop("");
    // PORT=0 lets the agent choose a free port, so the address must be read from its output. The
    // 300 ms delay makes tasks take long enough that the first test sees at least one poll.
    opts.extra_env = {"PORT=0", "A2A_DELAY_MS=300"};
    opts.stdout_mode = base::Stdio::kPipe;
    // Standard error is merged into the pipe, so every line the agent writes passes through
    // ReadLine; lines before the "listening " one are skipped.
    opts.stderr_mode = base::Stdio::kMerge;
    auto started = base::Process::Start(ctx, opts);
    if (!started.ok()) return "starting the agent: " + started.error().Text();
    process_ = std::make_unique<base::Process>(std::move(started).value());
    // The 30 s limit only bounds the wait for the listening line. A read error or the end of
    // output before it means the agent did not start.
    auto [wait_ctx, stop] = base::WithTimeout(base::Context::Background(), 30s);
    for (;;) {
      auto line = process_->ReadLine(wait_ctx);
      if (!line.ok() || !line->has_value()) return "the agent did not start";
      if ((*line)->starts_with("listening ")) {
        url_ = (*line)->substr(std::string("listening ").size());
        break;
      }
    }
    // Only the startup timeout is released here; the process keeps running under its own
    // cancellable context.
    stop();
    return std::nullopt;
  }

  const std::string& url() const { return url_; }
  std::string card() const { return url_ + "/.well-known/agent-card.json"; }

  // The task's state as the agent reports it ("TASK_STATE_CANCELED"), or "".
  std::string StateOf(const std::string& task_id) const {
    // This asks the agent itself over JSON-RPC rather than going through a tool, so a test can see
    // what the agent recorded after the tool has already given up.
    base::http::ClientRequest req{
        .method = "POST",
        .url = url_ + "/a2a/jsonrpc",
        .body = base::Marshal(Json{
            {"jsonrpc", "2.0"}, {"id", 1}, {"method", "GetTask"}, {"params", {{"id", task_id}}}})};
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("A2A-Version", "1.0");
    auto got = base::http::Fetch(base::Context::Background(), base::http::DefaultTransport(), req,
                                 size_t{1} << 20);
    // Transport errors, unparsable bodies and a missing or non-string state all give "", which
    // never matches a state a test waits for, so Eventually keeps retrying until its own limit.
    if (!got.ok()) return "";
    auto answer = base::Parse(got->body);
    if (!answer.ok()) return "";
    const Json* state = base::FindKey((*answer)["result"]["status"], "state");
    return state != nullptr && state->is_string() ? state->get<std::string>() : "";
  }

 private:
  base::CancelFunc cancel_;
  std::unique_ptr<base::Process> process_;
  std::string url_;
};

class A2ASDK : public ::testing::Test {
 protected:
  // A single agent process serves the whole suite; skip_ holds the reason when it could not be
  // started.
  static void SetUpTestSuite() {
    agent_ = new A2AAgent();
    skip_ = agent_->Start();
  }
  static void TearDownTestSuite() {
    delete agent_;
    agent_ = nullptr;
  }
  void SetUp() override {
    if (skip_) GTEST_SKIP() << *skip_;
    // Tools are rebuilt from the agent's card for each test, so every test starts from its own
    // tools_.
    auto tools = quorvex::AgentTools(base::Context::Background(), agent_->card(), {}, 0, 50);
    ASSERT_THAT(tools, IsOk());
    // The tools are keyed by name in a std::map, so iterating them visits names in sorted order,
    // which the ElementsAre check in the first test depends on.
    for (Tool& tool : *tools) tools_.emplace(tool.name, std::move(tool));
  }

  // A failure of the call itself is recorded as a test failure, and an empty ToolResult is
  // returned so that later assertions fail instead of reading an error value.
  ToolResult Call(const std::string& tool, const std::string& task, int64_t timeout_ms = 0,
                  base::Context ctx = base::Context::Background()) {
    ToolContext tc{.ctx = ctx, .timeout = timeout_ms};
    // at() throws for a name that is not among the card's tools.
    auto result = tools_.at(tool).execute(Json{{"task", task}}, tc);
    EXPECT_THAT(result, IsOk());
    return result.ok() ? *result : ToolResult{};
  }

  static inline A2AAgent* agent_ = nullptr;
  static inline std::optional<std::string> skip_;
  std::map<std::string, Tool> tools_;
};

// One tool per card skill, named after the agent's name and the skill; the map gives them in
// alphabetical order.
TEST_F(A2ASDK, CardSkillsAreToolsAndATaskIsPolledToItsAnswer) {
  std::vector<std::string> names;
  for (const auto& [name, tool] : tools_) names.push_back(name + ": " + tool.description);
  EXPECT_THAT(names, ElementsAre("Interop_Agent__echo: Echoes the text back.",
                                 "Interop_Agent__sum_v2: Sum"));

  ToolResult r = Call("Interop_Agent__echo", "hello there");
  ASSERT_FALSE(r.is_error) << r.output;
  EXPECT_EQ(r.output, "You said: hello there\nDone.");
  EXPECT_EQ(r.metadata["agent"], "Interop Agent!");
  EXPECT_EQ(r.metadata["state"], "completed");
  // Because the agent works for 300 ms before answering, the tool has to poll at least once.
  EXPECT_GE(r.metadata["polls"].get<int>(), 1);  // the agent works for 300 ms
  // 36 characters is the length of a textual UUID (8-4-4-4-12 with hyphens).
  EXPECT_EQ(r.metadata["taskId"].get<std::string>().size(), 36u);
}

TEST_F(A2ASDK, AFailedTaskSaysWhy) {
  ToolResult r = Call("Interop_Agent__sum_v2", "please fail");
  EXPECT_TRUE(r.is_error);
  const std::string id = r.metadata["taskId"];
  // The error text carries both the task id and the reason the agent gave for the failure.
  EXPECT_EQ(r.output, "A2A task " + id + " failed: the disk is full");
  EXPECT_EQ(r.metadata["state"], "failed");
}

TEST_F(A2ASDK, ATaskThatNeverFinishesTimesOutAndIsCancelled) {
  // The 800 ms limit is shorter than a task that never ends, so the call has to give up with the
  // state it last saw.
  ToolResult r = Call("Interop_Agent__echo", "never stop", 800);
  EXPECT_TRUE(r.is_error);
  const std::string id = r.metadata["taskId"];
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(r.output, "A2A task " + id + " timed out after 800ms (state=working)");
  // Cancellation on the agent side happens after the tool returns, so the test polls the agent's
  // own view of the task until it reports it as cancelled.
  EXPECT_TRUE(Eventually([&] { return agent_->StateOf(id) == "TASK_STATE_CANCELED"; }));
}

// Of the three configured agents, "broken" points at a loopback port whose card cannot be fetched
// and "off" is disabled. Only the interop agent's two tools should appear, and builtins false
// keeps every built-in tool out of the list.
TEST_F(A2ASDK, AConfigurationAloneAddsTheAgentsTools) {
  testing_vesk::LogCapture log;
  const std::string config = R"({
    "agents": {
      "interop": {"card": ")" +
                             agent_->card() + R"(", "pollEvery": 50},
      "broken": {"card": "http://127.0.0.1:9/card.json"},
      "off": {"card": ")" + agent_->card() +
                             R"(", "enabled": false}
    },
    "builtins": false,
    "a2a": {"name": "Vesk", "skills": ["ask"]}
  })";
  auto toolkit =
      quorvex::CreateToolkit(base::Context::Background(), {.mcp = quorvex::McpBytes{config}});
  ASSERT_THAT(toolkit, IsOk());
  std::vector<std::string> names;
  for (const Tool& tool : (*toolkit)->Tools()) names.push_back(tool.name);
  EXPECT_THAT(names, ElementsAre("Interop_Agent__echo", "Interop_Agent__sum_v2"));
  EXPECT_EQ((*toolkit)->A2A().name, "Vesk");
  // A card that cannot be loaded is logged with its URL, and the toolkit is still created.
  EXPECT_THAT(log.Lines(), testing::Contains(HasSubstr(
                               "[quorvex] A2A agent \"http://127.0.0.1:9/card.json\" failed: ")));

  // The call goes through the toolkit's own dispatch instead of the tool object, showing that a
  // configured agent works end to end.
  auto r = (*toolkit)->ExecuteCall(base::Context::Background(), "Interop_Agent__echo",
                                   Json{{"task", "from the toolkit"}}, "call-1", nullptr);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->output, "You said: from the toolkit\nDone.");
}

}  // namespace
