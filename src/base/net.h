// Plain socket operations that sit below HTTP: probing a Unix-domain socket, TCP connections
// whose every wait is bound to a `Context`, and the address helpers that decide what a
// listener may bind to or a request may name.
//
// Platform layer: net_posix.cc fills it in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace base {

// Connects to the Unix-domain stream socket at `path` and closes the connection at once.
// Success means something is listening there; the error names the path and the cause
// ("dial unix /x/veskd.sock: connection refused").
Result<void> ProbeUnixSocket(const std::string& path);

// Splits "host:port", "[host]:port" or "[host%zone]:port" into host and port, exactly as Go's
// net.SplitHostPort does (the host loses its brackets; either part may be empty). Fails with
// "address <addr>: missing port in address", "... too many colons in address", "... missing ']'
// in address", "... unexpected '[' in address" or "... unexpected ']' in address".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

// True when `host` is an IP address literal in the loopback range: 127.0.0.0/8, ::1, or an
// IPv4-mapped IPv6 address of the former. Host names, "localhost" included, are not addresses.
bool IsLoopbackIP(std::string_view host);

// A connected TCP stream. Errors read like Go's net package: "dial tcp 127.0.0.1:9222: connect:
// connection refused", "read tcp 127.0.0.1:9222: connection reset by peer"; when the context
// ends first, its own error ("context deadline exceeded") is returned.
//
// Thread safety: one reader and one writer at a time; `Close` must not overlap either.
class TcpConn {
 public:
  // Connects to `host` (a name, an IPv4 address or an IPv6 address without brackets) at `port`.
  // Blocks until connected, refused, or `ctx` ends (name lookup included only for names that
  // are not addresses, which may block for as long as the system resolver takes).
  static Result<TcpConn> Dial(const Context& ctx, std::string_view host, uint16_t port);

  TcpConn(TcpConn&&) noexcept;
  TcpConn& operator=(TcpConn&&) noexcept;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;
  ~TcpConn();

  // Up to `n` bytes into `buf` as soon as any arrive; 0 at the end of the stream. Blocks until
  // then, a failure, or the end of `ctx`.
  Result<size_t> Read(const Context& ctx, char* buf, size_t n);

  // Writes all of `data`. Blocks until written, a failure, or the end of `ctx` (part of the
  // data may have gone out then).
  Result<void> Write(const Context& ctx, std::string_view data);

  // Closes the connection; later calls fail. Closing twice is harmless.
  void Close();

  // "host:port" as dialled, for error texts.
  const std::string& Address() const;

 private:
  struct Impl;
  explicit TcpConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace base
