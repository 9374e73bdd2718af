// Child processes: starting a program with an argument vector (never through a shell), talking
// to it over pipes, and collecting its exit status, with errors that read like Go's os/exec
// ("exit status 1", "signal: killed", `exec: "hux": executable file not found in $PATH`).
//
// Every child runs in a process group of its own and is bound to a `Context`: when that context
// ends, or the optional time limit passes, the whole group is killed, so a shell script and
// everything it started go away together. `Process::Run` is the one-shot form that captures the
// whole output; `Process::Start` gives a handle for long-lived children (line readers, writes to
// standard input, explicit kill and wait).
//
// The group is signalled only until the exit status has been collected: after `Wait` (or the
// handle's destruction) reaps the child, its process-group id may be reused by the system, so
// nothing more is sent to it. Nothing else in the program may reap children it did not start
// (no `waitpid(-1, ...)`, no SIGCHLD set to SIG_IGN).
//
// Starting the first child makes the program ignore SIGPIPE (when it still has the default
// action), so that a child closing its standard input early gives a "broken pipe" error on the
// write instead of killing us; children start with SIGPIPE at its default and no blocked signals.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base {

// Where one of the child's standard streams goes.
enum class Stdio {
  kNull,     // the null device (the default)
  kInherit,  // our own stream
  kPipe,     // a pipe to the handle (or captured by `Run`)
  kMerge,    // standard error only: wherever standard output goes
};

// One of the child's output streams, for the readers.
enum class Stream { kStdout, kStderr };

// What to start and how. Set the fields by name after construction, e.g.
// `ProcessOptions opts("hux", {"window", "list", "--json"}); opts.stdout_mode = Stdio::kPipe;`.
struct ProcessOptions {
  ProcessOptions() = default;
  explicit ProcessOptions(std::string program_name, std::vector<std::string> arguments = {})
      : program(std::move(program_name)), args(std::move(arguments)) {}

  // The program: a name without a slash is looked up on PATH (see `LookPath`), anything else is
  // used as it is, relative to `dir` when relative.
  std::string program;
  // The arguments after the program's name (which the child sees as its first argument).
  std::vector<std::string> args;
  // The working folder; empty means ours.
  std::string dir;
  // The environment as "KEY=value" entries: ours when unset, else exactly this list. `extra_env`
  // entries follow it, and where a key appears twice the later value wins. The PATH of the
  // resulting environment (ours when it has none) is the one searched for `program`.
  std::optional<std::vector<std::string>> env;
  std::vector<std::string> extra_env;
  Stdio stdin_mode = Stdio::kNull;
  Stdio stdout_mode = Stdio::kNull;
  Stdio stderr_mode = Stdio::kNull;
  // When positive, the group is killed this long after the start.
  Duration time_limit{0};
  // The longest line `ReadLine` returns; a longer one is an error instead of unbounded memory.
  size_t max_line = size_t{1} << 20;
  // When positive, the most bytes `Run` keeps per stream (more output kills the group and fails
  // the run with "process output exceeds N bytes") and the most `ReadAll` returns (more fails).
  size_t max_output = 0;
};

// The exit of a child that did not succeed, carried by its error ("exit status 3",
// "signal: killed"): read it with `err.As<ExitInfo>()`.
struct ExitInfo {
  int code = -1;   // the exit status; -1 when a signal ended the child
  int signal = 0;  // the signal that ended it, 0 when it exited
};

// The sentinel wrapped by every "executable file not found in $PATH" error: test with
// `err.Is(ExecNotFound())`.
const Error& ExecNotFound();

// What `Process::Run` collected. The outputs are kept when the run fails, so that callers can
// add the child's error output to their message.
struct ProcessOutput {
  std::string stdout_text;  // standard output (with standard error when merged)
  std::string stderr_text;  // standard error, when it was not merged
  // Ok when the child exited with status 0; else the start error, the exit ("exit status 1",
  // "signal: killed" also when the context ended or the time limit passed), an output-limit
  // error or a read error.
  Result<void> status;
};

// A started child process.
//
// Thread safety: the methods may be called from different threads at once: one thread may
// write to standard input while another reads a line and a third kills or waits. Calls on the
// same stream are serialised. Moving or destroying the handle must not overlap other calls.
class Process {
 public:
  // Starts the child bound to `ctx` (see the file comment). Fails with `ctx`'s error when it has
  // already ended, with the lookup error ("exec: ..."), "chdir <dir>: <reason>", or
  // "fork/exec <path>: <reason>" when the program cannot be started. Does not block.
  static Result<Process> Start(const Context& ctx, const ProcessOptions& options);

