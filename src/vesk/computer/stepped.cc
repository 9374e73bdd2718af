// Reporting each tool call as a step of the answer, and holding it at the step gate.
#include "base/unicode.h"
#include "vesk/computer/rules.h"
#include "vesk/computer/tools.h"
#include "vesk/runtime/agent.h"

namespace vesk::computer {
namespace {

constexpr size_t kMaxLabelRunes = 300;
constexpr std::string_view kNotApproved = "this step was not approved, so it did not run: ";

}  // namespace

// With `args` {"action":"set_volume","value":"40"}, the tool "act" gets the label "act set_volume
// 40". Arguments that are not an object leave only the tool name, or `ZumTitle`'s label for `zum`.
std::string StepLabel(const std::string& tool, const base::Json& args) {
  std::string label = tool == "zum" ? ZumTitle(args) : tool;
  if (args.is_object()) {
    for (const char* key : {"action", "command", "value"}) {
      auto it = args.find(key);
      if (it == args.end() || !it->is_string()) continue;
      const auto& value = it->get_ref<const std::string&>();
      if (!value.empty()) label += " " + value;
    }
  }
  return base::ClipRunes(label, kMaxLabelRunes, "\u2026");
}

quorvex::Tool Stepped(quorvex::Tool tool) {
  // `execute` is moved out before it is replaced, and the name is copied, so the wrapper owns
  // everything it calls.
  quorvex::ToolExecute inner = std::move(tool.execute);
  const std::string name = tool.name;
  tool.execute = [inner = std::move(inner), name](
                     const base::Json& args,
                     quorvex::ToolContext& tc) -> base::Result<quorvex::ToolResult> {
    core::Event step;
    step.type = "tool";
    step.name = name;
    step.title = StepLabel(name, args);
    step.status = "running";
    const core::Emit* emit = runtime::stepEmit(tc.ctx);
    // `step` is captured by reference, so the final status goes out on the same event that
    // `AwaitStep` saw as "running". Without an emitter, nothing is reported.
    auto report = [&](bool failed) {
      if (emit == nullptr) return;
      step.status = failed ? "error" : "done";
      (*emit)(step);
    };

    // A refused step is reported as an error, and `inner` never runs.
    if (auto may = runtime::AwaitStep(tc.ctx, step); !may.ok()) {
      report(true);
      return quorvex::ToolResult{.output = std::string(kNotApproved) + may.error().Text(),
                                 .is_error = true};
    }
    auto result = inner(args, tc);
    // An error value and a result with `is_error` both count as a failure. The result itself is
    // passed through unchanged.
    report(!result.ok() || result->is_error);
    return result;
  };
  return tool;
}

}  // namespace vesk::computer
