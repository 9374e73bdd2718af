// Plain socket operations that sit below HTTP, and the address helpers that decide what a
// listener may bind to or a request may name.
#pragma once

#include <string>
#include <string_view>
#include <utility>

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

}  // namespace base
