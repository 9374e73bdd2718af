// What the daemon needs of an agent backend beyond answering (agent.h): warming it up before
// the first question and closing it when it is replaced, and the name the settings page shows.
// Also the stand-in for a backend this build does not have, which fails every prompt saying so.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "vesk/runtime/agent.h"

namespace vesk::runtime {

// A backend with slow start-up work that can be done ahead of the first question.
class Warmer {
 public:
  virtual ~Warmer() = default;
  // Does the start-up work; blocks until it is done or `ctx` ends.
  virtual base::Result<void> Warm(const base::Context& ctx) = 0;
};

// A backend holding resources (child processes, connections) to release when it is replaced.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual base::Result<void> Close() = 0;
};

// A backend that can be chosen but is not part of this build: every prompt and `Warm` fail with
// "agent backend <name> is not available in this build".
class UnavailableAgent : public StreamAgent, public Warmer {
 public:
  explicit UnavailableAgent(std::string name) : name_(std::move(name)) {}

  base::Result<std::string> Prompt(const base::Context& ctx, const std::string& prompt) override;
  base::Result<std::string> PromptStream(const base::Context& ctx, const std::string& prompt,
                                         const OnChunk& on_chunk, const Permit& permit) override;
  base::Result<void> Warm(const base::Context& ctx) override;

  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// The error of a backend this build does not have.
base::Error BackendUnavailable(const std::string& name);

// The backend's name: the CLI of an `LLMAgent` on the CLI path, "acp" for the ACP agent, the
// name of an unavailable backend, otherwise "llm".
std::string BackendName(const Agent& agent);

}  // namespace vesk::runtime
