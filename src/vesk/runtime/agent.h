// The contracts of an agent backend, and the two hooks the ask pipeline places in a request's
// context for the backend's tools: the step emitter and the approver.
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
// Asks the user to choose among options; the chosen option or an error.
using Permit = std::function<base::Result<std::string>(const std::string& title,
                                                       const std::vector<std::string>& options)>;

// A backend that streams: `on_chunk` gets pieces as they come; the returned text is the final
// answer, which need not equal the concatenated pieces.
class StreamAgent : public Agent {
 public:
  virtual base::Result<std::string> PromptStream(const base::Context& ctx,
                                                 const std::string& prompt, const OnChunk& on_chunk,
                                                 const Permit& permit) = 0;
};

// The approver hook: (title, options) -> chosen option or error.
using Approver = Permit;

// A context carrying the step emitter and the approver of the current answer.
base::Context WithHooks(const base::Context& ctx, core::Emit emit, Approver approver);

// The step emitter of the current answer, or nothing when the context carries none.
const core::Emit* stepEmit(const base::Context& ctx);

// Asks the approver in `ctx` about an action that changes something, with the options "Allow"
// and "Deny". Yes exactly when the approver answers "Allow" without error; no approver is a no.
// Blocks until the user decides or the context ends.
bool Approve(const base::Context& ctx, const std::string& title);

}  // namespace vesk::runtime
