#include "vesk/ctxsnap/text.h"

#include <algorithm>

#include "base/strings.h"
#include "base/unicode.h"

namespace vesk::ctxsnap::internal {

std::string ClipRunes(std::string_view s, size_t max_runes) {
  size_t count = 0;
  for (const base::RuneAt& r : base::Runes(s)) {
    if (count == max_runes) return std::string(s.substr(0, r.offset)) + "\u2026";
    ++count;
  }
  return std::string(s);
}

std::string LowerName(std::string_view s) {
  bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; });
  if (ascii) return base::ToLowerASCII(s);
  return base::CaseFold(s);
}

}  // namespace vesk::ctxsnap::internal
