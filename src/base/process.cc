// The portable half of child processes: error texts, environment merging, line splitting, the
// readers and waits of the handle over the platform's operations, and the one-shot run built on
// it. Spawning, pipes and signals live in process_posix.cc and process_win.cc.
#include "base/process.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "base/errno_text.h"
#include "base/format.h"
#include "base/process_internal.h"

namespace base {

// Allocated once and never freed, so the reference stays valid up to the program's end;
// NotFoundError wraps this same object.
const Error& ExecNotFound() {
  static const Error* err = new Error("executable file not found in $PATH");
  return *err;
}

namespace process_internal {

// Indexed by signal number. Zero, negatives and numbers from kKnown on get "signal N", so on
// Windows SignalName(9) is "killed" and SignalName(16) is "signal 16".
std::string SignalName(int sig) {
  // Go's names for the Linux signals. On Windows Go knows only the first fifteen, by the same
  // names.
  static constexpr std::array<const char*, 32> kNames = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
#ifdef _WIN32
  constexpr size_t kKnown = 16;
#else
  constexpr size_t kKnown = kNames.size();
#endif
  if (sig > 0 && static_cast<size_t>(sig) < kKnown) return kNames[static_cast<size_t>(sig)];
  return "signal " + std::to_string(sig);
}

// A signal wins over the code, and the payload's code is then -1. ExitError(0, 9, true) gives
// "signal: killed (core dumped)" with ExitInfo{-1, 9}; ExitError(3, 0, false) gives "exit status
// 3".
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

// A later entry replaces an earlier one with the same key, in the earlier one's place, so base
// {"A=1", "B=2"} with extra {"A=3"} gives {"A=3", "B=2"}. Duplicates inside `base` collapse too,
// and entries without "=" are always kept.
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

// The key must be followed by "=", so "PATHX=1" does not match "PATH". The last match wins, and
// the view points into `env`.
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

// `scanned` marks how far `buf` was searched without finding a newline, so later calls search only
// the new bytes. A partial line stays buffered until `eof`, then comes out as the last line; an
// empty buffer gives nothing. One "\r" before the newline is dropped: "ab\r\ncd" gives "ab", then
// gives "cd" once `eof` is set.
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

// The context is checked first, so an ended one fails before anything starts.
Result<void> CheckStart(const Context& ctx, const ProcessOptions& options) {
  RETURN_IF_ERROR(ctx.Check());
  if (options.stdin_mode == Stdio::kMerge || options.stdout_mode == Stdio::kMerge) {
    return Error("start process: only standard error can be merged");
  }
  return Ok();
}

// `env_path`, when given, is searched instead of this process's PATH; an unset PATH searches "".
Result<std::string> LookPathFor(std::string_view program,
                                std::optional<std::string_view> env_path) {
  const char* ours = std::getenv("PATH");
  return LookPath(program, env_path ? *env_path : ours != nullptr ? ours : "");
}

std::vector<std::string> Argv(const ProcessOptions& options) {
  std::vector<std::string> argv;
  argv.reserve(options.args.size() + 1);
  argv.push_back(options.program);
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  return argv;
}

// A limit of 0 means none. Past the limit, the text keeps its first `limit` bytes and the call
// fails.
Result<void> AppendOutput(std::string& text, std::string_view chunk, size_t limit) {
  text.append(chunk);
  if (limit > 0 && text.size() > limit) {
    text.resize(limit);
    return OutputLimitError(limit);
  }
  return Ok();
}

}  // namespace process_internal

namespace pi = process_internal;

// A read error is kept and returned by every later call. At end of stream nothing is read and Ok
// comes back, so callers must test `eof` themselves.
Result<void> Process::Impl::Fill(const Context& ctx, Stream stream, pi::ReadWaker& waker) {
  Output& o = Of(stream);
  if (o.err) return *o.err;
  if (o.eof) return Ok();
  return ReadMore(ctx, stream, waker);
}

// Streams that are not piped start at end, so reading them returns at once. When `bound` ends,
// through `ctx` or through the time limit, the callback signals a kill.
void Process::Impl::Bind(const Context& ctx, const ProcessOptions& options) {
  max_line = options.max_line;
  max_output = options.max_output;
  out.eof = options.stdout_mode != Stdio::kPipe;
  err.eof = options.stderr_mode != Stdio::kPipe;
  bound = ctx;
  if (options.time_limit > Duration::zero()) {
    std::tie(bound, stop_limit) = WithTimeout(ctx, options.time_limit);
  }
  kill_on_end = bound.OnCancel([this] { (void)Signal(pi::kSigKill); });
}

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Process::Process(Process&&) noexcept = default;

// The old child moves into `old` and is destroyed, killed and reaped if still running, only after
// `other`'s child has been taken over.
Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Process old(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

// A handle dropped before its exit was collected kills and reaps the child. Moved-from handles
// have no `impl_` and do nothing.
Process::~Process() {
  if (!impl_) return;
  impl_->kill_on_end.Reset();  // outside `mu`: a running callback takes it
  std::lock_guard lock(impl_->mu);
  if (impl_->status) return;
  impl_->KillLocked();
  impl_->ReapLocked();
}

int Process::Pid() const { return impl_->Pid(); }

Result<void> Process::Write(const Context& ctx, std::string_view data) {
  std::lock_guard lock(impl_->in_mu);
  return impl_->WriteLocked(ctx, data);
}

void Process::CloseStdin() {
  std::lock_guard lock(impl_->in_mu);
  impl_->CloseStdinLocked();
}

// Each stream has its own lock, so the two streams can be read from different threads. Buffered
// lines are served before reading more. A line longer than max_line, or a partial one already past
// it, sets an error that every later read returns.
Result<std::optional<std::string>> Process::ReadLine(const Context& ctx, Stream stream) {
  Impl::Output& o = impl_->Of(stream);
  std::lock_guard lock(o.mu);
  pi::ReadWaker waker;
  for (;;) {
    if (o.err) return *o.err;
    std::optional<std::string> line = pi::TakeLine(o.buf, o.scanned, o.eof);
    if (line && line->size() > impl_->max_line) o.err = pi::LineTooLongError(impl_->max_line);
    if (!line && o.buf.size() > impl_->max_line) o.err = pi::LineTooLongError(impl_->max_line);
    if (o.err) return *o.err;
    if (line) return line;
    if (o.eof) return std::optional<std::string>();
    RETURN_IF_ERROR(impl_->Fill(ctx, stream, waker));
  }
}

// Hands back everything buffered, partial lines included, and resets `scanned` because the buffer
// is now empty.
Result<std::optional<std::string>> Process::Read(const Context& ctx, Stream stream) {
  Impl::Output& o = impl_->Of(stream);
  std::lock_guard lock(o.mu);
  pi::ReadWaker waker;
  while (o.buf.empty() && !o.eof) RETURN_IF_ERROR(impl_->Fill(ctx, stream, waker));
  if (o.buf.empty()) return std::optional<std::string>();
  o.scanned = 0;
  return std::optional<std::string>(std::exchange(o.buf, {}));
}

// The limit is checked after every fill, so an endless stream stops. The check after the loop
// covers a stream that was already at its end. A max_output of 0 reads without limit.
Result<std::string> Process::ReadAll(const Context& ctx, Stream stream) {
  Impl::Output& o = impl_->Of(stream);
  std::lock_guard lock(o.mu);
  pi::ReadWaker waker;
  const size_t limit = impl_->max_output;
  while (!o.eof) {
    RETURN_IF_ERROR(impl_->Fill(ctx, stream, waker));
    if (limit > 0 && o.buf.size() > limit) return pi::OutputLimitError(limit);
  }
  if (limit > 0 && o.buf.size() > limit) return pi::OutputLimitError(limit);
  o.scanned = 0;
  return std::exchange(o.buf, {});
}

Result<void> Process::Kill() { return impl_->Signal(pi::kSigKill); }

Result<void> Process::Terminate() { return impl_->Signal(pi::kSigTerm); }

Result<void> Process::AwaitExit(const Context& ctx) { return impl_->AwaitExit(ctx); }

// The lock is not held across AwaitExit, so Kill and the binding's callback can still run. The
// status is checked again afterwards in case another waiter reaped the child first; later calls
// return the stored status.
Result<void> Process::Wait(const Context& ctx) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->status) return *impl_->status;
  }
  RETURN_IF_ERROR(impl_->AwaitExit(ctx));
  std::lock_guard lock(impl_->mu);
  if (impl_->status) return *impl_->status;
  return impl_->ReapLocked();
}

// All three locks are taken together, so no Write or read runs during the exchange. With no input,
// stdin closes at once so the child sees its end.
Result<void> Process::Communicate(const Context& ctx, std::string_view stdin_data,
                                  ProcessOutput& out) {
  std::scoped_lock lock(impl_->in_mu, impl_->out.mu, impl_->err.mu);
  if (stdin_data.empty()) impl_->CloseStdinLocked();
  return impl_->CommunicateLocked(ctx, stdin_data, out);
}

ProcessOutput Process::Run(const Context& ctx, const ProcessOptions& options,
                           std::string_view stdin_data) {
  // Output is always piped, and so is standard error unless it is merged; input is piped only when
  // there is some to send.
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
  // Tells apart a context that ended and cut the output short from an output limit or a read
  // error.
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
