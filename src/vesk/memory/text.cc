#include "vesk/memory/text.h"

#include <utf8proc.h>

#include "base/unicode.h"

namespace vesk::memory {

std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const base::RuneAt& r : base::Runes(text)) {
    if (r.rune < 0x80) {
      out += static_cast<char>(r.rune >= 'A' && r.rune <= 'Z' ? r.rune + 32 : r.rune);
      continue;
    }
    const utf8proc_int32_t lower = utf8proc_tolower(static_cast<utf8proc_int32_t>(r.rune));
    base::EncodeRune(static_cast<char32_t>(lower), &out);
  }
  return out;
}

std::string Slug(std::string_view name) {
  const std::string lower = ToLower(name);
  std::string slug;
  bool pending_dash = false;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (pending_dash && !slug.empty()) slug += '-';
      pending_dash = false;
      slug += c;
    } else {
      pending_dash = true;
    }
  }
  return slug.empty() ? "unknown" : slug;
}

std::string CollapseLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_blank = false;
  for (const base::RuneAt& r : base::Runes(text)) {
    if (base::IsSpace(r.rune)) {
      pending_blank = true;
      continue;
    }
    if (pending_blank && !out.empty()) out += ' ';
    pending_blank = false;
    out.append(text.substr(r.offset, r.width));
  }
  return out;
}

}  // namespace vesk::memory
