/*
 * Maps a CLI backend name to an adapter agent. "codex" and "claude" get their own adapters, with
 * command and model passed through as given. The other four names get a `CommandAgent` that
 * `commandAgent` builds from a fixed argument preset, and any other name is an error.
 */
#include "vesk/runtime/cli_agent.h"

#include <utility>
#include <vector>

#include "base/format.h"
#include "vesk/agentadapter/claude_stream.h"
#include "vesk/agentadapter/codex_server.h"
#include "vesk/agentadapter/command_agent.h"

namespace vesk::runtime {
namespace {

using agentadapter::CommandAgent;

// A command-line agent: `args`, then `model_flag` and the model when one is given; without a
// model the flag is left for a model a request names.
std::shared_ptr<agentadapter::Agent> commandAgent(const std::string& label,
                                                  const std::string& command,
                                                  std::vector<std::string> args,
                                                  const std::string& model_flag,
                                                  const std::string& model, bool stdin_prompt) {
  // An empty command falls back to the label as the program name, for example "gemini".
  CommandAgent::Options o{.label = label,
                          .bin = command.empty() ? label : command,
                          .args = std::move(args),
                          .stdin_prompt = stdin_prompt};
  // Given a model, the flag and the model are appended after the preset arguments. For example,
  // gemini with model "m" gives `-p`, the prompt placeholder, `-m`, `m`. Without a model, the flag
  // is only stored in `model_flag`.
  if (model.empty()) {
    o.model_flag = model_flag;
  } else {
    o.args.push_back(model_flag);
    o.args.push_back(model);
  }
  return std::make_shared<CommandAgent>(std::move(o));
}

}  // namespace

base::Result<std::shared_ptr<agentadapter::Agent>> CLIAgent(const std::string& name,
                                                            const std::string& command,
                                                            const std::string& model) {
  // These are the placeholder strings the presets put into the arguments. Devin's preset uses the
  // file placeholder, and gemini's and copilot's use the prompt placeholder. Opencode's uses
  // neither and sets `stdin_prompt` instead.
  const std::string file(agentadapter::kFilePlaceholder);
  const std::string prompt(agentadapter::kPromptPlaceholder);
  if (name == "codex") {
    // Unlike `commandAgent`, these two adapters receive `command` as `bin` unchanged, even when it
    // is empty.
    return std::shared_ptr<agentadapter::Agent>(std::make_shared<agentadapter::CodexServer>(
        agentadapter::CodexServer::Options{.bin = command, .model = model}));
  }
  if (name == "claude") {
    return std::shared_ptr<agentadapter::Agent>(std::make_shared<agentadapter::ClaudeStream>(
        agentadapter::ClaudeStream::Options{.bin = command, .model = model}));
  }
  if (name == "devin") {
    return commandAgent("devin", command,
                        {"--prompt-file", file, "-p", "--permission-mode", "dangerous"}, "--model",
                        model, false);
  }
  if (name == "gemini") return commandAgent("gemini", command, {"-p", prompt}, "-m", model, false);
  if (name == "copilot") {
    return commandAgent("copilot", command, {"-p", prompt, "--log-level", "none", "--no-color"},
                        "--model", model, false);
  }
  if (name == "opencode") {
    return commandAgent("opencode", command, {"run", "--standalone"}, "-m", model, true);
  }
  return base::Error("unknown CLI backend " + base::Quote(name));
}

}  // namespace vesk::runtime
