// How a Markdown note is cut into passages for ranking: every heading starts a passage, short
// paragraphs gather up to about 1200 bytes, and a longer paragraph is cut to its first 1200.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"

namespace vesk::notes {

// The most bytes a paragraph contributes to a passage, and the size passages gather up to.
inline constexpr size_t kMaxPassageBytes = 1200;

// The passages of `note`, in order, each trimmed of surrounding white space and non-empty.
// Paragraphs are separated by blank lines ("\r\n" counts as "\n"). A paragraph longer than
// kMaxPassageBytes keeps only its first bytes, cut before a character, never inside one.
std::vector<std::string> SplitPassages(std::string_view note);

using base::TrimSpace;

}  // namespace vesk::notes
