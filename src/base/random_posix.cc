// The cryptographic random source on Linux: getrandom(2).
#include <sys/random.h>

#include <cerrno>
#include <string>

#include "base/errno_text.h"
#include "base/random.h"

namespace base::internal {

Result<void> FillRandom(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    // getrandom may fill fewer bytes than asked, so the loop advances by `got` until `n` is used
    // up; EINTR retries, any other error stops.
    const ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error("random source: " + ErrnoText(errno));
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return Ok();
}

}  // namespace base::internal
