// Raw stream sockets for tests that play a client or a peer byte by byte, on POSIX and on
// Windows (Winsock): dial TCP on 127.0.0.1 or a Unix-domain socket, send, receive with a time
// limit, close.
//   testing_vesk::SocketFd fd = testing_vesk::DialTcp(port);
//   testing_vesk::SendAll(fd, "GET / HTTP/1.1\r\n\r\n");
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include <afunix.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace testing_vesk {

#ifdef _WIN32
using SocketFd = SOCKET;
inline constexpr SocketFd kNoSocket = INVALID_SOCKET;
#else
using SocketFd = int;
inline constexpr SocketFd kNoSocket = -1;
#endif

namespace socket_internal {

inline bool started() {
#ifdef _WIN32
  static const bool ok = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ok;
#else
  return true;
#endif
}

inline SocketFd open(int family) {
  if (!started()) return kNoSocket;
#ifdef _WIN32
  return ::socket(family, SOCK_STREAM, 0);
#else
  return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
}

}  // namespace socket_internal

inline void CloseSocket(SocketFd fd) {
  if (fd == kNoSocket) return;
#ifdef _WIN32
  ::closesocket(fd);
#else
  ::close(fd);
#endif
}

// Stops both directions without closing, which wakes a thread blocked in accept or recv.
inline void ShutdownSocket(SocketFd fd) {
#ifdef _WIN32
  ::shutdown(fd, SD_BOTH);
#else
  ::shutdown(fd, SHUT_RDWR);
#endif
}

// A connection to 127.0.0.1:`port`, or kNoSocket.
inline SocketFd DialTcp(uint16_t port) {
  SocketFd fd = socket_internal::open(AF_INET);
  if (fd == kNoSocket) return fd;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  CloseSocket(fd);
  return kNoSocket;
}

// A connection to the Unix-domain socket at `path`, or kNoSocket.
inline SocketFd DialUnix(const std::string& path) {
  SocketFd fd = socket_internal::open(AF_UNIX);
  if (fd == kNoSocket) return fd;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  CloseSocket(fd);
  return kNoSocket;
}

// A socket listening on 127.0.0.1 at a free port (stored in `port`), or kNoSocket.
inline SocketFd ListenTcp(uint16_t& port) {
  SocketFd fd = socket_internal::open(AF_INET);
  if (fd == kNoSocket) return fd;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    CloseSocket(fd);
    return kNoSocket;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// A socket listening at the Unix-domain socket `path`, or kNoSocket.
inline SocketFd ListenUnix(const std::string& path) {
  SocketFd fd = socket_internal::open(AF_UNIX);
  if (fd == kNoSocket) return fd;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    CloseSocket(fd);
    return kNoSocket;
  }
  return fd;
}

inline SocketFd Accept(SocketFd listener) {
  SocketFd fd = ::accept(listener, nullptr, nullptr);
  return fd;
}

// Sends some of `data`; the count, or a negative number when the other side has gone.
inline long SendSome(SocketFd fd, std::string_view data) {
#ifdef _WIN32
  const int n = static_cast<int>(std::min<size_t>(data.size(), 1 << 20));
  return ::send(fd, data.data(), n, 0);
#else
  return static_cast<long>(::send(fd, data.data(), data.size(), MSG_NOSIGNAL));
#endif
}

// Writes all of `data`; false (quietly) when the other side has gone.
inline bool SendAll(SocketFd fd, std::string_view data) {
  while (!data.empty()) {
    const long n = SendSome(fd, data);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Receives up to `n` bytes; 0 at the end of the stream, negative on an error.
inline long Recv(SocketFd fd, char* buf, size_t n) {
#ifdef _WIN32
  return ::recv(fd, buf, static_cast<int>(std::min<size_t>(n, 1 << 20)), 0);
#else
  return static_cast<long>(::recv(fd, buf, n, 0));
#endif
}

// True when `fd` has bytes (or its end) to read within `limit`.
inline bool WaitReadable(SocketFd fd, std::chrono::milliseconds limit) {
#ifdef _WIN32
  WSAPOLLFD p{fd, POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, static_cast<INT>(limit.count())) > 0;
#else
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
#endif
}

}  // namespace testing_vesk
