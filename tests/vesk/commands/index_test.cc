#include "vesk/commands/index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace vesk::commands {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

Card card(std::string id, std::string title, std::vector<std::string> examples = {}) {
  return Card{.id = std::move(id), .title = std::move(title), .examples = std::move(examples)};
}

std::vector<std::string> idsOf(const std::vector<Hit>& hits) {
  std::vector<std::string> ids;
  for (const Hit& h : hits) ids.push_back(h.card.id);
  return ids;
}

// BM25 of one word occurring `c` times in a card of `n` tokens.
double bm25(double weight, double n_cards, double df, double c, double n, double avg) {
  const double idf = std::log(1 + (n_cards - df + 0.5) / (df + 0.5));
  return weight * idf * c * 2.2 / (c + 1.2 * (0.25 + 0.75 * n / avg));
}

TEST(Tokens, SplitsAtNonWordCharactersAndDropsStopWords) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"stop words", "please play the song for me", {"play", "song"}},
      {"punctuation and digits", "timr 45-sec, now!", {"timr", "45", "sec", "now"}},
      {"duplicates kept", "up up down", {"up", "up", "down"}},
      {"case untouched", "Volume UP", {"Volume", "UP"}},
      {"marks split words", "சத்தம் kammi", {"சத", "தம", "kammi"}},
      {"only punctuation", "?!... ,,", {}},
      {"superscript is not a decimal digit", "x²y", {"x", "y"}},
      {"invalid bytes separate words",
       "ab\xff"
       "cd",
       {"ab", "cd"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Tokens(c.text), c.want);
  }
}

TEST(CardText, JoinsTitleDescExamplesAndId) {
  Card c{.id = "set-volume",
         .title = "Set Volume",
         .desc = "Set the level.",
         .examples = {"Volume 30", "louder"}};
  EXPECT_EQ(CardText(c), "set volume set the level. volume 30 louder set-volume");
}

TEST(NearWord, PrefixesAndOneEdit) {
  struct Case {
    const char* q;
    const char* w;
    bool near;
  };
  const Case kCases[] = {
      {"vol", "volume", true},      // prefix of three letters
      {"vo", "volume", false},      // too short for a prefix
      {"volum", "volume", true},    // prefix (also one insertion)
      {"voluem", "volume", true},   // adjacent swap
      {"volime", "volume", true},   // replacement
      {"volumee", "volume", true},  // deletion
      {"vlume", "volume", true},    // insertion in the middle
      {"vlo", "volume", false},     // three letters, typo: no rule applies
      {"vlom", "volume", false},    // lengths differ by two
      {"vuolme", "volume", false},  // two edits
      {"abcd", "badc", false},      // two swaps
      {"mute", "mute", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.q) + " ~ " + c.w);
    EXPECT_EQ(NearWord(c.q, c.w), c.near);
  }
}

class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    index_.Set({
        card("mute", "Mute", {"mute", "mute the sound"}),
        card("set-volume", "Set Volume", {"volume 30", "set volume to 50"}),
        card("timer", "Timer", {"timer 5 minutes", "start a timer"}),
        card("web-search", "Web Search", {"search the web", "google something"}),
    });
  }
  Index index_;
};

TEST_F(IndexTest, ScoresExactWordsWithBm25) {
  // "timer" occurs in the timer card only: title, two examples and the id.
  auto hits = index_.Search("timer", 10);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].card.id, "timer");
  // Documents: mute: mute mute mute sound mute (5); set-volume: set volume volume 30 set
  // volume 50 set volume (9); timer: timer timer 5 minutes start timer timer (7); web-search:
  // web search search web google something web search (8).
  const double avg = (5 + 9 + 7 + 8) / 4.0;
  EXPECT_DOUBLE_EQ(hits[0].score, bm25(1, 4, 1, 4, 7, avg));
}

