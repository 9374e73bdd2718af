/*
 * Maps an application name to its page slug, falling back to "unknown".
 */
#include "vesk/memory/text.h"

#include "base/unicode.h"

namespace vesk::memory {

std::string Slug(std::string_view name) {
  std::string slug = base::Slug(name);
  return slug.empty() ? "unknown" : slug;
}

}  // namespace vesk::memory
