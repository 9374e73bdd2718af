/*
 * Implements the child-process record shared by long-lived agents, plus the stderr tail buffer and
 * the restart back-off. Start launches the program bound to a per-process `life` context and
 * detaches two reader threads that share State with the Proc. One reader queues stdout lines in a
 * bounded channel, then reaps the process, records its exit error and raises `done`. The other
 * keeps the last bytes of stderr and raises `stderr_done`. Kill cancels `life`, closes stdin and
 * kills the process, once; ExitErr waits on both signals to build its message.
 */
#include "vesk/agentadapter/proc.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "base/chan.h"
#include "base/process.h"
#include "base/strings.h"

namespace vesk::agentadapter {
namespace {

constexpr size_t kLineQueue = 64;
constexpr size_t kMaxLine = size_t{64} << 20;
constexpr size_t kStderrTail = 4096;
constexpr auto kExitWait = std::chrono::seconds(2);
constexpr auto kFirstDelay = std::chrono::milliseconds(250);
constexpr auto kMaxDelay = std::chrono::seconds(10);
// Caps the shift at 6, so 250 ms × 64 = 16 s, which kMaxDelay then cuts to 10 s.
constexpr int kMaxDoublings = 6;

}  // namespace

void TailBuffer::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  // A write of at least max_ bytes keeps only its own last max_ bytes. Otherwise the data is
  // appended and the front trimmed; for example, with max 4, "abc" then "de" gives "bcde".
  if (data.size() >= max_) {
    bytes_.assign(data.substr(data.size() - max_));
    return;
  }
  bytes_.append(data);
  if (bytes_.size() > max_) bytes_.erase(0, bytes_.size() - max_);
}

std::string TailBuffer::Text() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

base::Duration Backoff::Failed() {
  std::lock_guard lock(mu_);
  // The shift uses the count before this failure. Failures 1 to 6 give 250 ms, 500 ms, 1 s, 2 s, 4
  // s and 8 s, and from the seventh on the cap of 10 s applies.
  const int doublings = std::min(failures_, kMaxDoublings);
  ++failures_;
  const base::Duration delay =
      std::min<base::Duration>(kFirstDelay * (int64_t{1} << doublings), kMaxDelay);
  next_ = base::Clock::now() + delay;
  return delay;
}

void Backoff::Ok() {
  std::lock_guard lock(mu_);
  failures_ = 0;
  // A zero time point is already past, so Wait returns at once.
  next_ = {};
}

int Backoff::failures() const {
  std::lock_guard lock(mu_);
  return failures_;
}

// Reads next_ under the lock and sleeps without it, so a waiting start does not block Failed or
// Ok. A later Failed does not lengthen a sleep already begun.
base::Result<void> Backoff::Wait(const base::Context& ctx) const {
  base::Clock::time_point next;
  {
    std::lock_guard lock(mu_);
    next = next_;
  }
  const auto now = base::Clock::now();
  if (next <= now) return ctx.Check();
  return ctx.Sleep(next - now);
}

// Shared with the two reader threads, which keep it alive until the output ends.
struct Proc::State {
  State() {
    std::tie(life, end_life) = base::WithCancel(base::Context::Background());
    // `done` and `stderr_done` serve only as one-shot signals, raised by the readers.
    std::tie(done, raise_done) = base::WithCancel(base::Context::Background());
    std::tie(stderr_done, raise_stderr_done) = base::WithCancel(base::Context::Background());
  }

  // Ends at `Kill`; the process is bound to it, so its end kills the group too.
  base::Context life = base::Context::Background();
  base::CancelFunc end_life;
  base::Context done = base::Context::Background();
  base::CancelFunc raise_done;
  base::Context stderr_done = base::Context::Background();
  base::CancelFunc raise_stderr_done;

  std::optional<base::Process> process;  // set before the readers start, never replaced
  base::Chan<std::string> lines{kLineQueue};
  TailBuffer stderr_tail{kStderrTail};

  std::mutex mu;
  std::optional<base::Error> exit_err;  // guarded by mu; set before `done` is raised
  bool killed = false;                  // guarded by mu