  // Starts the child, writes `stdin_data` to it (standard input is then a pipe closed after the
  // data; with no data `options.stdin_mode` applies), reads standard output and standard error
  // whole and concurrently (they are always captured, unless standard error is merged), and
  // waits for it. Blocks until the child exits and its output ends, or `ctx` ends, in which case
  // the group is killed and the status is "signal: killed" (or `ctx`'s error when the child had
  // exited cleanly but its output was cut short). A child that closes its standard input early
  // is not an error.
  static ProcessOutput Run(const Context& ctx, const ProcessOptions& options,
                           std::string_view stdin_data = {});

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Kills the group and reaps the child when it is still running; reaps it when it has exited.
  // A child that already exited keeps whatever it left running (a browser started by a URL
  // opener, say). Blocks only for the reaping of a killed child.
  ~Process();

  // The child's process id, which is also its process-group id.
  int Pid() const;

  // Writes all of `data` to standard input (needs `Stdio::kPipe`). Blocks until written; fails
  // with `ctx`'s error when it ends first (part of the data may have been written), with
  // "write to process input: broken pipe" when the child closed its end, or when standard input
  // is not a pipe or was closed.
  Result<void> Write(const Context& ctx, std::string_view data);

  // Closes standard input so the child sees its end. Waits for a `Write` in progress. Closing
  // twice is harmless.
  void CloseStdin();

  // The next line of `stream` without its line feed (and a carriage return before it); the last
  // line needs no line feed. Nothing at the end of the output; a stream that is not a pipe is
  // empty. Fails when a line is longer than `max_line` (and stays failed), on a read error, or
  // with `ctx`'s error when it ends first. Blocks until a whole line, the end, or the context's
  // end.
  Result<std::optional<std::string>> ReadLine(const Context& ctx, Stream stream = Stream::kStdout);

  // What is buffered, or else the bytes that arrive next, as soon as there are any (up to 64 KiB
  // at a time). Nothing at the end of the output. Fails as `ReadLine` does.
  Result<std::optional<std::string>> Read(const Context& ctx, Stream stream = Stream::kStdout);

  // Everything left in `stream` until its end. Fails as `ReadLine` does, or when there is more
  // than `max_output` (if set). Reading one pipe whole while the child fills the other one can
  // block forever: use `Run`, or read the other stream from another thread.
  Result<std::string> ReadAll(const Context& ctx, Stream stream = Stream::kStdout);

  // Sends SIGKILL (`Kill`) or SIGTERM (`Terminate`) to the whole group. Fails with "process
  // already finished" once the exit status has been collected. Does not wait.
  Result<void> Kill();
  Result<void> Terminate();

  // Blocks until the child has exited without collecting its status, so the group can still be
  // signalled (to sweep up what the child left running) before `Wait`. Fails with `ctx`'s error
  // when it ends first.
  Result<void> AwaitExit(const Context& ctx);

  // Blocks until the child exits and collects its status: Ok for exit status 0, else the exit
  // error ("exit status 1", "signal: killed") carrying `ExitInfo`. Fails with `ctx`'s error when
  // it ends first; the child is then left as it is (its own binding still applies). Later calls
  // return the same result. Other members of the group are neither waited for nor signalled.
  Result<void> Wait(const Context& ctx);

 private:
  struct Impl;
  explicit Process(std::unique_ptr<Impl> impl);
  // Feeds `stdin_data` and collects both outputs into `out` until they end: `Run`'s I/O loop.
  Result<void> Communicate(const Context& ctx, std::string_view stdin_data, ProcessOutput& out);

  std::unique_ptr<Impl> impl_;
};

// The path of the program `name`, as Go's exec.LookPath finds it: a name with a slash is checked
// as it is; any other name is searched in the folders of `path_list` (colon-separated; an empty
// entry is the current folder). Fails with `exec: "name": executable file not found in $PATH`
// (wrapping `ExecNotFound()`), with `exec: "name": <reason>` for a name with a slash that is
// missing, a folder or not executable, and with `exec: "name": cannot run executable found
// relative to current directory` when only a relative PATH entry holds it.
Result<std::string> LookPath(std::string_view name, std::string_view path_list);

// `LookPath` on our own PATH.
Result<std::string> LookPath(std::string_view name);

}  // namespace base
