/*
 * Tests TokenizeV2 against ReferenceTokenize, a plain version built on base's NFKC case fold and
 * character categories. FoldForSearch is checked against the same library fold on every code point
 * and on random text mixed with invalid bytes. ScriptOf is checked at its table edges, and the
 * embedded script JSON is checked against the continuous scripts. A final check runs TokenizeV2
 * from several threads at once.
 */
#include "vesk/ranklet/tokenize.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/unicode.h"

namespace vesk::ranklet {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The tokenizer as its rules read, over base::NFKCCaseFold and base's categories: the
// reference the fast folding and the table lookups must agree with.
std::vector<std::string> ReferenceTokenize(std::string_view text) {
  const std::vector<std::string> continuous = {"han", "hiragana", "katakana", "khmer",
                                               "lao", "myanmar",  "thai"};
  auto is_continuous = [&](std::string_view s) {
    for (const auto& c : continuous) {
      if (c == s) return true;
    }
    return false;
  };
  // A run holds consecutive letters, numbers and marks; anything else ends it. Common characters
  // such as digits and marks join any run, and a run takes the first script other than common that
  // it meets.
  std::vector<std::string> out;
  std::vector<char32_t> run;
  std::string run_script = "common";
  auto emit = [&] {
    // Runs whose script is "unknown" yield no token, which is why Ethiopic text gives nothing.
    if (!run.empty() && run_script != "unknown") {
      // A continuous-script run of two or more characters becomes overlapping pairs, so three Han
      // characters give two tokens. A single character stays one token.
      if (is_continuous(run_script) && run.size() >= 2) {
        for (size_t i = 0; i + 1 < run.size(); ++i) {
          std::string pair;
          base::EncodeRune(run[i], &pair);
          base::EncodeRune(run[i + 1], &pair);
          out.push_back(pair);
        }
      } else {
        std::string word;
        for (char32_t c : run) base::EncodeRune(c, &word);
        out.push_back(word);
      }
    }
    run.clear();
    run_script = "common";
  };
  // Folding comes before categorising, so ligatures, full-width letters and the sharp s are
  // already plain letters when runs form.
  const std::string folded = base::NFKCCaseFold(text);
  for (const base::RuneAt& r : base::Runes(folded)) {
    const char32_t c = r.rune;
    if (!base::IsLetter(c) && !base::IsNumber(c) && !base::IsMark(c)) {
      emit();
      continue;
    }
    const std::string script(ScriptOf(c));
    // A run is split only when two non-common scripts differ, so a digit between Thai letters
    // stays in the run and appears in two pairs.
    if (!run.empty() && script != "common" && run_script != "common" && script != run_script) {
      emit();
    }
    run.push_back(c);
    if (run_script == "common") run_script = script;
  }
  emit();
  return out;
}

TEST(TokenizeV2, Examples) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"words and digits", "Hello, World! 2024", {"hello", "world", "2024"}},
      {"han then katakana", "東京タワー", {"東京", "タワ", "ワー"}},
      {"hyphenated", "Wi-Fi", {"wi", "fi"}},
      {"ampersands", "R&D and Q&A", {"r", "d", "and", "q", "a"}},
      {"ligature", "\uFB01le", {"file"}},
      {"upper case", "FILE", {"file"}},
      {"full width", "\uFF26\uFF29\uFF2C\uFF25", {"file"}},
      {"superscript digit", "x\u00B2", {"x2"}},
      {"sharp s folds to ss", "Stra\u00DFe", {"strasse"}},
      {"lone han", "\u6F22", {"\u6F22"}},
      {"two han", "\u6F22\u5B57", {"\u6F22\u5B57"}},
      {"three han", "\u6F22\u5B57\u5217", {"\u6F22\u5B57", "\u5B57\u5217"}},
      {"marks only", "\u0301\u0302", {"\u0301\u0302"}},
      {"digits only", "12345", {"12345"}},
      {"ethiopic is not indexed", "\u1230\u120B\u121D", {}},
      {"script change splits a word", "abc\u0434\u0435\u0444", {"abc", "\u0434\u0435\u0444"}},
      {"digits join a thai run", "\u0E01\u0E021\u0E03", {"\u0E01\u0E02", "\u0E021", "1\u0E03"}},
      {"emoji and punctuation dropped", "hi \U0001F600 there!!!", {"hi", "there"}},
      {"decomposed accent composes", "Cafe\u0301", {"caf\u00E9"}},
      {"hangul syllables are one word", "\uD55C\uAD6D\uC5B4", {"\uD55C\uAD6D\uC5B4"}},
      {"half-width kana with voiced mark", "\uFF83\uFF9E", {"\u30C7"}},
      {"empty", "", {}},
      {"only punctuation", "?!. ,;", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(TokenizeV2(c.text), ElementsAreArray(c.want));
    // The reference is held to the same expectations, so the random comparisons below test against
    // a checked baseline.
    EXPECT_THAT(ReferenceTokenize(c.text), ElementsAreArray(c.want));
  }
}

TEST(TokenizeV2, InvalidUtf8SplitsWordsAndNeverCrashes) {
  // Invalid bytes and a NUL byte end a word the way punctuation does.
  EXPECT_THAT(TokenizeV2("abc\xff"
                         "def"),
              ElementsAre("abc", "def"));
  EXPECT_THAT(TokenizeV2("\xe6\x9d"), IsEmpty());  // a truncated sequence
  EXPECT_THAT(TokenizeV2(std::string("a\0b", 3)), ElementsAre("a", "b"));
}

