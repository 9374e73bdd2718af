// Pieces shared by the portable half of the process code (process.cc: error texts, environment
// merging, line splitting, the readers, waiting and the binding to a context) and the platform
// half (process_posix.cc, process_win.cc: spawning, pipes, signals or job objects, and the waits
// on them). Not for use outside those files.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"

namespace base::process_internal {

// Provided by process.cc.

// The signals `Kill` and `Terminate` send, by their Linux numbers (which Windows, having no
// signals, only reports).
inline constexpr int kSigKill = 9;
inline constexpr int kSigTerm = 15;

// The name Go gives signal `sig` ("killed", "terminated", "segmentation fault"; "signal 40" for
// one it does not know).
std::string SignalName(int sig);

// "exit status 3" / "signal: killed" / "signal: aborted (core dumped)", carrying `ExitInfo`.
Error ExitError(int code, int signal, bool core_dumped);

// `exec: "name": <reason>`.
Error LookPathError(std::string_view name, std::string_view reason);
// `exec: "name": executable file not found in $PATH`, wrapping `ExecNotFound()`.
Error NotFoundError(std::string_view name);
// "fork/exec <path>: <reason>".
Error StartError(std::string_view path, int err);
// "chdir <dir>: <reason>".
Error ChdirError(std::string_view dir, int err);
// "<op>: <reason>" for a failed system call of ours.
Error SyscallError(std::string_view op, int err);
// "process output exceeds N bytes".
Error OutputLimitError(size_t limit);
// "process output line exceeds N bytes".
Error LineTooLongError(size_t limit);
// "process already finished".
Error FinishedError();
// "write to process input: broken pipe" and the like.
Error WriteError(int err);

// `base` (entries "KEY=value") followed by `extra`, where a key's later value replaces its
// earlier one in place. Entries without "=" are kept as they are.
std::vector<std::string> MergeEnv(std::vector<std::string> base,
                                  const std::vector<std::string>& extra);

// The value of `key` in `env`, or nothing.
std::optional<std::string_view> EnvValue(const std::vector<std::string>& env, std::string_view key);

// Takes the first complete line off `buf` (without "\n" or "\r\n"); at `eof` a last line without
// a line feed also counts. Nothing when no line is complete yet (or `buf` is empty at `eof`).
// `scanned` remembers how far `buf` is known to hold no line feed, and is updated.
std::optional<std::string> TakeLine(std::string& buf, size_t& scanned, bool eof);

// The checks every start makes first: `ctx` has not ended, and only standard error is merged.
Result<void> CheckStart(const Context& ctx, const ProcessOptions& options);

// `LookPath` of `program` on `env_path`, the PATH of the child's environment, or on ours when
// that has none.
Result<std::string> LookPathFor(std::string_view program, std::optional<std::string_view> env_path);

// The child's argument vector: the program as it was given, then the arguments.
std::vector<std::string> Argv(const ProcessOptions& options);

// Appends `chunk` to `text`, the output `Run` keeps of one stream. Past `limit` (when positive)
// keeps the first `limit` bytes and fails with the output-limit error.
Result<void> AppendOutput(std::string& text, std::string_view chunk, size_t limit);

// What a blocking read waits on to notice the end of its context (the platform's waker): made by
// the platform on the read's first wait and kept until the read returns, so that one call makes
// at most one.
using ReadWaker = std::shared_ptr<void>;

}  // namespace base::process_internal

namespace base {

// A started child: the state both platforms keep, and the operations that differ, which the
// platform file provides in `Platform` along with its handles and its ends of the pipes.
// `Process` holds a `Platform` made by `Start`.
//
// Thread safety: `mu` guards `status` (and what the platform adds to it); `in_mu` guards the
// platform's standard input and an output's `mu` that output, each held for the whole of a write or
// read; the rest is set by `Start` and then only read.
struct Process::Impl {
  struct Platform;

  // One of the child's output streams as the readers see it; the platform keeps the pipe.
  struct Output {
    std::mutex mu;
    std::string buf;     // read but not yet returned
    size_t scanned = 0;  // prefix of `buf` known to hold no line feed
    bool eof = false;
    std::optional<Error> err;  // sticky
  };

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  virtual ~Impl() = default;

  // Provided by the platform file.

  // The child's process id.
  virtual int Pid() const = 0;
  // Sends `sig` (`kSigKill` or `kSigTerm`) to the whole group. Fails with `FinishedError()` once
  // the status has been collected. Does not wait.
  virtual Result<void> Signal(int sig) = 0;
  // Kills the group when the child is still running. The caller holds `mu`, and the status has
  // not been collected.
  virtual void KillLocked() = 0;
  // Blocks until the child has exited, without collecting its status, or `ctx` ends.
  virtual Result<void> AwaitExit(const Context& ctx) = 0;
  // Collects the exit status of a child that has exited (or, after a kill, is about to) into
  // `status`. The caller holds `mu`.
  virtual const Result<void>& ReapLocked() = 0;
  // Reads what is available of `stream` into its buffer, blocking until something is; sets `eof`
  // at the end. The caller holds the output's `mu`, and neither its `err` nor its `eof` is set.
  virtual Result<void> ReadMore(const Context& ctx, Stream stream,
                                process_internal::ReadWaker& waker) = 0;
  // `Process::Write` and `Process::CloseStdin`; the caller holds `in_mu`.
  virtual Result<void> WriteLocked(const Context& ctx, std::string_view data) = 0;
  virtual void CloseStdinLocked() = 0;
  // `Process::Communicate` once standard input is closed when there is no data for it; the caller
  // holds `in_mu` and both outputs' `mu`.
  virtual Result<void> CommunicateLocked(const Context& ctx, std::string_view stdin_data,
                                         ProcessOutput& result) = 0;

  // Provided by process.cc.

  Output& Of(Stream s) { return s == Stream::kStdout ? out : err; }

  // `ReadMore`, or the output's sticky error, or nothing at its end.
  Result<void> Fill(const Context& ctx, Stream stream, process_internal::ReadWaker& waker);

  // Finishes a start once the child runs: takes the limits of `options`, marks the outputs that
  // are not pipes as ended, and binds the child to `ctx` (and the time limit), which kill the
  // group when they end.
  void Bind(const Context& ctx, const ProcessOptions& options);

  Context bound = Context::Background();
  CancelFunc stop_limit;  // of the time-limit context, when there is one
  CancelRegistration kill_on_end;
  size_t max_line = 0;
  size_t max_output = 0;

  std::mutex mu;  // a set `status` means collected
  std::optional<Result<void>> status;

  std::mutex in_mu;
  Output out;
  Output err;
};

}  // namespace base
