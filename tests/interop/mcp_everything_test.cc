// The MCP client against the reference server of the protocol, @modelcontextprotocol/server-
// everything, over each of its transports: standard input and output, Streamable HTTP and the
// older HTTP+SSE. Lists its tools, calls echo and get-sum, a long-running tool whose progress
// keeps it alive past the time limit (and one without progress that is cut off), a tool
// returning an image, and an elicitation answered by the host's callback. Skips, saying why,
// when node or the package is missing. Everything stays on the loopback address.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/net.h"
#include "base/process.h"
#include "quorvex/mcp_tools.h"
#include "testing/aimock.h"
#include "testing/eventually.h"
#include "testing/matchers.h"

namespace {

using namespace std::chrono_literals;
using base::Json;
using quorvex::Answer;
using quorvex::McpStatus;
using quorvex::Request;
using quorvex::Tool;
using quorvex::ToolContext;
using ::testing::HasSubstr;
using testing_vesk::SourceDir;

// Path of the server package's entry script inside tests/interop's node_modules.
std::string EverythingJs() {
  return SourceDir() +
         "/tests/interop/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

// Returns the reason to skip, or nullopt when node is on PATH and the package's entry script
// exists.
std::optional<std::string> MissingPeer() {
  if (!base::LookPath("node").ok()) return "node is not installed";
  if (!base::Exists(EverythingJs())) {
    return "@modelcontextprotocol/server-everything is not installed (run npm ci in tests/interop)";
  }
  return std::nullopt;
}

// A port nobody listens on right now.
int FreePort() {
  // Binding to port 0 on the loopback address lets the kernel pick an unused port, and getsockname
  // reads it back. The socket is closed before returning. If socket, bind or getsockname fails,
  // the result is 0.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// server-everything serving one HTTP transport on its own port.
struct HTTPEverything {
  std::unique_ptr<base::Process> process;
  int port = 0;

  // Returns an error text, or nullopt once the server accepts TCP connections. The port reaches
  // node through the PORT variable, and readiness is polled with dials capped at one second each,
  // because node needs time before it listens.
  std::optional<std::string> Start(const std::string& transport) {
    port = FreePort();
    base::ProcessOptions opts("node", {EverythingJs(), transport});
    opts.extra_env = {"PORT=" + std::to_string(port)};
    auto started = base::Process::Start(base::Context::Background(), opts);
    if (!started.ok()) return started.error().Text();
    process = std::make_unique<base::Process>(std::move(*started));
    const bool up = testing_vesk::Eventually([&] {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 1s);
      return base::TcpConn::Dial(ctx, "127.0.0.1", static_cast<uint16_t>(port)).ok();
    });
    // Eventually gave up: the process started but never accepted a connection.
    if (!up) return "server-everything " + transport + " did not listen";
    return std::nullopt;
  }
  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  }
};

// The host's side of elicitations: answers with `answer` and remembers the requests.
struct Host {
  std::mutex mu;
  std::vector<Request> asked;
  // The default answer accepts with a name field. Tests replace it under mu between calls.
  Answer answer{.ok = true, .data = {{"name", "Ada Lovelace"}}};

  // The callback locks mu, which the test also takes when it resets answer and reads asked. It
  // records the request, copies the current answer and stamps it with the request's id so the
  // reply pairs with that elicitation.
  quorvex::WaitForFn WaitFor() {
    return [this](const Request& r) -> base::Result<Answer> {
      std::lock_guard lock(mu);
      asked.push_back(r);
      Answer a = answer;
      a.id = r.id;
      return a;
    };
  }
};

// Parameterized by transport name. The two HTTP servers are started once and shared by every test
// in the suite, while each test loads its own McpSource and owns its own Host.
class McpEverything : public ::testing::TestWithParam<std::string> {
 protected:
  // The first failure found is kept in skip_, and every test then skips with it. The SSE server is
  // started only if node, the package and the Streamable HTTP server are all fine.
  static void SetUpTestSuite() {
    skip_ = MissingPeer();
    if (skip_) return;
    streamable_ = new HTTPEverything();
    if (auto failed = streamable_->Start("streamableHttp")) skip_ = failed;
    sse_ = new HTTPEverything();
    if (!skip_) {
      if (auto failed = sse_->Start("sse")) skip_ = failed;
    }
  }
  // Runs after every test in the suite; deleting each HTTPEverything destroys its Process.
  static void TearDownTestSuite() {
    delete streamable_;
    delete sse_;
    streamable_ = sse_ = nullptr;
  }

