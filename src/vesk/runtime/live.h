// The replaceable backend: the ask pipeline talks to a `Live` holder, and saving the settings
// swaps the backend inside it while the daemon runs.
//
// Thread safety: a reader-writer lock guards the current backend. Every operation takes the
// read side only to fetch the backend and then works without the lock, so a slow prompt never
// blocks `Set`. Prompts already running on a replaced backend keep their reference and finish
// on it (or fail, if closing it broke them).
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>

#include "vesk/runtime/backend.h"

namespace vesk::runtime {

class Live : public StreamAgent, public Warmer, public Closer {
 public:
  explicit Live(std::shared_ptr<Agent> agent) : agent_(std::move(agent)) {}

  // Replaces the backend, then closes the old one (when it can be closed and is not `agent`
  // itself) outside the lock; the close's error is ignored.
  void Set(std::shared_ptr<Agent> agent);

  // The current backend.
  std::shared_ptr<Agent> Current() const;

  base::Result<std::string> Prompt(const base::Context& ctx, const std::string& prompt) override;
  // Forwards to the backend's `PromptStream`, or to its `Prompt` (ignoring the callbacks) when
  // it does not stream.
  base::Result<std::string> PromptStream(const base::Context& ctx, const std::string& prompt,
                                         const OnChunk& on_chunk, const Permit& permit) override;
  // Success for a backend with nothing to warm or close.
  base::Result<void> Warm(const base::Context& ctx) override;
  base::Result<void> Close() override;

  // "llm", "acp" or the CLI name of the current backend (see BackendName).
  std::string Name() const;

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<Agent> agent_;  // guarded by mu_
};

}  // namespace vesk::runtime
