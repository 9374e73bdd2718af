// Notes index speed: a rebuild over 5,000 notes of about 2 KB each (walk, read, split,
// tokenize), and a search once the passages are built.

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "base/fs.h"
#include "vesk/notes/index.h"

namespace {

// A folder removed with everything in it when the program ends.
struct TempFolder {
  std::string path;
  ~TempFolder() { (void)base::RemoveAll(path); }
};

// A folder of 5,000 notes in 50 subfolders, made once.
const std::string& NotesFolder() {
  // Built once, on the first call, by the lambda; as a function-local static it is destroyed at
  // program exit, which deletes the whole folder.
  static const TempFolder folder = [] {
    const std::string dir = *base::MakeTempDir("", "vesk-notes-bench-*");
    std::vector<std::string> words = {"meeting", "budget", "travel", "hotel", "recipe",
                                      "garden",  "東京",   "会議",   "отчёт", "план"};
    // The vocabulary grows to 3,010 words, so each named word is drawn with odds of about 1 in
    // 3,010 per slot.
    for (int i = 0; i < 3000; ++i) words.push_back("w" + std::to_string(i));
    // A fixed seed makes every run write the same notes.
    std::mt19937 rng(1);
    for (int i = 0; i < 5000; ++i) {
      std::string note = "# Note " + std::to_string(i) + "\n\n";
      // Whole rounds of 12 words are appended until the note reaches 2,000 bytes, so each note
      // ends a little past that size.
      while (note.size() < 2000) {
        for (int k = 0; k < 12; ++k) note += words[rng() % words.size()] + " ";
        // About one paragraph break in four carries a second-level heading.
        note += rng() % 4 == 0 ? "\n\n## Section\n\n" : "\n\n";
      }
      // Notes rotate over 50 subfolders, 100 notes each: note 7 and note 57 both land in folder7.
      const std::string sub = dir + "/folder" + std::to_string(i % 50);
      (void)base::MakeDirs(sub);
      (void)base::WriteFileAtomic(sub + "/note" + std::to_string(i) + ".md", note);
    }
    return TempFolder{dir};
  }();
  return folder.path;
}

void BM_Rebuild5000Notes(benchmark::State& state) {
  const std::string& folder = NotesFolder();
  for (auto _ : state) {
    // A fresh Index each iteration, so the timed work covers SetDirs and the first Search over all
    // 5,000 files.
    vesk::notes::Index index;
    index.SetDirs({folder});
    auto hits = index.Search(base::Context::Background(), "budget for the hotel", 3);
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_Rebuild5000Notes)->Unit(benchmark::kMillisecond);

void BM_SearchAfterRebuild(benchmark::State& state) {
  vesk::notes::Index index;
  // The warm-up Search below runs before timing, so whatever a first Search does stays outside the
  // loop.
  index.SetDirs({NotesFolder()});
  (void)index.Search(base::Context::Background(), "warm up", 3);
  const std::vector<std::string> questions = {"budget for the hotel", "東京 会議 w17",
                                              "what did I plan for the garden?",
                                              "отчёт w2999 recipe"};
  size_t i = 0;
  for (auto _ : state) {
    auto hits = index.Search(base::Context::Background(), questions[i++ % questions.size()], 3);
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_SearchAfterRebuild)->Unit(benchmark::kMicrosecond);

}  // namespace
