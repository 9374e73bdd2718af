/*
 * Checks that Router ranks cards by fusing a lexical ranking with, when a Static model is given, a
 * semantic one, and that Load builds a router from a home folder. Each ranking adds 1/(60+r) for a
 * card at zero-based rank r, so every expected score can be read off the expected positions.
 * RouterTest shares one three-card index and a two-dimensional model built in SetUp. LoadTest
 * writes model folders and JSONL files into a temporary home before calling Load, ModelDir or
 * Tests.
 */
#include "vesk/commands/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"
#include "vesk/commands/model_writer.h"

namespace vesk::commands {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing_vesk::IsOk;

// Keeps the order of the matches, so ElementsAre checks the ranking and not just the set of cards.
std::vector<std::string> idsOf(const std::vector<Match>& matches) {
  std::vector<std::string> ids;
  for (const Match& m : matches) ids.push_back(m.card.id);
  return ids;
}

// Builds the model in memory from the spec's tokenizer JSON and an F32 table, then wraps it as a
// shared const Static that several routers can hold at once.
std::shared_ptr<const Static> loadModel(const testing_vesk::ModelSpec& spec) {
  auto model = LoadStatic(testing_vesk::TokenizerJson(spec),
                          testing_vesk::SafetensorsOf(spec, testing_vesk::Dtype::kF32));
  EXPECT_THAT(model, IsOk());
  return std::make_shared<const Static>(std::move(*model));
}

// Three cards: a lamp, a fan, and a card whose words the model does not know.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // "lamp" appears in lamp-on's title, description and example, but in fan-off only through
    // "lamp fan", which fixes the lexical order the tests expect.
    index_.Set({
        Card{.id = "lamp-on",
             .title = "Lamp",
             .desc = "Switch the lamp on",
             .examples = {"lamp please"}},
        Card{.id = "fan-off",
             .title = "Fan",
             .desc = "Switch the fan off",
             .examples = {"stop fan", "lamp fan"}},
        Card{.id = "zz", .title = "Qqq", .desc = "Xxx"},
    });
    testing_vesk::ModelSpec spec;
    // A zero row for the unknown piece, so words the vocabulary lacks contribute no direction.
    spec.Add("[UNK]", {0, 0});
    // Lamp lies along the first axis and fan along the second; glow and breeze sit close to them,
    // so they act as paraphrases that share no word with any card.
    spec.Add("lamp", {1, 0});
    spec.Add("fan", {0, 1});
    spec.Add("switch", {0.1f, 0.1f});
    spec.Add("glow", {1, 0.2f});
    spec.Add("breeze", {0.2f, 1});
    model_ = loadModel(spec);
  }
  Index index_;
  std::shared_ptr<const Static> model_;
};

TEST_F(RouterTest, WithoutAModelScoresFollowLexicalRanks) {
  Router router(index_, nullptr);
  EXPECT_EQ(router.ModelName(), "none");
  EXPECT_FALSE(router.HasModel());
  // Only lexical matches exist here, so zz never appears, and ranks 0 and 1 give 1/60 and 1/61.
  auto matches = router.Route("lamp", 10);
  ASSERT_THAT(idsOf(matches), ElementsAre("lamp-on", "fan-off"));
  EXPECT_DOUBLE_EQ(matches[0].score, 1.0 / 60);
  EXPECT_DOUBLE_EQ(matches[1].score, 1.0 / 61);
  EXPECT_EQ(matches[0].semantic, 0);
  EXPECT_EQ(matches[1].semantic, 0);
  EXPECT_THAT(idsOf(router.Route("lamp", 1)), ElementsAre("lamp-on"));
  // Punctuation alone and the empty string leave no words to match.
  EXPECT_THAT(router.Route("?!.,", 5), IsEmpty());
  EXPECT_THAT(router.Route("", 5), IsEmpty());
}

TEST_F(RouterTest, FirstInBothRankingsScoresTwoSixtieths) {
  Router router(index_, model_, "vesk-router");
  EXPECT_EQ(router.ModelName(), "vesk-router");
  // With a model every card enters the semantic ranking, so zz is returned even though none of its
  // words match.
  auto matches = router.Route("lamp", 3);
  ASSERT_THAT(idsOf(matches), ElementsAre("lamp-on", "fan-off", "zz"));
  EXPECT_DOUBLE_EQ(matches[0].score, 2.0 / 60);
  EXPECT_FLOAT_EQ(matches[0].semantic, 1);  // "lamp please" is exactly the lamp direction
  // The fan card: second lexically, second semantically ("lamp fan").
  EXPECT_DOUBLE_EQ(matches[1].score, 1.0 / 61 + 1.0 / 61);
  // The card without vectors ranks last semantically with the value -1.
  EXPECT_DOUBLE_EQ(matches[2].score, 1.0 / 62);
  EXPECT_EQ(matches[2].semantic, -1);
}

