/*
 * Tests for SplitPassages, which breaks a note into passages. A heading opens a new passage, and
 * short paragraphs separated by blank lines are gathered together up to kMaxPassageBytes. An
 * overlong paragraph is cut to its first bytes without splitting a character. Line endings are
 * normalised, and blank or whitespace-only parts produce nothing.
 */
#include "vesk/notes/passages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/unicode.h"

namespace vesk::notes {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(SplitPassages, EveryHeadingStartsAPassage) {
  const auto passages = SplitPassages(
      "# Trip\n\nFlights on Monday.\n\n## Hotel\nBooked.\n\n### Food\n\nTry the soup.");
  // Paragraphs that follow a heading stay in that heading's passage, whether or not a blank line
  // separates them.
  EXPECT_THAT(passages, ElementsAre("# Trip\n\nFlights on Monday.", "## Hotel\nBooked.",
                                    "### Food\n\nTry the soup."));
}

// Ten paragraphs of 200 bytes each, one letter per paragraph, are joined by two-byte blank-line
// separators.
TEST(SplitPassages, ShortParagraphsGatherUpToTheLimit) {
  std::string note;
  for (int i = 0; i < 10; ++i) {
    if (i > 0) note += "\n\n";
    note += std::string(200, static_cast<char>('a' + i));
  }
  const auto passages = SplitPassages(note);
  ASSERT_EQ(passages.size(), 2u);
  for (const std::string& p : passages) {
    // Each passage holds five paragraphs and the four separators between them: 5*200 + 4*2 = 1008
    // bytes. A sixth paragraph would make 1210 bytes, past the 1200-byte cut shown in the next
    // test.
    EXPECT_EQ(p.size(), 5 * 200 + 4 * 2u);
    EXPECT_LE(p.size(), kMaxPassageBytes);
  }
  EXPECT_EQ(passages[1].front(), 'f');
}

TEST(SplitPassages, LongParagraphKeepsItsFirstBytes) {
  // The text before and after the long paragraph keeps its own passages, and the 3000-byte
  // paragraph shrinks to its first 1200 bytes.
  const std::string long_paragraph(3000, 'x');
  EXPECT_THAT(SplitPassages("intro\n\n" + long_paragraph + "\n\nafter"),
              ElementsAre("intro", std::string(1200, 'x'), "after"));
  // A cut never splits a character: 599 two-byte letters and one more fill 1200 bytes.
  const std::string greek = "a" + [] {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += "\u03B1";
    return s;
  }();
  const auto passages = SplitPassages(greek);
  ASSERT_EQ(passages.size(), 1u);
  // The 600th letter would occupy bytes 1199 and 1200, so the cut backs off one byte to 1199
  // rather than keep half of it.
  EXPECT_EQ(passages[0].size(), 1199u);
  EXPECT_TRUE(base::ValidUTF8(passages[0]));
}

TEST(SplitPassages, LineBreaksAndBlankParts) {
  // A CRLF pair becomes a plain newline before the paragraph split.
  EXPECT_THAT(SplitPassages("one\r\n\r\ntwo"), ElementsAre("one\n\ntwo"));
  // Three newlines separate paragraphs just as two do, and the heading still starts its own
  // passage.
  EXPECT_THAT(SplitPassages("one\n\n\n# two"), ElementsAre("one", "# two"));
  EXPECT_THAT(SplitPassages("  \n\n\n\n \t "), IsEmpty());
  EXPECT_THAT(SplitPassages(""), IsEmpty());
  // Leading spaces are stripped, so the indented lines start new passages at "#".
  EXPECT_THAT(SplitPassages("   # indented heading\n\nbody\n\n  #tag line"),
              ElementsAre("# indented heading\n\nbody", "#tag line"));
}

}  // namespace
}  // namespace vesk::notes
