// Plain socket operations on Windows: AF_UNIX stream sockets as Windows 10 and later have them.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <afunix.h>
#include <windows.h>

#include <cstring>

#include "base/errno_text.h"
#include "base/net.h"
#include "base/win_internal.h"

namespace base {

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
  bool zero10 = true;
  for (int i = 0; i < 10; ++i) zero10 = zero10 && b[i] == 0;
  if (!zero10) return false;
  // ::1, or ::ffff:127.x.y.z.
  if (b[10] == 0 && b[11] == 0) return b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 1;
  return b[10] == 0xff && b[11] == 0xff && b[12] == 127;
}

}  // namespace base
