/*
 * Returns 16 hexadecimal digits from eight random bytes, or, if that source fails, from two
 * pseudo-random 32-bit values of eight digits each.
 */
#include "vesk/core/ids.h"

#include <cinttypes>
#include <cstdio>

#include "base/random.h"

namespace vesk::core {

std::string NewID() {
  auto id = base::RandomHex(8);
  if (id.ok()) return *id;
  char buf[17];
  std::snprintf(buf, sizeof buf, "%08" PRIx64 "%08" PRIx64,
                static_cast<uint64_t>(base::RandomInt(int64_t{1} << 32)),
                static_cast<uint64_t>(base::RandomInt(int64_t{1} << 32)));
  return buf;
}

}  // namespace vesk::core
