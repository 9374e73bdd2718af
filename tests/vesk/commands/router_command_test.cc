/*
 * Tests the `router` command with its subcommands ids, add, test, try, eval and train, each run
 * against a temporary home folder. `add` and `test` append JSON lines under router/, `eval`
 * reports over the collected cases, and `train` writes a model to models/vesk-router that `try`
 * then uses. Every call's printed output is captured in a temporary file and compared whole or
 * line by line with regular expressions.
 */
#include "vesk/commands/router_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"
#include "testing/matchers.h"
#include "testing/owner_only.h"
#include "testing/temp_dir.h"
#include "vesk/commands/card.h"

namespace vesk::commands {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing_vesk::ErrorIs;
using ::testing_vesk::IsOk;

class RouterCommandTest : public ::testing::Test {
 protected:
  // Runs the command and returns what it printed.
  std::string run(const std::vector<std::string>& args, base::Result<void>* result = nullptr) {
    // Captures the output in a temporary file, then rewinds it and reads it back in 4096-byte
    // chunks. When `result` is null, the command must succeed. Otherwise its result is handed back
    // for the caller to check.
    std::FILE* out = std::tmpfile();
    EXPECT_NE(out, nullptr);
    base::Result<void> r = RouterCommand(base::Context::Background(), home_.path(), args, out);
    if (result != nullptr) {
      *result = r;
    } else {
      EXPECT_THAT(r, IsOk());
    }
    std::string text;
    std::rewind(out);
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
    std::fclose(out);
    return text;
  }
  testing_vesk::TempDir home_;
};

// The cases include a --dim of 0, 1025 and "16x", a negative seed, zero epochs, and both dtype
// flags at once. Each one must print nothing, return the usage text, and create neither the router
// nor the models folder.
TEST_F(RouterCommandTest, MalformedUseFailsWithTheUsage) {
  const std::vector<std::vector<std::string>> kCases = {
      {},
      {"frobnicate"},
      {"try"},
      {"add", "text"},
      {"add", "text", "mute", "extra"},
      {"test", "mute"},
      {"add", "   ", "mute"},
      {"ids", "two", "words"},
      {"eval", "now"},
      {"train", "now"},
      {"train", "--dim"},
      {"train", "--dim", "0"},
      {"train", "--dim", "1025"},
      {"train", "--dim", "16x"},
      {"train", "--seed", "-1"},
      {"train", "--epochs", "0"},
      {"train", "--i8", "--f16"},
  };
  for (const auto& args : kCases) {
    SCOPED_TRACE(base::Join(args, " "));
    base::Result<void> result;
    EXPECT_EQ(run(args, &result), "");
    EXPECT_THAT(result, ErrorIs(kRouterUsage));
  }
  EXPECT_FALSE(base::Exists(home_.Join("router")));
  EXPECT_FALSE(base::Exists(home_.Join("models")));
}

TEST_F(RouterCommandTest, IdsListsCardsMatchingAWord) {
  const std::string all = run({"ids"});
  // Each card line ends in a newline, so splitting leaves one empty string after the last line.
  // That accounts for the + 1.
  EXPECT_EQ(base::Split(all, "\n").size(), BuiltinCards().size() + 1);
  // The word matches regardless of case, and every line printed must contain it.
  const std::string some = run({"ids", "VOLUME"});
  EXPECT_THAT(some, HasSubstr("set-volume                               Set Volume\n"));
  for (const std::string& line : base::Split(some, "\n")) {
    if (line.empty()) continue;
    EXPECT_THAT(base::ToLowerASCII(line), HasSubstr("volume"));
  }
}

TEST_F(RouterCommandTest, AddAppendsAnExampleAndTryUsesIt) {
  base::Result<void> result;
  // An unknown id is rejected before anything is written, so the router folder never appears.
  EXPECT_EQ(run({"add", "zorblax", "no-such-command"}, &result), "");
  EXPECT_THAT(result,
              ErrorIs("no command \"no-such-command\" (vesk router ids <word> lists them)"));
  EXPECT_FALSE(base::Exists(home_.Join("router")));

  const std::string path = home_.Join("router/examples.jsonl");
  // Both the query and the id are trimmed of blanks before they are stored.
  EXPECT_EQ(run({"add", "  zorblax frobnitz ", " set-volume\n"}), "added to " + path + "\n");
  EXPECT_EQ(run({"add", "quux <&>", "mute"}), "added to " + path + "\n");
  EXPECT_THAT(base::ReadFile(path),
              testing_vesk::HasValue(
                  std::string("{\"id\":\"set-volume\",\"query\":\"zorblax frobnitz\"}\n"
                              "{\"id\":\"mute\",\"query\":\"quux \\u003c\\u0026\\u003e\"}\n")));
  const std::string shown = run({"try", "zorblax", "frobnitz"});
  const std::vector<std::string> lines = base::Split(shown, "\n");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(RE2::FullMatch(lines[0], R"(zorblax frobnitz \([0-9.]+(µs|ms|s), model none\))"))
      << lines[0];
  // 0.0167 is 1/60, the score of a first place when there is no model.
  EXPECT_EQ(lines[1], "  set-volume                       0.0167  Set Volume");

  // Checks that the file is owner read/write and the folder owner-only, skipped where the platform
  // lacks such modes.
  SKIP_WITHOUT_OWNER_ONLY_FILES();
  auto file = base::Stat(path);
  ASSERT_THAT(file, IsOk());
  EXPECT_EQ(file->mode, 0600u);
  auto folder = base::Stat(home_.Join("router"));
  ASSERT_THAT(folder, IsOk());
  EXPECT_EQ(folder->mode, 0700u);
}

TEST_F(RouterCommandTest, TestAddsAnEvaluationCaseThatEvalReports) {
  const std::string path = home_.Join("router/tests.jsonl");
  EXPECT_EQ(run({"test", "zzqqxx", "mute"}), "added to " + path + "\n");
  const std::string report = run({"eval"});
  EXPECT_THAT(report, HasSubstr("  miss  \"zzqqxx\"                                 want mute\n"));
  const std::vector<std::string> lines = base::Split(report, "\n");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "");
  const std::string& summary = lines[lines.size() - 2];
  int count = 0;
  EXPECT_TRUE(
      RE2::FullMatch(summary, R"((\d+) tests, model none: top1 \d+\.\d%  top3 \d+\.\d%)", &count))
      << summary;
  // The summary counts the built-in tests plus the one case added above.
  EXPECT_EQ(static_cast<size_t>(count), BuiltinTests().size() + 1);
}

