// Plain socket operations on Windows: AF_UNIX stream sockets as Windows 10 and later have them,
// and TCP connections on non-blocking sockets. A wait for a TCP socket asks select() in slices
// of at most 20 ms, so that a context's end is seen without a second socket to wake it.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <afunix.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

#include "base/errno_text.h"
#include "base/net.h"
#include "base/win_internal.h"

namespace base {

// The length check leaves a zeroed byte after the path, so it stays terminated. Winsock is started
// before any socket call.
Result<void> ProbeUnixSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return Error("dial unix " + path + ": socket path too long");
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (int err = win::StartWinsock(); err != 0) {
    return Error("dial unix " + path + ": " + ErrnoText(err));
  }
  SOCKET s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET)
    return Error("dial unix " + path + ": " + ErrnoText(win::LastSocketErrno()));
  const int rc = ::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // The error code is taken right after connect, before closesocket can replace it.
  const int err = rc == 0 ? 0 : win::LastSocketErrno();
  ::closesocket(s);
  if (rc != 0) return Error("dial unix " + path + ": " + ErrnoText(err));
  return Ok();
}

bool IsLoopbackIP(std::string_view host) {
  if (host.empty() || host.size() >= INET6_ADDRSTRLEN) return false;
  const std::string text(host);
  (void)win::StartWinsock();  // inet_pton may want Winsock started
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return v4.S_un.S_un_b.s_b1 == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  const unsigned char* b = v6.s6_addr;
  // Both accepted forms begin with ten zero bytes. Bytes 10 and 11 then tell them apart: 0 and 0
  // for ::1, 0xff and 0xff for a mapped IPv4 address.
  bool zero10 = true;
  for (int i = 0; i < 10; ++i) zero10 = zero10 && b[i] == 0;
  if (!zero10) return false;
  // ::1, or ::ffff:127.x.y.z.
  if (b[10] == 0 && b[11] == 0) return b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 1;
  return b[10] == 0xff && b[11] == 0xff && b[12] == 127;
}

namespace {

// Which readiness a wait asks select for.
enum class Ready { kRead, kWrite };

// Waits until `s` is ready (a failed connect counts as ready to write); fails with `ctx`'s
// error when it ends first.
Result<void> waitSocket(const Context& ctx, SOCKET s, Ready want) {
  for (;;) {
    // Each turn checks the context again, so a cancellation is noticed when the current slice
    // ends.
    if (auto err = ctx.Err()) return *err;
    long slice_ms = 20;
    if (auto deadline = ctx.Deadline()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return DeadlineExceeded();
      // A near deadline shortens the slice, rounded up by one: with 7 ms left the slice is 8 ms. A
      // deadline that has already passed returns before select is called.
      slice_ms = std::min<long>(slice_ms, static_cast<long>(left) + 1);
    }
    fd_set ready;
    // The socket also goes into the except set, where Winsock reports a failed non-blocking
    // connect.
    fd_set failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    FD_SET(s, &failed);
    timeval tv{0, slice_ms * 1000};
    // Winsock ignores select's first argument. A result of 0 means the slice ran out, and the loop
    // goes round again.
    const int rc = want == Ready::kRead ? ::select(0, &ready, nullptr, &failed, &tv)
                                        : ::select(0, nullptr, &ready, &failed, &tv);
    if (rc == SOCKET_ERROR) return Error("select: " + ErrnoText(win::LastSocketErrno()));
    if (rc > 0) return Ok();
  }
}

// The errno-style codes that mean a non-blocking call has to wait and try again; EINPROGRESS
// covers connect.
bool wouldBlock(int err) { return err == EWOULDBLOCK || err == EAGAIN || err == EINPROGRESS; }

}  // namespace

// Owns one socket. INVALID_SOCKET marks it closed, so closing twice does nothing and later waits
// fail.
struct TcpConn::Impl {
  SOCKET s = INVALID_SOCKET;
  std::string address;

  ~Impl() { CloseSocket(); }

  void CloseSocket() {
    if (s != INVALID_SOCKET) ::closesocket(s);
    s = INVALID_SOCKET;
  }

