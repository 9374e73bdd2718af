// Tokenizer and ranking speed: TokenizeV2 throughput on mixed English, Chinese/Japanese and
// Russian text (bytes per second), and ranking a question over 10,000 short rows with the plain
// `Rank` and with a prepared `Corpus`.

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "vesk/ranklet/bm25.h"
#include "vesk/ranklet/corpus.h"
#include "vesk/ranklet/tokenize.h"

namespace {

const char* const kEnglish =
    "The quick brown fox jumps over the lazy dog. Meeting notes: ship the release on Friday, "
    "review pull request 4211 and update the README with the new install steps. ";
const char* const kCjk =
    "東京タワーは東京都港区芝公園にある総合電波塔である。明日の会議は午後三時から始まります。"
    "我们下周去北京参观故宫和长城。";
const char* const kCyrillic =
    "Съешь же ещё этих мягких французских булок да выпей чаю. Встреча перенесена на "
    "понедельник, пожалуйста, подготовьте отчёт и новый план работ. ";

// About 1 MiB of the three kinds of text, interleaved paragraph by paragraph.
const std::string& MixedText() {
  static const std::string text = [] {
    std::string t;
    // Rounds of three paragraphs are appended until the text reaches 1 MiB (1,048,576 bytes), so
    // it ends slightly past that; the byte rate below uses the real size.
    while (t.size() < (size_t{1} << 20)) {
      t += kEnglish;
      t += kCjk;
      t += kCyrillic;
      // A blank line separates each round of English, Chinese/Japanese and Russian text.
      t += "\n\n";
    }
    return t;
  }();
  return text;
}

void BM_TokenizeV2Mixed(benchmark::State& state) {
  const std::string& text = MixedText();
  for (auto _ : state) {
    std::vector<std::string> tokens = vesk::ranklet::TokenizeV2(text);
    // Keeps the token vector in use so the call is not dropped as dead code.
    benchmark::DoNotOptimize(tokens.data());
  }
  // Throughput is iterations times input size, so the reported rate is bytes of text per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_TokenizeV2Mixed)->Unit(benchmark::kMillisecond);

void BM_TokenizeV2English(benchmark::State& state) {
  // English alone, for comparison with the mixed run; it is built before timing starts.
  std::string text;
  while (text.size() < (size_t{1} << 20)) text += kEnglish;
  for (auto _ : state) {
    std::vector<std::string> tokens = vesk::ranklet::TokenizeV2(text);
    benchmark::DoNotOptimize(tokens.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_TokenizeV2English)->Unit(benchmark::kMillisecond);

std::vector<vesk::ranklet::Row> GeneratedRows(size_t n) {
  static const std::vector<std::string> kWords = {
      "release", "meeting", "friday", "review", "request", "install", "update", "budget",
      "report",  "plan",    "travel", "hotel",  "flight",  "invoice", "client", "design",
      "東京",    "会議",    "北京",   "报告",   "встреча", "отчёт",   "план",   "работа"};
  // A fixed seed, so both ranking benchmarks get identical rows.
  std::mt19937 rng(1);
  // The bounds are inclusive: indices 0 to 23 over the 24 words.
  std::uniform_int_distribution<size_t> word(0, kWords.size() - 1);
  std::vector<vesk::ranklet::Row> rows;
  for (size_t i = 0; i < n; ++i) {
    std::string text;
    // Each row is 25 words, each followed by a space.
    for (int k = 0; k < 25; ++k) text += kWords[word(rng)] + " ";
    // The first field of each Row is its position as a string, from "0" to "9999".
    rows.push_back({std::to_string(i), text});
  }
  return rows;
}

void BM_RankPlain10k(benchmark::State& state) {
  // Rows are made once before timing; each iteration ranks all 10,000 against the same question.
  const auto rows = GeneratedRows(10000);
  for (auto _ : state) {
    auto results = vesk::ranklet::Rank(rows, "when is the budget meeting in 東京");
    benchmark::DoNotOptimize(results.data());
  }
}
BENCHMARK(BM_RankPlain10k)->Unit(benchmark::kMillisecond);

void BM_RankCorpus10k(benchmark::State& state) {
  vesk::ranklet::Corpus corpus;
  // Only the text of each row goes into the Corpus, and filling happens before timing, so the loop
  // measures Rank alone.
  for (const auto& row : GeneratedRows(10000)) corpus.Add(row.text);
  for (auto _ : state) {
    // Asks for 5 results from the prepared corpus.
    auto results = corpus.Rank("when is the budget meeting in 東京", 5);
    benchmark::DoNotOptimize(results.data());
  }
}
BENCHMARK(BM_RankCorpus10k)->Unit(benchmark::kMicrosecond);

}  // namespace
