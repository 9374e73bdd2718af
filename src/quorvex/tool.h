// Tools as the model client offers and runs them: the `Tool` record every tool producer fills
// in, the `ToolContext` a call runs with, and the `Toolkit` that holds one run's set of tools.
//
// A tool reports a failure the model should see by returning a result with `is_error` set and a
// readable output; returning an error value instead fails the whole run (after the turn's other
// calls have finished).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "quorvex/records.h"
#include "quorvex/serve_config.h"

namespace quorvex {

// Origin labels of tools; producers may leave the source empty.
inline constexpr std::string_view kSourceBuiltin = "builtin";  // the tier tools
inline constexpr std::string_view kSourceRelay = "relay";      // calls the host carries out

// What a tool's `execute` gets besides its arguments.
struct ToolContext {
  // The run's context: it carries the run deadline and the values the run loop installs (the
  // side emitter of streamed runs, the partial-transcript sink).
  base::Context ctx = base::Context::Background();
  int64_t timeout = 0;  // left 0 by the client
  // The human's answer when the call runs again after its pending request was approved.
  std::shared_ptr<const Answer> answer;
  std::string call_id;  // the model's id for this call
};

// Runs one call with its arguments (a JSON object).
using ToolExecute = std::function<base::Result<ToolResult>(const Json& args, ToolContext& tc)>;

// One tool as offered to the model.
struct Tool {
  std::string name;  // unique within a toolkit
  std::string description;
  Json input_schema;   // a JSON-schema object, or null
  std::string source;  // see kSourceBuiltin, kSourceRelay; reported by the "tool" metric
  ToolExecute execute;
  std::optional<ToolHints> hints;
  // Whether this call may run in parallel with others; wins over `hints`.
  std::function<bool(const Json& args)> concurrency_safe;
};

// The JSON form: name, description, inputSchema, source.
void to_json(OrderedJson& j, const Tool& t);

// A set of tools with unique names, in insertion order. Built once and not changed afterwards,
// except through the setters of the assembling code.
//
// Thread safety: every method may be called from any thread. The lock is held only while the
// name map and order are read, never while a tool runs, so any number of calls run at once.
class Toolkit {
 public:
  Toolkit() = default;
  // A toolkit of `tools`; of several tools with one name the first is kept.
  explicit Toolkit(std::vector<Tool> tools);
  Toolkit(const Toolkit&) = delete;
  Toolkit& operator=(const Toolkit&) = delete;

  // Adds `tool` unless its name is taken; false when it was.
  bool Add(Tool tool);

  // The tools in insertion order.
  std::vector<Tool> Tools() const;

  // The tool called `name`.
  std::optional<Tool> Get(std::string_view name) const;

  // Runs the tool `name` with `args` (an empty object when null). An unknown name gives the
  // result "Unknown tool: <name>" with `is_error` set, not an error. Otherwise the tool's own
  // result and error, unchanged. Blocks while the tool runs.
  base::Result<ToolResult> ExecuteCall(const base::Context& ctx, std::string_view name,
                                       const Json& args, std::string_view call_id,
                                       std::shared_ptr<const Answer> answer) const;

  // Releases what the assembling code attached (tool-server connections). Idempotent.
  void Close();

  // The prompt text of the loaded skills, or "".
  std::string SkillsPrompt() const;

  // How the host presents this toolkit as an A2A agent and as an MCP server (the `a2a` and
  // `mcpServer` sections of the configuration); empty when not configured.
  A2AConfig A2A() const;
  MCPServeConfig MCPServer() const;

  // For the assembling code: what `Close` does, the skills prompt, the presentation sections.
  void SetCloseAction(std::function<void()> close);
  void SetSkillsPrompt(std::string prompt);
  void SetServeConfigs(A2AConfig a2a, MCPServeConfig mcp_server);

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::string> order_;
  std::unordered_map<std::string, Tool> by_name_;
  std::function<void()> close_;
  std::string skills_prompt_;
  A2AConfig a2a_config_;
  MCPServeConfig mcp_server_config_;
};

// `Tools` of a toolkit that may be absent.
std::vector<Tool> ToolsOf(const Toolkit* toolkit);

// The parallel tool-call limit: `option` when above 0; else QUORVEX_MAX_TOOL_CONCURRENCY when it
// reads as a whole number above 0; else 10.
int MaxToolConcurrency(int option);

// Whether the call `name` with `args` may run in parallel with others: an unknown tool is not;
// a tool with `concurrency_safe` answers for itself; a tool with hints is safe exactly when it
// is read-only; anything else is not.
bool IsConcurrencySafe(const Toolkit* toolkit, std::string_view name, const Json& args);

}  // namespace quorvex
