/*
 * Checks the JSONL readers for command cards and router examples. `ParseJSONL` reads one JSON
 * object per line, trimming spaces and a trailing CR. It skips lines that are not a card with a
 * non-empty id and well-typed fields, and it stops at the first line longer than `kMaxCardLine`.
 * It matches keys without regard to case and fills in defaults: the given source when a card's
 * source is missing or a URL, and risk "change" when risk is missing or empty. `OrderedJson`
 * writes a card back with a fixed key order and leaves out empty fields, so parsing and writing
 * give the same text. `ParseExamples` follows the same line rules for query and id pairs.
 */
#include "vesk/commands/card.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace vesk::commands {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> idsOf(const std::vector<Card>& cards) {
  std::vector<std::string> ids;
  for (const Card& c : cards) ids.push_back(c.id);
  return ids;
}

// Lines skipped here: a comment, a blank line, text that is not JSON, an unclosed object, a
// missing or empty id, an "examples" that is not a list, an array, and an object with trailing
// text. The last "timer" line has no line feed and is still read.
TEST(ParseJSONL, SkipsWhatIsNotACard) {
  const std::string file =
      "# a comment line\n"
      "\n"
      "   {\"id\":\"mute\",\"title\":\"Mute\"}   \r\n"
      "not json at all\n"
      "{\"id\": \"broken\", \n"
      "{\"title\":\"no id\"}\n"
      "{\"id\":\"\"}\n"
      "{\"id\":\"bad-examples\",\"examples\":\"one string\"}\n"
      "[\"an\",\"array\"]\n"
      "{\"id\":\"timer\"} trailing\n"
      "{\"id\":\"timer\",\"title\":\"Timer\"}";  // last line without a line feed
  EXPECT_THAT(idsOf(ParseJSONL(file, "catalog")), ElementsAre("mute", "timer"));
}

TEST(ParseJSONL, FillsSourceAndRisk) {
  const std::string file = R"({"id":"a","source":"https://example.com/a","risk":"read"})"
                           "\n"
                           R"({"id":"b","source":"manual"})"
                           "\n"
                           R"({"id":"c","popularity":"high"})"
                           "\n"
                           R"({"id":"d","source":"http://x","risk":""})";
  auto cards = ParseJSONL(file, "catalog");
  ASSERT_EQ(cards.size(), 4u);
  EXPECT_EQ(cards[0].source, "catalog");
  EXPECT_EQ(cards[0].risk, "read");
  EXPECT_EQ(cards[1].source, "manual");
  EXPECT_EQ(cards[1].risk, "change");
  EXPECT_EQ(cards[2].source, "catalog");
  EXPECT_EQ(cards[3].source, "catalog");
  EXPECT_EQ(cards[3].risk, "change");
}

TEST(ParseJSONL, ReadsEveryFieldWithoutRegardToKeyCase) {
  auto cards = ParseJSONL(
      R"({"ID":"play-youtube","Title":"Play on YouTube","desc":"Play a video.","category":"media",)"
      R"("examples":["yt lofi"],"args":[{"name":"query","type":"text"}],"platforms":["mac","win"],)"
      R"("risk":"change","needs":"network","hux":"hux open","source":"catalog"})",
      "x");
  ASSERT_EQ(cards.size(), 1u);
  const Card& c = cards[0];
  EXPECT_EQ(c.id, "play-youtube");
  EXPECT_EQ(c.title, "Play on YouTube");
  EXPECT_EQ(c.category, "media");
  EXPECT_THAT(c.examples, ElementsAre("yt lofi"));
  ASSERT_EQ(c.args.size(), 1u);
  EXPECT_EQ(c.args[0].name, "query");
  EXPECT_EQ(c.args[0].type, "text");
  EXPECT_THAT(c.platforms, ElementsAre("mac", "win"));
  EXPECT_EQ(c.needs, "network");
  EXPECT_EQ(c.hux, "hux open");
}

