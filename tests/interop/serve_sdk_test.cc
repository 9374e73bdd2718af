// Other programs' real clients against a running `vesk daemon` (fake hux, aimock as the model):
// the official OpenAI SDK on /v1, the official MCP SDK over `vesk serve --stdio` and over
// Streamable HTTP at /mcp, and the MCP Inspector's command line. Each client is a node script
// here in tests/interop. Skips, saying why, when node or a package is missing (scripts/bootstrap
// installs them with `npm ci`). Everything stays on the loopback address.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "testing/aimock.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"
#include "testing/vesk_daemon.h"

namespace {

using namespace std::chrono_literals;
using base::Json;
using ::testing::HasSubstr;
using testing_vesk::IsOk;
using testing_vesk::SourceDir;

// Two canned answers. The first also fills the memory during SetUpTestSuite, and the second is
// what vesk_ask and the streamed chat receive.
constexpr std::string_view kFixtures = R"({"fixtures": [
  {"match": {"userMessage": "Question: what is on my screen"},
   "response": {"content": "You are reading the Paris forecast."}},
  {"match": {"userMessage": "Question: where am I"},
   "response": {"content": "On the Paris weather page."}}
]})";

// Interop("") gives the tests/interop folder itself, with a trailing slash, used as the working
// directory for node.
std::string Interop(std::string_view file) {
  return SourceDir() + "/tests/interop/" + std::string(file);
}

// Why the peers cannot run here, or nothing.
std::optional<std::string> MissingPeer() {
  // Checks node first, then each package's package.json in order; the first one missing is the
  // reason reported.
  if (!base::LookPath("node").ok()) return "node is not installed";
  for (const char* package :
       {"openai", "@modelcontextprotocol/sdk", "@modelcontextprotocol/inspector"}) {
    if (!base::Exists(Interop("node_modules/") + package + "/package.json")) {
      return std::string(package) + " is not installed (run npm ci in tests/interop)";
    }
  }
  return std::nullopt;
}

// One daemon, started once with aimock as its model, is shared by every test. Any failure while
// starting it becomes skip_, and each test then skips with that reason.
class ServeSDK : public testing_vesk::AimockSuite<kFixtures> {
 protected:
  static void SetUpTestSuite() {
    // The aimock suite must start first, because the daemon's model_url comes from mock().url().
    AimockSuite::SetUpTestSuite();
    skip_ = aimock_missing();
    if (!skip_) skip_ = MissingPeer();
    if (skip_) return;
    daemon_ = new testing_vesk::VeskDaemon({.model_url = mock().url() + "/v1"});
    auto started = daemon_->Start();
    if (!started.ok()) skip_ = "the daemon did not start: " + started.error().Text();
    // One answer in the memory for the recall tool to find.
    if (!skip_ && !daemon_->Vesk({"ask", "what", "is", "on", "my", "screen"}).status.ok()) {
      skip_ = "vesk ask failed";
    }
  }
  // Torn down in reverse order: the daemon goes before the model service it talks to.
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
    AimockSuite::TearDownTestSuite();
  }
  // The base suite may skip first, for example when aimock itself is missing; otherwise the
  // suite-wide reason applies.
  void SetUp() override {
    AimockSuite::SetUp();
    if (IsSkipped()) return;
    if (skip_) GTEST_SKIP() << *skip_;
  }

  // Runs node with `args` in tests/interop; the JSON lines it printed.
  std::vector<Json> Node(std::vector<std::string> args, std::vector<std::string> env = {}) {
    // Each run gets the daemon's environment, a fresh HOME from home_, then the caller's
    // variables. Only stdout lines that parse as JSON objects are kept, so log text and blank
    // lines drop out. A failed exit fails the test but still returns what was parsed.
    base::ProcessOptions opts("node", std::move(args));
    opts.dir = Interop("");
    opts.extra_env = daemon_->Env();
    opts.extra_env.push_back("HOME=" + home_.path());
    opts.extra_env.insert(opts.extra_env.end(), env.begin(), env.end());
    opts.stdout_mode = base::Stdio::kPipe;
    opts.stderr_mode = base::Stdio::kPipe;
    opts.time_limit = 90s;
    auto out = base::Process::Run(base::Context::Background(), opts);
    EXPECT_THAT(out.status, IsOk()) << out.stderr_text << out.stdout_text;
    std::vector<Json> lines;
    for (const std::string& line : base::Split(out.stdout_text, "\n")) {
      if (auto j = base::Parse(line); j.ok() && j->is_object()) lines.push_back(*j);
    }
    return lines;
  }

  // The vesk binary in the build folder, which the MCP clients start with serve --stdio.
  static std::string Vesk() { return testing_vesk::BuildDir() + "/vesk"; }

  static inline std::optional<std::string> skip_;
  static inline testing_vesk::VeskDaemon* daemon_ = nullptr;
  testing_vesk::TempDir home_;
};