  // Builds one mcpServers entry named "everything": a node command for stdio, or a URL for either
  // HTTP transport.
  void SetUp() override {
    if (skip_) GTEST_SKIP() << *skip_;
    Json entry;
    if (GetParam() == "stdio") {
      entry = {{"command", "node"}, {"args", {EverythingJs(), "stdio"}}};
    } else if (GetParam() == "streamable-http") {
      entry = {{"url", streamable_->URL("/mcp")}};
    } else {
      // The Streamable HTTP attempt at the SSE address fails, and the client falls back.
      entry = {{"url", sse_->URL("/sse")}};
    }
    entry["timeout"] = 20000;
    // The host's WaitFor callback answers elicitations for this source. The single server must
    // report kConnected before any test body runs.
    auto loaded =
        quorvex::LoadMcpWithContext(base::Context::Background(),
                                    Json{{"mcpServers", {{"everything", entry}}}}, host_.WaitFor());
    ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
    source_ = *loaded;
    ASSERT_EQ(source_->Status().at("everything"), McpStatus::kConnected);
  }
  void TearDown() override {
    // Guarded because SetUp may have skipped or failed before source_ was set.
    if (source_) source_->Close();
  }

  // Linear search over the loaded tools; nullptr when no tool has that name.
  const Tool* Find(std::string_view name) const {
    for (const Tool& t : source_->tools) {
      if (t.name == name) return &t;
    }
    return nullptr;
  }

  // A missing tool or a failed execute records a test failure but returns an empty ToolResult, so
  // the caller's checks still run and fail instead of crashing. timeout_ms goes into the
  // ToolContext as the call's time limit.
  quorvex::ToolResult Call(std::string_view name, const Json& args, int64_t timeout_ms = 0) {
    const Tool* tool = Find(name);
    EXPECT_NE(tool, nullptr) << name;
    if (tool == nullptr) return {};
    ToolContext tc;
    tc.timeout = timeout_ms;
    auto result = tool->execute(args, tc);
    EXPECT_TRUE(result.ok());
    return result.ok() ? *result : quorvex::ToolResult{};
  }

