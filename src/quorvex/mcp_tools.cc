/*
 * Loads MCP server settings from several input forms and connects to each enabled server on its
 * own thread. For each server it lists the tools and turns each one into a Tool whose execute
 * sends tools/call to that server. Parsing takes the server map from the first of a few known
 * top-level keys, or else from the whole object minus other sections, and decodes each entry into
 * a ServerConfig. Remote servers are tried over streamable HTTP and then SSE, local ones are
 * started as child processes, and each is initialised within its timeout. A call's time limit is
 * restarted by progress notifications, which a per-server ProgressRouter routes by token.
 * McpSource keeps the tools, connections and statuses under its mutex.
 */
#include "quorvex/mcp_tools.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <thread>
#include <utility>

#include "base/env.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "quorvex/internal.h"
#include "quorvex/mcp/client.h"
#include "quorvex/parts.h"

namespace quorvex {
namespace {

namespace rpc = quorvex::jsonrpc;
using namespace std::chrono_literals;

// Used when neither the server config nor the call gives a positive timeout.
constexpr int64_t kDefaultTimeoutMs = 30000;
// Longest tool name handed out; McpToolName shortens longer names and adds a hash suffix.
constexpr size_t kMaxToolName = 64;

// Shared by all servers, so calls running at the same time always get different progress tokens.
std::atomic<uint64_t> progress_counter{0};
// Keeps elicitation ids distinct even when two are made in the same millisecond.
std::atomic<uint64_t> elicitation_counter{0};

// Gives the head, the quoted name and the error text, and keeps err as the wrapped error.
base::Error Quoted(std::string_view format_head, std::string_view name, const base::Error& err) {
  return base::Error::Wrapping(
      std::string(format_head) + " " + base::Quote(name) + ": " + err.Text(), err);
}

// ---------------------------------------------------------------------------------------------
// Parsing

base::Result<std::vector<std::string>> Strings(const Json& v, std::string_view server,
                                               std::string_view what, std::string_view not_list,
                                               std::string_view not_strings) {
  // Every message names the quoted server and the field, followed by the reason passed for that
  // case.
  auto fail = [&](std::string_view why) {
    return base::Error("mcp server " + base::Quote(server) + ": invalid " + std::string(what) +
                       ": " + std::string(why));
  };
  if (!v.is_array()) return fail(not_list);
  std::vector<std::string> out;
  for (const Json& item : v) {
    if (!item.is_string()) return fail(not_strings);
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Plain fields are read first, and the first bad one stops decoding. A string command becomes a
// one-element command and an array is taken as given. For local servers, args are appended after
// it. A null command or null args count as absent.
base::Result<ServerConfig> DecodeServer(const std::string& name, const Json& v) {
  ServerConfig c;
  if (!v.is_object()) {
    return Quoted("mcp server", name,
                  base::Error("expected object, got " + base::json_internal::KindName(v)));
  }
  auto field = [&](std::string_view key, auto* out) -> base::Result<void> {
    auto read = base::ReadField(v, key, out);
    if (!read.ok()) return Quoted("mcp server", name, read.error());
    return base::Ok();
  };
  RETURN_IF_ERROR(field("type", &c.type));
  RETURN_IF_ERROR(field("environment", &c.environment));
  RETURN_IF_ERROR(field("env", &c.env));
  RETURN_IF_ERROR(field("cwd", &c.cwd));
  RETURN_IF_ERROR(field("url", &c.url));
  RETURN_IF_ERROR(field("headers", &c.headers));
  RETURN_IF_ERROR(field("enabled", &c.enabled));
  RETURN_IF_ERROR(field("disabled", &c.disabled));
  RETURN_IF_ERROR(field("timeout", &c.timeout));
  RETURN_IF_ERROR(field("tools", &c.tools));

  const std::string invalid = "mcp server " + base::Quote(name) + ": invalid command: ";
  if (v.contains("command") && !v.at("command").is_null()) {
    const Json& command = v.at("command");
    if (command.is_string()) {
      if (command.get<std::string>().empty()) return base::Error(invalid + "empty string");
      c.command = {command.get<std::string>()};
    } else if (command.is_array()) {
      // An empty array is rejected here because Strings would accept it; the not-list reason is
      // left empty since the value is already known to be an array.
      if (command.empty()) return base::Error(invalid + "empty array");
      ASSIGN_OR_RETURN(c.command,
                       Strings(command, name, "command", "", "array elements must be strings"));
    } else {
      return base::Error(invalid + "must be a string or an array of strings");
    }
  }
  // Must come after the fields are read, because IsRemote depends on type and url. Example:
  // command npx with args -y and srv gives the command npx, -y, srv.
  if (!c.IsRemote() && v.contains("args") && !v.at("args").is_null()) {
    ASSIGN_OR_RETURN(std::vector<std::string> args,
                     Strings(v.at("args"), name, "args", "must be an array of strings",
                             "elements must be strings"));
    std::move(args.begin(), args.end(), std::back_inserter(c.command));
  }
  return c;
}

base::Result<McpConfig> ParseBytes(std::string_view text) {
  auto top = base::Parse(text);
  if (!top.ok()) return base::Wrap(top.error(), "parse mcp config");
  if (!top->is_object()) {
    return base::Wrap(base::Error("expected object, got " + base::json_internal::KindName(*top)),
                      "parse mcp config");
  }
  Json servers;
  bool chosen = false;
  // Keys are tried in this order and the first one present wins, even when its value is null; a
  // null section gives an empty config.
  for (const char* key : {"mcpServers", "servers", "mcp"}) {
    if (!top->contains(key)) continue;
    servers = top->at(key);
    if (!servers.is_object() && !servers.is_null()) {
      return base::Wrap(
          base::Error("expected object, got " + base::json_internal::KindName(servers)),
          "parse mcp config " + base::Quote(key));
    }
    chosen = true;
    break;
  }
  // With none of the keys present, the top object itself is the server map, minus these sections.
  // Example: an object with fs and agents yields the single server fs.
  if (!chosen) {
    servers = *top;
    for (const char* section : {"builtins", "agents", "a2a", "mcpServer"}) servers.erase(section);
  }
  McpConfig config;
  if (servers.is_null()) return config;
  for (const auto& [name, value] : servers.items()) {
    // One bad entry fails the whole config.
    ASSIGN_OR_RETURN(config[name], DecodeServer(name, value));
  }
  return config;
}

// ---------------------------------------------------------------------------------------------
// Progress and time limits

// Routes a connection's progress notifications to the calls that asked for them.
class ProgressRouter {
 public:
  // Adding a token that is already present replaces its earlier callback.
  void Add(const std::string& token, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    routes_[token] = std::move(fn);
  }
  void Remove(const std::string& token) {
    std::lock_guard lock(mu_);
    routes_.erase(token);
  }
  // Tokens that are not strings are matched by their marshalled JSON, so an integer token 7 is
  // looked up as 7 in text.
  void Notify(const rpc::Message& m) {
    if (m.method != "notifications/progress" || !m.params.is_object()) return;
    if (!m.params.contains("progressToken")) return;
    const Json& token = m.params.at("progressToken");
    if (token.is_null()) return;
    const std::string key = token.is_string() ? token.get<std::string>() : base::Marshal(token);
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      auto it = routes_.find(key);
      if (it == routes_.end()) return;
      // The callback is copied and run outside the lock, so it does not hold up Add or Remove on
      // other threads.
      fn = it->second;
    }
    fn();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::function<void()>> routes_;
};

// A time limit that can be restarted from its full length; when it runs out it calls `expire`.
class RestartableTimer {
 public:
  // The worker thread waits for the deadline. Early wakeups, or a deadline that Restart has moved,
  // just loop back to wait again. It calls expire at most once and then exits.
  RestartableTimer(std::chrono::milliseconds limit, std::function<void()> expire)
      : limit_(limit), deadline_(base::Clock::now() + limit) {
    thread_ = std::thread([this, expire = std::move(expire)] {
      std::unique_lock lock(mu_);
      while (!stopped_) {
        // Restart moves deadline_ without notifying, so a wait can time out on an older deadline.
        // Checking the clock against the current deadline makes the thread wait again instead of
        // firing early.
        if (cv_.wait_until(lock, deadline_) == std::cv_status::timeout &&
            base::Clock::now() >= deadline_ && !stopped_) {
          fired_ = true;
          // Unlocked before expire, so Restart and Fired on other threads need not wait for it.
          lock.unlock();
          expire();
          return;
        }
      }
    });
  }
  // Sets stopped_ and wakes the thread so it exits without firing; if expire is already running,
  // the join waits for it to finish.
  ~RestartableTimer() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Restart() {
    std::lock_guard lock(mu_);
    // Once fired, restarting has no effect, so a late progress notification cannot extend a call
    // that was already cancelled.
    if (!fired_) deadline_ = base::Clock::now() + limit_;
  }
  bool Fired() {
    std::lock_guard lock(mu_);
    return fired_;
  }

 private:
  const std::chrono::milliseconds limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  base::Clock::time_point deadline_;
  bool stopped_ = false;
  bool fired_ = false;
  std::thread thread_;
};

// Each byte outside ASCII letters, digits, underscore and hyphen becomes one underscore, so a
// multibyte character turns into several. Example: my.server gives my_server.
std::string SanitizeName(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) c = '_';
  }
  return out;
}

}  // namespace

// One connected server.
struct McpServerConn {
  std::string name;
  std::unique_ptr<mcp::Client> client;
  // Limit for each call in milliseconds, used when the call's own timeout is below 1.
  int64_t timeout_ms = kDefaultTimeoutMs;
  // Shared with the client's notification handler, which hands progress on to the timers in
  // CallTool.
  std::shared_ptr<ProgressRouter> router;
};

namespace {

// Rebuilds the schema as a closed object that keeps only properties, a non-empty required and a
// non-empty $defs. A missing or non-object inputSchema gives an object schema with no properties.
Json InputSchema(const Json& tool) {
  Json schema = Json::object();
  if (tool.contains("inputSchema") && tool.at("inputSchema").is_object()) {
    schema = tool.at("inputSchema");
  }
  Json out = {{"type", "object"}, {"properties", Json::object()}, {"additionalProperties", false}};
  if (schema.contains("properties") && schema.at("properties").is_object()) {
    out["properties"] = schema.at("properties");
  }
  if (schema.contains("required") && schema.at("required").is_array() &&
      !schema.at("required").empty()) {
    out["required"] = schema.at("required");
  }
  if (schema.contains("$defs") && schema.at("$defs").is_object() && !schema.at("$defs").empty()) {
    out["$defs"] = schema.at("$defs");
  }
  return out;
}

// Returns nothing unless at least one of the three hints is a boolean. Missing hints default to
// not read-only, destructive and open-world, and read-only forces destructive off. Example: only
// readOnlyHint true gives read_only true, destructive false, open_world true.
std::optional<ToolHints> Hints(const Json& tool) {
  if (!tool.contains("annotations") || !tool.at("annotations").is_object()) return std::nullopt;
  const Json& a = tool.at("annotations");
  auto flag = [&a](const char* key) -> std::optional<bool> {
    if (!a.contains(key) || !a.at(key).is_boolean()) return std::nullopt;
    return a.at(key).get<bool>();
  };
  auto read_only = flag("readOnlyHint");
  auto destructive = flag("destructiveHint");
  auto open_world = flag("openWorldHint");
  if (!read_only && !destructive && !open_world) return std::nullopt;
  ToolHints h{.read_only = read_only.value_or(false),
              .destructive = destructive.value_or(true),
              .open_world = open_world.value_or(true)};
  if (h.read_only) h.destructive = false;
  return h;
}

// The limit counts from the last progress, not from the start. Each progress notification carrying
// this call's token restarts the timer. When the timer runs out, the call context is cancelled
// with cause, and the result shows the timeout text instead of the client's error.
ToolResult CallTool(const std::shared_ptr<McpServerConn>& conn, const std::string& tool_name,
                    const Json& args, ToolContext& tc) {
  // Example: a call timeout of 0 on a server set to 5000 gives a limit of 5000ms.
  const int64_t limit_ms = tc.timeout >= 1 ? tc.timeout : conn->timeout_ms;
  auto [call_ctx, cancel] = base::WithCancel(tc.ctx);
  const base::Error cause = base::Error::Wrapping(
      "mcp tool call timed out after " + std::to_string(limit_ms) + "ms without progress",
      base::Error("mcp tool call timed out"));
  RestartableTimer timer(std::chrono::milliseconds(limit_ms),
                         [cancel_call = cancel, cause] { cancel_call(cause); });
  // Unique within the process, so the router can tell calls apart even across servers.
  const std::string token = "quorvex-" + std::to_string(++progress_counter);
  conn->router->Add(token, [&timer] { timer.Restart(); });
  Json params = {{"name", tool_name},
                 {"arguments", args.is_object() ? args : Json::object()},
                 {"_meta", {{"progressToken", token}}}};
  auto called = conn->client->Call(call_ctx, "tools/call", std::move(params));
  conn->router->Remove(token);
  // A failure after the timer fired is reported with the timeout text instead of the cancellation
  // error the client saw.
  const bool fired = timer.Fired();
  // Releases the derived context whether the call succeeded or not.
  cancel();
  ToolResult result;
  if (!called.ok()) {
    result.is_error = true;
    result.output = fired ? cause.Text() : called.error().Text();
  } else {
    result = McpToolResult(*called);
  }
  // Every result, failed or not, names the server it came from.
  result.metadata = Json::object();
  result.metadata["server"] = conn->name;
  return result;
}

// execute holds a shared pointer to the connection, so the connection lives as long as any Tool
// made from it. mcp_tool must have a string name, which ListTools ensures.
Tool ConvertTool(const std::shared_ptr<McpServerConn>& conn, const Json& mcp_tool) {
  const std::string tool_name = mcp_tool.at("name").get<std::string>();
  Tool t;
  t.name = McpToolName(conn->name, tool_name);
  if (mcp_tool.contains("description") && mcp_tool.at("description").is_string()) {
    t.description = mcp_tool.at("description").get<std::string>();
  }
  t.input_schema = InputSchema(mcp_tool);
  t.hints = Hints(mcp_tool);
  t.execute = [conn, tool_name](const Json& args, ToolContext& tc) -> base::Result<ToolResult> {
    return CallTool(conn, tool_name, args, tc);
  };
  return t;
}

// If any name maps to true, the filter is an allow list that keeps only names set to true.
// Otherwise it is a deny list that drops names set to false. Example: a true and b false keeps
// only a, while b false alone keeps all but b.
std::vector<Json> ApplyToolsFilter(const std::string& server, std::vector<Json> tools,
                                   const std::map<std::string, bool>& filter) {
  if (filter.empty()) return tools;
  bool allow_list = false;
  for (const auto& [name, on] : filter) {
    allow_list = allow_list || on;
    bool found = false;
    for (const Json& t : tools) found = found || t.at("name").get<std::string>() == name;
    // A filter name that matches no tool is only logged; it never fails loading.
    if (!found) {
      base::Logf("[quorvex] server {} tools filter name {} matched no tool", base::Quote(server),
                 base::Quote(name));
    }
  }
  std::vector<Json> kept;
  for (Json& t : tools) {
    auto it = filter.find(t.at("name").get<std::string>());
    const bool keep =
        allow_list ? (it != filter.end() && it->second) : (it == filter.end() || it->second);
    if (keep) kept.push_back(std::move(t));
  }
  return kept;
}

// The environment entries and program of a local server.
base::ProcessOptions LocalProgram(const ServerConfig& c) {
  // The first command element is the program and the rest are its arguments, so command must not
  // be empty.
  base::ProcessOptions p(c.command.front(),
                         std::vector<std::string>(c.command.begin() + 1, c.command.end()));
  // environment replaces env entirely when it has any entry; the two are not merged.
  const auto& vars = c.environment.empty() ? c.env : c.environment;
  for (const auto& [name, value] : vars) p.extra_env.push_back(name + "=" + value);
  p.dir = c.cwd;
  return p;
}

// Elicitation is advertised and handled only when wait_for is set. Any other request from the
// server gets method-not-found. Each elicitation blocks in wait_for until an answer comes, then is
// turned into the MCP result.
mcp::ClientOptions ClientOptionsFor(const std::shared_ptr<ProgressRouter>& router,
                                    const WaitForFn& wait_for) {
  mcp::ClientOptions o;
  o.on_notification = [router](const rpc::Message& m) { router->Notify(m); };
  if (wait_for) {
    o.capabilities = {{"elicitation", Json::object()}};
    o.on_request = [wait_for](const base::Context& /*ctx*/,
                              const rpc::Message& request) -> base::Result<Json> {
      if (request.method != "elicitation/create") {
        return rpc::RpcError(rpc::kMethodNotFound, "Method not found: " + request.method);
      }
      ASSIGN_OR_RETURN(Answer answer, wait_for(ElicitationToRequest(request.params)));
      return ElicitationResult(answer);
    };
  }
  return o;
}

// Initialises `client` within `timeout_ms`, closing it when that fails.
base::Result<void> InitClient(const base::Context& ctx, mcp::Client& client, int64_t timeout_ms) {
  // The deadline covers only the initialize call.
  auto [init_ctx, cancel] = base::WithTimeout(ctx, std::chrono::milliseconds(timeout_ms));
  auto init = client.Initialize(init_ctx);
  cancel();
  if (init.ok()) return base::Ok();
  // Taken before Close, so the timeout message can include what the server printed.
  const std::string bad_lines = client.BadLines();
  client.Close();
  // A timeout is reported as such only while the outer context is still live, so an outer
  // cancellation keeps its own error.
  if (!ctx.Done() && init.error().Is(base::DeadlineExceeded())) {
    std::string text = "initialize: no answer within " + std::to_string(timeout_ms) + "ms";
    if (!bad_lines.empty()) text += "; the server sent " + bad_lines;
    return base::Error(text);
  }
  return base::Wrap(init.error(), "initialize");
}

// Tries streamable HTTP first, then SSE on the same URL and headers, each with its own timeout. If
// the streamable client cannot even be created, the error is returned at once without trying SSE.
// If SSE fails to start, the error holds both failures. If SSE starts but fails to initialise,
// only that error is returned.
base::Result<std::unique_ptr<mcp::Client>> ConnectRemote(const base::Context& ctx,
                                                         const ServerConfig& c,
                                                         const mcp::ClientOptions& options,
                                                         int64_t timeout_ms) {
  base::http::Headers headers;
  // Environment references in header values are expanded at connect time.
  for (const auto& [name, value] : ExpandEnvHeaders(c.headers)) headers.Set(name, value);
  ASSIGN_OR_RETURN(auto client, mcp::Client::StartStreamableHTTP(ctx, c.url, headers, options));
  auto streamable = InitClient(ctx, *client, timeout_ms);
  if (streamable.ok()) return client;
  // InitClient has already closed the failed client; this drops it.
  client.reset();
  auto [sse_ctx, cancel] = base::WithTimeout(ctx, std::chrono::milliseconds(timeout_ms));
  auto sse = mcp::Client::StartSSE(sse_ctx, c.url, headers, options);
  cancel();
  if (!sse.ok()) {
    return base::Error::Wrapping("streamable-http failed (" + streamable.error().Text() +
                                     ") and sse start failed: " + sse.error().Text(),
                                 sse.error());
  }
  RETURN_IF_ERROR(InitClient(ctx, **sse, timeout_ms));
  return std::move(*sse);
}

base::Result<std::unique_ptr<mcp::Client>> ConnectServer(const base::Context& ctx,
                                                         const std::string& name,
                                                         const ServerConfig& c,
                                                         const mcp::ClientOptions& options,
                                                         int64_t timeout_ms) {
  // A config with a url and no type counts as remote.
  if (c.IsRemote()) return ConnectRemote(ctx, c, options, timeout_ms);
  // DecodeServer allows a missing command, so a local server is checked for one here.
  if (c.command.empty())
    return base::Error("local server " + base::Quote(name) + " has no command");
  auto client = mcp::Client::StartStdio(ctx, LocalProgram(c), options);
  if (!client.ok()) return base::Wrap(client.error(), "failed to start stdio transport");
  RETURN_IF_ERROR(InitClient(ctx, **client, timeout_ms));
  return std::move(*client);
}

// The tools of the first page of `tools/list`, entries without a name left out.
base::Result<std::vector<Json>> ListTools(const base::Context& ctx, mcp::Client& client,
                                          int64_t timeout_ms) {
  auto [list_ctx, cancel] = base::WithTimeout(ctx, std::chrono::milliseconds(timeout_ms));
  auto listed = client.Call(list_ctx, "tools/list", Json::object());
  cancel();
  if (!listed.ok()) {
    // Same rule as in InitClient: only this call's own deadline is reported as a timeout.
    if (!ctx.Done() && listed.error().Is(base::DeadlineExceeded())) {
      return base::Error("no answer within " + std::to_string(timeout_ms) + "ms");
    }
    return std::move(listed).error();
  }
  if (!listed->is_object() || !listed->contains("tools") || !listed->at("tools").is_array()) {
    return base::Error("the answer holds no list of tools");
  }
  std::vector<Json> tools;
  for (const Json& t : listed->at("tools")) {
    // Skipping entries without a string name lets ApplyToolsFilter and ConvertTool read the name
    // without checks.
    if (t.is_object() && t.contains("name") && t.at("name").is_string()) tools.push_back(t);
  }
  return tools;
}

}  // namespace

// An explicit type wins: remote is always remote and local always local. Any other type, empty
// included, is remote only when a url is set.
bool ServerConfig::IsRemote() const {
  return type == "remote" || (type != "local" && !url.empty());
}

std::string_view McpStatusName(McpStatus status) {
  switch (status) {
    case McpStatus::kDisabled:
      return "disabled";
    case McpStatus::kFailed:
      return "failed";
    case McpStatus::kConnected:
      return "connected";
  }
  // Reached only for values outside the three enumerators.
  return "failed";
}

base::Result<McpConfig> ParseMcpConfig(const McpSetting& setting) {
  if (const auto* config = std::get_if<McpConfig>(&setting)) return *config;
  if (const auto* bytes = std::get_if<McpBytes>(&setting)) return ParseBytes(bytes->json);
  // A JSON object is marshalled and parsed again, so it goes through the same key choice and
  // decoding as bytes.
  if (const auto* object = std::get_if<Json>(&setting)) return ParseBytes(base::Marshal(*object));
  if (const auto* path = std::get_if<McpPath>(&setting)) {
    auto text = base::ReadFile(path->path);
    if (!text.ok()) return base::Wrap(text.error(), "read mcp config");
    return ParseBytes(*text);
  }
  // Reached when the setting holds none of the handled alternatives.
  return base::Error("unsupported mcp config type: <nil>");
}

// Closing on destruction stops any servers still connected.
McpSource::~McpSource() { Close(); }

std::map<std::string, McpStatus> McpSource::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

void McpSource::Close() {
  std::map<std::string, std::shared_ptr<McpServerConn>> servers;
  {
    std::lock_guard lock(mu_);
    // Swapping the map out under the lock means a second Close finds nothing to do and clients
    // shut down without mu_ held. tools and status_ are left unchanged.
    servers.swap(servers_);
  }
  // Each server may take a moment to stop: they stop together.
  std::vector<std::thread> closing;
  for (auto& entry : servers) {
    closing.emplace_back([conn = entry.second] { conn->client->Close(); });
  }
  for (auto& t : closing) t.join();
}

// Starts one thread per enabled server and waits for all of them. A server that fails to connect
// or list its tools is logged and marked failed, but the load itself still succeeds. Disabled
// servers are recorded and reported before any thread starts. If ctx ended while loading, all
// connected servers are closed and the context's error is returned.
base::Result<std::shared_ptr<McpSource>> LoadMcpWithOptions(const base::Context& ctx,
                                                            const McpSetting& setting,
                                                            McpLoadOptions options) {
  ASSIGN_OR_RETURN(McpConfig config, ParseMcpConfig(setting));
  auto source = std::make_shared<McpSource>();
  std::mutex report_mu;
  // report_mu makes on_server calls one at a time; they come in the order the servers finish.
  auto report = [&](const McpServerResult& r) {
    if (!options.on_server) return;
    std::lock_guard lock(report_mu);
    options.on_server(r);
  };

  std::vector<std::thread> tasks;
  for (const auto& entry : config) {
    const std::string& name = entry.first;
    const auto& server = entry.second;
    // Either disabled true or enabled false turns a server off; with neither set it is enabled.
    if (server.disabled.value_or(false) || !server.enabled.value_or(true)) {
      {
        std::lock_guard lock(source->mu_);
        source->status_[name] = McpStatus::kDisabled;
      }
      report({name, McpStatus::kDisabled, {}, std::nullopt});
      continue;
    }
    // source, ctx, options and report are captured by reference; every thread is joined before
    // this function returns.
    tasks.emplace_back([&, name = name, server = server] {
      // A timeout of zero or less means the default.
      const int64_t timeout_ms = server.timeout > 0 ? server.timeout : kDefaultTimeoutMs;
      auto fail = [&](const std::string& what, const base::Error& err) {
        base::Logf("[quorvex] MCP server {} {}: {}", base::Quote(name), what, err.Text());
        {
          std::lock_guard lock(source->mu_);
          source->status_[name] = McpStatus::kFailed;
        }
        report({name, McpStatus::kFailed, {}, err});
      };
      auto router = std::make_shared<ProgressRouter>();
      auto client =
          ConnectServer(ctx, name, server, ClientOptionsFor(router, options.wait_for), timeout_ms);
      if (!client.ok()) return fail("failed", client.error());
      auto listed = ListTools(ctx, **client, timeout_ms);
      if (!listed.ok()) {
        (*client)->Close();
        return fail("list tools failed", listed.error());
      }
      auto conn = std::make_shared<McpServerConn>(
          McpServerConn{name, std::move(*client), timeout_ms, router});
      std::vector<Tool> tools;
      for (const Json& t : ApplyToolsFilter(name, std::move(*listed), server.tools)) {
        tools.push_back(ConvertTool(conn, t));
      }
      {
        std::lock_guard lock(source->mu_);
        // Tools from different servers are appended in the order the threads finish.
        source->tools.insert(source->tools.end(), tools.begin(), tools.end());
        source->servers_[name] = conn;
        source->status_[name] = McpStatus::kConnected;
      }
      report({name, McpStatus::kConnected, std::move(tools), std::nullopt});
    });
  }
  for (auto& t : tasks) t.join();
  if (ctx.Done()) {
    source->Close();
    return *ctx.Err();
  }
  return source;
}

base::Result<std::shared_ptr<McpSource>> LoadMcpWithContext(const base::Context& ctx,
                                                            const McpSetting& setting,
                                                            WaitForFn wait_for) {
  return LoadMcpWithOptions(ctx, setting, McpLoadOptions{.wait_for = std::move(wait_for)});
}

std::map<std::string, std::string> ExpandEnvHeaders(
    const std::map<std::string, std::string>& headers) {
  std::map<std::string, std::string> out;
  // Only values are expanded; keys stay as given.
  for (const auto& [key, value] : headers) out[key] = base::ExpandEnvRefs(value);
  return out;
}

// The id joins the wall-clock milliseconds in base 36 with a process-wide counter. Mode url
// becomes an authorization request carrying the url. Any other mode is an input request, with the
// requested schema, if given, under data.schema. Missing or non-string fields read as empty.
Request ElicitationToRequest(const Json& params) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  Request r;
  r.id = "elc-" + internal::Base36(static_cast<uint64_t>(ms)) + "-" +
         std::to_string(++elicitation_counter);
  auto text = [&params](const char* key) -> std::string {
    if (!params.is_object() || !params.contains(key) || !params.at(key).is_string()) return "";
    return params.at(key).get<std::string>();
  };
  r.prompt = text("message");
  if (text("mode") == "url") {
    r.kind = "authorization";
    r.url = text("url");
  } else {
    r.kind = "input";
    if (params.is_object() && params.contains("requestedSchema") &&
        !params.at("requestedSchema").is_null()) {
      r.data = {{"schema", params.at("requestedSchema")}};
    }
  }
  return r;
}