TEST_F(RouterTest, ParaphrasesRouteThroughTheModel) {
  Router router(index_, model_);
  // Without an explicit name the model is reported as "static".
  EXPECT_EQ(router.ModelName(), "static");
  // No card holds "breeze": only the semantic ranking speaks.
  auto matches = router.Route("breeze", 2);
  // "breeze" is (0.2, 1), nearest the fan axis, so fan-off leads with a single semantic term of
  // 1/60.
  ASSERT_THAT(idsOf(matches), ElementsAre("fan-off", "lamp-on"));
  EXPECT_DOUBLE_EQ(matches[0].score, 1.0 / 60);
  EXPECT_GT(matches[0].semantic, 0.9f);
  // Without a model the same request finds nothing.
  EXPECT_THAT(Router(index_, nullptr).Route("breeze", 2), IsEmpty());
  // A request the model cannot embed is routed lexically only.
  auto lexical = router.Route("qqq", 5);
  ASSERT_THAT(idsOf(lexical), ElementsAre("zz"));
  EXPECT_DOUBLE_EQ(lexical[0].score, 1.0 / 60);
  EXPECT_EQ(lexical[0].semantic, 0);
}

TEST_F(RouterTest, OddRequestsRouteWithoutTrouble) {
  // Each request is routed both by a lexical-only router and by one holding the model.
  for (const auto& model : {std::shared_ptr<const Static>(), model_}) {
    SCOPED_TRACE(model ? "with model" : "without model");
    Router router(index_, model);
    // Ten KiB of punctuation, an unused script and invalid UTF-8 bytes all yield no words and no
    // vector, so both rankings stay empty.
    EXPECT_THAT(router.Route(std::string(10 * 1024, '!'), 3), IsEmpty());
    EXPECT_THAT(router.Route("ሰላም ዓለም", 3), IsEmpty());  // a script no card uses
    EXPECT_THAT(router.Route("\xff\xfe\xc0", 3), IsEmpty());
    std::string long_request;
    while (long_request.size() < 10 * 1024) long_request += "lamp xyzzy ";
    auto matches = router.Route(long_request, 3);
    ASSERT_FALSE(matches.empty());
    EXPECT_EQ(matches[0].card.id, "lamp-on");
  }
}

// Four threads each route 100 times through one router and one shared model; "glow" has no lexical
// hit, so every answer comes from the semantic ranking alone.
TEST_F(RouterTest, RoutesFromManyThreads) {
  Router router(index_, model_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) EXPECT_EQ(router.Route("glow", 1)[0].card.id, "lamp-on");
    });
  }
  for (auto& t : threads) t.join();
}

// Each test gets its own temporary home; write creates the router subfolder first because the
// JSONL files live inside it.
class LoadTest : public ::testing::Test {
 protected:
  std::string home() const { return dir_.path(); }
  void write(const std::string& name, const std::string& text) {
    ASSERT_THAT(base::MakeDirs(dir_.path() + "/router"), IsOk());
    ASSERT_THAT(base::WriteFileAtomic(dir_.Join(name), text), IsOk());
  }
  testing_vesk::ModelSpec spec() const {
    testing_vesk::ModelSpec s;
    // A two-piece vocabulary used whenever a test writes a model folder.
    s.Add("[UNK]", {0, 0});
    s.Add("volume", {1, 0});
    s.Add("play", {0, 1});
    return s;
  }
  testing_vesk::TempDir dir_;
};

TEST_F(LoadTest, WithoutModelOrFilesRoutesTheCatalogLexically) {
  // With no model and no files, Load still returns a router over the built-in cards and reports no
  // model error.
  Loaded loaded = Load(home());
  EXPECT_FALSE(loaded.model_error);
  ASSERT_NE(loaded.router, nullptr);
  EXPECT_EQ(loaded.router->ModelName(), "none");
  EXPECT_EQ(loaded.router->Cards().size(), BuiltinCards().size());
  auto best = loaded.router->Route("volume 30", 1);
  ASSERT_EQ(best.size(), 1u);
  EXPECT_EQ(best[0].card.source, "catalog");
}

