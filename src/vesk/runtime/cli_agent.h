// The coding-agent programs a CLI backend drives: one preset per backend name, each an agent of
// the prompt-and-reply adapter.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "vesk/agentadapter/agent.h"

namespace vesk::runtime {

// The agent for the CLI backend `name` ("claude", "codex", "copilot", "opencode", "devin",
// "gemini") running `command` ("" means the backend's own program name), with `model` ("" means
// none: the program's default, or the model a request names for the command-line kinds). Claude
// and Codex keep a process between turns (`agentadapter::WarmAgent`). Fails with
// "unknown CLI backend <name in quotes>".
base::Result<std::shared_ptr<agentadapter::Agent>> CLIAgent(const std::string& name,
                                                            const std::string& command,
                                                            const std::string& model);

}  // namespace vesk::runtime
