// The portable half of child processes: error texts, environment merging, line splitting and the
// one-shot run built on the handle. Spawning, pipes and signals live in process_posix.cc.
#include "base/process.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <unordered_map>

#include "base/errno_text.h"
#include "base/format.h"
#include "base/process_internal.h"

namespace base {

const Error& ExecNotFound() {
  static const Error* err = new Error("executable file not found in $PATH");
  return *err;
}

namespace process_internal {

Error ExitError(int code, int signal, bool core_dumped) {
  std::string text =
      signal != 0 ? "signal: " + SignalName(signal) : fmt::format("exit status {}", code);
  if (core_dumped) text += " (core dumped)";
  return Error(std::move(text)).WithPayload(ExitInfo{signal != 0 ? -1 : code, signal});
}

Error LookPathError(std::string_view name, std::string_view reason) {
  return Error(fmt::format("exec: {}: {}", Quote(name), reason));
}

Error NotFoundError(std::string_view name) {
  return Error::Wrapping(fmt::format("exec: {}: {}", Quote(name), ExecNotFound().Text()),
                         ExecNotFound());
}

Error StartError(std::string_view path, int err) {
  return Error(fmt::format("fork/exec {}: {}", path, ErrnoText(err)));
}

Error ChdirError(std::string_view dir, int err) {
  return Error(fmt::format("chdir {}: {}", dir, ErrnoText(err)));
}

Error SyscallError(std::string_view op, int err) {
  return Error(fmt::format("{}: {}", op, ErrnoText(err)));
}

Error OutputLimitError(size_t limit) {
  return Error(fmt::format("process output exceeds {} bytes", limit));
}

Error LineTooLongError(size_t limit) {
  return Error(fmt::format("process output line exceeds {} bytes", limit));
}

Error FinishedError() { return Error("process already finished"); }

Error WriteError(int err) { return SyscallError("write to process input", err); }

std::vector<std::string> MergeEnv(std::vector<std::string> base,
                                  const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  out.reserve(base.size() + extra.size());
  std::unordered_map<std::string, size_t> index;  // key -> position in `out`
  auto add = [&](std::string entry) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      out.push_back(std::move(entry));
      return;
    }
    auto [it, inserted] = index.try_emplace(entry.substr(0, eq), out.size());
    if (!inserted) {
      out[it->second] = std::move(entry);
      return;
    }
    out.push_back(std::move(entry));
  };
  for (auto& entry : base) add(std::move(entry));
  for (const auto& entry : extra) add(entry);
  return out;
}

std::optional<std::string_view> EnvValue(const std::vector<std::string>& env,
                                         std::string_view key) {
  std::optional<std::string_view> value;
  for (const auto& entry : env) {
    if (entry.size() > key.size() && entry[key.size()] == '=' && entry.starts_with(key)) {
      value = std::string_view(entry).substr(key.size() + 1);
    }
  }
  return value;
}

std::optional<std::string> TakeLine(std::string& buf, size_t& scanned, bool eof) {
  size_t nl = buf.find('\n', scanned);
  if (nl == std::string::npos) {
    scanned = buf.size();
    if (!eof || buf.empty()) return std::nullopt;
    nl = buf.size();
  }
  size_t end = nl;
  if (end > 0 && buf[end - 1] == '\r') --end;
  std::string line = buf.substr(0, end);
  buf.erase(0, std::min(nl + 1, buf.size()));
  scanned = 0;
  return line;
}

}  // namespace process_internal

namespace pi = process_internal;

ProcessOutput Process::Run(const Context& ctx, const ProcessOptions& options,
                           std::string_view stdin_data) {
  ProcessOptions opts = options;
  if (!stdin_data.empty()) opts.stdin_mode = Stdio::kPipe;
  opts.stdout_mode = Stdio::kPipe;
  if (opts.stderr_mode != Stdio::kMerge) opts.stderr_mode = Stdio::kPipe;

  ProcessOutput out;
  auto started = Start(ctx, opts);
  if (!started.ok()) {
    out.status = std::move(started).error();
    return out;
  }
  Process& child = *started;
  Result<void> io = child.Communicate(ctx, stdin_data, out);
  bool interrupted = ctx.Done();
  if (!io.ok() && !interrupted) {
    // An output limit or a read error: the child's result no longer matters.
    (void)child.Kill();
    (void)child.Wait(Context::Background());
    out.status = std::move(io);
    return out;
  }
  // When `ctx` has ended, the binding is killing the group, so this wait is short; otherwise
  // the output has ended and the binding still bounds the wait.
  Result<void> waited = child.Wait(Context::Background());
  if (waited.ok() && !io.ok()) {
    out.status = std::move(io);  // exited cleanly, but the context cut the output short
    return out;
  }
  out.status = std::move(waited);
  return out;
}

Result<std::string> LookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  return LookPath(name, path != nullptr ? path : "");
}

}  // namespace base
