/*
 * Implements the socket operations for POSIX on non-blocking descriptors. Every wait of a TcpConn
 * goes through Impl::WaitFor. It polls the socket together with an eventfd that the context's
 * cancellation writes to, and it uses the context's deadline as the poll timeout. Dial tries each
 * resolved address in turn and reports the last failure. Read and Write alternate a wait with a
 * non-blocking call and retry when the call would block.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>

#include "base/errno_text.h"
#include "base/net.h"

namespace base {

Result<void> ProbeUnixSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The length check leaves at least one zeroed byte after the path, so the copied path stays
  // terminated.
  if (path.size() >= sizeof addr.sun_path) {
    return Error("dial unix " + path + ": socket path too long");
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error("dial unix " + path + ": " + ErrnoText(errno));
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc < 0 && errno == EINTR);
  // errno is saved here because close could change it.
  int err = errno;
  ::close(fd);
  if (rc < 0) {
    return Error("dial unix " + path + ": " + ErrnoText(err));
  }
  return Ok();
}

bool IsLoopbackIP(std::string_view host) {
  // inet_pton wants a terminated string; addresses are short.
  if (host.empty() || host.size() >= INET6_ADDRSTRLEN) return false;
  const std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // Byte 12 is the first octet of the IPv4 address that follows ::ffff:.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

namespace {

// The error of an ended context, or nothing while it runs.
std::optional<Error> Ended(const Context& ctx) { return ctx.Err(); }

// Milliseconds until `ctx`'s deadline for poll(2), -1 when it has none.
int PollTimeout(const Context& ctx) {
  auto deadline = ctx.Deadline();
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
  // A deadline that has passed gives poll a zero timeout. Otherwise, with 1.6 ms left the cast
  // yields 1 and poll waits 2 ms.
  if (left.count() <= 0) return 0;
  // Round up so that a wait never ends just before the deadline and spins.
  return static_cast<int>(std::min<int64_t>(left.count() + 1, INT_MAX));
}

}  // namespace

// Owns the socket and the wake eventfd. -1 marks a closed descriptor, so closing twice does
// nothing.
struct TcpConn::Impl {
  int fd = -1;
  // Raised by a context's cancellation to wake a waiting poll(2).
  int wake = -1;
  std::string address;

  ~Impl() { CloseFds(); }

  void CloseFds() {
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
    fd = wake = -1;
  }

  // Waits until the socket is ready for `events`; fails with `ctx`'s error when it ends first.
  Result<void> WaitFor(const Context& ctx, short events) {
    if (fd < 0) return Error("use of closed network connection");
    // Empties any count left by an earlier cancellation so it cannot wake this wait. The eventfd
    // is non-blocking, so the loop stops once the count is empty.
    uint64_t drained;
    while (::read(wake, &drained, sizeof drained) > 0) {
    }
    // The context is checked at the top of every turn after this registration, so a cancellation
    // that came before it is still seen.
    CancelRegistration reg = ctx.OnCancel([w = wake] {
      uint64_t one = 1;
      (void)!::write(w, &one, sizeof one);
    });
    for (;;) {
      if (auto err = Ended(ctx)) return *err;
      pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
      int rc = ::poll(fds, 2, PollTimeout(ctx));
      if (rc < 0 && errno != EINTR) return Error("poll: " + ErrnoText(errno));
      if (rc == 0) {
        // The deadline passed; the context's timer may not have marked it yet.
        auto deadline = ctx.Deadline();
        if (deadline && Clock::now() >= *deadline) return DeadlineExceeded();
        continue;
      }
      if (rc < 0) continue;
      // Any event on the socket, POLLERR and POLLHUP included, counts as ready; the read, send or
      // SO_ERROR check that follows reports the failure.
      if (fds[0].revents != 0) return Ok();
    }
  }
};

// These are defaulted here, where Impl is complete, as a std::unique_ptr of an incomplete type
// requires.
TcpConn::TcpConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpConn::TcpConn(TcpConn&&) noexcept = default;
TcpConn& TcpConn::operator=(TcpConn&&) noexcept = default;
TcpConn::~TcpConn() = default;

const std::string& TcpConn::Address() const { return impl_->address; }

Result<TcpConn> TcpConn::Dial(const Context& ctx, std::string_view host, uint16_t port) {
  std::string h(host);
  // A host with a colon is IPv6 and gets brackets: "::1" with port 9222 gives "[::1]:9222".
  std::string address =
      (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" + std::to_string(port);
  auto fail = [&](std::string_view what, int code) {
    return Error("dial tcp " + address + ": " + std::string(what) + ErrnoText(code));
  };
  // The lookup cannot be cancelled, so a context that has already ended is caught before it
  // starts.
  if (auto err = Ended(ctx)) return *err;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int gai = ::getaddrinfo(h.c_str(), service.c_str(), &hints, &found);
  if (gai != 0) {
    return Error("dial tcp " + address + ": lookup " + h + ": " + ::gai_strerror(gai));
  }
  std::optional<Error> last;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // Each candidate gets its own Impl, so a failed attempt closes its descriptors when it is
    // dropped at continue.
    auto impl = std::make_unique<Impl>();
    impl->address = address;
    impl->fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (impl->fd < 0) {
      last = fail("socket: ", errno);
      continue;
    }
    impl->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->wake < 0) {
      last = fail("eventfd: ", errno);
      continue;
    }
    int one = 1;
    (void)::setsockopt(impl->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int rc = ::connect(impl->fd, ai->ai_addr, ai->ai_addrlen);
    if (rc < 0 && errno != EINPROGRESS) {
      last = fail("connect: ", errno);
      continue;
    }
    // The connect is in progress. Once the socket is writable, SO_ERROR holds the outcome. An
    // ended context stops the whole dial instead of trying the next address.
    if (rc < 0) {
      auto ready = impl->WaitFor(ctx, POLLOUT);
      if (!ready.ok()) {
        ::freeaddrinfo(found);
        return ready.error();
      }
      int err = 0;
      socklen_t len = sizeof err;
      (void)::getsockopt(impl->fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last = fail("connect: ", err);
        continue;
      }
    }
    ::freeaddrinfo(found);
    return TcpConn(std::move(impl));
  }
  ::freeaddrinfo(found);
  if (last) return *last;
  // Reached only when the lookup returned no addresses.
  return Error("dial tcp " + address + ": no address");
}

Result<size_t> TcpConn::Read(const Context& ctx, char* buf, size_t n) {
  for (;;) {
    RETURN_IF_ERROR(impl_->WaitFor(ctx, POLLIN));
    ssize_t got = ::read(impl_->fd, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    // The socket can be reported readable and the read still hit EAGAIN, so the loop waits again.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return Error("read tcp " + impl_->address + ": " + ErrnoText(errno));
  }
}

Result<void> TcpConn::Write(const Context& ctx, std::string_view data) {
  while (!data.empty()) {
    RETURN_IF_ERROR(impl_->WaitFor(ctx, POLLOUT));
    // With MSG_NOSIGNAL, a closed peer gives an EPIPE error instead of a SIGPIPE. A partial send
    // moves data forward and the loop waits again.
    ssize_t put = ::send(impl_->fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (put >= 0) {
      data.remove_prefix(static_cast<size_t>(put));
      continue;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return Error("write tcp " + impl_->address + ": " + ErrnoText(errno));
  }
  return Ok();
}

void TcpConn::Close() {
  // A moved-from TcpConn has a null impl_, hence the check.
  if (impl_) impl_->CloseFds();
}

}  // namespace base