// The desc alone is `kMaxCardLine` characters, so the line is over the limit. "after" is expected
// to be missing too: the parser stops at such a line rather than skipping it.
TEST(ParseJSONL, LineLongerThanOneMebibyteEndsTheList) {
  std::string file = "{\"id\":\"first\"}\n";
  file += "{\"id\":\"long\",\"desc\":\"" + std::string(kMaxCardLine, 'x') + "\"}\n";
  file += "{\"id\":\"after\"}\n";
  EXPECT_THAT(idsOf(ParseJSONL(file, "catalog")), ElementsAre("first"));

  // A line just within the limit is read.
  std::string fits = "{\"id\":\"fits\",\"desc\":\"";
  // The prefix is 21 characters and the closing `"}` is 2, so the run of x is `kMaxCardLine` − 23
  // long. That makes the line exactly `kMaxCardLine`, which shows the limit is inclusive.
  fits += std::string(kMaxCardLine - fits.size() - 2, 'x') + "\"}";
  ASSERT_EQ(fits.size(), kMaxCardLine);
  EXPECT_THAT(idsOf(ParseJSONL(fits + "\n{\"id\":\"next\"}", "catalog")),
              ElementsAre("fits", "next"));
}

TEST(ParseJSONL, EmptyInputGivesNoCards) {
  EXPECT_THAT(ParseJSONL("", "catalog"), IsEmpty());
  EXPECT_THAT(ParseJSONL("\n\n\n", "catalog"), IsEmpty());
}

// Key order is id, title, desc, category, examples, args, platforms, risk, needs, hux, source.
// Empty strings and lists are left out.
TEST(Card, JsonKeepsKeyOrderAndLeavesOutEmptyFields) {
  Card card{.id = "mute", .title = "Mute", .desc = "Silence.", .risk = "change", .source = "x"};
  EXPECT_EQ(base::Marshal(base::OrderedJson(card)),
            R"({"id":"mute","title":"Mute","desc":"Silence.","risk":"change","source":"x"})");
  card.category = "settings";
  card.examples = {"mute"};
  card.args = {{.name = "level", .type = "number"}};
  card.platforms = {"win"};
  card.needs = "none";
  card.hux = "hux audio volume";
  EXPECT_EQ(base::Marshal(base::OrderedJson(card)),
            R"({"id":"mute","title":"Mute","desc":"Silence.","category":"settings",)"
            R"("examples":["mute"],"args":[{"name":"level","type":"number"}],"platforms":["win"],)"
            R"("risk":"change","needs":"none","hux":"hux audio volume","source":"x"})");
  // And back.
  auto again = ParseJSONL(base::Marshal(base::OrderedJson(card)), "y");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(base::Marshal(base::OrderedJson(again[0])), base::Marshal(base::OrderedJson(card)));
}

// A pair needs a non-empty query and id. The unknown key "extra" is dropped and not written back.
// Output order is id, then query.
TEST(ParseExamples, SkipsLinesWithoutQueryOrId) {
  const std::string file = R"({"query":"volume 30","id":"set-volume"})"
                           "\n"
                           R"({"query":"","id":"mute"})"
                           "\n"
                           R"({"query":"no id"})"
                           "\n"
                           "garbage\n"
                           R"({"id":"timer","query":"timr 45 sec","extra":1})";
  auto examples = ParseExamples(file);
  ASSERT_EQ(examples.size(), 2u);
  EXPECT_EQ(examples[0].query, "volume 30");
  EXPECT_EQ(examples[0].id, "set-volume");
  EXPECT_EQ(examples[1].id, "timer");
  EXPECT_EQ(base::Marshal(base::OrderedJson(examples[1])),
            R"({"id":"timer","query":"timr 45 sec"})");
}

TEST(ParseExamples, LineLongerThanLimitEndsTheList) {
  std::string file = R"({"query":"a","id":"x"})"
                     "\n";
  file += R"({"query":")" + std::string(kMaxExampleLine, 'q') + R"(","id":"y"})" + "\n";
  file += R"({"query":"b","id":"z"})";
  // The over-long middle line stops the list, so "z" after it is lost as well and only "x" is
  // returned.
  EXPECT_EQ(ParseExamples(file).size(), 1u);
}

}  // namespace
}  // namespace vesk::commands