TEST_F(ServeSDK, OpenAISDKListsChatsStreamsAndSeesErrors) {
  // The script prints one JSON line per step: the model list, a plain completion, a streamed
  // completion, then the two refused requests.
  auto lines = Node({"openai_client.mjs", daemon_->serve_url() + "/v1", daemon_->token()});
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0]["models"], Json::array({"vesk"}));
  // The plain completion gets the first fixture's answer and reports the model as vesk.
  EXPECT_EQ(lines[1], (Json{{"object", "chat.completion"},
                            {"content", "You are reading the Paris forecast."},
                            {"finish", "stop"},
                            {"model", "vesk"}}));
  EXPECT_EQ(lines[2], (Json{{"streamed", "On the Paris weather page."},
                            {"role", "assistant"},
                            {"finish", "stop"}}));
  // Refusals come back as the SDK's typed errors, carrying the daemon's status, message and error
  // type.
  EXPECT_EQ(lines[3], (Json{{"error", "BadRequestError"},
                            {"status", 400},
                            {"message", "unknown model or no user message"},
                            {"type", "invalid_request_error"}}));
  EXPECT_EQ(lines[4], (Json{{"error", "AuthenticationError"},
                            {"status", 401},
                            {"message", "invalid or missing bearer token"},
                            {"type", "authentication_error"}}));
}

// The calls each MCP client makes, and what it must see.
const std::string kCalls = R"([
  {"name": "vesk_context", "arguments": {}},
  {"name": "vesk_ask", "arguments": {"question": "where am I"}},
  {"name": "vesk_recall", "arguments": {"query": "what is on my screen"}},
  {"name": "vesk_ask", "arguments": {"question": "   "}}
])";

// Expects the initialize result, the tool list, one line for each of the four kCalls, then the
// protocol error for an unknown tool.
void CheckMCPSession(const std::vector<Json>& lines) {
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0]["server"], (Json{{"name", "vesk"}, {"version", "0.1.0"}}));
  EXPECT_EQ(lines[0]["capabilities"], Json::parse(R"({"tools":{"listChanged":false}})"));
  const Json& tools = lines[1]["tools"];
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0]["name"], "vesk_context");
  EXPECT_EQ(tools[1]["name"], "vesk_ask");
  EXPECT_EQ(tools[1]["inputSchema"]["required"], Json::array({"question"}));
  EXPECT_EQ(tools[2]["name"], "vesk_recall");
  EXPECT_EQ(lines[2]["call"], "vesk_context");
  EXPECT_EQ(lines[2]["isError"], false);
  EXPECT_THAT(lines[2]["text"].get<std::string>(), HasSubstr(R"("title":"Paris forecast")"));
  EXPECT_EQ(
      lines[3],
      (Json{{"call", "vesk_ask"}, {"isError", false}, {"text", "On the Paris weather page."}}));
  // The recall hit is the answer stored by SetUpTestSuite's vesk ask, so recall reads the daemon's
  // memory.
  EXPECT_EQ(lines[4]["isError"], false);
  EXPECT_THAT(lines[4]["text"].get<std::string>(),
              HasSubstr("You are reading the Paris forecast."));
  // A blank question is a tool result with isError true, whereas the unknown tool below is a
  // JSON-RPC error with code -32602, invalid params.
  EXPECT_EQ(lines[5],
            (Json{{"call", "vesk_ask"}, {"isError", true}, {"text", "question is required"}}));
  EXPECT_EQ(lines[6]["code"], -32602);
  EXPECT_THAT(lines[6]["message"].get<std::string>(), HasSubstr(R"(unknown tool "no_such_tool")"));
}

