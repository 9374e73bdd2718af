// Question-and-answer memory speed: recalling over 10,000 remembered pairs, and replaying a
// 10,000-record log at start. Records carry a realistic desktop snapshot (a dozen windows and
// twenty browser tabs), as the daemon stores them.

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "base/fs.h"
#include "vesk/memory/store.h"

namespace {

// A folder removed with everything in it when the program ends.
struct TempFolder {
  std::string path;
  ~TempFolder() { (void)base::RemoveAll(path); }
};

constexpr int kRecords = 10000;

const std::vector<std::string>& Words() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> w = {"release", "meeting", "friday",  "review", "request",
                                  "install", "update",  "budget",  "report", "plan",
                                  "東京",    "会議",    "встреча", "отчёт"};
    for (int i = 0; i < 2000; ++i) w.push_back("term" + std::to_string(i));
    return w;
  }();
  return words;
}

vesk::core::SnapshotRef MakeSnapshot(const std::string& app) {
  auto s = std::make_shared<vesk::core::Snapshot>();
  s->ts = std::chrono::system_clock::now();
  s->foreground = {.app = app, .pid = 4242, .title = "Quarterly budget - " + app};
  s->windows.emplace();
  for (int i = 0; i < 12; ++i) {
    s->windows->push_back({.id = "w" + std::to_string(i),
                           .title = "Window title number " + std::to_string(i),
                           .app = app,
                           .pid = 1000 + i,
                           .focused = i == 0});
  }
  s->tabs.emplace();
  for (int i = 0; i < 20; ++i) {
    s->tabs->push_back({.id = "t" + std::to_string(i),
                        .app = "chrome.exe",
                        .window = "w1",
                        .title = "A page title for tab " + std::to_string(i),
                        .url = "https://example.org/some/path?id=" + std::to_string(i)});
  }
  s->summary = "Foreground: " + app + "; 12 windows; 20 tabs";
  return s;
}

std::string RandomText(std::mt19937& rng, int n) {
  const auto& words = Words();
  std::string text;
  for (int i = 0; i < n; ++i) text += words[rng() % words.size()] + " ";
  return text;
}

// A data folder holding a log of kRecords records, made once.
const std::string& LoggedHome() {
  static const TempFolder home = [] {
    std::string dir = *base::MakeTempDir("", "vesk-memory-bench-*");
    const std::vector<std::string> apps = {"chrome.exe", "Code.exe", "WINWORD.EXE", "Slack"};
    std::mt19937 rng(1);
    std::string log;
    for (int i = 0; i < kRecords; ++i) {
      vesk::core::QARecord rec{.id = "id" + std::to_string(i),
                               .ts = std::chrono::system_clock::now(),
                               .question = RandomText(rng, 8),
                               .answer = RandomText(rng, 60),
                               .context = MakeSnapshot(apps[rng() % apps.size()])};
      log += vesk::core::Encode(rec) + "\n";
    }
    (void)base::MakeDirs(dir + "/memory");
    (void)base::WriteFileAtomic(dir + "/memory/qa.jsonl", log);
    return TempFolder{dir};
  }();
  return home.path;
}

void BM_Replay10k(benchmark::State& state) {
  const std::string& home = LoggedHome();
  for (auto _ : state) {
    auto store = vesk::memory::Store::New(home);
    if (!store.ok()) state.SkipWithError(store.error().Text().c_str());
    benchmark::DoNotOptimize(store);
  }
  state.counters["log_MiB"] =
      static_cast<double>(base::Stat(home + "/memory/qa.jsonl")->size) / (1 << 20);
}
BENCHMARK(BM_Replay10k)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Recall10k(benchmark::State& state) {
  auto store = vesk::memory::Store::New(LoggedHome());
  if (!store.ok()) {
    state.SkipWithError(store.error().Text().c_str());
    return;
  }
  const auto snapshot = MakeSnapshot("Code.exe");
  std::mt19937 rng(2);
  std::vector<std::string> questions;
  for (int i = 0; i < 64; ++i) questions.push_back("what is the " + RandomText(rng, 5) + "?");
  // A question whose words occur in nearly every pair.
  questions.push_back("release meeting budget report review friday");
  size_t i = 0;
  for (auto _ : state) {
    auto recall =
        (*store)->Recall(base::Context::Background(), questions[i++ % questions.size()], snapshot);
    benchmark::DoNotOptimize(recall);
  }
}
BENCHMARK(BM_Recall10k)->Unit(benchmark::kMicrosecond);

void BM_RecallCommonWords10k(benchmark::State& state) {
  auto store = vesk::memory::Store::New(LoggedHome());
  if (!store.ok()) {
    state.SkipWithError(store.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    auto recall = (*store)->Recall(base::Context::Background(),
                                   "release meeting budget report review friday", nullptr);
    benchmark::DoNotOptimize(recall);
  }
}
BENCHMARK(BM_RecallCommonWords10k)->Unit(benchmark::kMicrosecond);

}  // namespace