TEST(ScriptOf, TableEdgesAndDigits) {
  struct Case {
    char32_t c;
    std::string_view want;
  };
  // Paired entries check the last code point of a range and the first one after it. Digits and
  // combining marks are common, and the highest code point is unknown.
  const Case kCases[] = {
      {U'0', "common"},     {U'9', "common"},      {U'A', "latin"},       {U'z', "latin"},
      {U'@', "unknown"},    {0x0300, "common"},    {0x036F, "common"},    {0x0370, "greek"},
      {0x0531, "armenian"}, {0x1DF2A, "latin"},    {0x1DF2B, "unknown"},  {0x323AF, "han"},
      {0x323B0, "unknown"}, {0x1B000, "katakana"}, {0x1B001, "hiragana"}, {0xAB65, "greek"},
      {0xAB64, "latin"},    {0x0660, "arabic"},    {0x10FFFF, "unknown"}, {0x1100, "hangul"},
      {0xD7A3, "hangul"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.c));
    EXPECT_EQ(ScriptOf(c.c), c.want);
  }
}

TEST(EmbeddedScriptsJson, ListsTheContinuousScripts) {
  auto doc = base::Parse(EmbeddedScriptsJson());
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  std::vector<std::string> continuous;
  ASSERT_TRUE(base::ReadField(*doc, "continuous_scripts", &continuous).ok());
  // The JSON's continuous list must equal the one hard-coded in ReferenceTokenize, and it names 14
  // supported scripts.
  EXPECT_THAT(continuous,
              ElementsAre("han", "hiragana", "katakana", "khmer", "lao", "myanmar", "thai"));
  std::vector<std::string> supported;
  ASSERT_TRUE(base::ReadField(*doc, "supported_scripts", &supported).ok());
  EXPECT_EQ(supported.size(), 14u);
}

// Every single code point folds as the library folds it.
TEST(FoldForSearch, AgreesWithTheLibraryOnEveryCodePoint) {
  size_t mismatches = 0;
  for (char32_t c = 0; c <= base::kMaxRune; ++c) {
    // Surrogates cannot be encoded as UTF-8 and are skipped.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string text;
    base::EncodeRune(c, &text);
    text += "ab";  // two simple followers let the fast path take the character
    // Every mismatch is counted, but only the first nine are reported, to keep the output short.
    if (FoldForSearch(text) != base::NFKCCaseFold(text) && ++mismatches < 10) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(c);
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

// Random text mixing characters that normalisation treats specially (combining marks, jamo,
// compatibility forms, characters whose folding expands) with plain ones.
std::string RandomTrickyText(std::mt19937& rng) {
  static const std::vector<std::string> kPieces = {
      "a",      "E",          "z",          " ",          "-",      "1",        "\u00E9", "\u0301",
      "\u0327", "\u0308",     "\u0345",     "\u0399",     "\u00DF", "\u1E9E",   "\u0130", "\u0049",
      "\uFB01", "\uFF21",     "\uFF9E",     "\uFF83",     "\u3099", "\u30AB",   "\u304B", "\u1100",
      "\u1161", "\u11A8",     "\uAC00",     "\uD55C",     "\u0439", "\u0418",   "\u0306", "\u6F22",
      "\uF900", "\u212B",     "\u2126",     "\u0E01",     "\u0E33", "\u0F73",   "\u0F71", "\u0F72",
      "\u0B47", "\u0B3E",     "\u0DD9",     "\u0DCF",     "\u0DCA", "<",        "\u0338", "\u00B2",
      "\u2160", "\U0001D400", "\U00020000", "\U0001F600", "\xff",   "\xe6\x9d", "\u03A3", "\u03C2",
      "\u1F80", "\u0390",     "\u1FB3",     "\u0149",     "\u01C4", "\u0587",   "\uFFFD", "\u00A0",
      "\u200D",
  };
  std::uniform_int_distribution<size_t> pick(0, kPieces.size() - 1);
  // Texts run from 0 to 24 pieces, so an empty string is among the inputs.
  std::uniform_int_distribution<size_t> len(0, 24);
  std::string text;
  for (size_t n = len(rng); n > 0; --n) text += kPieces[pick(rng)];
  return text;
}

TEST(FoldForSearch, AgreesWithTheLibraryOnRandomTrickyText) {
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    const std::string text = RandomTrickyText(rng);
    // Invalid bytes print as "?" so the failing text can be shown.
    ASSERT_EQ(FoldForSearch(text), base::NFKCCaseFold(text)) << base::ToValidUTF8(text, "?");
  }
}

TEST(TokenizeV2, AgreesWithTheReferenceOnRandomTrickyText) {
  std::mt19937 rng(11);
  for (int i = 0; i < 5000; ++i) {
    const std::string text = RandomTrickyText(rng);
    ASSERT_EQ(TokenizeV2(text), ReferenceTokenize(text)) << base::ToValidUTF8(text, "?");
  }
}

TEST(TokenizeV2, ConcurrentCallsAgree) {
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> got(8);
  for (size_t i = 0; i < got.size(); ++i) {
    // Eight threads tokenize the same text at the same time, and each must get one token per
    // script, the two Han characters forming a single pair.
    threads.emplace_back([&got, i] { got[i] = TokenizeV2("東京 Tokyo Токио"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) {
    EXPECT_THAT(g, ElementsAre("東京", "tokyo", "токио"));
  }
}

}  // namespace
}  // namespace vesk::ranklet