TEST_F(RouterCommandTest, EvalMarksNearHits) {
  // A case whose card comes second: "volume" ranks set-volume first, so wanting another
  // volume card that still makes the top 3 prints a "near" line.
  const std::string top = run({"try", "volume"});
  std::vector<std::string> lines = base::Split(top, "\n");
  ASSERT_GE(lines.size(), 4u);
  std::string second;
  // Takes the id of the second-ranked card from the third line, since the first line is the
  // header.
  ASSERT_TRUE(RE2::PartialMatch(lines[2], R"(^  (\S+))", &second)) << lines[2];
  run({"test", "volume", second});
  EXPECT_THAT(run({"eval"}), HasSubstr("  near  \"volume\"                                 want " +
                                       second + "\n"));
}

TEST_F(RouterCommandTest, TrainWritesTheModelThatTryThenUses) {
  // A phrase taught before training is counted, and a broken line is reported.
  run({"add", "zorblax frobnitz", "set-volume"});
  ASSERT_THAT(base::AppendFile(home_.Join("router/examples.jsonl"), "{broken\n", 0600), IsOk());
  const std::string report = run({"train", "--dim", "8", "--i8", "--epochs", "2", "--seed", "5"});
  const std::vector<std::string> lines = base::Split(report, "\n");
  // Four report lines plus the empty string after the final newline make five.
  ASSERT_EQ(lines.size(), 5u) << report;
  size_t phrases = 0;
  EXPECT_TRUE(RE2::FullMatch(
      lines[0],
      R"(trained on (\d+) phrasings of (\d+) commands \(1 taught in router/examples\.jsonl\))",
      &phrases))
      << lines[0];
  EXPECT_GT(phrases, BuiltinCards().size());
  // The "{broken" line appended above is skipped and counted, not treated as an error.
  EXPECT_EQ(lines[1], "  skipped 1 unreadable line(s) of router/examples.jsonl");
  EXPECT_TRUE(RE2::FullMatch(lines[2],
                             R"(held-out \d+ phrasings: lexical top1 \d+\.\d% top3 \d+\.\d%, )"
                             R"(with the model top1 \d+\.\d% top3 \d+\.\d%)"))
      << lines[2];
  EXPECT_TRUE(RE2::FullMatch(lines[3], "wrote " + RE2::QuoteMeta(home_.Join("models/vesk-router")) +
                                           R"( \(\d+ pieces x 8 I8, \d+\.\d MB\) in \S+)"))
      << lines[3];
  EXPECT_THAT(run({"try", "zorblax", "frobnitz"}), HasSubstr(", model vesk-router)\n"));

  // With a model in place, --if-missing leaves it alone.
  auto before = base::ReadFile(home_.Join("models/vesk-router/model.safetensors"));
  ASSERT_THAT(before, IsOk());
  // With --if-missing and a model in place, training is skipped and the model file stays byte for
  // byte the same, despite the different --dim.
  EXPECT_EQ(run({"train", "--if-missing", "--dim", "4"}),
            "router model in place: " + home_.Join("models/vesk-router") + "\n");
  EXPECT_THAT(base::ReadFile(home_.Join("models/vesk-router/model.safetensors")),
              testing_vesk::HasValue(*before));
}

}  // namespace
}  // namespace vesk::commands
