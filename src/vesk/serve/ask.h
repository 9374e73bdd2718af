// What every request served to other programs shares: the dependencies the serving handlers are
// built from, running one question through the asker, and rendering its outcome as text. The
// OpenAI-compatible endpoint and the MCP tool `vesk_ask` both answer through these.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vesk/core/interfaces.h"
#include "vesk/core/records.h"

namespace vesk::serve {

// What the serving handlers are built from. Pointers are not owned and must outlive every
// handler built from them; absent ones make the requests that need them fail.
struct Deps {
  core::Asker* asker = nullptr;
  core::Memory* memory = nullptr;
  // The current desktop snapshot, or null; may be unset.
  std::function<core::SnapshotRef()> snap;
  // Background agents that may be asked by name (the daemon passes none).
  std::vector<std::string> agents;

  // `snap()` when set, else null.
  core::SnapshotRef snapshot() const { return snap ? snap() : nullptr; }
};

// The outcome of one served question.
struct AskResult {
  std::string answer;
  std::vector<core::Citation> citations;
  std::string abstain;    // the abstention reason
  bool streamed = false;  // whether any token events arrived
};

// Receives answer text as it arrives.
using TokenFn = std::function<void(std::string_view text)>;

// Asks `query` through `deps.asker` with the current snapshot and collects the outcome. Every
// non-empty token goes to `on_token` (when set) as it arrives, one call at a time and in event
// order; when no token arrived, the rendered text goes to it once at the end (when not empty).
// The answer is the last "answer" event's text (citations of every answer event are kept), or
// the tokens joined when no answer event came. Fails with "serve: no asker configured" without
// an asker, with the asker's error, or with the text of an "error" event it emitted (its reason,
// else its text). Events the asker emits after returning are dropped. Blocks until the asker
// returns.
base::Result<AskResult> runAsk(const base::Context& ctx, const core::Query& query,
                               const TokenFn& on_token, const Deps& deps);

// The answer as text: "vesk abstained: <reason>" for an empty answer with a reason; otherwise the
// answer, followed, when there are citations, by "\n\nSources:" and one "\n- <source>" line per
// citation, with ": <quote in double quotes>" when it has a quote.
std::string renderText(const AskResult& result);

}  // namespace vesk::serve
