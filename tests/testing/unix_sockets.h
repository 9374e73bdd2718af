// Tests that need Unix-domain stream sockets skip where the system refuses them, with one line
// that says so. Wine 8 refuses them; Windows 10 and later and every POSIX system have them.
//   TEST(Api, Ping) { SKIP_WITHOUT_UNIX_SOCKETS(); ... }
#pragma once

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>

#include <afunix.h>
#endif

namespace testing_vesk {

// True when a Unix-domain stream socket can be made here; asked once.
inline bool UnixSocketsWork() {
#ifdef _WIN32
  static const bool works = [] {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
    SOCKET s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) return false;
    ::closesocket(s);
    return true;
  }();
  return works;
#else
  return true;
#endif
}

inline constexpr const char* kNoUnixSockets =
    "AF_UNIX sockets are refused here (Wine); Windows 10 and later have them";

}  // namespace testing_vesk

#define SKIP_WITHOUT_UNIX_SOCKETS()                                                         \
  do {                                                                                      \
    if (!::testing_vesk::UnixSocketsWork()) GTEST_SKIP() << ::testing_vesk::kNoUnixSockets; \
  } while (0)
