// Ids of stored answers and approvals.
#pragma once

#include <string>

namespace vesk::core {

// 16 lower-case hexadecimal digits from 8 cryptographically random bytes. Never fails: should
// the random source fail, the id still has 16 digits, from the pseudo-random source.
std::string NewID();

}  // namespace vesk::core
