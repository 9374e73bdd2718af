#include "vesk/serve/ask.h"

#include <memory>
#include <mutex>

#include "base/format.h"

namespace vesk::serve {
namespace {

// What the emit callback collects; shared with it so that late events find it alive.
struct Collected {
  std::mutex mu;
  bool closed = false;  // the asker returned: later events are dropped
  AskResult result;
  std::string tokens;
  bool answered = false;
  std::string error;
};

}  // namespace

base::Result<AskResult> runAsk(const base::Context& ctx, const core::Query& query,
                               const TokenFn& on_token, const Deps& deps) {
  if (deps.asker == nullptr) return base::Error("serve: no asker configured");
  const core::SnapshotRef snapshot = deps.snapshot();
  auto state = std::make_shared<Collected>();
  // `on_token` is called under the lock, so stream chunks are written one at a time and in
  // event order; it is never called once the asker has returned.
  core::Emit emit = [state, &on_token](const core::Event& ev) {
    std::lock_guard lock(state->mu);
    if (state->closed) return;
    AskResult& r = state->result;
    if (ev.type == "error") {
      state->error = ev.reason.empty() ? ev.text : ev.reason;
    } else if (ev.type == "token") {
      state->tokens += ev.text;
      r.streamed = true;
      if (on_token && !ev.text.empty()) on_token(ev.text);
    } else if (ev.type == "answer") {
      state->answered = true;
      r.answer = ev.text;
      r.citations.insert(r.citations.end(), ev.citations.begin(), ev.citations.end());
    } else if (ev.type == "abstain") {
      r.abstain = ev.reason.empty() ? ev.text : ev.reason;
    }
  };
  base::Result<void> asked = deps.asker->Ask(ctx, query, snapshot, emit);

  std::unique_lock lock(state->mu);
  state->closed = true;
  if (!asked.ok()) return std::move(asked).error();
  if (!state->error.empty()) return base::Error(state->error);
  AskResult result = std::move(state->result);
  if (!state->answered) result.answer = std::move(state->tokens);
  lock.unlock();
  if (on_token && !result.streamed) {
    const std::string text = renderText(result);
    if (!text.empty()) on_token(text);
  }
  return result;
}

std::string renderText(const AskResult& result) {
  if (result.answer.empty() && !result.abstain.empty()) {
    return "vesk abstained: " + result.abstain;
  }
  std::string out = result.answer;
  if (result.citations.empty()) return out;
  out += "\n\nSources:";
  for (const core::Citation& c : result.citations) {
    out += "\n- " + c.source;
    if (!c.quote.empty()) out += ": " + base::Quote(c.quote);
  }
  return out;
}

}  // namespace vesk::serve