TEST_F(IndexTest, StopWordsDoNotCount) {
  auto hits = index_.Search("please mute", 5);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].card.id, "mute");
  EXPECT_DOUBLE_EQ(hits[0].score, index_.Search("mute", 5)[0].score);
  EXPECT_THAT(index_.Search("please the of", 5), IsEmpty());
  EXPECT_THAT(index_.Search("", 5), IsEmpty());
  EXPECT_THAT(index_.Search("?!", 5), IsEmpty());
}

TEST_F(IndexTest, NearWordsCountAtReducedWeight) {
  const double exact = index_.Search("volume", 5)[0].score;
  for (const char* typed : {"volum", "voluem", "vol"}) {
    SCOPED_TRACE(typed);
    auto hits = index_.Search(typed, 5);
    ASSERT_THAT(idsOf(hits), ElementsAre("set-volume"));
    EXPECT_DOUBLE_EQ(hits[0].score, 0.6 * exact);
  }
  EXPECT_THAT(index_.Search("vo", 5), IsEmpty());
  EXPECT_THAT(index_.Search("vlo", 5), IsEmpty());
}

TEST_F(IndexTest, RepeatedQueryWordsCountEachTime) {
  EXPECT_DOUBLE_EQ(index_.Search("mute mute", 5)[0].score, 2 * index_.Search("mute", 5)[0].score);
}

TEST_F(IndexTest, SearchIsCaseInsensitive) {
  EXPECT_THAT(idsOf(index_.Search("MUTE", 5)), ElementsAre("mute"));
}

TEST(Index, KeepsFirstCardOfAnIdAndSkipsCardsWithoutOne) {
  Index index;
  index.Set({card("a", "First"), card("", "No id"), card("a", "Second"), card("b", "Other")});
  EXPECT_EQ(index.Len(), 2u);
  auto cards = index.Cards();
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].title, "First");
  EXPECT_EQ(cards[1].id, "b");
  EXPECT_THAT(index.Search("second", 5), IsEmpty());
}

TEST(Index, EqualScoresKeepIndexOrderAndKCuts) {
  Index index;
  index.Set({card("one", "Lamp"), card("two", "Lamp"), card("three", "Lamp")});
  EXPECT_THAT(idsOf(index.Search("lamp", 10)), ElementsAre("one", "two", "three"));
  EXPECT_THAT(idsOf(index.Search("lamp", 1)), ElementsAre("one"));
  EXPECT_THAT(index.Search("lamp", 0), IsEmpty());
}

TEST(Index, EmptyIndexFindsNothing) {
  Index index;
  EXPECT_EQ(index.Len(), 0u);
  EXPECT_THAT(index.Search("volume", 5), IsEmpty());
  index.Set({card("a", "Lamp")});
  index.Set({});
  EXPECT_EQ(index.Len(), 0u);
  EXPECT_THAT(index.Search("lamp", 5), IsEmpty());
}

TEST(Index, AWordPresentInACardWinsOverItsNearWords) {
  // "volume" is in both cards; "volumes" only in the second. The query "volume" must use the
  // exact word in the second card, not a near word. (The ids are stop words.)
  Index index;
  index.Set({card("a", "Volume"), card("i", "Volume Volumes")});
  auto hits = index.Search("volume", 5);
  ASSERT_EQ(hits.size(), 2u);
  const double avg = 1.5;
  EXPECT_DOUBLE_EQ(hits[0].score, bm25(1, 2, 2, 1, 1, avg));
  EXPECT_DOUBLE_EQ(hits[1].score, bm25(1, 2, 2, 1, 2, avg));
}

TEST(Index, SearchesRunAlongsideSet) {
  Index index;
  index.Set({card("a", "Lamp")});
  std::thread writer([&] {
    for (int i = 0; i < 50; ++i) index.Set({card("a", "Lamp"), card("b", "Lamp light")});
  });
  for (int i = 0; i < 200; ++i) {
    auto hits = index.Search("lamp", 5);
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0].card.id, "a");
  }
  writer.join();
}

}  // namespace
}  // namespace vesk::commands
