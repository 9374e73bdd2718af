/*
 * Tests the UTF-8 and Unicode helpers: decoding forward and backward, encoding, repairing and
 * clipping text, normalisation, case mapping and folding, category lookup and white space.
 * Byte-level results are compared through Hex so a mismatch shows every byte. Invalid input
 * follows one rule throughout, each bad byte decoding as kRuneError with width 1, and the last
 * test checks on random bytes that the forward walk, the backward walk, RuneCount and ValidUTF8
 * agree.
 */
#include "base/unicode.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace base {
namespace {

// Writes each byte as two lower-case hex digits separated by spaces, so bytes 41 and ff print as
// "41 ff".
std::string Hex(std::string_view s) {
  std::string out;
  for (char c : s) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // char may be signed, so without the cast a byte of 0x80 or above would shift to a negative
    // index into kDigits.
    const auto b = static_cast<unsigned char>(c);
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

// Compares byte strings and shows both in hex, which is what matters for Unicode mismatches.
#define EXPECT_BYTES_EQ(actual, expected) EXPECT_EQ(Hex(actual), Hex(expected))

TEST(DecodeRune, FollowsGoRulesForValidAndInvalidSequences) {
  struct Case {
    const char* name;
    std::string input;
    char32_t rune;
    size_t width;
  };
  // Width separates the error cases: empty input gives width 0, each invalid byte width 1, and an
  // encoded U+FFFD width 3; a truncated sequence uses only its lead byte, so the "A" after it is
  // read next.
  const Case kCases[] = {
      {"empty", "", kRuneError, 0},
      {"ascii", "az", U'a', 1},
      {"nul", std::string("\0x", 2), 0, 1},
      {"two bytes", "\xC3\xA9!", U'\u00E9', 2},
      {"three bytes", "\xE2\x82\xAC", U'\u20AC', 3},
      {"four bytes", "\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"largest code point", "\xF4\x8F\xBF\xBF", kMaxRune, 4},
      {"encoded replacement character", "\xEF\xBF\xBD", kRuneError, 3},
      {"lone continuation byte", "\x80", kRuneError, 1},
      {"truncated three bytes", "\xE2\x82", kRuneError, 1},
      {"truncated three bytes before ascii",
       "\xE2\x82"
       "A",
       kRuneError, 1},
      {"truncated four bytes", "\xF0\x9F\x98", kRuneError, 1},
      {"overlong two bytes", "\xC0\xAF", kRuneError, 1},
      {"overlong three bytes", "\xE0\x80\xAF", kRuneError, 1},
      {"overlong four bytes", "\xF0\x80\x80\xAF", kRuneError, 1},
      {"surrogate D800 encoded", "\xED\xA0\x80", kRuneError, 1},
      {"surrogate DFFF encoded", "\xED\xBF\xBF", kRuneError, 1},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kRuneError, 1},
      {"byte FF", "\xFF", kRuneError, 1},
      {"byte F5", "\xF5\x80\x80\x80", kRuneError, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DecodedRune d = DecodeRune(c.input);
    EXPECT_EQ(static_cast<uint32_t>(d.rune), static_cast<uint32_t>(c.rune));
    EXPECT_EQ(d.width, c.width);
  }
}

TEST(DecodeLastRune, DecodesFromTheEnd) {
  struct Case {
    const char* name;
    std::string input;
    char32_t rune;
    size_t width;
  };
  // Read from the end, the last byte must close a complete sequence; in the "too many
  // continuations" row the final continuation byte follows a full three-byte character, so it
  // stands alone with width 1.
  const Case kCases[] = {
      {"empty", "", kRuneError, 0},
      {"ascii", "ab", U'b', 1},
      {"four bytes", "a\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"truncated", "a\xE2\x82", kRuneError, 1},
      {"lone continuation", "\x80", kRuneError, 1},
      {"lead byte last", "\xC3", kRuneError, 1},
      {"too many continuations", "\xE2\x82\xAC\xAC", kRuneError, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DecodedRune d = DecodeLastRune(c.input);
    EXPECT_EQ(static_cast<uint32_t>(d.rune), static_cast<uint32_t>(c.rune));
    EXPECT_EQ(d.width, c.width);
  }
}

TEST(Runes, WalkMixedScriptsAndGarbageOneByteAtATime) {
  // Latin, Cyrillic, Han, an emoji, Arabic; then a lone continuation byte, a truncated
  // sequence, an encoded surrogate and a valid character after them.
  const std::string text =
      "A\xC3\xA9\xD0\x96\xE4\xB8\xAD\xF0\x9F\x98\x80\xD8\xA8"
      "\x80\xE2\x82\xED\xA0\x80\xC3\xA9";
  // Offsets 14 to 19 are six error runes for six bytes: the lone continuation byte, the two
  // truncated bytes and the three surrogate bytes each count alone.
  const std::vector<RuneAt> want = {
      {0, U'A', 1},          {1, U'\u00E9', 2},   {3, U'\u0416', 2},   {5, U'\u4E2D', 3},
      {8, U'\U0001F600', 4}, {12, U'\u0628', 2},  {14, kRuneError, 1}, {15, kRuneError, 1},
      {16, kRuneError, 1},   {17, kRuneError, 1}, {18, kRuneError, 1}, {19, kRuneError, 1},
      {20, U'\u00E9', 2},
  };
  std::vector<RuneAt> got;
  for (const RuneAt& r : Runes(text)) got.push_back(r);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].offset, want[i].offset);
    EXPECT_EQ(static_cast<uint32_t>(got[i].rune), static_cast<uint32_t>(want[i].rune));
    EXPECT_EQ(got[i].width, want[i].width);
  }
  // RuneCount thus counts each invalid byte as one, 13 here, and the first 14 bytes are all valid.
  EXPECT_EQ(RuneCount(text), want.size());
  EXPECT_FALSE(ValidUTF8(text));
  EXPECT_TRUE(ValidUTF8(text.substr(0, 14)));
  EXPECT_EQ(Runes("").begin(), Runes("").end());
}

TEST(EncodeRune, WritesUtf8AndReplacesWhatCannotBeEncoded) {
  struct Case {
    char32_t rune;
    std::string want;
  };
  // The rows sit at each width boundary (1 to 2, 2 to 3, 3 to 4 bytes); a surrogate or a value
  // past kMaxRune is written as U+FFFD.
  const Case kCases[] = {
      {U'\0', std::string(1, '\0')},
      {U'\u007F', "\x7F"},
      {U'\u0080', "\xC2\x80"},
      {U'\u07FF', "\xDF\xBF"},
      {U'\u0800', "\xE0\xA0\x80"},
      {U'\uFFFF', "\xEF\xBF\xBF"},
      {U'\U00010000', "\xF0\x90\x80\x80"},
      {kMaxRune, "\xF4\x8F\xBF\xBF"},
      {static_cast<char32_t>(0xD800), "\xEF\xBF\xBD"},
      {static_cast<char32_t>(0x110000), "\xEF\xBF\xBD"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.rune));
    // Starting from "x" checks that EncodeRune appends rather than overwrites.
    std::string out = "x";
    EncodeRune(c.rune, &out);
    EXPECT_BYTES_EQ(out, "x" + c.want);
  }
}

TEST(ToValidUTF8, ReplacesEachRunOfInvalidBytesOnce) {
  struct Case {
    const char* name;
    std::string input;
    std::string replacement;
    std::string want;
  };
  // Neighbouring invalid bytes form one run with one replacement, even a truncated sequence
  // followed by an encoded surrogate; a valid U+FFFD in the text is kept, and an empty replacement
  // removes the bad bytes.
  const Case kCases[] = {
      {"valid text is kept", "h\xC3\xA9llo \xEF\xBF\xBD", "?", "h\xC3\xA9llo \xEF\xBF\xBD"},
      {"single bad byte",
       "a\xFF"
       "b",
       "?", "a?b"},
      {"adjacent bad bytes form one run",
       "a\xFF\xFE\x80"
       "b",
       "?", "a?b"},
      {"truncated then surrogate is one run",
       "a\xE2\x82\xED\xA0\x80"
       "b",
       "?", "a?b"},
      {"separate runs",
       "\xFF"
       "a"
       "\xFF",
       "?", "?a?"},
      {"default replacement", "\xC0\xAF", "\uFFFD", "\xEF\xBF\xBD"},
      {"empty replacement drops bytes",
       "a\xFF"
       "b\xF0\x9F"
       "c",
       "", "abc"},
      {"overlong", "\xE0\x80\xAF", "?", "?"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_BYTES_EQ(ToValidUTF8(c.input, c.replacement), c.want);
  }
}

TEST(ClipRunes, CutsWholeCharactersAndAddsTheSuffixOnlyWhenCut) {
  struct Case {
    std::string input;
    size_t max;
    std::string want;
  };
  // Max counts characters, each invalid byte as one, and the suffix is added only when something
  // was cut; "\xE2\x82" holds two invalid bytes, so a limit of 1 keeps the first.
  const Case kCases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc…"},
      {"h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80!", 3, "h\xC3\xA9\xE2\x82\xAC…"},
      {"\xFF\xFE\xC3\xA9x", 3, "\xFF\xFE\xC3\xA9…"},  // an invalid byte counts as one
      {"\xE2\x82", 1, "\xE2…"},
      {"", 0, ""},
      {"a", 0, "…"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input);
    EXPECT_BYTES_EQ(ClipRunes(c.input, c.max, "…"), c.want);
  }
}

TEST(CollapseLine, JoinsPiecesWithSingleBlanks) {
  EXPECT_EQ(CollapseLine("  How do I\n\tsplit\r\n  panes?  "), "How do I split panes?");
  // Unicode spaces also separate pieces and become one ASCII space; an invalid byte is not a space
  // and stays.
  EXPECT_EQ(CollapseLine("a\u00A0\u2003b\u3000c"), "a b c");
  EXPECT_EQ(CollapseLine(""), "");
  EXPECT_EQ(CollapseLine(" \n "), "");
  EXPECT_EQ(CollapseLine("x\xff y"), "x\xff y");
}

TEST(Normalization, ComposesDecomposesAndFoldsCompatibilityForms) {
  struct Case {
    const char* name;
    std::string input;
    std::string nfc;
    std::string nfd;
    std::string nfkc;
  };
  // NFD puts the dot below before the acute because its combining class is lower, and NFC then
  // composes a with the dot below, leaving the acute; invalid bytes become U+FFFD before
  // normalising.
  const Case kCases[] = {
      {"ascii unchanged", "Hello, World", "Hello, World", "Hello, World", "Hello, World"},
      {"composed e acute", "\u00E9", "\u00E9", "e\u0301", "\u00E9"},
      {"decomposed e acute", "e\u0301", "\u00E9", "e\u0301", "\u00E9"},
      {"hangul jamo compose", "\u1100\u1161\u11A8", "\uAC01", "\u1100\u1161\u11A8", "\uAC01"},
      {"hangul syllable", "\uAC00", "\uAC00", "\u1100\u1161", "\uAC00"},
      {"marks reordered by class", "a\u0301\u0323", "\u1EA1\u0301", "a\u0323\u0301",
       "\u1EA1\u0301"},
      {"angstrom sign is canonical A ring", "\u212B", "\u00C5", "A\u030A", "\u00C5"},
      {"ligature fi", "\uFB01le", "\uFB01le", "\uFB01le", "file"},
      {"full-width digits", "\uFF11\uFF12\uFF13", "\uFF11\uFF12\uFF13", "\uFF11\uFF12\uFF13",
       "123"},
      {"superscript two", "x\u00B2", "x\u00B2", "x\u00B2", "x2"},
      {"embedded NUL kept", std::string("a\0\u00E9", 4), std::string("a\0\u00E9", 4),
       std::string("a\0e\u0301", 5), std::string("a\0\u00E9", 4)},
      {"invalid bytes replaced first",
       "a\xFF"
       "e\u0301",
       "a\uFFFD\u00E9", "a\uFFFDe\u0301", "a\uFFFD\u00E9"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_BYTES_EQ(NFC(c.input), c.nfc);
    EXPECT_BYTES_EQ(NFD(c.input), c.nfd);
    EXPECT_BYTES_EQ(NFKC(c.input), c.nfkc);
  }
}

TEST(CaseFold, AppliesFullDefaultFolding) {
  struct Case {
    const char* name;
    std::string input;
    std::string fold;
    std::string nfkc_fold;
  };
  const Case kCases[] = {
      {"ascii", "Hello WORLD 42", "hello world 42", "hello world 42"},
      {"sharp s expands", "Stra\u00DFe", "strasse", "strasse"},
      {"capital sharp s", "\u1E9E", "ss", "ss"},
      {"turkish dotted capital I", "\u0130stanbul", "i\u0307stanbul", "i\u0307stanbul"},
      {"turkish dotless i stays", "\u0131", "\u0131", "\u0131"},
      {"ligature fi", "\uFB01le", "file", "file"},
      {"upper FILE meets the ligature", "FILE", "file", "file"},
      {"final and capital sigma", "\u03A3\u039F\u03A6\u039F\u03A3 \u03C2",
       "\u03C3\u03BF\u03C6\u03BF\u03C3 \u03C3", "\u03C3\u03BF\u03C6\u03BF\u03C3 \u03C3"},
      {"titlecase digraph, split by NFKC", "\u01C5", "\u01C6", "d\u017E"},
      {"kelvin sign", "\u212A", "k", "k"},
      {"full-width letters fold, NFKC makes them ascii", "\uFF21\uFF22", "\uFF41\uFF42", "ab"},
      {"roman numeral twelve", "\u216B", "\u217B", "xii"},
      {"fold result is composed again", "\u00C9", "\u00E9", "\u00E9"},
      {"soft hyphen kept", "co\u00ADop", "co\u00ADop", "co\u00ADop"},
      {"invalid byte", "A\xFF", "a\uFFFD", "a\uFFFD"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_BYTES_EQ(CaseFold(c.input), c.fold);
    EXPECT_BYTES_EQ(NFKCCaseFold(c.input), c.nfkc_fold);
  }
}

TEST(ToLower, AppliesTheSimpleMappingToEveryScript) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  const Case kCases[] = {
      {"ascii", "VOLUME Up 10", "volume up 10"},
      {"latin, cyrillic, greek",
       "\u00C9T\u00C9 \u041C\u043E\u0441\u043A\u0432\u0430 \u03A3\u0391\u03A3",
       "\u00E9t\u00E9 \u043C\u043E\u0441\u043A\u0432\u0430 \u03C3\u03B1\u03C3"},
      {"no expansion", "Stra\u00DFe \u1E9E", "stra\u00DFe \u00DF"},
      {"dotted capital I", "\u0130stanbul", "istanbul"},
      {"Kelvin sign", "\u212A", "k"},
      {"no case", "\u6771\u4EAC 123", "\u6771\u4EAC 123"},
      {"invalid bytes", "A\xFF\xC3", "a\uFFFD\uFFFD"},
      {"empty", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_BYTES_EQ(ToLower(c.input), c.want);
  }
}

TEST(EqualFold, MatchesUnderSimpleCaseFolding) {
  struct Case {
    std::string a;
    std::string b;
    bool want;
  };
  // Simple folding never expands or normalises, so ß does not match SS and a precomposed é does
  // not match e plus U+0301.
  const Case kCases[] = {
      {"Name", "NAME", true},
      {"name", "nam", false},
      {"", "", true},
      {"a", "", false},
      {"kind", "\u212Aind", true},        // Kelvin sign
      {"\u03C2", "\u03A3", true},         // final sigma and capital sigma
      {"\u01C5", "\u01C4", true},         // title and upper digraph
      {"stra\u00DFe", "STRASSE", false},  // simple folding does not expand
      {"\u00E9", "\u00C9", true},
      {"\u00E9", "e\u0301", false},  // no normalisation
      {"tabs_ts", "TABS_TS", true},
      {"a_b", "a-b", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    // Both orders are checked because the match must be symmetric.
    EXPECT_EQ(EqualFold(c.a, c.b), c.want);
    EXPECT_EQ(EqualFold(c.b, c.a), c.want);
  }
}

TEST(GeneralCategory, ClassifiesEveryCategory) {
  struct Case {
    char32_t rune;
    const char* name;
  };
  // Surrogate code points are Cs and values above kMaxRune are Cn.
  const Case kCases[] = {
      {U'A', "Lu"},      {U'a', "Ll"},      {U'\u01C5', "Lt"}, {U'\u02B0', "Lm"},
      {U'\u4E2D', "Lo"}, {U'\u0301', "Mn"}, {U'\u0903', "Mc"}, {U'\u20DD', "Me"},
      {U'7', "Nd"},      {U'\u0663', "Nd"}, {U'\u2162', "Nl"}, {U'\u00B2', "No"},
      {U'_', "Pc"},      {U'-', "Pd"},      {U'(', "Ps"},      {U')', "Pe"},
      {U'\u00AB', "Pi"}, {U'\u00BB', "Pf"}, {U'!', "Po"},      {U'+', "Sm"},
      {U'$', "Sc"},      {U'^', "Sk"},      {U'\u00A9', "So"}, {U'\U0001F600', "So"},
      {U' ', "Zs"},      {U'\u3000', "Zs"}, {U'\u2028', "Zl"}, {U'\u2029', "Zp"},
      {U'\n', "Cc"},     {U'\u200D', "Cf"}, {0xD800, "Cs"},    {U'\uE000', "Co"},
      {U'\u0378', "Cn"}, {0x110000, "Cn"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.rune));
    const GeneralCategory cat = CategoryOf(c.rune);
    EXPECT_EQ(CategoryName(cat), c.name);
    // The first letter names the group; each Is predicate must hold for exactly its own group, and
    // none for Z or C.
    const char group = c.name[0];
    EXPECT_EQ(IsLetter(c.rune), group == 'L');
    EXPECT_EQ(IsMark(c.rune), group == 'M');
    EXPECT_EQ(IsNumber(c.rune), group == 'N');
    EXPECT_EQ(IsPunct(c.rune), group == 'P');
    EXPECT_EQ(IsSymbol(c.rune), group == 'S');
  }
}

TEST(IsSpace, MatchesGoWhiteSpaceSet) {
  const char32_t kSpaces[] = {U'\t',     U'\n',     U'\v',     U'\f',     U'\r',     U' ',
                              U'\u0085', U'\u00A0', U'\u1680', U'\u2000', U'\u2005', U'\u200A',
                              U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'};
  for (char32_t r : kSpaces) EXPECT_TRUE(IsSpace(r)) << static_cast<uint32_t>(r);
  // Zero-width and invisible characters such as U+200B and U+FEFF are not white space, nor is
  // kRuneError.
  const char32_t kNotSpaces[] = {U'a',      U'\0',     U'\u001C', U'\u180E',
                                 U'\u200B', U'\u2060', U'\uFEFF', kRuneError};
  for (char32_t r : kNotSpaces) EXPECT_FALSE(IsSpace(r)) << static_cast<uint32_t>(r);
}

// Random byte strings built from lead, continuation and ASCII bytes: every function must stay
// in bounds, agree with the others on where characters start and end, and produce valid UTF-8.
TEST(Unicode, RandomBytesAreHandledConsistently) {
  const unsigned char kAlphabet[] = {'a',  'Z',  ' ',  0x00, 0x80, 0x82, 0x9F, 0xA0,
                                     0xA9, 0xBF, 0xC0, 0xC3, 0xCC, 0xE0, 0xE2, 0xED,
                                     0xEF, 0xF0, 0xF4, 0xF5, 0xFF, 0x81, 0x8D, 0xBB};
  // A fixed seed makes every run draw the same 3000 strings, so a failure repeats.
  std::mt19937 rng(20240611);
  for (int iteration = 0; iteration < 3000; ++iteration) {
    // Lengths run from 0 to 11 bytes.
    std::string s(rng() % 12, '\0');
    for (char& c : s) c = static_cast<char>(kAlphabet[rng() % sizeof kAlphabet]);
    SCOPED_TRACE(Hex(s));

    std::vector<RuneAt> forward;
    bool saw_invalid = false;
    std::string reencoded;
    size_t expect_offset = 0;
    for (const RuneAt& r : Runes(s)) {
      // Offsets must be contiguous and each step at least one byte, so the walk covers the string
      // exactly.
      ASSERT_EQ(r.offset, expect_offset);
      ASSERT_GE(r.width, 1u);
      expect_offset += r.width;
      // Only an error rune of width 1 marks a bad byte; an encoded U+FFFD has width 3 and is
      // valid.
      saw_invalid |= r.rune == kRuneError && r.width == 1;
      EncodeRune(r.rune, &reencoded);
      forward.push_back(r);
    }
    ASSERT_EQ(expect_offset, s.size());
    EXPECT_EQ(RuneCount(s), forward.size());
    EXPECT_EQ(ValidUTF8(s), !saw_invalid);
    if (!saw_invalid) {
      // Re-encoding each decoded rune reproduces valid input byte for byte.
      EXPECT_EQ(reencoded, s);
    }

    // Walking backwards meets the same characters.
    std::string_view rest = s;
    // Counting i down with i-- > 0 keeps the unsigned index from wrapping; each DecodeLastRune on
    // the shrinking prefix must meet the forward characters in reverse.
    for (size_t i = forward.size(); i-- > 0;) {
      DecodedRune d = DecodeLastRune(rest);
      ASSERT_EQ(static_cast<uint32_t>(d.rune), static_cast<uint32_t>(forward[i].rune));
      ASSERT_EQ(d.width, forward[i].width);
      rest.remove_suffix(d.width);
    }
    EXPECT_TRUE(rest.empty());

    // Repaired output must be valid, and equal to the input when nothing was invalid.
    const std::string valid = ToValidUTF8(s);
    EXPECT_TRUE(ValidUTF8(valid));
    if (!saw_invalid) {
      EXPECT_EQ(valid, s);
    }
    EXPECT_TRUE(ValidUTF8(NFC(s)));
    EXPECT_TRUE(ValidUTF8(NFD(s)));
    EXPECT_TRUE(ValidUTF8(NFKCCaseFold(s)));
    // Composing after decomposing must give what composing alone gives.
    EXPECT_EQ(NFC(NFD(s)), NFC(s));
  }
}

}  // namespace
}  // namespace base
