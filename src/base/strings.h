// Small string helpers used across the system, with Go's semantics where our callers rely on
// them (white space set, splitting).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// Without leading and trailing white space: Unicode white space, as Go's strings.TrimSpace
// (invalid UTF-8 is never white space).
std::string_view TrimSpace(std::string_view s);

// ASCII letters lowered; other bytes unchanged.
std::string ToLowerASCII(std::string_view s);

// True when equal without regard to ASCII case.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// The pieces of `s` between each `sep` (non-empty); "" gives one empty piece, as Go's
// strings.Split does.
std::vector<std::string> Split(std::string_view s, std::string_view sep);

// Runs of white space separate fields; none are empty (Go's strings.Fields, ASCII only).
std::vector<std::string> Fields(std::string_view s);

std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// `text` as a name for a file or a page: lower-cased as `ToLower` does, the ASCII letters a-z
// and digits 0-9 kept, every run of other characters (non-ASCII letters too) made one "-", no
// "-" at either end; empty when nothing is left. "Google Chrome" gives "google-chrome",
// "Éditeur" "diteur", "İstanbul" "istanbul".
std::string Slug(std::string_view text);

// `bytes` in standard base64 with padding ("hi" gives "aGk=").
std::string Base64Encode(std::string_view bytes);

// Compares two secrets in time that depends only on their lengths, not on where they differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace base
