// The child-process plumbing the long-lived coding agents share: a process record that turns
// the program's standard output into a queue of lines and keeps the tail of its standard error,
// the error a stopped process is reported with, and the back-off between restarts.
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

namespace vesk::agentadapter {

// Keeps the last `max` bytes written to it.
//
// Thread safety: guarded by its own lock.
class TailBuffer {
 public:
  explicit TailBuffer(size_t max = 4096) : max_(max) {}
  void Write(std::string_view data);
  std::string Text() const;

 private:
  const size_t max_;
  mutable std::mutex mu_;
  std::string bytes_;  // guarded by mu_
};

// The restart back-off: after n consecutive failures the next start waits 250 ms · 2^(n-1),
// at most 10 s (0.25 s, 0.5 s, 1 s, 2 s, 4 s, 8 s, then 10 s).
//
// Thread safety: guarded by its own lock.
class Backoff {
 public:
  // Counts one more failure; returns the delay it set before the next start.
  base::Duration Failed();
  // Clears the failures.
  void Ok();
  int failures() const;
  // Sleeps until the next start is allowed; `ctx`'s error when it ends first.
  base::Result<void> Wait(const base::Context& ctx) const;

 private:
  mutable std::mutex mu_;
  int failures_ = 0;                // guarded by mu_
  base::Clock::time_point next_{};  // guarded by mu_
};

// A running coding-agent program: its process group, standard input, a queue of output lines
// (room for 64; lines up to 64 MiB), the tail of standard error (4096 bytes), and the model it
// was started for. Two background readers serve it; they end with the program's output. The
// program is killed, with its whole process group, by `Kill` or when the last reference to the
// record goes.
//
// Thread safety: every method may be called from any thread.
class Proc {
 public:
  // Starts `program` with `args` in `folder` (ours when empty); `env` entries ("NAME=value")
  // follow our own environment. Fails with "start <program>: <cause>". Does not block.
  static base::Result<std::shared_ptr<Proc>> Start(const std::string& program,
                                                   const std::vector<std::string>& args,
                                                   const std::vector<std::string>& env,
                                                   const std::string& folder, std::string tag);
  ~Proc();
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  // The next output line. Nothing when the output has ended (or the program was killed), or
  // when `ctx` ends first (tell them apart with `ctx.Done()`). Blocks.
  std::optional<std::string> NextLine(const base::Context& ctx);

  // Writes `data` to the program's standard input. Blocks until written.
  base::Result<void> Write(const base::Context& ctx, std::string_view data);

  // Raises "quit" (later output lines are dropped instead of waited for), closes standard input
  // and kills the process group. Does not wait. Calling it again does nothing more.
  void Kill();

  // Whether the program has exited and been reaped.
  bool Finished() const;

  // "<name>: the process stopped", then " (<exit error>)" when the program ended with one and
  // "; stderr: <tail>" when its standard error has something. Waits up to 2 s for the program
  // to be reaped first.
  base::Error ExitErr(std::string_view name) const;

  // Ends when `Kill` has been called: for waits that should give up once the program is gone.
  const base::Context& quit() const;
  // Ends once the program has exited and been reaped.
  const base::Context& done() const;

  const std::string& tag() const { return tag_; }
  int pid() const;
  std::string StderrTail() const;

 private:
  struct State;
  Proc(std::shared_ptr<State> state, std::string tag);

  std::shared_ptr<State> state_;
  const std::string tag_;
};

}  // namespace vesk::agentadapter
