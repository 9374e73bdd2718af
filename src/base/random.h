// Random values: bytes, ids and UUIDs from the operating system's cryptographic source, and a
// fast pseudo-random source for jitter and temporary names.
//
// Thread safety: every function may be called from any thread. The pseudo-random source keeps
// one engine per thread, seeded from the cryptographic source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace base {

// `n` bytes from the cryptographic source. Blocks only until the system has gathered enough
// entropy after boot. Fails only when the source is unavailable.
Result<std::string> RandomBytes(size_t n);

// `nbytes` cryptographically random bytes as lower-case hexadecimal, two digits per byte, high
// nibble first: 8 bytes give a 16-digit id, 32 bytes a 64-digit token.
Result<std::string> RandomHex(size_t nbytes);

// A new random (version 4) UUID in canonical form, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" with
// lower-case digits and y one of 8, 9, a, b. Uses the cryptographic source and falls back to the
// pseudo-random one when that fails, so it always gives a UUID.
std::string NewUUID();

// A pseudo-random number in [0, 1). Not for secrets.
double RandomUnit();

// A pseudo-random integer in [0, n); 0 when n <= 0. Not for secrets.
int64_t RandomInt(int64_t n);

namespace internal {
// Platform layer: fills `buf` from the cryptographic source.
Result<void> FillRandom(void* buf, size_t n);
}  // namespace internal

}  // namespace base
