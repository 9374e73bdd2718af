// Question-and-answer memory speed: recalling over 10,000 remembered pairs (at rest, while
// answers are being recorded, and the first recall after start), and replaying a 10,000-record
// log at start. Records carry a realistic desktop snapshot (a dozen windows and twenty browser
// tabs), as the daemon stores them.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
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

// A fresh data folder holding a copy of the log of `LoggedHome`, for benchmarks that write.
TempFolder CopyOfLoggedHome() {
  const std::string& from = LoggedHome();
  std::string dir = *base::MakeTempDir("", "vesk-memory-bench-*");
  (void)base::MakeDirs(dir + "/memory");
  (void)base::WriteFileAtomic(dir + "/memory/qa.jsonl",
                              *base::ReadFile(from + "/memory/qa.jsonl", size_t{1} << 30));
  return TempFolder{dir};
}

std::vector<std::string> Questions() {
  std::mt19937 rng(2);
  std::vector<std::string> questions;
  for (int i = 0; i < 64; ++i) questions.push_back("what is the " + RandomText(rng, 5) + "?");
  // A question whose words occur in nearly every pair.
  questions.push_back("release meeting budget report review friday");
  return questions;
}

double Milliseconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Sets the median and 99th percentile of `samples` (milliseconds) as the counters
// `<prefix>p50_ms` and `<prefix>p99_ms`.
void ReportPercentiles(benchmark::State& state, std::vector<double> samples,
                       const std::string& prefix = "") {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    return samples[std::min(samples.size() - 1,
                            static_cast<size_t>(q * static_cast<double>(samples.size())))];
  };
  state.counters[prefix + "p50_ms"] = at(0.50);
  state.counters[prefix + "p99_ms"] = at(0.99);
}

// Recall latency over 10,000 pairs, each recall timed alone. With the argument 1 a second
// thread records answers in a loop meanwhile, as the local API does after every answer (log
// append and the rewrite of a page of some 2,500 entries); the writer's own times per record
// are reported too (record_p50_ms, record_p99_ms), to show it is not starved by the readers.
void BM_RecallLatency10k(benchmark::State& state) {
  const bool writing = state.range(0) == 1;
  const TempFolder home = CopyOfLoggedHome();
  auto store = vesk::memory::Store::New(home.path);
  if (!store.ok()) {
    state.SkipWithError(store.error().Text().c_str());
    return;
  }
  const std::vector<std::string> questions = Questions();
  const auto snapshot = MakeSnapshot("Code.exe");

  std::atomic<bool> stop{false};
  std::vector<double> record_times;  // the writer's, read after it is joined
  std::thread writer;
  if (writing) {
    writer = std::thread([&] {
      const std::vector<std::string> apps = {"chrome.exe", "Code.exe", "WINWORD.EXE", "Slack"};
      std::mt19937 rng(3);
      while (!stop.load()) {
        vesk::core::QARecord rec{.question = RandomText(rng, 8),
                                 .answer = RandomText(rng, 60),
                                 .context = MakeSnapshot(apps[rng() % apps.size()])};
        const auto start = std::chrono::steady_clock::now();
        if ((*store)->Record(base::Context::Background(), rec).ok()) {
          record_times.push_back(Milliseconds(std::chrono::steady_clock::now() - start));
        }
      }
    });
  }

  std::vector<double> samples;
  size_t i = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto recall =
        (*store)->Recall(base::Context::Background(), questions[i++ % questions.size()], snapshot);
    samples.push_back(Milliseconds(std::chrono::steady_clock::now() - start));
    benchmark::DoNotOptimize(recall);
  }
  stop = true;
  if (writer.joinable()) writer.join();
  ReportPercentiles(state, std::move(samples));
  if (writing) {
    state.counters["records"] = static_cast<double>(record_times.size());
    ReportPercentiles(state, std::move(record_times), "record_");
  }
}
BENCHMARK(BM_RecallLatency10k)
    ->ArgName("writing")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3000)
    ->Unit(benchmark::kMicrosecond);

// The first recall of a store just opened over a 10,000-record log (the replay is not timed),
// against the second one.
void BM_FirstRecallAfterStart10k(benchmark::State& state) {
  const std::string& home = LoggedHome();
  const auto snapshot = MakeSnapshot("Code.exe");
  std::vector<double> second;
  for (auto _ : state) {
    state.PauseTiming();
    auto store = vesk::memory::Store::New(home);
    if (!store.ok()) {
      state.SkipWithError(store.error().Text().c_str());
      return;
    }
    state.ResumeTiming();
    auto first = (*store)->Recall(base::Context::Background(), "budget review meeting", snapshot);
    benchmark::DoNotOptimize(first);
    state.PauseTiming();
    const auto start = std::chrono::steady_clock::now();
    auto then = (*store)->Recall(base::Context::Background(), "budget review meeting", snapshot);
    second.push_back(Milliseconds(std::chrono::steady_clock::now() - start));
    benchmark::DoNotOptimize(then);
    store->reset();  // the teardown is not timed either
    state.ResumeTiming();
  }
  double sum = 0;
  for (double s : second) sum += s;
  state.counters["second_ms"] = second.empty() ? 0 : sum / static_cast<double>(second.size());
}
BENCHMARK(BM_FirstRecallAfterStart10k)->Iterations(8)->Unit(benchmark::kMillisecond);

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
  const std::vector<std::string> questions = Questions();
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
