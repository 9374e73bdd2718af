/*
 * Implements UTF-8 decoding with Go's one-byte-per-error rule, and builds every other walk on it:
 * validation, repair, counting, clipping and the Runes iterator all step by DecodeRune's width.
 * Normalisation and case folding pass text to utf8proc. They first take an all-ASCII shortcut and
 * otherwise make the input valid, because utf8proc refuses invalid UTF-8. Category queries
 * translate utf8proc's category numbers into GeneralCategory, whose contiguous class ranges let
 * IsLetter and its siblings test with two comparisons.
 */
#include "base/unicode.h"

#include <utf8proc.h>

#include <array>
#include <cstdlib>
#include <memory>

namespace base {
namespace {

// What DecodeRune and DecodeLastRune return for a byte that cannot start or end a valid sequence;
// width 1 lets callers skip exactly that byte.
constexpr DecodedRune kBadByte{kRuneError, 1};

unsigned char Byte(char c) { return static_cast<unsigned char>(c); }

// Shortcut test for the normalising and case functions: pure ASCII is unchanged by NFC, NFD and
// NFKC, and it folds by lower-casing A-Z alone.
bool IsAscii(std::string_view s) {
  for (char c : s) {
    if (Byte(c) >= 0x80) return false;
  }
  return true;
}

// Only A-Z change; every other byte, including any at or above 0x80, is copied as it is.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// `s` with every invalid byte replaced by U+FFFD (the per-byte rule of DecodeRune, which is
// what utf8proc needs: it rejects the whole string otherwise).
std::string ReplaceInvalidBytes(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s.substr(i));
    // U+FFFD with width 1 marks a bad byte; a correctly encoded U+FFFD has width 3 and is copied
    // like any other character.
    if (d.rune == kRuneError && d.width == 1) {
      out += "\uFFFD";
    } else {
      out.append(s.substr(i, d.width));
    }
    i += d.width;
  }
  return out;
}

// The buffer that utf8proc_map hands back was allocated with malloc, so it is released with free.
struct FreeDeleter {
  void operator()(utf8proc_uint8_t* p) const { std::free(p); }
};

// Runs utf8proc over valid UTF-8. utf8proc only fails on invalid input (excluded here) or
// when out of memory; the input is then returned unchanged rather than losing text.
std::string Utf8procMap(std::string_view valid, int options) {
  utf8proc_uint8_t* raw = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                                    static_cast<utf8proc_ssize_t>(valid.size()), &raw,
                                    static_cast<utf8proc_option_t>(options));
  // Taking ownership before the error check frees the buffer on every path, including a failed map
  // that still set it.
  std::unique_ptr<utf8proc_uint8_t, FreeDeleter> out(raw);
  if (n < 0 || out == nullptr) return std::string(valid);
  return std::string(reinterpret_cast<const char*>(out.get()), static_cast<size_t>(n));
}

enum class Ascii { kSame, kLower };

// Whatever reaches Utf8procMap is valid UTF-8: either ValidUTF8 has checked it or
// ReplaceInvalidBytes has rebuilt it.
std::string Normalize(std::string_view s, int options, Ascii ascii) {
  if (IsAscii(s)) return ascii == Ascii::kLower ? AsciiLower(s) : std::string(s);
  if (ValidUTF8(s)) return Utf8procMap(s, options);
  return Utf8procMap(ReplaceInvalidBytes(s), options);
}

constexpr int kNFC = UTF8PROC_STABLE | UTF8PROC_COMPOSE;
constexpr int kNFD = UTF8PROC_STABLE | UTF8PROC_DECOMPOSE;
constexpr int kNFKC = UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT;
// Case folding alone, with no compose or decompose step, so CaseFold does not normalise.
constexpr int kFold = UTF8PROC_CASEFOLD;

// utf8proc's category numbers, in its order, mapped to ours.
constexpr std::array<GeneralCategory, 30> kFromUtf8proc = {
    GeneralCategory::kCn, GeneralCategory::kLu, GeneralCategory::kLl, GeneralCategory::kLt,
    GeneralCategory::kLm, GeneralCategory::kLo, GeneralCategory::kMn, GeneralCategory::kMc,
    GeneralCategory::kMe, GeneralCategory::kNd, GeneralCategory::kNl, GeneralCategory::kNo,
    GeneralCategory::kPc, GeneralCategory::kPd, GeneralCategory::kPs, GeneralCategory::kPe,
    GeneralCategory::kPi, GeneralCategory::kPf, GeneralCategory::kPo, GeneralCategory::kSm,
    GeneralCategory::kSc, GeneralCategory::kSk, GeneralCategory::kSo, GeneralCategory::kZs,
    GeneralCategory::kZl, GeneralCategory::kZp, GeneralCategory::kCc, GeneralCategory::kCf,
    GeneralCategory::kCs, GeneralCategory::kCo,
};

// Our enumerators' names, in declaration order.
constexpr std::array<std::string_view, 30> kNames = {
    "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl", "No", "Pc", "Pd", "Ps", "Pe",
    "Pi", "Pf", "Po", "Sm", "Sc", "Sk", "So", "Zs", "Zl", "Zp", "Cc", "Cf", "Cs", "Co", "Cn",
};

