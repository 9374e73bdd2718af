// One run of a background agent: gather the mail and calendar items it asks for, lay out its
// prompt from its instruction, the run's input and those items, and hand the prompt to the
// answering pipeline in "agent" mode, holding every risky tool step until the user approves it.
// Also the local API route that runs an agent on demand (POST /agents/{name}/run).
//
// The approval gate. A tool step needs approval when its tool's name is a risky verb (send, pay,
// delete, publish), starts with one followed by "_" or ends with "_" followed by one, or is
// listed in the agent's `approvals.before`. Such a step is held before it acts: the run emits
// "tool" "awaiting_approval", the approvals store announces an "approval" event, and once the
// user answers the run emits "approved" or "denied" with who decided. Only an approved step
// acts; a denied one ends as a failed step. The gate sits in the run's context
// (`runtime::WithStepGate`), where the computer tools' steps find it before acting; a "running"
// step event that reaches the run's event sink some other way gets the same question.
//
// Thread safety: a `Runner` keeps no state between runs and may run any number of agents at
// once; its pointers are set before the first run and must outlive every run.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_server.h"
#include "base/timefmt.h"
#include "vesk/agents/agent.h"
#include "vesk/agents/clock.h"
#include "vesk/agents/registry.h"
#include "vesk/core/interfaces.h"

namespace vesk::agents {

// One gathered mail or calendar item.
struct Doc {
  std::string source;     // the kind: the mail service's name, or "calendar"
  std::string who;        // sender or organiser
  std::string where;      // subject or event title
  std::string text;       // snippet or summary
  std::string ref;        // a stable reference: message id or link
  base::OffsetTime when;  // sent or start time, with the offset it was written in
};

// Where mail and calendar items come from (the zum feed in the daemon). Calls may overlap.
class Feed {
 public:
  virtual ~Feed() = default;
  // Mail found by `query` (an empty query: the newest mail).
  virtual base::Result<std::vector<Doc>> Mail(const base::Context& ctx,
                                              const std::string& query) = 0;
  // Calendar entries starting between `from` and `to`.
  virtual base::Result<std::vector<Doc>> Calendar(const base::Context& ctx, core::Time from,
                                                  core::Time to) = 0;
};

class Runner {
 public:
  core::Asker* asker = nullptr;          // the answering pipeline; required
  core::Approvals* approvals = nullptr;  // may be absent: risky steps are then denied
  Feed* feed = nullptr;                  // may be absent: nothing is gathered
  Clock* clock = nullptr;                // the wall clock when absent

  // Runs `agent` once with `input`. Emits a "tool" "gather" "error" event when gathering had a
  // problem (the run goes on without those items), one "result" event per gathered item, then
  // whatever the pipeline emits, with risky steps held as described above. Returns the
  // pipeline's error. Blocks until the pipeline is done, including while an approval waits;
  // ending `ctx` ends the run (a waiting step is then denied). `snapshot` may be null.
  base::Result<void> Run(const base::Context& ctx, const Agent& agent, const std::string& input,
                         const core::SnapshotRef& snapshot, const core::Emit& emit) const;
};

// The prompt: the body; "\n\n## Input\n" and the input when there is one; then, when there are
// items, a "## Sources" heading and one numbered line per item:
//   [1] gmail · 2026-01-05T09:30:00Z · Ana <ana@example.com> · Invoice — Please find… (ref: x)
// Item texts are made one line and cut to 300 bytes (whole characters) followed by "…".
std::string Prompt(const Agent& agent, std::string_view input, const std::vector<Doc>& items);

// Whether a call of the tool `tool` must be approved first (see the file comment).
bool NeedsApproval(const Agent& agent, std::string_view tool);

// POST /agents/{name}/run: runs the named agent with the request's input ({"text": ...}, or no
// body) and streams its events like /query, ending with "done" (after an "error" event when the
// run failed). 404 "unknown agent", 400 "bad json". `snapshot` (may be empty) gives the current
// desktop snapshot. `registry` and `runner` must outlive the handler.
base::http::Handler RunHandler(const Registry& registry,
                               std::function<core::SnapshotRef()> snapshot, const Runner& runner);

}  // namespace vesk::agents
