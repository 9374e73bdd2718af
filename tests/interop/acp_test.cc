// ACP peers, offline. An agent written on @agentclientprotocol/sdk (acp_agent.mjs beside this
// file) for the ACP client's streaming, refusal, cancel, time-out and crash paths; and Claude
// Code's ACP adapter (@zed-industries/claude-code-acp) with aimock as its Anthropic API, chosen
// automatically by `vesk daemon` when no API key is set, answering `vesk ask` and asking on the
// terminal before it writes a file. Skips, saying why, when node or the packages are missing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"
#include "quorvex/acp/client.h"
#include "testing/aimock.h"
#include "testing/eventually.h"
#include "testing/fake_programs.h"
#include "testing/matchers.h"
#include "testing/procs.h"
#include "testing/sse.h"
#include "testing/temp_dir.h"
#include "testing/vesk_daemon.h"
#include "vesk/api/client.h"
#include "vesk/api/dir.h"
#include "vesk/runtime/acp_agent.h"

namespace {

using namespace std::chrono_literals;
using quorvex::ACPOptions;
using quorvex::InProcessRequest;
using quorvex::Json;
using quorvex::StreamEvent;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_vesk::ErrorIs;
using testing_vesk::HasValue;
using testing_vesk::IsOk;

// Root of the npm packages that npm ci installs beside the interop tests.
std::string Modules() { return testing_vesk::SourceDir() + "/tests/interop/node_modules/"; }

// Wraps the text as a conversation holding a single user message.
InProcessRequest Ask(const std::string& text) {
  InProcessRequest req;
  req.messages = Json::array({Json{{"role", "user"}, {"content", text}}});
  return req;
}

class SDKAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!base::LookPath("node").ok()) GTEST_SKIP() << "node is not installed";
    if (!base::Stat(Modules() + "@agentclientprotocol/sdk/package.json").ok()) {
      GTEST_SKIP() << "@agentclientprotocol/sdk is not installed (run npm ci in tests/interop)";
    }
  }
  // Each test runs acp_agent.mjs with its own temporary directory as the working directory.
  ACPOptions Options() const {
    return ACPOptions{.command = "node",
                      .args = {testing_vesk::SourceDir() + "/tests/interop/acp_agent.mjs"},
                      .cwd = dir_.path()};
  }

  testing_vesk::TempDir dir_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(SDKAgentTest, StreamsTextAndToolEventsAndFileAccessIsRefused) {
  auto client = quorvex::LoadACP(ctx_, Options());
  ASSERT_THAT(client, IsOk());
  std::vector<std::string> events;
  auto reply = (*client)->GenerateStream(
      ctx_,
      [&](StreamEvent ev) {
        // Each event is flattened to "type|via|id|name|delta+output", with "|args" added only when
        // args is not null. Because delta and output share one field, a text event reads
        // "text||||You said: ".
        events.push_back(ev.type + "|" + ev.via + "|" + ev.id + "|" + ev.name + "|" + ev.delta +
                         ev.output + (ev.args.is_null() ? "" : "|" + base::Marshal(ev.args)));
      },
      Ask("hello"));
  ASSERT_THAT(reply, IsOk());
  // The agent's fs/read_text_file request was answered "method not found".
  EXPECT_EQ(reply->content, "You said: hello. fs: -32601");
  // The order is checked exactly: the first text chunk, the tool call with its arguments, its
  // result, then the rest of the text.
  EXPECT_THAT(events,
              ElementsAre("text||||You said: ", R"(tool_call|acp|call_1|Thinking||{"about":"it"})",
                          "tool_result|acp|call_1|Thinking|thought", "text||||hello. fs: -32601"));
  EXPECT_THAT((*client)->Close(), IsOk());
}