// Correct only because each major class is declared as one contiguous run of enumerators.
bool InRange(GeneralCategory c, GeneralCategory first, GeneralCategory last) {
  return c >= first && c <= last;
}

// Every caller passes either a decoded rune, which is at most kMaxRune, or a value that CategoryOf
// has already checked against kMaxRune.
utf8proc_int32_t ToCodepoint(char32_t r) { return static_cast<utf8proc_int32_t>(r); }

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const unsigned char b0 = Byte(s[0]);
  if (b0 < 0x80) return {b0, 1};
  // Lead byte: number of continuation bytes, payload bits, and the allowed range of the
  // second byte (which rules out overlong forms, surrogates and values above U+10FFFF).
  size_t more = 0;
  char32_t r = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // Bytes 80..BF are continuation bytes, and C0 or C1 could only start overlong 2-byte forms, so
  // none of them can lead.
  if (b0 < 0xC2) return kBadByte;
  if (b0 < 0xE0) {
    more = 1;
    r = b0 & 0x1Fu;
  } else if (b0 < 0xF0) {
    more = 2;
    r = b0 & 0x0Fu;
    // An E0 lead needs a second byte of at least A0, which rules out overlong 3-byte forms; an ED
    // lead allows at most 9F, which rules out the surrogates U+D800..U+DFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 < 0xF5) {
    more = 3;
    r = b0 & 0x07u;
    // An F0 lead needs at least 90, which rules out overlong 4-byte forms; an F4 lead allows at
    // most 8F, which keeps the result at or below U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kBadByte;
  }
  // A truncated sequence, such as "\xE2\x82" at the end of the text, is one bad byte; the next
  // call resumes at the second byte.
  if (s.size() <= more) return kBadByte;
  const unsigned char b1 = Byte(s[1]);
  if (b1 < lo || b1 > hi) return kBadByte;
  // Each continuation byte adds six payload bits: "\xE2\x82\xAC" builds 0x2, then 0x82, then
  // 0x20AC, with width 3.
  r = (r << 6) | (b1 & 0x3Fu);
  for (size_t i = 2; i <= more; ++i) {
    const unsigned char b = Byte(s[i]);
    if (b < 0x80 || b > 0xBF) return kBadByte;
    r = (r << 6) | (b & 0x3Fu);
  }
  return {r, more + 1};
}

DecodedRune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const size_t end = s.size();
  if (Byte(s[end - 1]) < 0x80) return {Byte(s[end - 1]), 1};
  // Back up to the nearest lead byte within the longest encoding (4 bytes).
  const size_t limit = end >= 4 ? end - 4 : 0;
  size_t start = end - 1;
  while (start > limit && !RuneStart(s[start])) --start;
  DecodedRune d = DecodeRune(s.substr(start));
  // The decoded sequence must end exactly at the end of s. For "\xC3\xA9\x80", é decodes from
  // offset 0 and ends at 2, not 3, so the stray last byte is reported as a bad byte.
  if (start + d.width != end) return kBadByte;
  return d;
}

void EncodeRune(char32_t r, std::string* out) {
  // Surrogates cannot appear in valid UTF-8, so they and out-of-range values are written as the
  // three bytes of U+FFFD.
  if ((r >= 0xD800 && r <= 0xDFFF) || r > kMaxRune) r = kRuneError;
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // For U+00E9 this gives 0xC0|3 = C3, then 0x80|0x29 = A9.
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // ASCII bytes skip the decoder; any other byte must decode with a width of 2 or more.
    if (Byte(s[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.width == 1) return false;  // only an invalid byte decodes to width 1 here
    i += d.width;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool in_invalid_run = false;
  size_t i = 0;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.rune == kRuneError && d.width == 1) {
      // Only the first bad byte of a run emits the replacement; a valid character, including an
      // encoded U+FFFD, ends the run.
      if (!in_invalid_run) out.append(replacement);
      in_invalid_run = true;
      ++i;
      continue;
    }
    in_invalid_run = false;
    out.append(s.substr(i, d.width));
    i += d.width;
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    // Each bad byte has width 1 and so counts as one code point.
    i += Byte(s[i]) < 0x80 ? 1 : DecodeRune(s.substr(i)).width;
  }
  return n;
}

std::string ClipRunes(std::string_view s, size_t max_runes, std::string_view suffix) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    // The check comes before the step, so here the first i bytes hold exactly max_runes code
    // points: "héllo" with 2 cuts after 3 bytes. Text of exactly max_runes code points leaves the
    // loop and comes back without the suffix. A max_runes of 0 on non-empty text gives the suffix
    // alone.
    if (n == max_runes) return std::string(s.substr(0, i)) + std::string(suffix);
    i += Byte(s[i]) < 0x80 ? 1 : DecodeRune(s.substr(i)).width;
  }
  return std::string(s);
}

