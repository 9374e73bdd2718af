// Small text helpers of the desktop-context code: Unicode-aware trimming and clipping, and the
// lower-casing used to compare application names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/strings.h"

namespace vesk::ctxsnap::internal {

using base::TrimSpace;

// `s` cut to its first `max_runes` code points followed by "…" when it has more; unchanged
// otherwise. Never splits a character.
std::string ClipRunes(std::string_view s, size_t max_runes);

// `s` lower-cased for comparing application names: ASCII letters directly, anything else by
// Unicode case folding.
std::string LowerName(std::string_view s);

}  // namespace vesk::ctxsnap::internal
