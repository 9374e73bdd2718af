/*
 * Runs an agent program once per turn: Arguments fills the template and appends the model flag,
 * and Execute runs the program and takes the reply from the output file or standard output.
 */
#include "vesk/agentadapter/command_agent.h"

#include "base/fs.h"
#include "base/process.h"
#include "base/strings.h"

namespace vesk::agentadapter {
namespace {

// More output than this from one turn is a failure rather than an answer.
constexpr size_t kMaxOutput = size_t{64} << 20;

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement containing `from` is not expanded
  // again; for example, "a{{file}}b{{file}}" with "/p" becomes "a/pb/p".
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace

std::string CommandAgent::Name() const {
  return options_.label.empty() ? options_.bin : options_.label;
}

std::vector<std::string> CommandAgent::Arguments(const Turn& turn) const {
  std::vector<std::string> args;
  args.reserve(options_.args.size() + 2);
  for (std::string arg : options_.args) {
    // The file placeholder is replaced first, so "{{file}}" inside the prompt text is not turned
    // into the path.
    replaceAll(arg, kFilePlaceholder, turn.prompt_file);
    replaceAll(arg, kPromptPlaceholder, turn.prompt);
    args.push_back(std::move(arg));
  }
  // The flag and the model are added as two arguments after the template, and only when both are
  // set.
  if (!options_.model_flag.empty() && !turn.model.empty()) {
    args.push_back(options_.model_flag);
    args.push_back(turn.model);
  }
  return args;
}

base::Result<std::string> CommandAgent::Execute(const base::Context& ctx, const Turn& turn) {
  base::ProcessOptions opts(options_.bin, Arguments(turn));
  opts.dir = turn.workdir;
  opts.extra_env = options_.env;
  opts.stdout_mode = base::Stdio::kPipe;
  opts.stderr_mode = base::Stdio::kPipe;
  opts.max_output = kMaxOutput;
  base::ProcessOutput out =
      base::Process::Run(ctx, opts, options_.stdin_prompt ? turn.prompt : std::string_view());
  if (!out.status.ok()) {
    // The run's error is kept wrapped under a message that adds the trimmed standard error.
    return base::Error::Wrapping(Name() + ": " + out.status.error().Text() + ": " +
                                     std::string(base::TrimSpace(out.stderr_text)),
                                 out.status.error());
  }
  if (!options_.output_file.empty()) {
    // An unreadable or blank output file falls back to standard output rather than failing.
    auto written = base::ReadFile(options_.output_file, kMaxOutput);
    if (written.ok() && !base::TrimSpace(*written).empty()) {
      return std::string(base::TrimSpace(*written));
    }
  }
  return std::string(base::TrimSpace(out.stdout_text));
}

}  // namespace vesk::agentadapter