std::string CollapseLine(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending_blank = false;
  for (const RuneAt& r : Runes(s)) {
    if (IsSpace(r.rune)) {
      pending_blank = true;
      continue;
    }
    // A blank is written only in front of the next non-space character and never before the first
    // one, which drops white space at both ends.
    if (pending_blank && !out.empty()) out += ' ';
    pending_blank = false;
    // Copying the original bytes, not the decoded rune, keeps invalid bytes as they were instead
    // of turning them into U+FFFD.
    out.append(s.substr(r.offset, r.width));
  }
  return out;
}

void Runes::iterator::Load(size_t offset) {
  // Past the end, the cursor sits at offset text_.size() with width 0, which equals end() because
  // iterators compare offsets only.
  if (offset >= text_.size()) {
    cur_ = RuneAt{text_.size(), 0, 0};
    return;
  }
  DecodedRune d = DecodeRune(text_.substr(offset));
  cur_ = RuneAt{offset, d.rune, d.width};
}

std::string NFC(std::string_view s) { return Normalize(s, kNFC, Ascii::kSame); }
std::string NFD(std::string_view s) { return Normalize(s, kNFD, Ascii::kSame); }
std::string NFKC(std::string_view s) { return Normalize(s, kNFKC, Ascii::kSame); }
std::string CaseFold(std::string_view s) { return Normalize(s, kFold, Ascii::kLower); }

std::string NFKCCaseFold(std::string_view s) {
  if (IsAscii(s)) return AsciiLower(s);
  // The second NFKC is needed because folding can produce text that is no longer in NFKC form.
  return NFKC(CaseFold(NFKC(s)));
}

std::string ToLower(std::string_view s) {
  if (IsAscii(s)) return AsciiLower(s);
  std::string out;
  out.reserve(s.size());
  for (const RuneAt& r : Runes(s)) {
    // Each rune maps to exactly one rune; a bad byte decodes as U+FFFD and is written back as its
    // three bytes.
    EncodeRune(static_cast<char32_t>(utf8proc_tolower(ToCodepoint(r.rune))), &out);
  }
  return out;
}

// Walks both strings one decoded rune at a time, so any unmatched pair gives false. Two different
// bad bytes both decode as U+FFFD and so compare equal.
bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    DecodedRune ra = DecodeRune(a.substr(i));
    DecodedRune rb = DecodeRune(b.substr(j));
    i += ra.width;
    j += rb.width;
    if (ra.rune == rb.rune) continue;
    if (ra.rune < 0x80 && rb.rune < 0x80) {
      auto lower = [](char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
      if (lower(ra.rune) != lower(rb.rune)) return false;
      continue;
    }
    const utf8proc_int32_t ca = ToCodepoint(ra.rune);
    const utf8proc_int32_t cb = ToCodepoint(rb.rune);
    // Two runes match when either their lower-case forms or their upper-case forms agree.
    if (utf8proc_tolower(ca) != utf8proc_tolower(cb) &&
        utf8proc_toupper(ca) != utf8proc_toupper(cb)) {
      return false;
    }
  }
  // Both ends must be reached together, so "ab" against "a" fails here.
  return i == a.size() && j == b.size();
}

GeneralCategory CategoryOf(char32_t r) {
  // Values above kMaxRune are answered without asking utf8proc.
  if (r > kMaxRune) return GeneralCategory::kCn;
  const auto c = static_cast<size_t>(utf8proc_category(ToCodepoint(r)));
  // utf8proc's category number indexes the table; any number outside it falls back to kCn.
  return c < kFromUtf8proc.size() ? kFromUtf8proc[c] : GeneralCategory::kCn;
}

// kNames follows declaration order, so an enumerator's value is its index; at() throws
// std::out_of_range for any value past the last one.
std::string_view CategoryName(GeneralCategory c) { return kNames.at(static_cast<size_t>(c)); }

bool IsLetter(char32_t r) {
  return InRange(CategoryOf(r), GeneralCategory::kLu, GeneralCategory::kLo);
}
bool IsMark(char32_t r) {
  return InRange(CategoryOf(r), GeneralCategory::kMn, GeneralCategory::kMe);
}
bool IsNumber(char32_t r) {
  return InRange(CategoryOf(r), GeneralCategory::kNd, GeneralCategory::kNo);
}
bool IsPunct(char32_t r) {
  return InRange(CategoryOf(r), GeneralCategory::kPc, GeneralCategory::kPo);
}
bool IsSymbol(char32_t r) {
  return InRange(CategoryOf(r), GeneralCategory::kSm, GeneralCategory::kSo);
}

bool IsSpace(char32_t r) {
  switch (r) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case U'\u0085':
    case U'\u00A0':
    case U'\u1680':
    case U'\u2028':
    case U'\u2029':
    case U'\u202F':
    case U'\u205F':
    case U'\u3000':
      return true;
    default:
      // U+2000..U+200A is one contiguous run of White_Space code points, so it is tested as a
      // range instead of eleven cases.
      return r >= U'\u2000' && r <= U'\u200A';
  }
}

}  // namespace base