  Result<void> WaitFor(const Context& ctx, Ready want) const {
    if (s == INVALID_SOCKET) return Error("use of closed network connection");
    return waitSocket(ctx, s, want);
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
  const std::string h(host);
  const std::string address =
      (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" + std::to_string(port);
  auto fail = [&](std::string_view what, int code) {
    return Error("dial tcp " + address + ": " + std::string(what) + ErrnoText(code));
  };
  // The context is checked before the lookup, which cannot be cancelled.
  if (auto err = ctx.Err()) return *err;
  if (int err = win::StartWinsock(); err != 0) return fail("", err);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  // The lookup error text comes from the thread's last socket error, not from the value
  // getaddrinfo returns.
  if (::getaddrinfo(h.c_str(), service.c_str(), &hints, &found) != 0) {
    return Error("dial tcp " + address + ": lookup " + h + ": " +
                 ErrnoText(win::LastSocketErrno()));
  }
  std::optional<Error> last;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // Each candidate gets its own Impl, so a failed attempt's socket is closed when the Impl is
    // dropped at continue.
    auto impl = std::make_unique<Impl>();
    impl->address = address;
    impl->s = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (impl->s == INVALID_SOCKET) {
      last = fail("socket: ", win::LastSocketErrno());
      continue;
    }
    u_long non_blocking = 1;
    (void)::ioctlsocket(impl->s, static_cast<long>(FIONBIO), &non_blocking);
    BOOL one = TRUE;
    (void)::setsockopt(impl->s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                       sizeof one);
    if (::connect(impl->s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
      const int err = win::LastSocketErrno();
      if (!wouldBlock(err)) {
        last = fail("connect: ", err);
        continue;
      }
      // An ended context ends the whole dial instead of trying the next address.
      auto ready = impl->WaitFor(ctx, Ready::kWrite);
      if (!ready.ok()) {
        ::freeaddrinfo(found);
        return ready.error();
      }
      int so_error = 0;
      int len = sizeof so_error;
      (void)::getsockopt(impl->s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len);
      if (so_error != 0) {
        // The SO_ERROR code is passed through win::ErrnoFromSystem before formatting, unlike the
        // codes from LastSocketErrno.
        last = fail("connect: ", win::ErrnoFromSystem(static_cast<DWORD>(so_error)));
        continue;
      }
    }
    ::freeaddrinfo(found);
    return TcpConn(std::move(impl));
  }
  ::freeaddrinfo(found);
  // Reached only when the lookup returned no addresses.
  if (last) return *last;
  return Error("dial tcp " + address + ": no address");
}

Result<size_t> TcpConn::Read(const Context& ctx, char* buf, size_t n) {
  for (;;) {
    RETURN_IF_ERROR(impl_->WaitFor(ctx, Ready::kRead));
    // recv takes an int length, so each call asks for at most 1 MiB: a 3 GiB buffer still gets at
    // most 1048576 bytes per call.
    const int want = static_cast<int>(std::min<size_t>(n, size_t{1} << 20));
    const int got = ::recv(impl_->s, buf, want, 0);
    if (got >= 0) return static_cast<size_t>(got);
    const int err = win::LastSocketErrno();
    // A would-block code after a ready report sends the loop back to wait.
    if (wouldBlock(err)) continue;
    return Error("read tcp " + impl_->address + ": " + ErrnoText(err));
  }
}

Result<void> TcpConn::Write(const Context& ctx, std::string_view data) {
  while (!data.empty()) {
    RETURN_IF_ERROR(impl_->WaitFor(ctx, Ready::kWrite));
    // send has the same 1 MiB cap. The loop moves data past what went out and sends the rest in
    // later turns.
    const int want = static_cast<int>(std::min<size_t>(data.size(), size_t{1} << 20));
    const int put = ::send(impl_->s, data.data(), want, 0);
    if (put >= 0) {
      data.remove_prefix(static_cast<size_t>(put));
      continue;
    }
    const int err = win::LastSocketErrno();
    if (wouldBlock(err)) continue;
    return Error("write tcp " + impl_->address + ": " + ErrnoText(err));
  }
  return Ok();
}

void TcpConn::Close() {
  // A moved-from TcpConn has a null impl_, so Close checks it first.
  if (impl_) impl_->CloseSocket();
}

}  // namespace base
