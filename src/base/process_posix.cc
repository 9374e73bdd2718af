// The POSIX (Linux) half of child processes: posix_spawn into a new process group, pipes
// watched with poll, group signals, and reaping through a pidfd. What reads the same on every
// platform (the readers, waiting, the binding to a context) is in process.cc.
//
// A child is reaped only by `Wait` or the handle's destruction, so until then its process id
// (which is also the group id) cannot be reused and signalling the group is always safe. Blocking
// calls wait in poll() on the descriptor and an eventfd that the caller's context writes to when
// it ends; no thread is ever started here.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/errno_text.h"
#include "base/process.h"
#include "base/process_internal.h"

namespace base {
namespace pi = process_internal;

static_assert(SIGKILL == pi::kSigKill && SIGTERM == pi::kSigTerm);

namespace {

constexpr size_t kChunk = 64 * 1024;

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  ~Fd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);  // never retried: the descriptor is gone either way on Linux
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Becomes readable when a context ends, to wake a poll().
class Waker {
 public:
  explicit Waker(const Context& ctx) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!fd_.valid()) return;
    reg_ = ctx.OnCancel([fd = fd_.get()] {
      uint64_t one = 1;
      ssize_t n = ::write(fd, &one, sizeof one);
      (void)n;  // a full counter is still readable
    });
  }

  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
  CancelRegistration reg_;  // dropped first, so the callback never sees a closed descriptor
};

// The waker of a blocking read, made on its first wait.
const Waker& WakerFor(const Context& ctx, pi::ReadWaker& waker) {
  if (!waker) waker = std::make_shared<Waker>(ctx);
  return *static_cast<const Waker*>(waker.get());
}

// Waits until `fd` is ready for `events` or `ctx` ends (its error then). Without an eventfd the
// wait is sliced so that the context is still noticed.
Result<void> PollFor(const Context& ctx, int fd, short events, const Waker& waker) {
  std::array<pollfd, 2> fds = {pollfd{fd, events, 0}, pollfd{waker.fd(), POLLIN, 0}};
  for (;;) {
    RETURN_IF_ERROR(ctx.Check());
    int rc = ::poll(fds.data(), fds.size(), waker.fd() >= 0 ? -1 : 50);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return pi::SyscallError("poll", errno);
    if (fds[1].revents != 0) return ctx.Check();
    if (fds[0].revents != 0) return Ok();
  }
}

Result<void> SetNonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return pi::SyscallError("fcntl", errno);
  }
  return Ok();
}

// A close-on-exec pipe whose descriptors are above the standard three, so that moving them onto
// 0, 1 and 2 in the child never collides. Our end (`ours_reads` tells which) is non-blocking.
Result<void> MakePipe(Fd& read_end, Fd& write_end, bool ours_reads) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return pi::SyscallError("pipe2", errno);
  read_end.Reset(fds[0]);
  write_end.Reset(fds[1]);
  for (Fd* end : {&read_end, &write_end}) {
    if (end->get() > 2) continue;
    int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return pi::SyscallError("fcntl", errno);
    end->Reset(moved);
  }
  return SetNonblocking(ours_reads ? read_end.get() : write_end.get());
}

void IgnoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old = {};
    if (::sigaction(SIGPIPE, nullptr, &old) != 0) return;
    if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) return;
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
  });
}

std::vector<std::string> CurrentEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// 0 when `path` is an executable file, else the reason as an error number, or -1 with `stat_err`
// set when it cannot be looked at.
int CheckExecutable(const std::string& path, int& stat_err) {
  struct stat st = {};
  if (::stat(path.c_str(), &st) != 0) {
    stat_err = errno;
    return -1;
  }
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0) return 0;
  int err = errno;
  if (err != ENOSYS && err != EPERM) return err;
  return (st.st_mode & 0111) != 0 ? 0 : EACCES;
}

// The descriptor actions and attributes of one posix_spawn call, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

struct Process::Impl::Platform final : Process::Impl {
  pid_t pid = -1;
  Fd pidfd;  // invalid when the kernel has none; waits then poll waitid()
  Fd in;
  std::array<Fd, 2> pipes;  // our ends of standard output and standard error

  Fd& PipeOf(Stream s) { return pipes[s == Stream::kStdout ? 0 : 1]; }

  int Pid() const override { return pid; }

  Result<void> Signal(int sig) override {
    std::lock_guard lock(mu);
    if (status) return pi::FinishedError();
    if (::kill(-pid, sig) != 0) return pi::SyscallError("kill", errno);
    return Ok();
  }

  bool ExitedLocked() const {
    siginfo_t info = {};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    return rc < 0 || info.si_pid != 0;  // an error means there is nothing left to wait for
  }

  void KillLocked() override {
    if (!ExitedLocked()) ::kill(-pid, SIGKILL);
  }

