/*
 * Checks the path that trains the router model. SplitHeldOut sets aside a seeded tenth of each
 * card's phrasings, and ReadTaught reads router/examples.jsonl while counting the lines it skips.
 * TrainRouter builds a Static model and installs it in models/vesk-router under the data folder,
 * returning a report of what it used. Tests then load that folder through ModelDir and
 * LoadStaticFS and route through a fresh Router via topOf, so training and routing are checked
 * together. A failing run must leave the bytes of an earlier model untouched.
 */
#include "vesk/commands/router_train.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"
#include "vesk/commands/index.h"
#include "vesk/commands/router.h"

namespace vesk::commands {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing_vesk::IsOk;

// Four cards: two with phrasings, one with only a title, and one with nothing at all.
std::vector<Card> smallCards() {
  // Set-volume and play-music carry ten phrasings each, weather has only a title, and empty has
  // neither; the counts checked below follow from this.
  std::vector<Card> cards(4);
  cards[0].id = "set-volume";
  cards[0].title = "Set Volume";
  cards[0].examples = {"turn the volume up", "volume louder", "make it louder", "awaaz badhao",
                       "sound up please",    "louder please", "volume down",    "quieter please",
                       "lower the sound",    "volume 30"};
  cards[1].id = "play-music";
  cards[1].title = "Play Music";
  cards[1].examples = {"play some music",     "play a song",     "put on music", "gaana bajao",
                       "play my playlist",    "start the music", "music please", "play jazz",
                       "play songs by queen", "some music"};
  cards[2].id = "weather";
  cards[2].title = "Weather";
  cards[3].id = "empty";
  return cards;
}

// The first card a router over `cards` with `model` gives for `text`, or "".
std::string topOf(std::vector<Card> cards, std::shared_ptr<const Static> model,
                  std::string_view text) {
  // Builds a fresh index and router on every call; the limit of 3 only decides whether any match
  // exists.
  Index index;
  index.Set(std::move(cards));
  const Router router(index, std::move(model));
  const std::vector<Match> matches = router.Route(text, 3);
  return matches.empty() ? "" : matches[0].card.id;
}

TrainSettings smallSettings() {
  TrainSettings s;
  // A 16-dimensional table, 20 epochs, seed 3 and 200 pieces; later tests check the trained
  // model's dim against the 16.
  s.options = TrainOptions{.dim = 16, .epochs = 20, .seed = 3, .pieces = 200};
  return s;
}

TEST(SplitHeldOutTest, HoldsOutATenthOfEachCardWithTheSeed) {
  std::vector<Card> cards = smallCards();
  // Raises play-music to 30 phrasings, so the tenth held out becomes 3.
  for (int i = 0; i < 20; ++i) cards[1].examples.push_back("music " + std::to_string(i));
  std::vector<Example> held;
  const std::vector<Card> train = SplitHeldOut(cards, 5, &held);
  // 10 phrasings give 1, 30 give 3, none or one give nothing.
  EXPECT_EQ(train[0].examples.size(), 9u);
  EXPECT_EQ(train[1].examples.size(), 27u);
  // Weather has no phrasings, so nothing is held out of it and nothing remains.
  EXPECT_TRUE(train[2].examples.empty());
  // 1 from set-volume plus 3 from play-music.
  ASSERT_EQ(held.size(), 4u);
  // Each held query must come from its card and be absent from that card's training copy, so the
  // split moves phrasings rather than duplicating them.
  for (const Example& e : held) {
    const Card& card = e.id == "set-volume" ? cards[0] : cards[1];
    const Card& kept = e.id == "set-volume" ? train[0] : train[1];
    EXPECT_THAT(card.examples, ::testing::Contains(e.query));
    EXPECT_THAT(kept.examples, Not(::testing::Contains(e.query)));
  }
  // Splitting again with seed 5 must pick the same queries, while seed 6 must pick a different
  // set.
  std::vector<Example> again;
  SplitHeldOut(cards, 5, &again);
  std::vector<Example> other;
  SplitHeldOut(cards, 6, &other);
  auto queries = [](const std::vector<Example>& v) {
    std::vector<std::string> q;
    for (const Example& e : v) q.push_back(e.query);
    return q;
  };
  EXPECT_EQ(queries(again), queries(held));
  EXPECT_NE(queries(other), queries(held));
}

TEST(ReadTaughtTest, CountsBrokenLinesAndUnknownCards) {
  testing_vesk::TempDir home;
  // A home without the file is not an error; it just yields no examples.
  auto none = ReadTaught(home.path(), smallCards());
  ASSERT_THAT(none, IsOk());
  EXPECT_TRUE(none->examples.empty());

  ASSERT_THAT(base::MakeDirs(home.Join("router")), IsOk());
  // The blank line is not counted; the cut-off JSON, the array and the line without an id make
  // three bad lines; the unknown id is counted separately and dropped.
  ASSERT_THAT(base::WriteFileAtomic(home.Join("router/examples.jsonl"),
                                    "{\"query\":\"zorblax\",\"id\":\"set-volume\"}\n"
                                    "\n"
                                    "{\"query\":\"half a li\n"
                                    "[1, 2]\n"
                                    "{\"query\":\"no id\"}\n"
                                    "{\"query\":\"frobnitz\",\"id\":\"no-such-card\"}\n"
                                    "{\"query\":\"quux\",\"id\":\"play-music\"}"),
              IsOk());
  auto taught = ReadTaught(home.path(), smallCards());
  ASSERT_THAT(taught, IsOk());
  // Only the two lines with a known id survive, in file order.
  ASSERT_EQ(taught->examples.size(), 2u);
  EXPECT_EQ(taught->examples[0].query, "zorblax");
  EXPECT_EQ(taught->examples[1].id, "play-music");
  EXPECT_EQ(taught->bad_lines, 3u);
  EXPECT_EQ(taught->unknown_ids, 1u);

  // A folder where the file should be cannot be read.
  ASSERT_THAT(base::RemoveAll(home.Join("router/examples.jsonl")), IsOk());
  ASSERT_THAT(base::MakeDirs(home.Join("router/examples.jsonl")), IsOk());
  // Reading a directory fails, and ReadTaught returns that error instead of treating it like a
  // missing file.
  EXPECT_THAT(ReadTaught(home.path(), smallCards()), Not(IsOk()));
}

TEST(TrainRouterTest, InstallsAModelTheRouterLoadsAndReportsWhatItDid) {
  testing_vesk::TempDir home;
  ASSERT_THAT(base::MakeDirs(home.Join("router")), IsOk());
  // One good taught line, one bad line and one unknown id, which the report must count.
  ASSERT_THAT(base::WriteFileAtomic(home.Join("router/examples.jsonl"),
                                    "{\"query\":\"zorblax frobnitz\",\"id\":\"play-music\"}\n"
                                    "not json\n"
                                    "{\"query\":\"x\",\"id\":\"nope\"}\n"),
              IsOk());
  // A user test for the card that has no phrasings to train on.
  ASSERT_THAT(base::WriteFileAtomic(home.Join("router/tests.jsonl"),
                                    "{\"query\":\"never trained on\",\"id\":\"weather\"}\n"),
              IsOk());
  // Both table types are trained into the same folder in turn, so the second run replaces the
  // first.
  for (auto dtype : {ModelTable::Dtype::kF32, ModelTable::Dtype::kI8}) {
    SCOPED_TRACE(dtype == ModelTable::Dtype::kF32 ? "F32" : "I8");
    TrainSettings settings = smallSettings();
    settings.dtype = dtype;
    auto report = TrainRouter(base::Context::Background(), home.path(), smallCards(), settings);
    ASSERT_THAT(report, IsOk());
    // All four cards are counted, including the one with nothing at all.
    EXPECT_EQ(report->cards, 4u);
    // 20 phrasings, 3 title phrases and the one taught.
    EXPECT_EQ(report->phrases, 24u);
    // Only the empty card has neither phrasings nor a title.
    EXPECT_EQ(report->cards_unphrased, 1u);
    EXPECT_EQ(report->taught.examples.size(), 1u);
    EXPECT_EQ(report->taught.bad_lines, 1u);
    EXPECT_EQ(report->taught.unknown_ids, 1u);
    EXPECT_EQ(report->folder, home.Join("models/vesk-router"));
    ASSERT_TRUE(report->held_out.has_value());
    // Held-out is left as smallSettings gives it, and the report carries two cases.
    EXPECT_EQ(report->held_out->cases, 2u);
    auto size = [&](const char* f) {
      auto info = base::Stat(home.Join("models/vesk-router/") + f);
      return info.ok() ? static_cast<size_t>(info->size) : 0;
    };
    // The reported size equals the two installed files together, as read back from disk.
    EXPECT_EQ(report->bytes, size("tokenizer.json") + size("model.safetensors"));

    // Loaded as the router loads it, beside these cards: the taught phrase, reworded, finds its
    // card.
    const std::string folder = ModelDir(home.path());
    EXPECT_EQ(folder, home.Join("models/vesk-router"));
    auto model = LoadStaticFS(folder);
    ASSERT_THAT(model, IsOk());
    EXPECT_EQ(model->dim(), 16u);
    std::vector<Card> cards = smallCards();
    // The taught phrase is appended to its card the way Load merges it, so routing matches what
    // the app would do.
    cards[1].examples.push_back("zorblax frobnitz");
    // "please zorblax it" shares only "zorblax" with the taught phrase, and no other phrasing
    // contains that word.
    EXPECT_EQ(topOf(cards, std::make_shared<const Static>(std::move(*model)), "please zorblax it"),
              "play-music");
    // Nothing is left beside the model folder.
    auto entries = base::ReadDir(home.Join("models"));
    ASSERT_THAT(entries, IsOk());
    // No staging folder and nothing from the replaced model may remain under models.
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].name, "vesk-router");
  }
}