TEST_F(SDKAgentTest, PermissionAnswersReachTheAgent) {
  struct Case {
    const char* name;
    bool host;
    base::Result<std::string> choice;
    std::string want;
  };
  // Without a host callback the client picks the agent's first allow option. A host's answer is
  // passed through as it is, and a host that fails makes the client pick the reject option.
  const Case kCases[] = {
      {"no host: first allow option", false, std::string(), "Asking. Permission: allow."},
      {"host allows", true, std::string("allow"), "Asking. Permission: allow."},
      {"host rejects", true, std::string("reject"), "Asking. Permission: reject."},
      {"host fails: the reject option", true, base::Error("no approver"),
       "Asking. Permission: reject."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ACPOptions options = Options();
    if (c.host) {
      // The callback captures c by reference. That is valid because the client is only used inside
      // this loop iteration. It also checks that the agent's tool title reaches the host.
      options.on_permission = [&](const base::Context&, const Json& params) {
        EXPECT_EQ(params["toolCall"]["title"], "Edit notes.txt");
        return c.choice;
      };
    }
    auto client = quorvex::LoadACP(ctx_, options);
    ASSERT_THAT(client, IsOk());
    // The prompt "PERMIT" makes the agent ask for permission before it replies; no stream callback
    // is needed.
    auto reply = (*client)->GenerateStream(ctx_, {}, Ask("PERMIT"));
    ASSERT_THAT(reply, IsOk());
    EXPECT_EQ(reply->content, c.want);
  }
}

TEST_F(SDKAgentTest, CancelAndTimeOutEndTheTurnAndTheSessionGoesOn) {
  ACPOptions options = Options();
  // permission_timeout bounds how long a turn may wait on the host's answer to a permission
  // request.
  options.permission_timeout = 1s;
  // This host never answers: it blocks until its context ends and returns that context's error.
  options.on_permission = [](const base::Context& ctx, const Json&) -> base::Result<std::string> {
    ctx.Wait();  // a user who never answers
    return *ctx.Err();
  };
  auto client = quorvex::LoadACP(ctx_, options);
  ASSERT_THAT(client, IsOk());

  // Cancelling from the first stream event ends the "CANCEL" turn with "context canceled". The 20
  // s bound shows the client does not wait for the agent to finish the turn on its own.
  auto [ctx, cancel] = base::WithCancel(ctx_);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT((*client)->GenerateStream(
                  ctx, [cancel = cancel](const StreamEvent&) { cancel(); }, Ask("CANCEL")),
              ErrorIs("context canceled"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

  // With the uncancelled ctx_, the blocking callback only returns when the 1 s permission timeout
  // ends the turn, and the error names the method and the limit.
  auto timed_out = (*client)->GenerateStream(ctx_, {}, Ask("PERMIT"));
  EXPECT_THAT(timed_out,
              ErrorIs("quorvex: acp: turn hung waiting on session/request_permission for 1s"));

  // The same client still answers a plain prompt after a cancelled turn and a timed-out one, so
  // the session survives both.
  EXPECT_THAT((*client)->GenerateStream(ctx_, {}, Ask("still there")),
              HasValue(::testing::Field(&quorvex::InProcessResponse::content,
                                        "You said: still there. fs: -32601")));
}

TEST_F(SDKAgentTest, AfterACrashMidTurnTheNextPromptRestartsTheProgram) {
  // ACPAgent owns the program: Pid reports 0 while none is running, and a prompt starts one if
  // needed.
  vesk::runtime::ACPAgent agent(Options());
  std::vector<std::string> chunks;
  auto on_chunk = [&](const std::string& piece) { chunks.push_back(piece); };
  EXPECT_THAT(agent.PromptStream(ctx_, "first", on_chunk, {}), IsOk());
  const int first = agent.Pid();
  ASSERT_NE(first, 0);
  // The "CRASH" prompt makes the agent exit with status 3 mid-turn. The error reports that status,
  // Pid drops to 0 and the old process is gone.
  EXPECT_THAT(agent.PromptStream(ctx_, "CRASH", on_chunk, {}),
              ErrorIs("quorvex: acp: the agent stopped (exit status 3)"));
  EXPECT_EQ(agent.Pid(), 0);
  EXPECT_FALSE(testing_vesk::Running(first));
  // The next prompt starts a fresh program, with a different pid, and gets a normal answer.
  auto after = agent.PromptStream(ctx_, "again", on_chunk, {});
  ASSERT_THAT(after, IsOk());
  EXPECT_THAT(*after, HasSubstr("again"));
  EXPECT_NE(agent.Pid(), first);
  // "Half." was streamed before the crash and still reached the chunk callback.
  EXPECT_THAT(chunks, ::testing::Contains("Half."));
  const int second = agent.Pid();
  EXPECT_THAT(agent.Close(), IsOk());
  // Close has to stop the restarted program as well.
  EXPECT_FALSE(testing_vesk::Running(second));
}

// An agent that misbehaves in every way the daemon must survive: lines that are not JSON, a
// line of 20 MB, an answer to a request never sent, requests for the file system and for an
// unknown method, a permission request without options. The answer still arrives, and the next
// question is answered by the same program.
TEST(ACPDaemonTest, BadInputFromTheAgentLeavesTheDaemonUnharmed) {
  // The fake program named "acp" follows scripts written with Write, and exposes what happened
  // through Read, such as "pid" and "received".
  testing_vesk::FakeProgram agent("acp");
  // Every scripted message gets the JSON-RPC version field and ends with a newline, one message
  // per line.
  const auto line = [](Json m) {
    m["jsonrpc"] = "2.0";
    return base::Marshal(m) + "\n";
  };
  // Builds an agent_message_chunk update for session "s-1" carrying the given text.
  const auto chunk = [&](const std::string& text) {
    return line({{"method", "session/update"},
                 {"params",
                  {{"sessionId", "s-1"},
                   {"update",
                    {{"sessionUpdate", "agent_message_chunk"},
                     {"content", {{"type", "text"}, {"text", text}}}}}}}});
  };
  // A session/update whose params is one 20 MiB string (20 << 20 = 20,971,520 bytes) on a single
  // line; the prompt script pulls it in with @FILE big@.
  agent.Write("big", "{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":\"" +
                         std::string(20 << 20, 'x') + "\"}\n");
  // The reply to a prompt streams "Hel", then sends an unparsable line, the huge line, and a
  // result for id 424242, which was never requested. Then come a file-write request, an unknown
  // method and a permission request without options. After the @WAIT@ marker it sends "lo" and
  // ends the turn with the prompt's own id put in place of @PROMPT_ID@.
  agent.Write("on-session-prompt",
              chunk("Hel") + "{not json\n@FILE big@\n" +
                  line({{"id", 424242}, {"result", Json::object()}}) +
                  line({{"id", "a-1"},
                        {"method", "fs/write_text_file"},
                        {"params", {{"sessionId", "s-1"}, {"path", "/tmp/x"}, {"content", "y"}}}}) +
                  line({{"id", "a-2"}, {"method", "vendor/unknown"}}) +
                  line({{"id", "a-3"},
                        {"method", "session/request_permission"},
                        {"params", {{"sessionId", "s-1"}, {"toolCall", {{"title", "Do it"}}}}}}) +
                  "@WAIT@\n" + chunk("lo") +
                  R"({"jsonrpc":"2.0","id":@PROMPT_ID@,"result":{"stopReason":"end_turn"}})"
                  "\n");
  // VESK_AGENT=acp selects the ACP backend, with the fake program as its command.
  testing_vesk::VeskDaemon daemon(
      {.serve_addr = "off", .extra_env = {"VESK_AGENT=acp", "VESK_ACP_CMD=" + agent.path()}});
  ASSERT_THAT(daemon.Start(), IsOk());
  auto first = daemon.Vesk({"ask", "hello"});
  EXPECT_THAT(first.status, IsOk()) << first.stderr_text << daemon.log();
  // The two chunks join into "Hello", and none of the bad input shows up on standard error.
  EXPECT_EQ(first.stdout_text, "Hello\n");
  EXPECT_EQ(first.stderr_text, "");
  // The program's pid is kept so the second question can be shown to reach the same process.
  const std::string pid = agent.Read("pid");
  auto second = daemon.Vesk({"ask", "again"});
  EXPECT_THAT(second.status, IsOk()) << second.stderr_text << daemon.log();
  EXPECT_EQ(agent.Read("pid"), pid);
  const std::string received = agent.Read("received");
  // The daemon answers both the file-system request and the unknown method with -32601, method not
  // found.
  EXPECT_THAT(received, HasSubstr(R"({"jsonrpc":"2.0","id":"a-1","error":{"code":-32601,)"));
  EXPECT_THAT(received, HasSubstr(R"({"jsonrpc":"2.0","id":"a-2","error":{"code":-32601,)"));
  // A permission request that offers no options is answered as cancelled.
  EXPECT_THAT(
      received,
      HasSubstr(R"({"jsonrpc":"2.0","id":"a-3","result":{"outcome":{"outcome":"cancelled"}}})"));
  EXPECT_THAT(daemon.Stop(), IsOk());
  // Stopping the daemon also ends the agent program.
  EXPECT_FALSE(testing_vesk::Running(std::atoi(pid.c_str())));
}

// Claude Code through `vesk daemon`: the model is aimock speaking the Anthropic messages API.
class ClaudeCodeACPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The adapter's entry script; its absence, like node's, turns into a skip.
    adapter_ = Modules() + "@zed-industries/claude-code-acp/dist/index.js";
    if (!base::LookPath("node").ok()) GTEST_SKIP() << "node is not installed";
    if (!base::Stat(adapter_).ok()) {
      GTEST_SKIP() << "@zed-industries/claude-code-acp is not installed (run npm ci in "
                      "tests/interop)";
    }
    allowed_ = dir_.Join("allowed.txt");
    denied_ = dir_.Join("denied.txt");
    // WRITEFILE and DENYFILE, before any tool result, make the model call Write on allowed_ or
    // denied_. Any request that carries a tool result gets "Handled the file.", and the catch-all
    // with an empty match comes last and answers everything else.
    const Json fixtures = {
        {"fixtures",
         Json::array({
             Json{{"match", {{"userMessage", "WRITEFILE"}, {"hasToolResult", false}}},
                  {"response",
                   {{"toolCalls", Json::array({Json{{"name", "Write"},
                                                    {"arguments",
                                                     {{"file_path", allowed_},
                                                      {"content", "written by claude\n"}}}}})}}}},
             Json{{"match", {{"userMessage", "DENYFILE"}, {"hasToolResult", false}}},
                  {"response",
                   {{"toolCalls", Json::array({Json{{"name", "Write"},
                                                    {"arguments",
                                                     {{"file_path", denied_},
                                                      {"content", "must not be written\n"}}}}})}}}},
             Json{{"match", {{"hasToolResult", true}}},
                  {"response", {{"content", "Handled the file."}}}},
             Json{{"match", Json::object()}, {"response", {{"content", "Answer from aimock."}}}},
         })}};
    // Start returns a reason when aimock cannot run, and the test is skipped with it.
    if (auto why = mock_.Start(base::Marshal(fixtures))) GTEST_SKIP() << *why;
    // The adapter gets this folder as HOME, so it must exist before the daemon starts.
    ASSERT_THAT(base::MakeDirs(dir_.Join("home")), IsOk());
  }

  std::vector<std::string> Env() const {
    std::vector<std::string> env = {
        // No API key for the model endpoint, and the ACP program installed: automatic choice.
        "VESK_AGENT=",
        "VESK_TEST_KEY=",
        "VESK_ACP_CMD=node",
        "VESK_ACP_ARGS=" + adapter_,
        "HOME=" + dir_.Join("home"),
        "ANTHROPIC_BASE_URL=" + mock_.url(),
        "ANTHROPIC_API_KEY=test-key",
        "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
        "DISABLE_TELEMETRY=1",
        "DISABLE_AUTOUPDATER=1",
        "DISABLE_ERROR_REPORTING=1"};
    // IS_SANDBOX=1 is added only when the tests run as root.
    if (::geteuid() == 0) env.push_back("IS_SANDBOX=1");
    return env;
  }

  testing_vesk::TempDir dir_;
  testing_vesk::Aimock mock_;
  std::string adapter_;
  std::string allowed_;
  std::string denied_;
};

TEST_F(ClaudeCodeACPTest, VeskAskAnswersThroughClaudeCodeAndAsksBeforeItWrites) {
  testing_vesk::VeskDaemon daemon({.serve_addr = "off", .extra_env = Env()});
  // The backend is left to the automatic choice.
  ASSERT_THAT(base::MakeDirs(daemon.home()), IsOk());
  // An empty backend leaves the choice to the daemon. With no agent or API key in the environment
  // and an ACP command present, the daemon picks the ACP adapter.
  ASSERT_THAT(
      base::WriteFileAtomic(daemon.home() + "/config.json", R"({"agent":{"backend":""}})", 0600),
      IsOk());
  ASSERT_THAT(daemon.Start(), IsOk());

  // The answer arrives as token events on the socket.
  {
    // The token stored in the daemon's home authenticates requests on its socket.
    auto token = vesk::api::ReadToken(daemon.home());
    ASSERT_THAT(token, IsOk());
    // 180 s leaves room for starting node and the adapter on the first query.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 180s);
    auto resp = vesk::api::Client(daemon.home())
                    .Do(ctx, "POST", "/query", *token,
                        base::Marshal(Json{{"text", "what is on my screen"}}));
    ASSERT_THAT(resp, IsOk());
    auto frames = testing_vesk::DrainEvents(ctx, *resp);
    ASSERT_THAT(frames, IsOk());
    std::string tokens;
    std::vector<std::string> types;
    for (const testing_vesk::Frame& f : *frames) {
      types.push_back(f.event);
      // Only token events carry answer text; their text fields are joined in order.
      if (f.event == "token") tokens += Json::parse(f.data).value("text", "");
    }
    EXPECT_EQ(tokens, "Answer from aimock.") << daemon.log();
    EXPECT_THAT(types, ::testing::Contains("token"));
    // The stream must end with a done event.
    EXPECT_EQ(types.back(), "done") << daemon.log();
  }

  // Writing a file is asked on the terminal first: allowed, the file is written.
  auto allowed = daemon.Vesk({"ask", "please", "WRITEFILE"}, "Allow\n", 180s);
  // "Allow" on standard input answers the approval question printed on standard error, so the
  // Write goes ahead.
  ASSERT_THAT(allowed.status, IsOk()) << allowed.stderr_text << daemon.log();
  EXPECT_THAT(allowed.stderr_text, HasSubstr("approval needed: "));
  EXPECT_THAT(allowed.stderr_text, HasSubstr("Allow"));
  EXPECT_THAT(allowed.stdout_text, HasSubstr("Handled the file."));
  // The file holds exactly the content given in the fixture's Write call.
  EXPECT_THAT(base::ReadFile(allowed_), HasValue(std::string("written by claude\n")));

  // Refused, it is left unwritten.
  auto denied = daemon.Vesk({"ask", "please", "DENYFILE"}, "Reject\n", 180s);
  ASSERT_THAT(denied.status, IsOk()) << denied.stderr_text << daemon.log();
  EXPECT_THAT(denied.stderr_text, HasSubstr("approval needed: "));
  // After "Reject" the command still succeeds, but the denied file is never created.
  EXPECT_FALSE(base::Stat(denied_).ok());

  EXPECT_THAT(daemon.Stop(), IsOk());
}

}  // namespace
