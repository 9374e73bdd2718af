/*
 * Runs one background agent. `gather` fetches the mail and calendar items the agent asks for
 * through the feed, `Prompt` lays them out under the agent's body, and `Runner::Run` hands the
 * prompt to the asker in agent mode. Risky tool steps reach one shared `Gate` two ways: through
 * the step gate put in the run's context, which can refuse the step, and through the event sink,
 * which intercepts "running" tool events. `RunHandler` resolves the agent from the path, reads the
 * optional input and streams the run's events.
 */
#include "vesk/agents/runner.h"

#include <fmt/format.h>

#include <array>
#include <memory>
#include <optional>

#include "base/json.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "vesk/api/event_stream.h"
#include "vesk/runtime/agent.h"

namespace vesk::agents {
namespace {

constexpr std::array<std::string_view, 4> kRiskyVerbs = {"send", "pay", "delete", "publish"};
constexpr size_t kMaxItemTextBytes = 300;
constexpr std::string_view kApprove = "approve";
constexpr std::string_view kReject = "reject";
constexpr std::string_view kNoApprovals = "no approvals configured";

bool needsApproval(const std::vector<std::string>& before, std::string_view tool) {
  const std::string name = base::ToLower(tool);
  for (std::string_view verb : kRiskyVerbs) {
    if (name == verb) return true;
    // The byte after the verb must be "_", so "send_email" and "pay_invoice" match but "sender"
    // does not.
    if (name.size() > verb.size() && name[verb.size()] == '_' && name.starts_with(verb)) {
      return true;
    }
    // The same test for a suffix: "bulk_delete" matches, "undelete" does not.
    if (name.size() > verb.size() && name[name.size() - verb.size() - 1] == '_' &&
        name.ends_with(verb)) {
      return true;
    }
  }
  for (const std::string& listed : before) {
    if (base::EqualFold(listed, tool)) return true;
  }
  return false;
}

// "when" as the prompt writes it: RFC 3339 to the second in its own offset.
std::string formatWhen(const base::OffsetTime& when) {
  if (when.time == core::kZeroTime) return "0001-01-01T00:00:00Z";
  return base::FormatRFC3339(when.time, when.offset);
}

// `text` on one line, cut to at most 300 bytes without splitting a character, then "…".
std::string itemText(std::string_view text) {
  std::string line = base::CollapseLine(text);
  if (line.size() <= kMaxItemTextBytes) return line;
  size_t cut = kMaxItemTextBytes;
  while (cut > 0 && !base::RuneStart(line[cut])) --cut;
  line.resize(cut);
  return line + "\u2026";
}

struct Gathered {
  std::vector<Doc> items;
  std::vector<std::string> problems;
};

Gathered gather(const base::Context& ctx, const Agent& agent, Feed* feed, Clock& clock) {
  Gathered out;
  // With no feed, or nothing to gather, the run goes on with no items and no problems.
  if (feed == nullptr || (agent.gather.mail.empty() && agent.gather.calendar.empty())) return out;
  std::vector<Doc> calendar;
  if (!agent.gather.mail.empty()) {
    auto mail = feed->Mail(ctx, agent.gather.mail);
    if (mail.ok()) {
      // Mail fills the list first, so calendar entries always come after the mail items in the
      // prompt's numbering.
      out.items = std::move(mail).value();
    } else {
      out.problems.push_back("mail: " + mail.error().Text());
    }
  }
  if (agent.gather.calendar == "today") {
    const base::CivilTime day = base::ToCivil(clock.Now(), base::Zone::kLocal);
    // The day comes from the runner's clock, so a scaled clock gathers the calendar of the date it
    // reads. The end is midnight of the day number plus one.
    const core::Time from =
        base::FromCivil(day.year, day.month, day.day, 0, 0, 0, 0, base::Zone::kLocal);
    const core::Time to =
        base::FromCivil(day.year, day.month, day.day + 1, 0, 0, 0, 0, base::Zone::kLocal);
    auto events = feed->Calendar(ctx, from, to);
    if (events.ok()) {
      for (Doc& d : *events) out.items.push_back(std::move(d));
    } else {
      out.problems.push_back("calendar: " + events.error().Text());
    }
  }
  return out;
}

// What one run's gate and event sink share. Owned jointly by them, since the pipeline may keep
// either after the run returns.
struct Gate {
  std::vector<std::string> before;
  core::Approvals* approvals = nullptr;
  core::Emit emit;
  // The run's own context. The sink uses it when deciding, since it is given no step context.
  base::Context run_ctx;

  bool Needs(std::string_view tool) const { return needsApproval(before, tool); }