TEST(TrainRouterTest, FailuresLeaveTheOldModelInPlace) {
  testing_vesk::TempDir home;
  // Installs a first model to compare against after the failed runs.
  ASSERT_THAT(TrainRouter(base::Context::Background(), home.path(), smallCards(), smallSettings()),
              IsOk());
  auto before = base::ReadFile(home.Join("models/vesk-router/model.safetensors"));
  ASSERT_THAT(before, IsOk());

  // An empty card list is refused with this exact message.
  EXPECT_THAT(TrainRouter(base::Context::Background(), home.path(), {}, smallSettings()),
              testing_vesk::ErrorIs("router train: no commands to train on"));
  // A context cancelled before the call makes training fail.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_THAT(TrainRouter(ctx, home.path(), smallCards(), smallSettings()), Not(IsOk()));
  TrainSettings other = smallSettings();
  // `other` differs only in its seed and is used for the blocked run below.
  other.options.seed = 99;
  // Neither failure changed the installed table's bytes.
  EXPECT_THAT(base::ReadFile(home.Join("models/vesk-router/model.safetensors")),
              testing_vesk::HasValue(*before));

  // A data folder where the models folder cannot be made.
  testing_vesk::TempDir blocked;
  // A plain file named models stops the models folder from being created.
  ASSERT_THAT(base::WriteFileAtomic(blocked.Join("models"), "a file"), IsOk());
  auto failed = TrainRouter(base::Context::Background(), blocked.path(), smallCards(), other);
  ASSERT_THAT(failed, Not(IsOk()));
  // The error names the folder the model would have been written to.
  EXPECT_THAT(failed.error().Text(), HasSubstr("router train: cannot write the model in " +
                                               blocked.Join("models/vesk-router")));
}

