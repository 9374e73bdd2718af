// The cryptographic random source on Windows: the system's preferred generator through
// BCryptGenRandom.
#include <winsock2.h>

#include <bcrypt.h>
#include <windows.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "base/random.h"

namespace base::internal {

Result<void> FillRandom(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    // BCryptGenRandom takes a ULONG count, so each call asks for at most 2^30 bytes; a 3 GiB
    // request takes three calls.
    const ULONG take = static_cast<ULONG>(std::min<size_t>(n, 1u << 30));
    const NTSTATUS status = BCryptGenRandom(nullptr, p, take, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    // Negative NTSTATUS values are failures; the status is printed as 0x and eight hex digits.
    if (status < 0) {
      return Error(fmt::format("random source: BCryptGenRandom failed with status {:#010x}",
                               static_cast<uint32_t>(status)));
    }
    p += take;
    n -= take;
  }
  return Ok();
}

}  // namespace base::internal