Json ElicitationResult(const Answer& answer) {
  if (answer.ok) {
    return {{"action", "accept"},
            {"content", answer.data.is_object() ? answer.data : Json::object()}};
  }
  // Any refusal whose reason is not declined is sent as cancel; accepted content that is not an
  // object is sent as an empty object.
  if (answer.reason == "declined") return {{"action", "decline"}};
  return {{"action", "cancel"}};
}

std::string McpToolName(std::string_view server, std::string_view tool) {
  std::string name = SanitizeName(server) + "_" + SanitizeName(tool);
  if (name.size() <= kMaxToolName) return name;
  // FNV-1a: stable across runs and builds, so a conversation keeps its tool names.
  uint64_t hash = 14695981039346656037ull;
  for (char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  // The hash covers the whole sanitised name. The result keeps its first 55 characters, an
  // underscore and 8 hex digits of the hash's low 32 bits, which gives exactly 64 characters.
  return name.substr(0, kMaxToolName - 9) + "_" + fmt::format("{:08x}", hash & 0xffffffffull);
}

// Keeps only non-text parts. Image and audio keep their data. Resource links become files
// addressed by their uri. Embedded resources with a blob become files named by their uri. Text
// items and text resources are left to McpToolResult.
std::vector<ContentPart> McpContentParts(const Json& content) {
  std::vector<ContentPart> parts;
  if (!content.is_array()) return parts;
  auto text = [](const Json& item, const char* key) -> std::string {
    if (!item.is_object() || !item.contains(key) || !item.at(key).is_string()) return "";
    return item.at(key).get<std::string>();
  };
  for (const Json& item : content) {
    const std::string type = text(item, "type");
    if (type == "image" || type == "audio") {
      parts.push_back(
          {.type = type, .mime_type = text(item, "mimeType"), .data = text(item, "data")});
    } else if (type == "resource_link") {
      parts.push_back({.type = "file",
                       .mime_type = text(item, "mimeType"),
                       .url = text(item, "uri"),
                       .name = text(item, "name")});
    } else if (type == "resource" && item.contains("resource") && item.at("resource").is_object()) {
      const Json& res = item.at("resource");
      if (res.contains("blob") && res.at("blob").is_string()) {
        parts.push_back({.type = "file",
                         .mime_type = text(res, "mimeType"),
                         .data = text(res, "blob"),
                         .name = text(res, "uri")});
      }
    }
  }
  return parts;
}

// A call's result: error results carry their text items; structured content is passed as its
// JSON; else the text items and embedded text resources, or, when there are none, a description
// of the parts.
ToolResult McpToolResult(const Json& result) {
  // A missing content counts as empty; a content that is not an array gives no parts and no texts.
  const Json content =
      result.is_object() && result.contains("content") ? result.at("content") : Json::array();
  ToolResult out;
  out.parts = McpContentParts(content);
  std::vector<std::string> texts;
  std::vector<std::string> error_texts;
  if (content.is_array()) {
    for (const Json& item : content) {
      if (!item.is_object()) continue;
      const std::string type = item.contains("type") && item.at("type").is_string()
                                   ? item.at("type").get<std::string>()
                                   : "";
      if (type == "text" && item.contains("text") && item.at("text").is_string()) {
        const std::string t = item.at("text").get<std::string>();
        texts.push_back(t);
        // Whitespace-only text still counts in a normal result but is left out of an error
        // message.
        if (!base::TrimSpace(t).empty()) error_texts.push_back(t);
      } else if (type == "resource" && item.contains("resource") &&
                 item.at("resource").is_object()) {
        const Json& res = item.at("resource");
        if (res.contains("text") && res.at("text").is_string()) {
          texts.push_back(res.at("text").get<std::string>());
        }
      }
    }
  }
  const bool is_error = result.is_object() && result.contains("isError") &&
                        result.at("isError").is_boolean() && result.at("isError").get<bool>();
  if (is_error) {
    out.is_error = true;
    // Error texts are separated by a blank line; with none, a fixed message is used.
    out.output =
        error_texts.empty() ? "MCP tool returned an error" : base::Join(error_texts, "\n\n");
    return out;
  }
  // Structured content takes precedence over the text items, which then do not appear in output,
  // though parts are still kept.
  if (result.is_object() && result.contains("structuredContent") &&
      !result.at("structuredContent").is_null()) {
    out.output = base::Marshal(result.at("structuredContent"));
    return out;
  }
  out.output = base::Join(texts, "\n");
  // Example: a result holding only an image gets, as its output, the description of that image
  // from DescribePart.
  if (out.output.empty() && !out.parts.empty()) {
    std::vector<std::string> described;
    for (const ContentPart& p : out.parts) described.push_back(DescribePart(p));
    out.output = base::Join(described, "\n");
  }
  return out;
}

}  // namespace quorvex