TEST_F(LoadTest, MergesTaughtExamplesIntoTheirCards) {
  // The first line adds a phrase to set-volume; the unknown id and the non-JSON line are skipped
  // without failing Load.
  write("router/examples.jsonl", R"({"id":"set-volume","query":"zorblax quintuple"})"
                                 "\n"
                                 R"({"id":"no-such-card","query":"flumox"})"
                                 "\n"
                                 "not json\n");
  Loaded loaded = Load(home());
  auto best = loaded.router->Route("zorblax", 1);
  ASSERT_THAT(idsOf(best), ElementsAre("set-volume"));
  // Taught phrases are appended after the card's own examples.
  EXPECT_EQ(best[0].card.examples.back(), "zorblax quintuple");
  EXPECT_THAT(loaded.router->Route("flumox", 1), IsEmpty());
}

TEST_F(LoadTest, PrefersTheRouterModelFolder) {
  ASSERT_THAT(testing_vesk::WriteModel(dir_.Join("models/potion-base-8M"), spec()), IsOk());
  // Only one model folder exists, so ModelDir picks it.
  EXPECT_EQ(ModelDir(home()), dir_.Join("models/potion-base-8M"));
  // A folder without the table does not count.
  ASSERT_THAT(base::MakeDirs(dir_.Join("models/vesk-router")), IsOk());
  ASSERT_THAT(base::WriteFileAtomic(dir_.Join("models/vesk-router/tokenizer.json"), "{}"), IsOk());
  // vesk-router holds only a tokenizer, so the choice stays with potion-base-8M, and the router
  // takes that folder's name.
  EXPECT_EQ(ModelDir(home()), dir_.Join("models/potion-base-8M"));
  EXPECT_EQ(Load(home()).router->ModelName(), "potion-base-8M");

  // Once vesk-router holds a full model, it takes precedence over the other folder.
  ASSERT_THAT(testing_vesk::WriteModel(dir_.Join("models/vesk-router"), spec()), IsOk());
  EXPECT_EQ(ModelDir(home()), dir_.Join("models/vesk-router"));
  Loaded loaded = Load(home());
  EXPECT_FALSE(loaded.model_error);
  EXPECT_EQ(loaded.router->ModelName(), "vesk-router");
  EXPECT_TRUE(loaded.router->HasModel());
  // A home with no model folder gives an empty path.
  EXPECT_EQ(ModelDir(dir_.Join("nothing-here")), "");
}

TEST_F(LoadTest, BrokenModelLeavesTheRouterLexicalAndReportsWhy) {
  // An I8 table whose scales are one row short.
  const std::string header = R"({"embeddings":{"dtype":"I8","shape":[3,2],"data_offsets":[0,6]},)"
                             R"("scales":{"dtype":"F32","shape":[2],"data_offsets":[6,14]}})";
  // The embeddings claim 3 rows but the scales hold only 2, which the loader rejects.
  ASSERT_THAT(testing_vesk::WriteModelFiles(
                  dir_.Join("models/vesk-router"), testing_vesk::TokenizerJson(spec()),
                  testing_vesk::Safetensors(header, std::string(14, '\1'))),
              IsOk());
  Loaded loaded = Load(home());
  ASSERT_TRUE(loaded.model_error);
  EXPECT_EQ(loaded.model_error->Text(), "model.safetensors: I8 needs F32 scales [rows]");
  // The failed model leaves a lexical-only router, so the best match scores a single 1/60.
  EXPECT_EQ(loaded.router->ModelName(), "none");
  auto best = loaded.router->Route("volume 30", 1);
  ASSERT_EQ(best.size(), 1u);
  EXPECT_DOUBLE_EQ(best[0].score, 1.0 / 60);
}

TEST_F(LoadTest, TestsAreTheBuiltInCasesThenTheUsers) {
  const size_t builtin = BuiltinTests().size();
  // With no tests file, only the built-in cases come back.
  EXPECT_EQ(Tests(home()).size(), builtin);
  write("router/tests.jsonl", R"({"id":"mute","query":"shush"})"
                              "\n"
                              R"({"query":"lacks an id"})");
  // The line lacking an id is dropped, so exactly one user case is appended after the built-ins.
  auto tests = Tests(home());
  ASSERT_EQ(tests.size(), builtin + 1);
  EXPECT_EQ(tests.back().query, "shush");
  EXPECT_EQ(tests.back().id, "mute");
}

}  // namespace
}  // namespace vesk::commands
