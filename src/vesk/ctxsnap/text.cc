/*
 * Lower-cases application names, taking the cheaper ASCII path only when every byte allows it.
 */
#include "vesk/ctxsnap/text.h"

#include <algorithm>

#include "base/strings.h"
#include "base/unicode.h"

namespace vesk::ctxsnap::internal {

std::string LowerName(std::string_view s) {
  // Any byte with the high bit set is outside ASCII and sends the whole name to case folding.
  bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; });
  if (ascii) return base::ToLowerASCII(s);
  return base::CaseFold(s);
}

}  // namespace vesk::ctxsnap::internal
