/*
 * Holds a run's tools in a name map plus an insertion-order list, under one shared mutex. Readers
 * take the shared lock and receive copies, so a tool executes with no lock held. Writers take the
 * exclusive lock for Add and the setters. Free helpers handle an absent toolkit, the parallel-call
 * limit, and whether one call may run in parallel.
 */
#include "quorvex/tool.h"

#include <charconv>
#include <cstdlib>
#include <mutex>

#include "base/strings.h"

namespace quorvex {

void to_json(OrderedJson& j, const Tool& t) {
  j = OrderedJson::object();
  j["name"] = t.name;
  j["description"] = t.description;
  j["inputSchema"] = OrderedJson(t.input_schema);
  j["source"] = t.source;
}

Toolkit::Toolkit(std::vector<Tool> tools) {
  for (Tool& tool : tools) Add(std::move(tool));
}

bool Toolkit::Add(Tool tool) {
  std::unique_lock lock(mu_);
  if (by_name_.contains(tool.name)) return false;
  order_.push_back(tool.name);
  // The name is copied before the call because the key and the moved tool are arguments of one
  // call, and their evaluation order is unspecified.
  std::string name = tool.name;
  by_name_.emplace(std::move(name), std::move(tool));
  return true;
}

std::vector<Tool> Toolkit::Tools() const {
  std::shared_lock lock(mu_);
  std::vector<Tool> tools;
  tools.reserve(order_.size());
  // at() finds every name, since each name in order_ entered by_name_ in the same Add.
  for (const std::string& name : order_) tools.push_back(by_name_.at(name));
  return tools;
}

std::optional<Tool> Toolkit::Get(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = by_name_.find(std::string(name));
  if (it == by_name_.end()) return std::nullopt;
  return it->second;
}

base::Result<ToolResult> Toolkit::ExecuteCall(const base::Context& ctx, std::string_view name,
                                              const Json& args, std::string_view call_id,
                                              std::shared_ptr<const Answer> answer) const {
  std::optional<Tool> tool = Get(name);
  // A tool without an execute function is reported the same way as an unknown name.
  if (!tool || !tool->execute) {
    return ToolResult{.output = "Unknown tool: " + std::string(name), .is_error = true};
  }
  ToolContext tc{.ctx = ctx, .answer = std::move(answer), .call_id = std::string(call_id)};
  return tool->execute(args.is_null() ? Json::object() : args, tc);
}

void Toolkit::Close() {
  std::function<void()> close;
  {
    std::unique_lock lock(mu_);
    // Swapping under the lock and calling outside it makes a second Close find nothing to run. It
    // also lets the action call back into the toolkit without deadlock.
    close.swap(close_);
  }
  if (close) close();
}

std::string Toolkit::SkillsPrompt() const {
  std::shared_lock lock(mu_);
  return skills_prompt_;
}

void Toolkit::SetCloseAction(std::function<void()> close) {
  std::unique_lock lock(mu_);
  close_ = std::move(close);
}

void Toolkit::SetSkillsPrompt(std::string prompt) {
  std::unique_lock lock(mu_);
  skills_prompt_ = std::move(prompt);
}

A2AConfig Toolkit::A2A() const {
  std::shared_lock lock(mu_);
  return a2a_config_;
}

MCPServeConfig Toolkit::MCPServer() const {
  std::shared_lock lock(mu_);
  return mcp_server_config_;
}

void Toolkit::SetServeConfigs(A2AConfig a2a, MCPServeConfig mcp_server) {
  std::unique_lock lock(mu_);
  a2a_config_ = std::move(a2a);
  mcp_server_config_ = std::move(mcp_server);
}

std::vector<Tool> ToolsOf(const Toolkit* toolkit) {
  if (toolkit == nullptr) return {};
  return toolkit->Tools();
}

int MaxToolConcurrency(int option) {
  if (option > 0) return option;
  const char* env = std::getenv("QUORVEX_MAX_TOOL_CONCURRENCY");
  if (env != nullptr) {
    std::string_view text = env;
    // "+8" reads as 8. "8 ", "-2" and "0" fail the checks below and fall through to 10.
    if (text.starts_with('+')) text.remove_prefix(1);
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size() && value > 0) return value;
  }
  return 10;
}

bool IsConcurrencySafe(const Toolkit* toolkit, std::string_view name, const Json& args) {
  if (toolkit == nullptr) return false;
  std::optional<Tool> tool = toolkit->Get(name);
  if (!tool) return false;
  // A tool's own answer wins over its hints. With neither, a call is not run in parallel.
  if (tool->concurrency_safe) return tool->concurrency_safe(args);
  if (tool->hints) return tool->hints->read_only;
  return false;
}

}  // namespace quorvex
