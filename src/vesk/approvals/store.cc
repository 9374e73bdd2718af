/*
 * Keeps each pending approval as an entry, keyed by a fresh id, holding its offered options and a
 * one-slot channel. Request registers the entry, emits the approval event and blocks on the
 * channel. Resolve checks the option and actor, removes the entry and sends the decision.
 */
#include "vesk/approvals/store.h"

#include <algorithm>

#include "vesk/core/ids.h"

namespace vesk::approvals {

const base::Error& ErrNotFound() {
  // The error is allocated once and never freed, so the returned reference stays valid for the
  // whole process.
  static const base::Error* err =
      new base::Error(base::WithHttpStatus(base::Error("approval not found"), 404));
  return *err;
}

const base::Error& ErrInvalid() {
  static const base::Error* err =
      new base::Error(base::WithHttpStatus(base::Error("invalid option or actor"), 400));
  return *err;
}

base::Result<core::Decision> Store::Request(const base::Context& ctx, const std::string& action,
                                            const std::vector<std::string>& options,
                                            const core::Emit& emit) {
  const std::string id = core::NewID();
  auto entry = std::make_shared<Entry>();
  entry->options = options;
  {
    std::lock_guard lock(mu_);
    // The entry is registered before the event is emitted, so a client that resolves straight
    // after seeing the event finds it.
    pending_[id] = entry;
  }
  core::Event ev;
  ev.type = "approval";
  ev.id = id;
  ev.action = action;
  ev.options = options;
  if (emit) emit(ev);

  std::optional<core::Decision> choice = entry->choice.Receive(ctx);
  {
    std::lock_guard lock(mu_);
    // The erase is a no-op when Resolve already removed the entry.
    pending_.erase(id);
  }
  // Nothing arrives only when the context ended (the channel is never closed); a decision that
  // raced with the end is dropped, the context wins.
  if (!choice) return ctx.Err().value_or(base::ContextCanceled());
  return *choice;
}

base::Result<void> Store::Resolve(const std::string& id, const std::string& option,
                                  const std::string& actor) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return ErrNotFound();
  const auto& offered = it->second->options;
  // The option must exactly match one offered: with options approve and deny, "Approve" or an
  // empty actor gives ErrInvalid.
  if (actor.empty() || std::find(offered.begin(), offered.end(), option) == offered.end()) {
    return ErrInvalid();
  }
  auto entry = it->second;
  // Removing the entry before sending makes a second Resolve for the same id get 404. The one-slot
  // channel lets TrySend hand over without blocking.
  pending_.erase(it);
  entry->choice.TrySend(core::Decision{option, actor});
  return base::Ok();
}

size_t Store::Pending() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

}  // namespace vesk::approvals
