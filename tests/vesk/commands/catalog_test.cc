// Checks the command catalogue and the router test cases built into the program: every line is
// a well-formed card, ids are unique, fields hold allowed values, and no phrasing is claimed by
// two cards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "base/strings.h"
#include "vesk/commands/card.h"

namespace vesk::commands {
namespace {

// The only values allowed for a card's category, risk, argument type and platform.
const std::set<std::string> kCategories = {
    "productivity",  "dev",   "settings", "apps",   "media", "web", "system",
    "communication", "files", "network",  "window", "text",  "ai",  "math",
};
const std::set<std::string> kRisks = {"read", "change", "undoable", "destructive"};
const std::set<std::string> kArgTypes = {"text", "path",   "number", "app",
                                         "url",  "person", "date",   "duration"};
const std::set<std::string> kPlatforms = {"mac", "win"};

// Accepts empty, "none", "network" or "llm", or "account:" or "app:" followed by at least one
// character. For example "app:mail" is accepted and a bare "app:" is not.
bool validNeeds(const std::string& needs) {
  if (needs.empty() || needs == "none" || needs == "network" || needs == "llm") return true;
  for (std::string_view prefix : {"account:", "app:"}) {
    if (needs.starts_with(prefix) && needs.size() > prefix.size()) return true;
  }
  return false;
}

// Parses the built-in catalogue once per suite into a heap vector shared by every test, and frees
// it at suite teardown.
class Catalog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cards_ = new std::vector<Card>(BuiltinCards()); }
  static void TearDownTestSuite() { delete cards_; }
  static const std::vector<Card>& cards() { return *cards_; }

 private:
  static std::vector<Card>* cards_;
};
std::vector<Card>* Catalog::cards_ = nullptr;

// Counts the catalogue lines that start with '{' after trimming. `ParseJSONL` silently skips bad
// lines, so a malformed card shows up only as a shortfall against this count.
TEST_F(Catalog, EveryCardLineParses) {
  size_t lines = 0;
  for (const std::string& line : base::Split(EmbeddedCatalog(), "\n")) {
    if (base::TrimSpace(line).starts_with('{')) ++lines;
  }
  EXPECT_EQ(cards().size(), lines) << "some card lines are not valid cards";
  EXPECT_GE(cards().size(), 1000u);
}

TEST_F(Catalog, IdsAreUniqueAndWellFormed) {
  // Lower-case letters and digits in groups joined by single hyphens. "play-youtube" matches;
  // "-x", "a--b" and "Mute" do not.
  const RE2 well_formed("[a-z0-9]+(-[a-z0-9]+)*");
  std::set<std::string> seen;
  for (const Card& c : cards()) {
    EXPECT_TRUE(RE2::FullMatch(c.id, well_formed)) << c.id;
    EXPECT_TRUE(seen.insert(c.id).second) << "duplicate id " << c.id;
  }
}

TEST_F(Catalog, HoldsTheCardsTheProgramActsOn) {
  std::set<std::string> ids;
  for (const Card& c : cards()) ids.insert(c.id);
  for (const char* id :
       {"play-youtube",      "play-music",    "web-search",   "set-volume",  "volume-set",
        "set-output-volume", "mute",          "kill-process", "timer",       "open-app",
        "quit-app",          "open-url",      "calculator",   "lock-screen", "translate",
        "weather",           "switch-window", "dark-mode",    "wifi-status", "answer"}) {
    EXPECT_TRUE(ids.count(id)) << "missing card " << id;
  }
}

TEST_F(Catalog, FieldsHoldAllowedValues) {
  for (const Card& c : cards()) {
    SCOPED_TRACE(c.id);
    EXPECT_FALSE(c.title.empty());
    EXPECT_FALSE(c.desc.empty());
    EXPECT_TRUE(kCategories.count(c.category)) << "category " << c.category;
    EXPECT_TRUE(kRisks.count(c.risk)) << "risk " << c.risk;
    EXPECT_TRUE(validNeeds(c.needs)) << "needs " << c.needs;
    EXPECT_EQ(c.source, "catalog");
    EXPECT_TRUE(c.hux.empty() || c.hux.starts_with("hux ")) << "hux " << c.hux;
    std::set<std::string> platforms;
    for (const std::string& p : c.platforms) {
      EXPECT_TRUE(kPlatforms.count(p)) << "platform " << p;
      EXPECT_TRUE(platforms.insert(p).second) << "platform twice " << p;
    }
    for (const Arg& a : c.args) {
      EXPECT_FALSE(a.name.empty());
      EXPECT_TRUE(kArgTypes.count(a.type)) << "arg type " << a.type;
    }
    // Each card needs 10 to 60 examples, each non-empty and already trimmed.
    EXPECT_GE(c.examples.size(), 10u);
    EXPECT_LE(c.examples.size(), 60u);
    for (const std::string& e : c.examples) {
      EXPECT_FALSE(e.empty());
      EXPECT_EQ(base::TrimSpace(e), e) << "untrimmed example";
    }
  }
}

// `owner` maps each example text to the first card that used it, matching exactly, so texts that
// differ in case count as different. `own` catches a text repeated within one card.
TEST_F(Catalog, NoPhrasingBelongsToTwoCards) {
  std::map<std::string, std::string> owner;
  for (const Card& c : cards()) {
    std::set<std::string> own;
    for (const std::string& e : c.examples) {
      EXPECT_TRUE(own.insert(e).second) << c.id << " repeats " << e;
      auto [it, added] = owner.try_emplace(e, c.id);
      if (!added && it->second != c.id) {
        ADD_FAILURE() << "\"" << e << "\" is an example of both " << it->second << " and " << c.id;
      }
    }
  }
}

TEST_F(Catalog, RouterTestCasesNameCatalogCards) {
  std::set<std::string> ids;
  for (const Card& c : cards()) ids.insert(c.id);
  const std::vector<Example> tests = BuiltinTests();
  EXPECT_EQ(tests.size(), 50u);
  std::map<std::string, int> per_card;
  for (const Example& t : tests) {
    EXPECT_TRUE(ids.count(t.id)) << "test \"" << t.query << "\" wants unknown id " << t.id;
    ++per_card[t.id];
  }
  // `max_element` returns the first of any tied maximums, so a tie goes to the id that sorts
  // first. "answer" must have the most test cases.
  auto most = std::max_element(per_card.begin(), per_card.end(),
                               [](const auto& a, const auto& b) { return a.second < b.second; });
  ASSERT_NE(most, per_card.end());
  EXPECT_EQ(most->first, "answer");
}

}  // namespace
}  // namespace vesk::commands
