/*
 * Builds the error for a backend this build lacks, and names a backend by testing its dynamic
 * type.
 */
#include "vesk/runtime/backend.h"

#include "base/format.h"
#include "vesk/runtime/acp_agent.h"
#include "vesk/runtime/llm_agent.h"

namespace vesk::runtime {

base::Error BackendUnavailable(const std::string& name) {
  return base::Error("agent backend " + base::Quote(name) + " is not available in this build");
}

// All three entry points of `UnavailableAgent` fail with the same error naming the chosen backend,
// and their arguments are ignored.
base::Result<std::string> UnavailableAgent::Prompt(const base::Context& /*ctx*/,
                                                   const std::string& /*prompt*/) {
  return BackendUnavailable(name_);
}

base::Result<std::string> UnavailableAgent::PromptStream(const base::Context& /*ctx*/,
                                                         const std::string& /*prompt*/,
                                                         const OnChunk& /*on_chunk*/,
                                                         const Permit& /*permit*/) {
  return BackendUnavailable(name_);
}

base::Result<void> UnavailableAgent::Warm(const base::Context& /*ctx*/) {
  return BackendUnavailable(name_);
}

// The types are tried in order: `LLMAgent`, `ACPAgent`, then `UnavailableAgent`. An `LLMAgent`
// with cli "gemini" gives "gemini", and one with an empty cli gives "llm". Any other `Agent` type
// also gives "llm".
std::string BackendName(const Agent& agent) {
  if (const auto* llm = dynamic_cast<const LLMAgent*>(&agent)) {
    return llm->options().cli.empty() ? "llm" : llm->options().cli;
  }
  if (dynamic_cast<const ACPAgent*>(&agent) != nullptr) return "acp";
  if (const auto* unavailable = dynamic_cast<const UnavailableAgent*>(&agent)) {
    return unavailable->name();
  }
  return "llm";
}

}  // namespace vesk::runtime
