/*
 * Implements the string helpers of strings.h: white-space trimming and splitting, ASCII case
 * folding, slugs, base64 and a constant-time comparison. Each function works on its arguments
 * alone and keeps no state.
 */
#include "base/strings.h"

#include "base/unicode.h"

namespace base {
namespace {

bool IsSpaceASCII(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Peels whole runes off each end while IsSpace accepts them, stopping at the first rune that is
// not.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune r = DecodeRune(s);
    if (!IsSpace(r.rune)) break;
    s.remove_prefix(r.width);
  }
  while (!s.empty()) {
    const DecodedRune r = DecodeLastRune(s);
    if (!IsSpace(r.rune)) break;
    s.remove_suffix(r.width);
  }
  return s;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    // An empty separator stops at once, leaving the whole of `s` as the single piece; "a,b," split
    // at "," gives "a", "b" and "".
    if (at == std::string_view::npos || sep.empty()) break;
    out.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  out.emplace_back(s.substr(start));
  return out;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpaceASCII(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsSpaceASCII(s[i])) ++i;
    // A trailing run of white space leaves start == i, so no empty field is added.
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Only a length mismatch returns early; the loop ORs every byte's XOR into diff, with no exit
  // when a difference appears.
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = static_cast<unsigned char>(
        diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  }
  return diff == 0;
}

std::string Slug(std::string_view text) {
  std::string slug;
  bool dash = false;
  for (char c : ToLower(text)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      // A pending dash is written only before the next kept character and never first, so "  Hi,
      // there! " gives "hi-there".
      if (dash && !slug.empty()) slug += '-';
      dash = false;
      slug += c;
    } else {
      dash = true;
    }
  }
  return slug;
}

std::string Base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto byte = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[i])); };
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned n = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(n >> shift) & 63]);
  }
  // One leftover byte gives two characters and "==", two give three characters and "="; 4 input
  // bytes thus give 8 characters, as reserved.
  if (i < bytes.size()) {
    const bool two = i + 1 < bytes.size();
    const unsigned n = (byte(i) << 16) | (two ? byte(i + 1) << 8 : 0u);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(two ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace base
