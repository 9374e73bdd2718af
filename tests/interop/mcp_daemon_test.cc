// The user's own MCP servers in `vesk daemon`: a data folder whose mcp.json starts the
// reference server @modelcontextprotocol/server-everything over standard input and output, and
// aimock as the model calling the server's echo tool. The answer of `vesk ask` holds the echo,
// a server that cannot start is logged and skipped, and the server is gone once the daemon
// stops. Skips, saying why, when node or a package is missing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "testing/aimock.h"
#include "testing/eventually.h"
#include "testing/matchers.h"
#include "testing/procs.h"
#include "testing/vesk_daemon.h"

namespace {

using base::Json;
using ::testing::HasSubstr;
using testing_vesk::IsOk;
using testing_vesk::SourceDir;

// The model calls the echo tool, and answers with what it saw only when the tool's result
// holds the echo.
constexpr std::string_view kFixtures = R"({"fixtures": [
  {"match": {"userMessage": "Question: echo through my server", "hasToolResult": false},
   "response": {"toolCalls": [{"id": "call_e1", "name": "everything_echo",
                               "arguments": {"message": "daemon says hi"}}]}},
  {"match": {"userMessage": "Question: echo through my server", "hasToolResult": true,
             "toolResultContains": "Echo: daemon says hi"},
   "response": {"content": "Your server answered: Echo: daemon says hi"}},
  {"match": {}, "response": {"content": "no echo reached the model"}}
]})";

class McpDaemon : public testing_vesk::AimockSuite<kFixtures> {};

TEST_F(McpDaemon, AskUsesTheUsersMcpServerTools) {
  const std::string everything =
      SourceDir() +
      "/tests/interop/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  if (!base::LookPath("node").ok()) GTEST_SKIP() << "node is not installed";
  if (!base::Exists(everything)) GTEST_SKIP() << "server-everything is not installed";

  testing_vesk::VeskDaemon daemon({.model_url = mock().url() + "/v1"});
  ASSERT_THAT(base::MakeDirs(daemon.home()), IsOk());
  const Json servers = {{"mcpServers",
                         {{"everything", {{"command", "node"}, {"args", {everything, "stdio"}}}},
                          {"broken", {{"command", "/no/such/mcp-server"}}}}}};
  ASSERT_THAT(base::WriteFileAtomic(daemon.home() + "/mcp.json", base::Marshal(servers)), IsOk());
  ASSERT_THAT(daemon.Start(), IsOk());

  auto out = daemon.Vesk({"ask", "echo", "through", "my", "server"});
  ASSERT_THAT(out.status, IsOk()) << out.stderr_text;
  EXPECT_THAT(out.stdout_text, HasSubstr("Your server answered: Echo: daemon says hi"));

  // The tool was offered under its toolkit name, and the failing server was logged once.
  bool offered = false;
  for (const Json& body : mock().ChatRequests()) {
    for (const Json& tool : body.value("tools", Json::array())) {
      offered = offered || tool.at("function").at("name") == "everything_echo";
    }
  }
  EXPECT_TRUE(offered);
  const std::string log = daemon.log();
  const std::string failed = "[quorvex] MCP server \"broken\" failed: ";
  EXPECT_THAT(log, HasSubstr(failed));
  EXPECT_EQ(log.find(failed), log.rfind(failed));

  // The server runs as the daemon's child, and goes with it.
  std::vector<pid_t> servers_running;
  for (pid_t child : testing_vesk::ChildrenOf(daemon.pid())) {
    auto cmdline = base::ReadFile("/proc/" + std::to_string(child) + "/cmdline");
    if (cmdline.ok() && cmdline->find("server-everything") != std::string::npos) {
      servers_running.push_back(child);
    }
  }
  ASSERT_EQ(servers_running.size(), 1u);
  ASSERT_THAT(daemon.Stop(), IsOk());
  EXPECT_TRUE(
      testing_vesk::Eventually([&] { return !testing_vesk::Running(servers_running.front()); }));
}

}  // namespace
