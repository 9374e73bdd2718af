// The tools of external MCP servers, offered as the toolkit's own: the servers configuration
// (the usual `{"mcpServers": {...}}` file), connecting every server in parallel (local programs
// over standard input and output, remote servers over Streamable HTTP with a fallback to
// HTTP+SSE), listing, filtering and naming their tools, calls with a time limit that progress
// notifications extend, results as text and content parts, and servers' requests for user input
// (elicitation) passed to the host.
//
//   ASSIGN_OR_RETURN(auto source, LoadMcpWithContext(ctx, McpPath{"mcp.json"}, wait_for));
//   for (const Tool& tool : source->tools) ...   // "<server>_<tool>"
//   source->Close();
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "quorvex/records.h"
#include "quorvex/tool.h"

namespace quorvex {

// One server of the configuration.
struct ServerConfig {
  std::string type;                  // "remote", "local" or empty
  std::vector<std::string> command;  // program and arguments of a local server (`args` added)
  std::map<std::string, std::string> environment;
  std::map<std::string, std::string> env;  // used only when `environment` is empty
  std::string cwd;
  std::string url;
  std::map<std::string, std::string> headers;  // "${VAR}" inside values is expanded
  std::optional<bool> enabled;
  std::optional<bool> disabled;
  int64_t timeout = 0;  // milliseconds for connecting, listing and each call; <= 0 means 30000
  std::map<std::string, bool> tools;  // allow-list when any is true, else deny-list

  // Remote when `type` is "remote", or not "local" with a `url`.
  bool IsRemote() const;
};

// Server name to its configuration.
using McpConfig = std::map<std::string, ServerConfig>;

// The MCP servers setting: a configuration file, raw JSON text, a decoded JSON object (which
// may also carry the toolkit's sections `builtins`, `agents`, `a2a` and `mcpServer`), or an
// already parsed server map.
struct McpPath {
  std::string path;
};
struct McpBytes {
  std::string json;
};
using McpSetting = std::variant<std::monostate, McpPath, McpBytes, Json, McpConfig>;

// Reads the servers map: from the first of the top-level keys `mcpServers`, `servers`, `mcp`,
// else from the whole object without the toolkit's sections. Fails with "read mcp config: ...",
// "parse mcp config: ...", "parse mcp config \"<key>\": ...", "mcp server \"<name>\": ..." (the
// command and args checks among them), or "unsupported mcp config type: <nil>" when unset.
base::Result<McpConfig> ParseMcpConfig(const McpSetting& setting);

enum class McpStatus { kDisabled, kFailed, kConnected };
std::string_view McpStatusName(McpStatus status);  // "disabled", "failed", "connected"

// How one server settled.
struct McpServerResult {
  std::string name;
  McpStatus status = McpStatus::kFailed;
  std::vector<Tool> tools;
  std::optional<base::Error> err;
};

// Answers a request for a human (an elicitation) while the call waits.
using WaitForFn = std::function<base::Result<Answer>(const Request&)>;

struct McpLoadOptions {
  // Answers elicitations; when unset the servers are not told that this client can answer them.
  WaitForFn wait_for;
  // Told about each server as it settles, one call at a time.
  std::function<void(const McpServerResult&)> on_server;
};

struct McpServerConn;

// The loaded servers.
//
// Thread safety: the tools may be called from any thread at once. `Close` may be called from
// any thread; calls after it fail as error results.
class McpSource {
 public:
  McpSource() = default;
  McpSource(const McpSource&) = delete;
  McpSource& operator=(const McpSource&) = delete;
  ~McpSource();

  // Every converted tool, servers in the order they finished connecting.
  std::vector<Tool> tools;

  // Server name to how it settled.
  std::map<std::string, McpStatus> Status() const;

  // Ends every connection; local server programs are stopped with their process groups.
  // Idempotent.
  void Close();

 private:
  friend base::Result<std::shared_ptr<McpSource>> LoadMcpWithOptions(const base::Context&,
                                                                     const McpSetting&,
                                                                     McpLoadOptions);
  mutable std::mutex mu_;
  std::map<std::string, McpStatus> status_;
  std::map<std::string, std::shared_ptr<McpServerConn>> servers_;
};

// Connects every enabled server in parallel and converts their tools. A configuration error
// fails loading; a server that cannot be started, initialised or listed is logged
// ("[quorvex] MCP server \"<name>\" failed: ...") and marked failed, and loading goes on. When
// `ctx` has ended once every server settled, what was connected is closed and its error
// returned.
base::Result<std::shared_ptr<McpSource>> LoadMcpWithOptions(const base::Context& ctx,
                                                            const McpSetting& setting,
                                                            McpLoadOptions options);
base::Result<std::shared_ptr<McpSource>> LoadMcpWithContext(const base::Context& ctx,
                                                            const McpSetting& setting,
                                                            WaitForFn wait_for = nullptr);

// `headers` with "${NAME}" inside values replaced by that environment variable ("" when unset),
// as `base::ExpandEnvRefs` does.
std::map<std::string, std::string> ExpandEnvHeaders(
    const std::map<std::string, std::string>& headers);

// The request for a server's "elicitation/create" params: id "elc-<ms base 36>-<n>", the
// server's message as prompt; kind "authorization" with the URL for mode "url", else "input"
// with `data` {"schema": requestedSchema} when a schema is given.
Request ElicitationToRequest(const Json& params);

// The elicitation result for `answer`: {"action":"accept","content":...} when it is ok,
// "decline" when its reason is "declined", else "cancel".
Json ElicitationResult(const Answer& answer);

// The toolkit name of `tool` on `server`: both with every character other than ASCII letters,
// digits, "_" and "-" replaced by "_", joined by "_". Names longer than the 64 characters the
// providers accept are cut to 55 and given "_" and 8 hex digits of a hash of the whole name.
std::string McpToolName(std::string_view server, std::string_view tool);

// The content items of an MCP tool result as parts: images and audio with their data, resource
// links and binary resources as files; text gives no part.
std::vector<ContentPart> McpContentParts(const Json& content);

// The tool result for an MCP `tools/call` result (see the file comment of mcp_tools.cc).
ToolResult McpToolResult(const Json& result);

}  // namespace quorvex
