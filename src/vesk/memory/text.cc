#include "vesk/memory/text.h"

#include "base/unicode.h"

namespace vesk::memory {

std::string Slug(std::string_view name) {
  std::string slug = base::Slug(name);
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
