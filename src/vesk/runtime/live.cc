/*
 * Holds the current backend behind a shared mutex and forwards every call to it. Each call takes
 * its own `shared_ptr` copy through `Current`, so a backend replaced by `Set` stays alive until
 * the calls already using it return.
 */
#include "vesk/runtime/live.h"

#include <mutex>

namespace vesk::runtime {

void Live::Set(std::shared_ptr<Agent> agent) {
  std::shared_ptr<Agent> old;
  {
    std::unique_lock lock(mu_);
    old = std::exchange(agent_, std::move(agent));
    // Setting the same agent again returns early, without closing it.
    if (old == agent_) return;
  }
  // The old agent is closed after the lock is released, so a slow close does not block `Current`.
  // Its close error is dropped.
  if (auto* closer = dynamic_cast<Closer*>(old.get())) (void)closer->Close();
}

std::shared_ptr<Agent> Live::Current() const {
  std::shared_lock lock(mu_);
  return agent_;
}

base::Result<std::string> Live::Prompt(const base::Context& ctx, const std::string& prompt) {
  std::shared_ptr<Agent> agent = Current();
  if (!agent) return base::Error("no agent backend");
  return agent->Prompt(ctx, prompt);
}

base::Result<std::string> Live::PromptStream(const base::Context& ctx, const std::string& prompt,
                                             const OnChunk& on_chunk, const Permit& permit) {
  std::shared_ptr<Agent> agent = Current();
  if (!agent) return base::Error("no agent backend");
  if (auto* streaming = dynamic_cast<StreamAgent*>(agent.get())) {
    return streaming->PromptStream(ctx, prompt, on_chunk, permit);
  }
  // A backend that does not stream answers through `Prompt`, and `on_chunk` and `permit` are then
  // unused.
  return agent->Prompt(ctx, prompt);
}

base::Result<void> Live::Warm(const base::Context& ctx) {
  std::shared_ptr<Agent> agent = Current();
  // With no agent, or one that is not a `Warmer`, warming is a no-op that returns Ok.
  if (auto* warmer = dynamic_cast<Warmer*>(agent.get())) return warmer->Warm(ctx);
  return base::Ok();
}

base::Result<void> Live::Close() {
  std::shared_ptr<Agent> agent = Current();
  if (auto* closer = dynamic_cast<Closer*>(agent.get())) return closer->Close();
  return base::Ok();
}

std::string Live::Name() const {
  std::shared_ptr<Agent> agent = Current();
  return agent ? BackendName(*agent) : "llm";
}

}  // namespace vesk::runtime