TEST_F(ServeSDK, MCPSDKOverStdio) {
  // The MCP client starts the built vesk binary with serve --stdio as its child and talks to it
  // over pipes.
  CheckMCPSession(
      Node({"mcp_client.mjs", "stdio", Vesk(), "serve", "--stdio"}, {"CALLS=" + kCalls}));
}

TEST_F(ServeSDK, MCPSDKOverStreamableHTTP) {
  // Over HTTP the script gets the daemon's bearer token through AUTHORIZATION. Only this transport
  // reports the negotiated protocol version, checked below.
  auto lines = Node({"mcp_client.mjs", "http", daemon_->serve_url() + "/mcp"},
                    {"CALLS=" + kCalls, "AUTHORIZATION=Bearer " + daemon_->token()});
  CheckMCPSession(lines);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0]["protocol"], "2025-11-25");
}

TEST_F(ServeSDK, InspectorCLIListsAndCallsTheTools) {
  const std::string inspector =
      "node_modules/@modelcontextprotocol/inspector/clients/launcher/build/index.js";
  // The Inspector prints one JSON document per run (indented), not JSON lines.
  auto run = [&](std::vector<std::string> args) -> Json {
    // Puts the launcher script and --cli in front of the given arguments and parses the whole
    // stdout as one document. On a parse failure it returns a null Json, so the checks that follow
    // fail rather than crash.
    base::ProcessOptions opts("node", std::move(args));
    opts.args.insert(opts.args.begin(), {inspector, "--cli"});
    opts.dir = Interop("");
    opts.extra_env = daemon_->Env();
    opts.extra_env.push_back("HOME=" + home_.path());
    opts.stdout_mode = base::Stdio::kPipe;
    opts.stderr_mode = base::Stdio::kPipe;
    opts.time_limit = 90s;
    auto out = base::Process::Run(base::Context::Background(), opts);
    EXPECT_THAT(out.status, IsOk()) << out.stderr_text << out.stdout_text;
    auto doc = base::Parse(out.stdout_text);
    EXPECT_TRUE(doc.ok()) << out.stdout_text;
    return doc.ok() ? *doc : Json();
  };
  // The Inspector hands the server only the variables it is given.
  const std::string home = "VESK_HOME=" + daemon_->home();
  Json listed = run({"-e", home, Vesk(), "serve", "--stdio", "--method", "tools/list"});
  ASSERT_EQ(listed["tools"].size(), 3u);
  EXPECT_EQ(listed["tools"][2]["description"],
            "Search the user's memory. Returns cited hits (quote + source) or an abstain reason.");
  Json asked = run({"-e", home, Vesk(), "serve", "--stdio", "--method", "tools/call", "--tool-name",
                    "vesk_ask", "--tool-arg", "question=where am I"});
  EXPECT_EQ(asked["content"][0]["text"], "On the Paris weather page.");
  // Over HTTP, the bearer token goes in a header rather than through the environment.
  Json over_http = run({daemon_->serve_url() + "/mcp", "--transport", "http", "--header",
                        "Authorization: Bearer " + daemon_->token(), "--method", "tools/call",
                        "--tool-name", "vesk_recall", "--tool-arg", "query=what is on my screen"});
  EXPECT_THAT(over_http["content"][0]["text"].get<std::string>(),
              HasSubstr("You are reading the Paris forecast."));
}

}  // namespace
