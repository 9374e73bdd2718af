// An MCP server with tools of string arguments: what it announces at initialisation, how it lists
// and calls its tools, and the protocol revisions it speaks. The transports that carry it are in
// stdio.h (standard input and output) and http.h (stateless Streamable HTTP).
//
//   quorvex::mcp::Server server({"vesk", "0.1.0"});
//   server.AddTool({.name = "echo", .description = "Echoes.",
//                   .args = {{"text", "What to echo.", /*required=*/true}},
//                   .handler = [](const base::Context&, const base::Json& args) {
//                     return ToolResult{StringArgument(args, "text").value_or("")};
//                   }});
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "quorvex/jsonrpc/message.h"

namespace quorvex::mcp {

// The protocol revisions this library speaks, newest first.
inline constexpr std::array<std::string_view, 4> kProtocolVersions = {"2025-11-25", "2025-06-18",
                                                                      "2025-03-26", "2024-11-05"};

bool IsSupportedVersion(std::string_view version);

// The revision a server answers an `initialize` with: the one the client asked for when it is
// spoken here, else the newest.
std::string_view NegotiateVersion(std::string_view requested);

// Who a server (or client) says it is.
struct Implementation {
  std::string name;
  std::string version;
};

// One argument of a tool; every argument is a string.
struct StringArg {
  std::string name;
  std::string description;
  bool required = false;
};

// The outcome of one tool call: a single text item. `is_error` marks a call that failed; the
// caller (a model) reads the text. It is not a protocol error.
struct ToolResult {
  std::string text;
  bool is_error = false;

  static ToolResult Error(std::string text) { return {std::move(text), true}; }
};

// Runs one call. `arguments` is what the client sent: an object, or null when it sent none; the
// handler checks what it needs (`StringArgument`). `ctx` ends when the client goes away or
// cancels the call. May run on several threads at once.
using ToolHandler =
    std::function<ToolResult(const base::Context& ctx, const base::Json& arguments)>;

struct Tool {
  std::string name;
  std::string description;
  std::vector<StringArg> args;
  ToolHandler handler;
};

// The argument `name` when the client sent it as a string; nothing otherwise.
std::optional<std::string> StringArgument(const base::Json& arguments, std::string_view name);

// The server: identity, tools, and the answers to the protocol's requests.
//
// Capabilities announced: tools, with list-change notifications off. Requests answered:
// `initialize` (version negotiation; no session state is kept, so a client may skip it),
// `ping`, `tools/list` (one page), `tools/call`. Anything else is kMethodNotFound.
//
// Thread safety: add the tools first; afterwards `HandleRequest` may run on any number of
// threads at once.
class Server {
 public:
  explicit Server(Implementation info) : info_(std::move(info)) {}

  // Adds a tool; tools are listed in the order they were added.
  void AddTool(Tool tool);

  // The result of one request, or an error made with `jsonrpc::RpcError`: kInvalidParams for a
  // `tools/call` without a tool name, with arguments that are not an object, or naming an unknown
  // tool ("unknown tool \"x\""); kMethodNotFound for other methods. Blocks while a tool runs.
  base::Result<base::Json> HandleRequest(const base::Context& ctx,
                                         const jsonrpc::Message& request) const;

  // The `tools/list` result: {"tools": [...]}, each tool with `description`, `inputSchema` and
  // `name`.
  base::Json ListTools() const;

  const Implementation& info() const { return info_; }
  const std::vector<Tool>& tools() const { return tools_; }

 private:
  base::Json Initialize(const base::Json& params) const;
  base::Result<base::Json> CallTool(const base::Context& ctx, const base::Json& params) const;

  Implementation info_;
  std::vector<Tool> tools_;
};

// The `inputSchema` of a tool with these arguments: {"properties": {<name>: {"description": ...,
// "type": "string"}, ...}, "required": [...], "type": "object"}; `required` is left out when no
// argument is required.
base::Json InputSchema(const std::vector<StringArg>& args);

// The `tools/call` result for `result`: {"content": [{"text": ..., "type": "text"}]}, with
// "isError": true added for a failed call.
base::Json CallToolResult(const ToolResult& result);

}  // namespace quorvex::mcp
