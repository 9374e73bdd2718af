// Small text helpers of the desktop-context code: Unicode-aware trimming, and the lower-casing
// used to compare application names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/strings.h"

namespace vesk::ctxsnap::internal {

using base::TrimSpace;

// `s` lower-cased for comparing application names: ASCII letters directly, anything else by
// Unicode case folding.
std::string LowerName(std::string_view s);

}  // namespace vesk::ctxsnap::internal
