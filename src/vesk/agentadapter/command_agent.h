// A coding-agent program started once per turn with an argument template: the Copilot,
// OpenCode, Devin and Gemini command lines.
#pragma once

#include <string>
#include <vector>

#include "vesk/agentadapter/agent.h"

namespace vesk::agentadapter {

// Placeholders of the argument template, replaced in every argument where they appear.
inline constexpr std::string_view kFilePlaceholder = "{{file}}";      // the prompt file's path
inline constexpr std::string_view kPromptPlaceholder = "{{prompt}}";  // the prompt text

// Keeps no state: turns may run in parallel.
class CommandAgent : public Agent {
 public:
  struct Options {
    std::string label;
    std::string bin;
    std::vector<std::string> args;  // the template
    std::vector<std::string> env;   // "NAME=value" entries after our own environment
    std::string model_flag;         // precedes a turn's model; empty: never pass one
    std::string output_file;        // the file the program answers in; empty: standard output
    bool stdin_prompt = false;      // also give the prompt on standard input
  };

  explicit CommandAgent(Options options) : options_(std::move(options)) {}

  // The label, or the program when there is none.
  std::string Name() const override;

  // Runs the program in `turn.workdir` and waits for it (it is killed with its process group
  // when `ctx` ends). The reply is the output file when it is set, readable and not blank, else
  // standard output, trimmed. Fails with "<name>: <failure>: <standard error>".
  base::Result<std::string> Execute(const base::Context& ctx, const Turn& turn) override;

  // The argument vector for `turn`.
  std::vector<std::string> Arguments(const Turn& turn) const;

  const Options& options() const { return options_; }

 private:
  const Options options_;
};

}  // namespace vesk::agentadapter
