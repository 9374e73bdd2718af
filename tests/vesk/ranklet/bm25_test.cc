/*
 * Tests Rank, which scores rows against a query with BM25, rounds scores to six decimals and drops
 * rows that do not match. Results come in score order, with ties kept in input order. Corpus keeps
 * token lists for added texts, and its Rank must match the plain Rank exactly on random rows, with
 * or without a result limit. Clear empties it, and positions start again from 0.
 */
#include "vesk/ranklet/bm25.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "base/format.h"
#include "vesk/ranklet/corpus.h"

namespace vesk::ranklet {
namespace {

using ::testing::IsEmpty;

// Each row's id is its index as text, which lets corpus positions be compared with ids later.
std::vector<Row> Rows(const std::vector<std::string>& texts) {
  std::vector<Row> rows;
  for (size_t i = 0; i < texts.size(); ++i) rows.push_back({std::to_string(i), texts[i]});
  return rows;
}

std::vector<std::string> Ids(const std::vector<Result>& results) {
  std::vector<std::string> ids;
  for (const Result& r : results) ids.push_back(r.eu_id);
  return ids;
}

TEST(Rank, EmptyInputsGiveNothing) {
  // No rows, a query with no tokens, and rows with no tokens all give no results.
  EXPECT_THAT(Rank({}, "anything"), IsEmpty());
  EXPECT_THAT(Rank(Rows({"alpha", "beta"}), "?!, ..."), IsEmpty());
  EXPECT_THAT(Rank(Rows({"", "", ""}), "alpha"), IsEmpty());
}

TEST(Rank, ScoresMatchTheFormula) {
  // Three rows of lengths 2, 1 and 3 (avgdl 2); "apple" is in two rows, "pie" in one.
  const auto results = Rank(Rows({"apple pie", "apple", "banana split now"}), "apple pie pie");
  ASSERT_EQ(results.size(), 2u);
  // idf = ln(1 + (N - n + 0.5) / (n + 0.5)) with N = 3 rows and n rows containing the token: for
  // "apple", ln(1 + 1.5/2.5) = ln 1.6.
  const double idf_apple = std::log(1 + (3 - 2 + 0.5) / (2 + 0.5));
  const double idf_pie = std::log(1 + (3 - 1 + 0.5) / (1 + 0.5));
  // Per-term BM25 with k1 = 1.5 and b = 0.75, so 2.5 is k1 + 1, over an average length of 2.
  auto term = [](double idf, double tf, double dl) {
    return idf * tf * 2.5 / (tf + 1.5 * (0.25 + 0.75 * dl / 2.0));
  };
  EXPECT_EQ(results[0].eu_id, "0");
  EXPECT_DOUBLE_EQ(results[0].score,
                   std::round((term(idf_apple, 1, 2) + term(idf_pie, 1, 2)) * 1e6) / 1e6);
  EXPECT_EQ(results[1].eu_id, "1");
  EXPECT_DOUBLE_EQ(results[1].score, std::round(term(idf_apple, 1, 1) * 1e6) / 1e6);
}

TEST(Rank, EqualScoresKeepInputOrder) {
  // Rows 1 and 2 tie and stay in input order; rows 0 and 3 do not contain "same" and are left out.
  const auto results = Rank(Rows({"other text", "same words", "same words", "x"}), "same");
  EXPECT_EQ(Ids(results), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(results[0].score, results[1].score);
}

TEST(Rank, TokenInEveryRowStillScores) {
  // With n = N = 3, the idf is ln(1 + 0.5/3.5) = ln(8/7), still above zero, so a token found in
  // every row still scores.
  const auto results = Rank(Rows({"cat", "cat dog", "cat"}), "cat");
  ASSERT_EQ(results.size(), 3u);
  for (const Result& r : results) EXPECT_GT(r.score, 0);
}

TEST(Rank, ScoresHaveAtMostSixDecimals) {
  const auto results = Rank(
      Rows({"the quick brown fox", "jumps over the lazy dog", "quick quick fox"}), "quick fox dog");
  ASSERT_FALSE(results.empty());
  for (const Result& r : results) {
    const std::string text = base::FormatFloat(r.score);
    const size_t dot = text.find('.');
    if (dot == std::string::npos) continue;
    // Counts the digits after the decimal point in the shortest printed form of each score.
    EXPECT_LE(text.size() - dot - 1, 6u) << text;
  }
}

TEST(Rank, DoesNotChangeItsInput) {
  const std::vector<Row> rows = Rows({"b a", "a"});
  const std::vector<Row> copy = rows;
  (void)Rank(rows, "a");
  ASSERT_EQ(rows.size(), copy.size());
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].text, copy[i].text);
}

TEST(RoundScore, HalvesGoAwayFromZero) {
  // A half at the seventh decimal rounds up, a lower digit rounds down, and a value with fewer
  // decimals is unchanged.
  EXPECT_EQ(RoundScore(0.0000005), 0.000001);
  EXPECT_EQ(RoundScore(1.2345674), 1.234567);
  EXPECT_EQ(RoundScore(2.5), 2.5);
}

// Generated rows over a small vocabulary in several scripts, so that tokens repeat across rows
// and within them.
std::vector<std::string> GeneratedTexts(size_t n, std::mt19937& rng) {
  static const std::vector<std::string> kWords = {
      "alpha",  "beta",     "gamma",  "Delta", "epsilon", "zeta",    "eta",  "theta",  "iota",
      "kappa",  "lambda",   "mu",     "nu",    "xi",      "omicron", "pi",   "rho",    "sigma",
      "tau",    "upsilon",  "phi",    "chi",   "psi",     "omega",   "東京", "大阪",   "京都",
      "タワー", "ひらがな", "Москва", "город", "улица",   "2024",    "42",   "Straße", "ﬁle",
      "café",   "naïve",    "R&D",    "Wi-Fi", "ไทย",     "한국어",
  };
  std::uniform_int_distribution<size_t> word(0, kWords.size() - 1);
  // Texts run from 0 to 30 words, so some rows are empty and yield no tokens, and every word keeps
  // a trailing space.
  std::uniform_int_distribution<size_t> length(0, 30);
  std::vector<std::string> texts;
  for (size_t i = 0; i < n; ++i) {
    std::string text;
    for (size_t k = length(rng); k > 0; --k) text += kWords[word(rng)] + " ";
    texts.push_back(text);
  }
  return texts;
}

// The corpus keeps token lists instead of re-reading every row; its results must be those of
// the plain ranking, bit for bit and in the same order.
TEST(Corpus, AgreesWithRankOnGeneratedRows) {
  // A fixed seed keeps the 3000 rows and 40 queries the same on every run.
  std::mt19937 rng(3);
  const std::vector<std::string> texts = GeneratedTexts(3000, rng);
  Corpus corpus;
  for (const std::string& t : texts) corpus.Add(t);
  const std::vector<Row> rows = Rows(texts);
  const std::vector<std::string> queries = GeneratedTexts(40, rng);
  for (const std::string& query : queries) {
    SCOPED_TRACE(query);
    const std::vector<Result> want = Rank(rows, query);
    const std::vector<Scored> got = corpus.Rank(query);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(std::to_string(got[i].position), want[i].eu_id) << "at " << i;
      ASSERT_EQ(got[i].score, want[i].score) << "at " << i;
    }
    // With a limit of 5, the corpus returns the first five entries of the full ranking, or fewer
    // if fewer rows match.
    const std::vector<Scored> top = corpus.Rank(query, 5);
    ASSERT_EQ(top.size(), std::min<size_t>(5, want.size()));
    for (size_t i = 0; i < top.size(); ++i)
      EXPECT_EQ(std::to_string(top[i].position), want[i].eu_id);
  }
}

TEST(Corpus, ClearForgetsEverything) {
  Corpus corpus;
  corpus.Add("alpha beta");
  corpus.Clear();
  EXPECT_EQ(corpus.size(), 0u);
  EXPECT_THAT(corpus.Score("alpha"), IsEmpty());
  // After Clear, positions count from 0 again, and the new text is the only one that ranks.
  EXPECT_EQ(corpus.Add("gamma"), 0u);
  EXPECT_EQ(corpus.Rank("gamma").size(), 1u);
}

}  // namespace
}  // namespace vesk::ranklet
