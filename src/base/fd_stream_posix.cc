#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "base/errno_text.h"
#include "base/fd_stream.h"

namespace base {
namespace {

constexpr size_t kChunk = 64 * 1024;

// An eventfd that becomes readable when a context ends, to wake a poll().
class Waker {
 public:
  explicit Waker(const Context& ctx) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) return;
    reg_ = ctx.OnCancel([fd = fd_] {
      uint64_t one = 1;
      ssize_t n = ::write(fd, &one, sizeof one);
      (void)n;  // a full counter is still readable
    });
  }
  ~Waker() {
    reg_.Reset();  // first, so the callback never sees a closed descriptor
    if (fd_ >= 0) ::close(fd_);
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  int fd() const { return fd_; }

 private:
  int fd_;
  CancelRegistration reg_;
};

// Waits until `fd` is ready for `events` (or hung up) or `ctx` ends. Without an eventfd the
// wait is sliced so that the context is still noticed.
Result<void> WaitReady(const Context& ctx, int fd, short events) {
  Waker waker(ctx);
  std::array<pollfd, 2> fds = {pollfd{fd, events, 0}, pollfd{waker.fd(), POLLIN, 0}};
  for (;;) {
    RETURN_IF_ERROR(ctx.Check());
    int rc = ::poll(fds.data(), waker.fd() >= 0 ? 2 : 1, waker.fd() >= 0 ? -1 : 50);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return Error("poll: " + ErrnoText(errno));
    if (fds[1].revents != 0) return ctx.Check();
    if (fds[0].revents != 0) return Ok();
  }
}

void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old = {};
    if (::sigaction(SIGPIPE, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) return;
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    (void)::sigaction(SIGPIPE, &ignore, nullptr);
  });
}

}  // namespace

Result<void> FdReader::Fill(const Context& ctx) {
  RETURN_IF_ERROR(WaitReady(ctx, fd_, POLLIN));
  char chunk[kChunk];
  ssize_t n;
  do {
    n = ::read(fd_, chunk, sizeof chunk);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EAGAIN) return Ok();  // someone else took it; wait again
  if (n < 0) return Error("read: " + ErrnoText(errno));
  if (n == 0) {
    eof_ = true;
    return Ok();
  }
  buf_.append(chunk, static_cast<size_t>(n));
  return Ok();
}

Result<void> WriteFd(const Context& ctx, int fd, std::string_view data) {
  IgnoreSigpipe();
  while (!data.empty()) {
    RETURN_IF_ERROR(ctx.Check());
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      RETURN_IF_ERROR(WaitReady(ctx, fd, POLLOUT));
      continue;
    }
    if (n < 0) return Error("write: " + ErrnoText(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Result<void> WaitHangup(const Context& ctx, int fd) {
  // With no events asked for, poll reports only errors and hang-ups.
  return WaitReady(ctx, fd, 0);
}

}  // namespace base
