// The contracts of an agent backend, and the hooks a request's context carries for the
// backend's tools: the step emitter and the approver, which the ask pipeline places, and the
// step gate, which whoever asks may place before the pipeline sees the context.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vesk/core/interfaces.h"

namespace vesk::runtime {

// Answers one prompt completely.
class Agent {
 public:
  virtual ~Agent() = default;
  virtual base::Result<std::string> Prompt(const base::Context& ctx, const std::string& prompt) = 0;
};

// Receives a piece of answer text as it is produced.
using OnChunk = std::function<void(const std::string& piece)>;
// Asks the user to choose among options; the chosen option or an error. Gives up with `ctx`'s
// error once `ctx` ends (a context derived from the prompt's).
using Permit = std::function<base::Result<std::string>(
    const base::Context& ctx, const std::string& title, const std::vector<std::string>& options)>;

// A backend that streams: `on_chunk` gets pieces as they come; the returned text is the final
// answer, which need not equal the concatenated pieces.
class StreamAgent : public Agent {
 public:
  virtual base::Result<std::string> PromptStream(const base::Context& ctx,
                                                 const std::string& prompt, const OnChunk& on_chunk,
                                                 const Permit& permit) = 0;
};

// The approver hook: (title, options) -> chosen option or error.
using Approver = std::function<base::Result<std::string>(const std::string& title,
                                                         const std::vector<std::string>& options)>;

// A context carrying the step emitter and the approver of the current answer.
base::Context WithHooks(const base::Context& ctx, core::Emit emit, Approver approver);

// The step emitter of the current answer, or nothing when the context carries none.
const core::Emit* stepEmit(const base::Context& ctx);

// Asks the approver in `ctx` about an action that changes something, with the options "Allow"
// and "Deny". Yes exactly when the approver answers "Allow" without error; no approver is a no.
// Blocks until the user decides or the context ends.
bool Approve(const base::Context& ctx, const std::string& title);

// The step gate: decides whether a tool step that is about to act may act. It gets the step's
// "tool" event with status "running" and takes over announcing it: it emits that event itself,
// or holds the step and emits what it does instead (such as "awaiting_approval" and the
// decision). Ok lets the step act; an error keeps it from acting, and the error's text says why.
// It must return once `ctx` ends (with an error: a step whose question is gone never acts).
using StepGate =
    std::function<base::Result<void>(const base::Context& ctx, const core::Event& running)>;

// A context whose tool steps pass through `gate`. Contexts derived from it keep the gate, so it
// may be placed before the ask pipeline adds its own hooks.
base::Context WithStepGate(const base::Context& ctx, StepGate gate);

// Announces a tool step that is about to act and waits until it may: with a step gate in `ctx`,
// the gate's answer (see `StepGate`); without one, `running` goes to the step emitter (when
// there is one) and the step may act at once. Blocks as long as the gate holds the step.
base::Result<void> AwaitStep(const base::Context& ctx, const core::Event& running);

}  // namespace vesk::runtime