  const Result<void>& ReapLocked() override {
    int wstatus = 0;
    pid_t rc;
    do {
      rc = ::waitpid(pid, &wstatus, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
      status = pi::SyscallError("wait", errno);
    } else if (WIFEXITED(wstatus)) {
      int code = WEXITSTATUS(wstatus);
      status = code == 0 ? Ok() : Result<void>(pi::ExitError(code, 0, false));
    } else if (WIFSIGNALED(wstatus)) {
      status = pi::ExitError(-1, WTERMSIG(wstatus), WCOREDUMP(wstatus));
    } else {
      status = Error("wait: unexpected status " + std::to_string(wstatus));
    }
    return *status;
  }

  Result<void> AwaitExit(const Context& ctx) override {
    Waker waker(ctx);
    if (pidfd.valid()) return PollFor(ctx, pidfd.get(), POLLIN, waker);
    for (int delay_ms = 1;; delay_ms = std::min(delay_ms * 2, 50)) {
      {
        std::lock_guard lock(mu);
        if (status || ExitedLocked()) return Ok();
      }
      pollfd wake = {waker.fd(), POLLIN, 0};
      int rc = ::poll(&wake, 1, delay_ms);
      if (rc < 0 && errno != EINTR) return pi::SyscallError("poll", errno);
      RETURN_IF_ERROR(ctx.Check());
    }
  }

  Result<void> ReadMore(const Context& ctx, Stream stream, pi::ReadWaker& waker) override {
    Output& o = Of(stream);
    Fd& fd = PipeOf(stream);
    if (!fd.valid()) return Error("read process output: the stream is not a pipe");
    for (;;) {
      char chunk[kChunk];
      ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
      if (n > 0) {
        o.buf.append(chunk, static_cast<size_t>(n));
        return Ok();
      }
      if (n == 0) {
        o.eof = true;
        fd.Reset();
        return Ok();
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        o.err = pi::SyscallError("read process output", errno);
        return *o.err;
      }
      RETURN_IF_ERROR(PollFor(ctx, fd.get(), POLLIN, WakerFor(ctx, waker)));
    }
  }

  Result<void> WriteLocked(const Context& ctx, std::string_view data) override {
    if (!in.valid()) return Error("write to process input: the input is closed or not a pipe");
    std::optional<Waker> waker;
    while (!data.empty()) {
      ssize_t n = ::write(in.get(), data.data(), std::min(data.size(), kChunk));
      if (n >= 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return pi::WriteError(errno);
      if (!waker) waker.emplace(ctx);
      RETURN_IF_ERROR(PollFor(ctx, in.get(), POLLOUT, *waker));
    }
    return Ok();
  }

  void CloseStdinLocked() override { in.Reset(); }

  Result<void> CommunicateLocked(const Context& ctx, std::string_view stdin_data,
                                 ProcessOutput& result) override;
};

Result<Process> Process::Start(const Context& ctx, const ProcessOptions& options) {
  RETURN_IF_ERROR(pi::CheckStart(ctx, options));
  IgnoreSigpipeOnce();

  std::vector<std::string> env =
      pi::MergeEnv(options.env ? *options.env : CurrentEnv(), options.extra_env);
  std::string path = options.program;
  if (path.find('/') == std::string::npos) {
    ASSIGN_OR_RETURN(path, pi::LookPathFor(options.program, pi::EnvValue(env, "PATH")));
  }
  if (!options.dir.empty()) {
    struct stat st = {};
    if (::stat(options.dir.c_str(), &st) != 0) return pi::ChdirError(options.dir, errno);
  }

  auto impl = std::make_unique<Impl::Platform>();
  Fd child_in, child_out, child_err;
  if (options.stdin_mode == Stdio::kPipe) RETURN_IF_ERROR(MakePipe(child_in, impl->in, false));
  if (options.stdout_mode == Stdio::kPipe) {
    RETURN_IF_ERROR(MakePipe(impl->pipes[0], child_out, true));
  }
  if (options.stderr_mode == Stdio::kPipe) {
    RETURN_IF_ERROR(MakePipe(impl->pipes[1], child_err, true));
  }

  SpawnSetup setup;
  posix_spawn_file_actions_t* fa = &setup.actions;
  auto route = [fa](Stdio mode, int target, const Fd& pipe_end, int null_flags) {
    switch (mode) {
      case Stdio::kNull:
        return posix_spawn_file_actions_addopen(fa, target, "/dev/null", null_flags, 0);
      case Stdio::kPipe:
        return posix_spawn_file_actions_adddup2(fa, pipe_end.get(), target);
      case Stdio::kMerge:
        return posix_spawn_file_actions_adddup2(fa, STDOUT_FILENO, target);
      case Stdio::kInherit:
        break;
    }
    return 0;
  };
  int rc = route(options.stdin_mode, STDIN_FILENO, child_in, O_RDONLY);
  if (rc == 0) rc = route(options.stdout_mode, STDOUT_FILENO, child_out, O_WRONLY);
  if (rc == 0) rc = route(options.stderr_mode, STDERR_FILENO, child_err, O_WRONLY);
  // Whatever else the program has open (descriptors of other code, without close-on-exec) stays
  // out of the child.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(fa, STDERR_FILENO + 1);
  if (rc == 0 && !options.dir.empty()) {
    rc = posix_spawn_file_actions_addchdir_np(fa, options.dir.c_str());
  }
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(
        &setup.attr,
        static_cast<short>(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  }
  if (rc == 0) rc = posix_spawnattr_setpgroup(&setup.attr, 0);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  if (rc != 0) return pi::SyscallError("posix_spawn setup", rc);

  std::vector<std::string> argv_strings = pi::Argv(options);
  std::vector<char*> argv = CStrings(argv_strings);
  std::vector<char*> envp = CStrings(env);
  pid_t pid = -1;
  rc = ::posix_spawn(&pid, path.c_str(), fa, &setup.attr, argv.data(), envp.data());
  if (rc != 0) return pi::StartError(path, rc);

  impl->pid = pid;
  impl->pidfd.Reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  impl->Bind(ctx, options);
  return Process(std::move(impl));
}

Result<void> Process::Impl::Platform::CommunicateLocked(const Context& ctx,
                                                        std::string_view stdin_data,
                                                        ProcessOutput& result) {
  Waker waker(ctx);
  struct Sink {
    Output& o;
    Fd& fd;
    std::string& text;
  };
  std::array<Sink, 2> sinks = {Sink{out, pipes[0], result.stdout_text},
                               Sink{err, pipes[1], result.stderr_text}};

  for (;;) {
    RETURN_IF_ERROR(ctx.Check());
    std::array<pollfd, 4> fds = {};
    nfds_t n = 0;
    fds[n++] = {waker.fd(), POLLIN, 0};
    const nfds_t first_output = in.valid() ? 2 : 1;
    if (in.valid()) fds[n++] = {in.get(), POLLOUT, 0};
    for (const Sink& s : sinks) {
      if (s.fd.valid()) fds[n++] = {s.fd.get(), POLLIN, 0};
    }
    if (n == 1) return Ok();
    int rc = ::poll(fds.data(), n, waker.fd() >= 0 ? -1 : 50);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return pi::SyscallError("poll", errno);
    if (fds[0].revents != 0) return ctx.Check();

    if (first_output == 2 && fds[1].revents != 0) {
      ssize_t w = ::write(in.get(), stdin_data.data(), std::min(stdin_data.size(), kChunk));
      if (w >= 0) stdin_data.remove_prefix(static_cast<size_t>(w));
      if (w < 0 && errno != EINTR && errno != EAGAIN) {
        // A child that stops reading early is not a failure of the run (Go's os/exec agrees
        // for EPIPE); anything else is.
        if (errno != EPIPE) return pi::WriteError(errno);
        stdin_data = {};
      }
      if (stdin_data.empty()) in.Reset();
    }
    nfds_t i = first_output;
    for (Sink& s : sinks) {
      if (!s.fd.valid()) continue;
      if (fds[i++].revents == 0) continue;
      char chunk[kChunk];
      ssize_t r = ::read(s.fd.get(), chunk, sizeof chunk);
      if (r > 0) {
        RETURN_IF_ERROR(
            pi::AppendOutput(s.text, std::string_view(chunk, static_cast<size_t>(r)), max_output));
      } else if (r == 0) {
        s.fd.Reset();
        s.o.eof = true;
      } else if (errno != EINTR && errno != EAGAIN) {
        return pi::SyscallError("read process output", errno);
      }
    }
  }
}

Result<std::string> LookPath(std::string_view name, std::string_view path_list) {
  std::string file(name);
  int stat_err = 0;
  if (file.find('/') != std::string::npos) {
    int err = CheckExecutable(file, stat_err);
    if (err == 0) return file;
    if (err < 0) return pi::LookPathError(name, "stat " + file + ": " + ErrnoText(stat_err));
    return pi::LookPathError(name, ErrnoText(err));
  }
  if (file.empty()) return pi::NotFoundError(name);
  for (;;) {
    size_t colon = path_list.find(':');
    std::string dir(path_list.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir.ends_with('/') ? dir + file : dir + "/" + file;
    if (CheckExecutable(candidate, stat_err) == 0) {
      if (candidate.starts_with('/')) return candidate;
      return pi::LookPathError(name, "cannot run executable found relative to current directory");
    }
    if (colon == std::string_view::npos) break;
    path_list.remove_prefix(colon + 1);
  }
  return pi::NotFoundError(name);
}

}  // namespace base
