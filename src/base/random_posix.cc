// The cryptographic random source on Linux: getrandom(2).
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/random.h"

namespace base::internal {

Result<void> FillRandom(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    const ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      char buf_text[256];
      std::string reason = strerror_r(errno, buf_text, sizeof buf_text);
      if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z')
        reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
      return Error("random source: " + reason);
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return Ok();
}

}  // namespace base::internal