  // Puts the step of `tool` to the user and reports the decision. Ok only when approved.
  base::Result<void> Decide(const base::Context& ctx, const std::string& tool) const {
    // Announced before asking, so listeners see the hold while Request blocks.
    emit(core::Event{.type = "tool", .name = tool, .status = "awaiting_approval"});
    // Starts as denied. Only an approve answer changes it, so a missing store, a reject and a
    // failed request all end as denied.
    std::string decision = "denied";
    std::string reason;
    std::optional<base::Error> failed;
    if (approvals == nullptr) {
      reason = std::string(kNoApprovals);
    } else {
      auto chosen =
          approvals->Request(ctx, tool, {std::string(kApprove), std::string(kReject)}, emit);
      if (chosen.ok()) {
        reason = chosen->actor;
        if (chosen->option == kApprove) decision = "approved";
      } else {
        failed = chosen.error();
      }
    }
    emit(core::Event{.type = "tool", .name = tool, .status = decision, .reason = reason});
    if (decision == "approved") return base::Ok();
    // A failed request returns its own error rather than a denial message, though the event
    // emitted above still says denied.
    if (failed) return *failed;
    if (approvals == nullptr) return base::Error(std::string(kNoApprovals));
    return base::Error("denied by " + reason);
  }
};

}  // namespace

bool NeedsApproval(const Agent& agent, std::string_view tool) {
  return needsApproval(agent.approvals.before, tool);
}

std::string Prompt(const Agent& agent, std::string_view input, const std::vector<Doc>& items) {
  std::string prompt = agent.body;
  if (!input.empty()) {
    prompt += "\n\n## Input\n";
    prompt += input;
  }
  if (items.empty()) return prompt;
  prompt += "\n\n## Sources (cite each claim by its ref; say so if a source is missing)\n";
  for (size_t i = 0; i < items.size(); ++i) {
    const Doc& d = items[i];
    prompt += fmt::format("[{}] {} \u00b7 {} \u00b7 {} \u00b7 {} \u2014 {} (ref: {})\n", i + 1,
                          d.source, formatWhen(d.when), d.who, d.where, itemText(d.text), d.ref);
  }
  return prompt;
}

base::Result<void> Runner::Run(const base::Context& ctx, const Agent& agent,
                               const std::string& input, const core::SnapshotRef& snapshot,
                               const core::Emit& emit) const {
  // Gathering and its events happen before the asker check, so they are emitted even when no asker
  // is set.
  Gathered gathered = gather(ctx, agent, feed, clock != nullptr ? *clock : RealClock());
  if (!gathered.problems.empty()) {
    emit(core::Event{.type = "tool",
                     .name = "gather",
                     .status = "error",
                     .reason = base::Join(gathered.problems, "; ")});
  }
  for (const Doc& d : gathered.items) {
    emit(core::Event{
        .type = "result", .source = d.ref, .kind = d.source, .title = d.where, .action = d.ref});
  }
  if (asker == nullptr) return base::Error("agent runner: no asker");

  // Shared ownership lets the sink and the step gate outlive Run when the pipeline keeps them.
  // `before` and `emit` are copied into the gate, so it holds no reference to the caller's agent.
  auto gate = std::make_shared<const Gate>(
      Gate{.before = agent.approvals.before, .approvals = approvals, .emit = emit, .run_ctx = ctx});
  core::Emit sink = [gate](const core::Event& ev) {
    // The original running event is not forwarded; only the approval events are, and the decision
    // goes back to no one.
    if (ev.type == "tool" && ev.status == "running" && gate->Needs(ev.name)) {
      (void)gate->Decide(gate->run_ctx, ev.name);
      return;
    }
    gate->emit(ev);
  };
  runtime::StepGate step_gate = [gate](const base::Context& step_ctx,
                                       const core::Event& running) -> base::Result<void> {
    // A step that needs no approval has its running event emitted straight through the caller's
    // emit, and it passes.
    if (!gate->Needs(running.name)) {
      gate->emit(running);
      return base::Ok();
    }
    return gate->Decide(step_ctx, running.name);
  };
  const core::Query query{
      .text = Prompt(agent, input, gathered.items), .mode = "agent", .agent = agent.name};
  return asker->Ask(runtime::WithStepGate(ctx, std::move(step_gate)), query, snapshot, sink);
}

base::http::Handler RunHandler(const Registry& registry,
                               std::function<core::SnapshotRef()> snapshot, const Runner& runner) {
  return [&registry, snapshot = std::move(snapshot), &runner](base::http::ResponseWriter& w,
                                                              base::http::Request& r) {
    std::string name = r.PathValue("name");
    if (name.empty()) {
      std::string_view path = r.path;
      // When the router gives no path value, the name is cut from the raw path, so
      // "/agents/brief/run" gives "brief".
      if (path.starts_with("/agents/")) path.remove_prefix(8);
      if (path.ends_with("/run")) path.remove_suffix(4);
      name = std::string(path);
    }
    std::shared_ptr<const Agent> agent = registry.Get(name);
    if (agent == nullptr) {
      base::http::WriteError(w, 404, "unknown agent");
      return;
    }
    std::string input;
    if (!r.body.empty()) {
      auto parsed = base::Parse(r.body);
      // A body must be a JSON object or null. An object's "text" becomes the input; a null or
      // empty body runs with no input.
      if (!parsed.ok() || !(parsed->is_object() || parsed->is_null()) ||
          (parsed->is_object() && !base::ReadField(*parsed, "text", &input).ok())) {
        base::http::WriteError(w, 400, "bad json");
        return;
      }
    }
    const core::SnapshotRef snap = snapshot ? snapshot() : nullptr;
    // Flushing before the run lets the client receive the start of the response while the agent is
    // still gathering.
    auto stream = std::make_shared<api::EventStream>(w);
    (void)w.Flush();
    const core::Emit emit = [stream](const core::Event& ev) { stream->Write(ev); };
    base::Result<void> ran = runner.Run(r.ctx, *agent, input, snap, emit);
    if (!ran.ok()) stream->Write(core::Event{.type = "error", .reason = ran.error().Text()});
    stream->Write(core::Event{.type = "done"});
    stream->Close();
  };
}

}  // namespace vesk::agents