  // static inline lets SetUpTestSuite, a static method, share these with every test instance.
  static inline std::optional<std::string> skip_;
  static inline HTTPEverything* streamable_ = nullptr;
  static inline HTTPEverything* sse_ = nullptr;
  Host host_;
  std::shared_ptr<quorvex::McpSource> source_;
};

// Each server tool is named with the server's key as a prefix, e.g. echo becomes everything_echo.
TEST_P(McpEverything, ListsNamedToolsWithSchemasAndHints) {
  for (const char* name :
       {"everything_echo", "everything_get-sum", "everything_get-tiny-image",
        "everything_trigger-long-running-operation", "everything_trigger-elicitation-request"}) {
    EXPECT_NE(Find(name), nullptr) << name;
  }
  const Tool* sum = Find("everything_get-sum");
  ASSERT_NE(sum, nullptr);
  // The server's input schema is passed through: an object with additionalProperties false and
  // both a and b required.
  EXPECT_EQ(sum->input_schema.at("type"), "object");
  EXPECT_EQ(sum->input_schema.at("additionalProperties"), false);
  EXPECT_TRUE(sum->input_schema.at("properties").contains("a"));
  EXPECT_EQ(sum->input_schema.at("required"), Json({"a", "b"}));
  const Tool* slow = Find("everything_trigger-long-running-operation");
  ASSERT_NE(slow, nullptr);
  // Annotations from the server become hints; the long-running tool is marked read-only and not
  // destructive.
  ASSERT_TRUE(slow->hints.has_value());
  EXPECT_TRUE(slow->hints->read_only);
  EXPECT_FALSE(slow->hints->destructive);
}

TEST_P(McpEverything, CallsReturnTextAndImageParts) {
  auto echo = Call("everything_echo", {{"message", "hello from quorvex"}});
  EXPECT_FALSE(echo.is_error) << echo.output;
  EXPECT_EQ(echo.output, "Echo: hello from quorvex");
  // Each result names, in metadata, the server it came from.
  EXPECT_EQ(echo.metadata.at("server"), "everything");

  auto sum = Call("everything_get-sum", {{"a", 2}, {"b", 40}});
  EXPECT_FALSE(sum.is_error) << sum.output;
  EXPECT_THAT(sum.output, HasSubstr("42"));

  // The image arrives as a separate part carrying a MIME type and non-empty data, not in the text
  // output.
  auto image = Call("everything_get-tiny-image", Json::object());
  EXPECT_FALSE(image.is_error) << image.output;
  ASSERT_EQ(image.parts.size(), 1u);
  EXPECT_EQ(image.parts[0].type, "image");
  EXPECT_EQ(image.parts[0].mime_type, "image/png");
  EXPECT_FALSE(image.parts[0].data.empty());

  // Arguments the server's schema refuses come back as an error result, never an error.
  auto bad = Call("everything_get-sum", {{"a", "two"}});
  EXPECT_TRUE(bad.is_error);
  EXPECT_FALSE(bad.output.empty());
}

TEST_P(McpEverything, ProgressExtendsTheLimitAndSilenceEndsIt) {
  // Six steps of half a second: three seconds in all, under a one-and-a-half-second limit.
  auto kept =
      Call("everything_trigger-long-running-operation", {{"duration", 3}, {"steps", 6}}, 1500);
  EXPECT_FALSE(kept.is_error) << kept.output;
  EXPECT_THAT(kept.output, HasSubstr("Long running operation completed"));

  // One step of three seconds: no progress before the limit.
  auto cut =
      Call("everything_trigger-long-running-operation", {{"duration", 3}, {"steps", 1}}, 1000);
  // With one step, no progress comes before the 1000 ms limit, so the call ends as an error result
  // carrying the limit in its message.
  EXPECT_TRUE(cut.is_error);
  EXPECT_EQ(cut.output, "mcp tool call timed out after 1000ms without progress");

  // The session is still good afterwards.
  EXPECT_EQ(Call("everything_echo", {{"message", "after"}}).output, "Echo: after");
}

// Three host answers map to three server outcomes: accepted data echoed back, a decline, and a
// dismissal, which the server reports as a cancel.
TEST_P(McpEverything, ElicitationsReachTheHost) {
  struct Case {
    Answer answer;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{.ok = true, .data = {{"name", "Ada Lovelace"}}}, "- Name: Ada Lovelace"},
      {{.ok = false, .reason = "declined"}, "User declined"},
      {{.ok = false, .reason = "dismissed"}, "User cancelled"},
  };
  // Each case resets the answer and the record under mu, so a size of one below means exactly one
  // elicitation per tool call.
  for (const Case& c : cases) {
    {
      std::lock_guard lock(host_.mu);
      host_.answer = c.answer;
      host_.asked.clear();
    }
    auto result = Call("everything_trigger-elicitation-request", Json::object());
    EXPECT_FALSE(result.is_error) << result.output;
    EXPECT_THAT(result.output, HasSubstr(c.want));
    std::lock_guard lock(host_.mu);
    // Each request reaching the host is of kind input, has an id beginning with elc-, carries the
    // server's prompt, and holds the requested schema under data.
    ASSERT_EQ(host_.asked.size(), 1u);
    EXPECT_EQ(host_.asked[0].kind, "input");
    EXPECT_THAT(host_.asked[0].id, ::testing::StartsWith("elc-"));
    EXPECT_EQ(host_.asked[0].prompt, "Please provide inputs for the following fields:");
    EXPECT_TRUE(host_.asked[0].data.at("schema").at("properties").contains("name"));
  }
}

// Runs every test once per transport. gtest names allow only letters, digits and underscores, so
// "streamable-http" becomes the suffix streamable_http.
INSTANTIATE_TEST_SUITE_P(Transports, McpEverything,
                         ::testing::Values("stdio", "streamable-http", "sse"),
                         [](const ::testing::TestParamInfo<std::string>& param) {
                           std::string name = param.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
