// Small text rules of the question-and-answer memory: application slugs, one-line collapsing,
// trimming and lower-casing with Unicode white space and case.
#pragma once

#include <string>
#include <string_view>

#include "base/strings.h"
#include "base/unicode.h"

namespace vesk::memory {

// The page name of an application: lower-cased, ASCII letters and digits kept, every run of
// other characters (non-ASCII letters too) made one "-", no "-" at either end; "unknown" when
// nothing is left. "Google Chrome" gives google-chrome, "Code.exe" code-exe, "Éditeur" diteur.
std::string Slug(std::string_view name);

using base::CollapseLine;
using base::ToLower;
using base::TrimSpace;

}  // namespace vesk::memory