  void ReadStdout() {
    for (;;) {
      // The loop stops at end of output, on a read error, or once life ends. Closing `lines`
      // before reaping lets NextLine report the end while the process is still exiting.
      auto line = process->ReadLine(life);
      if (!line.ok() || !line->has_value()) break;
      // Waits for room unless the program is being killed; then the line is dropped.
      (void)lines.Send(life, std::move(**line));
    }
    lines.Close();
    // The background context makes the wait reap the process even after Kill.
    base::Result<void> status = process->Wait(base::Context::Background());
    {
      std::lock_guard lock(mu);
      // exit_err is written under mu before raise_done, so a reader that sees `done` finds it set.
      if (!status.ok()) exit_err = status.error();
    }
    raise_done();
  }

  void ReadStderr() {
    for (;;) {
      // Ends like the stdout reader, but it only raises its signal and does not reap.
      auto piece = process->Read(life, base::Stream::kStderr);
      if (!piece.ok() || !piece->has_value()) break;
      stderr_tail.Write(**piece);
    }
    raise_stderr_done();
  }
};

Proc::Proc(std::shared_ptr<State> state, std::string tag)
    : state_(std::move(state)), tag_(std::move(tag)) {}

Proc::~Proc() { Kill(); }

base::Result<std::shared_ptr<Proc>> Proc::Start(const std::string& program,
                                                const std::vector<std::string>& args,
                                                const std::vector<std::string>& env,
                                                const std::string& folder, std::string tag) {
  auto state = std::make_shared<State>();
  base::ProcessOptions opts(program, args);
  opts.dir = folder;
  opts.extra_env = env;
  opts.stdin_mode = base::Stdio::kPipe;
  opts.stdout_mode = base::Stdio::kPipe;
  opts.stderr_mode = base::Stdio::kPipe;
  opts.max_line = kMaxLine;
  auto started = base::Process::Start(state->life, opts);
  if (!started.ok()) return base::Wrap(started.error(), "start " + program);
  state->process.emplace(std::move(started).value());
  // The detached readers hold the State, so it outlives the Proc until both end.
  std::thread([state] { state->ReadStdout(); }).detach();
  std::thread([state] { state->ReadStderr(); }).detach();
  return std::shared_ptr<Proc>(new Proc(std::move(state), std::move(tag)));
}

std::optional<std::string> Proc::NextLine(const base::Context& ctx) {
  return state_->lines.Receive(ctx);
}

base::Result<void> Proc::Write(const base::Context& ctx, std::string_view data) {
  return state_->process->Write(ctx, data);
}

void Proc::Kill() {
  {
    std::lock_guard lock(state_->mu);
    // The killed flag makes a second call return early. Cancelling life before the kill lets a
    // reader blocked on a full `lines` queue drop the line instead of waiting.
    if (state_->killed) return;
    state_->killed = true;
  }
  state_->end_life();
  state_->process->CloseStdin();
  (void)state_->process->Kill();
}

bool Proc::Finished() const { return state_->done.Done(); }

base::Error Proc::ExitErr(std::string_view name) const {
  // One 2 s deadline covers both waits. The stderr wait gets only what the wait for `done` left;
  // for example, if `done` arrives after 1.5 s, 0.5 s remains.
  const auto until = base::Clock::now() + kExitWait;
  std::string text = std::string(name) + ": the process stopped";
  // The exit error is added only when the process was reaped within the wait.
  if (state_->done.WaitFor(kExitWait)) {
    std::lock_guard lock(state_->mu);
    if (state_->exit_err) text += " (" + state_->exit_err->Text() + ")";
  }
  // What the program said last may still be on its way through the pipe.
  (void)state_->stderr_done.WaitFor(std::max<base::Duration>(until - base::Clock::now(), {}));
  const std::string tail(base::TrimSpace(state_->stderr_tail.Text()));
  if (!tail.empty()) text += "; stderr: " + tail;
  return base::Error(std::move(text));
}

const base::Context& Proc::quit() const { return state_->life; }
const base::Context& Proc::done() const { return state_->done; }
int Proc::pid() const { return state_->process->Pid(); }
std::string Proc::StderrTail() const { return state_->stderr_tail.Text(); }

}  // namespace vesk::agentadapter