TEST(TrainRouterTest, ATaughtPhraseRoutesRightAfterTraining) {
  // Taught to a card whose phrasings share none of its words: after training a variant of the
  // phrase finds the taught card.
  testing_vesk::TempDir home;
  // The first run trains without any taught phrases.
  ASSERT_THAT(TrainRouter(base::Context::Background(), home.path(), smallCards(), smallSettings()),
              IsOk());
  ASSERT_THAT(base::MakeDirs(home.Join("router")), IsOk());
  // "crank the tunes" shares no word with any of set-volume's phrasings.
  ASSERT_THAT(base::WriteFileAtomic(home.Join("router/examples.jsonl"),
                                    "{\"query\":\"crank the tunes\",\"id\":\"set-volume\"}\n"),
              IsOk());
  TrainSettings settings = smallSettings();
  // Turns off the held-out step for this run.
  settings.held_out = false;
  ASSERT_THAT(TrainRouter(base::Context::Background(), home.path(), smallCards(), settings),
              IsOk());
  auto model = LoadStaticFS(home.Join("models/vesk-router"));
  ASSERT_THAT(model, IsOk());
  std::vector<Card> cards = smallCards();
  cards[0].examples.push_back("crank the tunes");
  // Neither word of the request is spelled as in the taught phrase, yet set-volume must come
  // first.
  EXPECT_EQ(topOf(cards, std::make_shared<const Static>(std::move(*model)), "cranking tune"),
            "set-volume");
}

}  // namespace
}  // namespace vesk::commands
