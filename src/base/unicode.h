// Unicode text services: UTF-8 decoding and encoding, normalisation, case folding and general
// categories.
//
// Text is UTF-8 in `std::string`/`std::string_view`; code points are `char32_t`. Nothing here
// fails or crashes on invalid UTF-8. Decoding follows Go's unicode/utf8 package: a byte that
// does not start a valid, shortest-form, non-surrogate sequence decodes as U+FFFD with width 1,
// so every walk over text makes progress one byte at a time through garbage. The normalising
// functions first replace each such byte with U+FFFD.
//
// The Unicode data (normalisation, case folding, categories) is that of the installed utf8proc
// library (Unicode 15 for utf8proc 2.8).
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

namespace base {

// The replacement character that stands for undecodable bytes.
inline constexpr char32_t kRuneError = U'\uFFFD';
// The largest Unicode code point.
inline constexpr char32_t kMaxRune = U'\U0010FFFF';

// ---------------------------------------------------------------------------------------------
// UTF-8 decoding and encoding

struct DecodedRune {
  char32_t rune = 0;
  size_t width = 0;  // bytes consumed
};

// Decodes the first code point of `s`. An invalid or truncated sequence, an overlong form or an
// encoded surrogate gives {U+FFFD, 1}; empty input gives {U+FFFD, 0}. A correctly encoded U+FFFD
// gives width 3, which is how callers tell the two apart.
DecodedRune DecodeRune(std::string_view s);

// Decodes the last code point of `s`, with the same rules as DecodeRune.
DecodedRune DecodeLastRune(std::string_view s);

// True when `b` can start an encoded code point (it is not a continuation byte). Cutting text
// only before such bytes never splits a valid sequence.
inline bool RuneStart(unsigned char b) { return (b & 0xC0) != 0x80; }
inline bool RuneStart(char b) { return RuneStart(static_cast<unsigned char>(b)); }

// Appends the UTF-8 encoding of `r` to `out`. Surrogates and values above kMaxRune are written
// as U+FFFD.
void EncodeRune(char32_t r, std::string* out);

// True when `s` is entirely valid UTF-8 (no surrogates, no overlong forms).
bool ValidUTF8(std::string_view s);

// `s` with each maximal run of invalid bytes replaced by one copy of `replacement`, as Go's
// strings.ToValidUTF8 does: "a\xff\xfeb" with "?" gives "a?b". `replacement` may be empty to
// drop invalid bytes.
std::string ToValidUTF8(std::string_view s, std::string_view replacement = "\uFFFD");

// The number of code points in `s`; each invalid byte counts as one.
size_t RuneCount(std::string_view s);

// `s` cut to its first `max_runes` code points (each invalid byte counting as one) followed by
// `suffix` when it has more; `s` unchanged otherwise. Never splits a character.
std::string ClipRunes(std::string_view s, size_t max_runes, std::string_view suffix);

// `s` split at every run of Unicode white space (line breaks included) and joined with single
// blanks; no blank at either end. Invalid bytes are kept as they are.
std::string CollapseLine(std::string_view s);

// One step of a walk over text: the code point and the byte range it came from.
struct RuneAt {
  size_t offset = 0;  // byte offset of the first byte
  char32_t rune = 0;  // U+FFFD for an invalid byte
  size_t width = 0;   // bytes consumed (1 for an invalid byte)
};

// A forward range over the code points of a string, decoding like DecodeRune:
//   for (const base::RuneAt& r : base::Runes(text)) { ... r.rune ... r.offset ... }
// The range does not own the text: it must outlive the walk.
class Runes {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = RuneAt;
    using difference_type = std::ptrdiff_t;
    using pointer = const RuneAt*;
    using reference = const RuneAt&;

    iterator() = default;
    iterator(std::string_view text, size_t offset) : text_(text) { Load(offset); }

    reference operator*() const { return cur_; }
    pointer operator->() const { return &cur_; }
    iterator& operator++() {
      Load(cur_.offset + cur_.width);
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const iterator& other) const { return cur_.offset == other.cur_.offset; }

   private:
    void Load(size_t offset);

    std::string_view text_;
    RuneAt cur_;
  };

  explicit Runes(std::string_view text) : text_(text) {}
  iterator begin() const { return iterator(text_, 0); }
  iterator end() const { return iterator(text_, text_.size()); }

 private:
  std::string_view text_;
};

// ---------------------------------------------------------------------------------------------
// Normalisation and case folding. Each first replaces every invalid byte with U+FFFD; the result
// is always valid UTF-8. Embedded NUL bytes are kept.

std::string NFC(std::string_view s);
std::string NFD(std::string_view s);
std::string NFKC(std::string_view s);

// Full default case folding (CaseFolding.txt statuses C and F), without normalisation:
// "Straße" gives "strasse", "İ" gives "i̇" (i and U+0307), "ﬁ" gives "fi".
std::string CaseFold(std::string_view s);

// NFKC, then full case folding, then NFKC again: the key under which text is compared for
// search. Unlike Unicode's NFKC_Casefold mapping, default-ignorable code points (soft hyphen,
// zero-width joiner) are kept.
std::string NFKCCaseFold(std::string_view s);

// `s` with every character lower-cased by the simple Unicode mapping, as Go's strings.ToLower:
// "ÉCOLE" gives "école", "İ" gives "i" and the Kelvin sign "k"; one character always stays one
// ("ẞ" gives "ß"). Each invalid byte becomes U+FFFD.
std::string ToLower(std::string_view s);

// True when `a` and `b` are equal under simple Unicode case folding, as Go's strings.EqualFold:
// "Name" and "NAME" match, and so do "K" and the Kelvin sign.
bool EqualFold(std::string_view a, std::string_view b);

// ---------------------------------------------------------------------------------------------
// General categories

// The order is significant: each major class (L, M, N, P, S, Z, C) is one contiguous range.
// clang-format off
enum class GeneralCategory {
  kLu, kLl, kLt, kLm, kLo,                 // letters
  kMn, kMc, kMe,                           // marks
  kNd, kNl, kNo,                           // numbers
  kPc, kPd, kPs, kPe, kPi, kPf, kPo,       // punctuation
  kSm, kSc, kSk, kSo,                      // symbols
  kZs, kZl, kZp,                           // separators
  kCc, kCf, kCs, kCo, kCn,                 // other; kCn: unassigned, or above kMaxRune
};
// clang-format on

GeneralCategory CategoryOf(char32_t r);

// The two-letter name: "Lu", "Nd", "Cn", ...
std::string_view CategoryName(GeneralCategory c);

// Category classes, as Go's unicode.IsLetter (L), IsMark (M), IsNumber (N), IsPunct (P) and
// IsSymbol (S).
bool IsLetter(char32_t r);
bool IsMark(char32_t r);
bool IsNumber(char32_t r);
bool IsPunct(char32_t r);
bool IsSymbol(char32_t r);

// White space as Go's unicode.IsSpace: '\t', '\n', '\v', '\f', '\r', ' ', U+0085, U+00A0 and
// the other White_Space code points (U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000).
bool IsSpace(char32_t r);

}  // namespace base
