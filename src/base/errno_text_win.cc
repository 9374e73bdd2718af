// Error number texts on Windows. The C runtime knows the classic numbers only ("Unknown error"
// for the socket ones), so the texts are our own and read as on Linux; a system error code
// without an errno counterpart (see win_internal.h) gets the system's message.
#include <cerrno>
#include <string>

#include "base/errno_text.h"
#include "base/win_internal.h"

namespace base {
namespace {

// Maps the errno constants this runtime defines to Linux-style texts; any other number gives
// nullptr.
const char* knownText(int code) {
  switch (code) {
    case EPERM:
      return "operation not permitted";
    case ENOENT:
      return "no such file or directory";
    case EINTR:
      return "interrupted system call";
    case EIO:
      return "input/output error";
    case ENOEXEC:
      return "exec format error";
    case EBADF:
      return "bad file descriptor";
    case EAGAIN:
      return "resource temporarily unavailable";
    case ENOMEM:
      return "cannot allocate memory";
    case EACCES:
      return "permission denied";
    case EBUSY:
      return "device or resource busy";
    case EEXIST:
      return "file exists";
    case EXDEV:
      return "invalid cross-device link";
    case ENOTDIR:
      return "not a directory";
    case EISDIR:
      return "is a directory";
    case EINVAL:
      return "invalid argument";
    case EMFILE:
      return "too many open files";
    case ENOSPC:
      return "no space left on device";
    case EROFS:
      return "read-only file system";
    case EPIPE:
      return "broken pipe";
    case ENAMETOOLONG:
      return "file name too long";
    case ENOSYS:
      return "function not implemented";
    case ENOTEMPTY:
      return "directory not empty";
    case EADDRINUSE:
      return "address already in use";
    case EADDRNOTAVAIL:
      return "cannot assign requested address";
    case EAFNOSUPPORT:
      return "address family not supported by protocol";
    case ECANCELED:
      return "operation canceled";
    case ECONNABORTED:
      return "software caused connection abort";
    case ECONNREFUSED:
      return "connection refused";
    case ECONNRESET:
      return "connection reset by peer";
    case EHOSTUNREACH:
      return "no route to host";
    case EINPROGRESS:
      return "operation now in progress";
    case EMSGSIZE:
      return "message too long";
    case ENETDOWN:
      return "network is down";
    case ENETUNREACH:
      return "network is unreachable";
    case ENOBUFS:
      return "no buffer space available";
    case ENOTCONN:
      return "transport endpoint is not connected";
    case ENOTSOCK:
      return "socket operation on non-socket";
    case EPROTONOSUPPORT:
      return "protocol not supported";
    case ETIMEDOUT:
      return "connection timed out";
    // `EWOULDBLOCK` must differ from `EAGAIN` in this runtime, since a duplicate case would not
    // compile; it gets the same text.
    case EWOULDBLOCK:
      return "resource temporarily unavailable";
    default:
      return nullptr;
  }
}

// The system's message for a Win32 error code, without its final period and line break.
std::string systemText(DWORD code) {
  // With `FORMAT_MESSAGE_ALLOCATE_BUFFER` the system allocates the buffer and stores its address
  // through the cast pointer; it must be released with `LocalFree`. `n` counts wide characters
  // without the terminator.
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buf), 0,
      nullptr);
  if (n == 0 || buf == nullptr) return {};
  std::string text = win::Narrow(std::wstring_view(buf, n));
  LocalFree(buf);
  // System messages end in a period and a line break; "The handle is invalid.\r\n" becomes "The
  // handle is invalid".
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == '.' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

std::string ErrnoText(int code) {
  std::string text;
  if (const char* known = knownText(code)) return known;
  // Winsock numbers (WSAECONNREFUSED and the like) read as their errno counterparts.
  if (code >= 10000 && code < 12000) {
    const int mapped = win::ErrnoFromSystem(static_cast<DWORD>(code));
    if (const char* known = knownText(mapped)) return known;
  }
  // Numbers at or above `kSystemCodeBase` carry a Win32 code offset by that base. The base is
  // subtracted before the lookup and in the fallback text.
  if (code >= win::kSystemCodeBase) {
    text = systemText(static_cast<DWORD>(code - win::kSystemCodeBase));
    if (text.empty()) return "winapi error #" + std::to_string(code - win::kSystemCodeBase);
  } else {
    char buf[256] = {};
    if (strerror_s(buf, sizeof buf, code) == 0) text = buf;
    // The C runtime answers "Unknown error" for numbers it lacks; those become "errno N", as on
    // POSIX.
    if (text.empty() || text == "Unknown error") return "errno " + std::to_string(code);
  }
  // The first letter is lowered unless the second is also upper case, so "The file exists" becomes
  // "the file exists" while "ABC failed" keeps its case.
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  if (upper(text[0]) && !(text.size() > 1 && upper(text[1]))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace base
