// Running hux and zum for the tools: one child process per call, its output cut for the model.
#include <fmt/format.h>

#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "vesk/computer/rules.h"

namespace vesk::computer {
namespace {

constexpr std::string_view kTruncated = "\n\u2026(truncated)";

struct Ran {
  base::ProcessOutput out;
  std::optional<base::Error> failure;  // the failure's own text, when the call failed
};

// Runs `program` with `argv`, bounded by `ctx` and `limit`; a call still running at the limit
// is killed with its whole group and fails with "timed out after <limit>".
Ran runProgram(const base::Context& ctx, const std::string& program, const Argv& argv,
               std::string_view stdin_data, base::Duration limit) {
  Ran ran;
  for (const std::string& arg : argv) {
    // The child would see the argument cut at the NUL byte: never hand it over.
    if (arg.find('\0') != std::string::npos) {
      ran.failure = base::Error("an argument contains a NUL byte");
      return ran;
    }
  }
  auto [bounded, cancel] = base::WithTimeout(ctx, limit);
  base::ProcessOptions opts(program, argv);
  opts.stdout_mode = base::Stdio::kPipe;
  opts.stderr_mode = base::Stdio::kPipe;
  opts.max_output = kMaxOutputBytes;
  ran.out = base::Process::Run(bounded, opts, stdin_data);
  if (ran.out.status.ok()) return ran;
  if (!ctx.Err() && bounded.Err()) {
    ran.failure = base::Error(fmt::format("timed out after {}", base::FormatDuration(limit)));
  } else {
    ran.failure = ran.out.status.error();
  }
  return ran;
}

std::string orFailure(std::string_view message, const base::Error& failure) {
  return message.empty() ? failure.Text() : std::string(message);
}

quorvex::ToolResult errorResult(std::string text) {
  return quorvex::ToolResult{.output = std::move(text), .is_error = true};
}

}  // namespace

std::string clipOutput(std::string_view text) {
  return base::ToValidUTF8(base::ClipRunes(text, kMaxOutputRunes, kTruncated));
}

quorvex::ToolResult runHUX(const base::Context& ctx, const std::string& program, const Argv& argv,
                           base::Duration limit) {
  Ran ran = runProgram(ctx, program, argv, {}, limit);
  if (!ran.failure)
    return quorvex::ToolResult{.output = clipOutput(base::TrimSpace(ran.out.stdout_text))};
  const std::string message = orFailure(base::TrimSpace(ran.out.stderr_text), *ran.failure);
  return errorResult(fmt::format("hux {} failed: {}", base::Join(argv, " "), clipOutput(message)));
}

quorvex::ToolResult runZum(const base::Context& ctx, const std::string& program, const Argv& args,
                           std::string_view body, base::Duration limit) {
  Ran ran = runProgram(ctx, program, args, body, limit);
  if (!ran.failure)
    return quorvex::ToolResult{.output = clipOutput(base::TrimSpace(ran.out.stdout_text))};
  const std::string both = ran.out.stderr_text + "\n" + ran.out.stdout_text;
  const std::string message = orFailure(base::TrimSpace(both), *ran.failure);
  return errorResult(fmt::format("zum {} failed: {}", base::Join(args, " "), clipOutput(message)));
}

}  // namespace vesk::computer
