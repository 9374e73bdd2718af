/*
 * Implements the server side of MCP: protocol-version negotiation, the JSON shapes of tool
 * listings and call results, and request dispatch. `HandleRequest` picks a handler by exact method
 * name. `CallTool` checks the params, finds the tool by name and wraps the handler's `ToolResult`
 * with `CallToolResult`. After the `AddTool` calls, every request path only reads `tools_` and
 * `info_`, which lets requests run concurrently.
 */
#include "quorvex/mcp/server.h"

#include <algorithm>

#include "base/format.h"

namespace quorvex::mcp {

namespace rpc = quorvex::jsonrpc;

bool IsSupportedVersion(std::string_view version) {
  return std::find(kProtocolVersions.begin(), kProtocolVersions.end(), version) !=
         kProtocolVersions.end();
}

std::string_view NegotiateVersion(std::string_view requested) {
  // An unknown request falls back to the first, newest entry; for example, "2024-01-01" is
  // answered with "2025-11-25".
  return IsSupportedVersion(requested) ? requested : kProtocolVersions.front();
}

// A non-object `arguments` (including null) gives nothing, and so does a present but non-string
// value such as 5.
std::optional<std::string> StringArgument(const base::Json& arguments, std::string_view name) {
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find(name);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

base::Json InputSchema(const std::vector<StringArg>& args) {
  base::Json properties = base::Json::object();
  base::Json required = base::Json::array();
  for (const StringArg& a : args) {
    properties[a.name] = {{"description", a.description}, {"type", "string"}};
    if (a.required) required.push_back(a.name);
  }
  base::Json schema = {{"properties", std::move(properties)}, {"type", "object"}};
  // The "required" key is added only when at least one argument is required, so a tool with only
  // optional arguments has none.
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

base::Json CallToolResult(const ToolResult& result) {
  // The content array always holds exactly one text item.
  base::Json out = {{"content", base::Json::array({{{"text", result.text}, {"type", "text"}}})}};
  if (result.is_error) out["isError"] = true;
  return out;
}

// Names are not checked for duplicates; `CallTool` runs the first tool added with a given name.
void Server::AddTool(Tool tool) { tools_.push_back(std::move(tool)); }

base::Json Server::ListTools() const {
  base::Json list = base::Json::array();
  for (const Tool& t : tools_) {
    list.push_back(
        {{"description", t.description}, {"inputSchema", InputSchema(t.args)}, {"name", t.name}});
  }
  return {{"tools", std::move(list)}};
}

base::Json Server::Initialize(const base::Json& params) const {
  // An absent or non-string protocolVersion leaves `requested` empty, which is not a listed
  // revision, so the newest one is answered.
  std::string requested;
  if (params.is_object()) {
    auto it = params.find("protocolVersion");
    if (it != params.end() && it->is_string()) requested = it->get<std::string>();
  }
  return {{"capabilities", {{"tools", {{"listChanged", false}}}}},
          {"protocolVersion", std::string(NegotiateVersion(requested))},
          {"serverInfo", {{"name", info_.name}, {"version", info_.version}}}};
}

base::Result<base::Json> Server::CallTool(const base::Context& ctx,
                                          const base::Json& params) const {
  if (!params.is_object()) return rpc::RpcError(rpc::kInvalidParams, "params must be an object");
  const base::Json* name = params.contains("name") ? &params.at("name") : nullptr;
  if (name == nullptr || !name->is_string()) {
    return rpc::RpcError(rpc::kInvalidParams, "tool name is required");
  }
  base::Json arguments;
  // A null `arguments` is treated like a missing one, and the handler receives a null Json. Any
  // other non-object value is refused.
  if (auto it = params.find("arguments"); it != params.end() && !it->is_null()) {
    if (!it->is_object()) return rpc::RpcError(rpc::kInvalidParams, "arguments must be an object");
    arguments = *it;
  }
  const std::string& wanted = name->get_ref<const std::string&>();
  for (const Tool& t : tools_) {
    // Tools are searched in the order they were added, and the first name match wins.
    if (t.name == wanted) return CallToolResult(t.handler(ctx, arguments));
  }
  return rpc::RpcError(rpc::kInvalidParams, "unknown tool " + base::Quote(wanted));
}

base::Result<base::Json> Server::HandleRequest(const base::Context& ctx,
                                               const rpc::Message& request) const {
  const std::string& method = request.method;
  if (method == "initialize") return Initialize(request.params);
  if (method == "ping") return base::Json::object();
  if (method == "tools/list") return ListTools();
  if (method == "tools/call") return CallTool(ctx, request.params);
  return rpc::RpcError(rpc::kMethodNotFound, "method not found: " + method);
}

}  // namespace quorvex::mcp
