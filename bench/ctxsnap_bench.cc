// The context store's hot paths: reading the current snapshot while refreshes publish new ones,
// and building a snapshot (copying the lists, finding the foreground, writing the summary).
//   build-rel/ctxsnap_bench --benchmark_filter=. --benchmark_min_time=1
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "vesk/ctxsnap/store.h"
#include "vesk/ctxsnap/summary.h"

namespace {

using vesk::ctxsnap::ChangeStream;
using vesk::ctxsnap::Source;
using vesk::ctxsnap::Store;

std::vector<vesk::core::Window> MakeWindows(int n) {
  const char* apps[] = {"Code", "Terminal", "Chrome", "Slack", "Files", "Outlook", "Spotify"};
  std::vector<vesk::core::Window> windows;
  for (int i = 0; i < n; ++i) {
    windows.push_back({.id = "0x" + std::to_string(1000 + i),
                       .title = "Window title number " + std::to_string(i),
                       .app = apps[i % 7],
                       .pid = 4000 + i % 7,
                       .monitor = i % 2,
                       .focused = i == 0,
                       .kind = i % 7 == 2 ? "browser" : "app"});
  }
  return windows;
}

std::vector<vesk::core::Tab> MakeTabs(int n) {
  const char* apps[] = {"Chrome", "Firefox", "Edge"};
  std::vector<vesk::core::Tab> tabs;
  for (int i = 0; i < n; ++i) {
    tabs.push_back({.id = std::to_string(i),
                    .app = apps[i % 3],
                    .window = "0x" + std::to_string(1000 + i % 20),
                    .title = "A page with a moderately long title " + std::to_string(i),
                    .url = "https://example.com/path/to/page/" + std::to_string(i),
                    .active = i % 20 == 0});
  }
  return tabs;
}

// Answers from lists held in memory.
class MemorySource final : public Source {
 public:
  MemorySource(int windows, int tabs) : windows_(MakeWindows(windows)), tabs_(MakeTabs(tabs)) {}
  base::Result<std::vector<vesk::core::Window>> Windows(const base::Context&) override {
    return windows_;
  }
  base::Result<std::vector<vesk::core::Tab>> Tabs(const base::Context&) override { return tabs_; }
  base::Result<ChangeStream> Watch(const base::Context&) override {
    return base::Error("not watching");
  }

 private:
  std::vector<vesk::core::Window> windows_;
  std::vector<vesk::core::Tab> tabs_;
};

// A window refresh: fetch (a copy of 200 windows), build with the 500 tabs already held, publish.
void BM_RefreshWindows200x500(benchmark::State& state) {
  Store store(std::make_shared<MemorySource>(200, 500));
  const base::Context ctx = base::Context::Background();
  store.RefreshTabs(ctx);
  for (auto _ : state) store.RefreshWindows(ctx);
}
BENCHMARK(BM_RefreshWindows200x500);

// A tab refresh: fetch (a copy of 500 tabs), build with the 200 windows already held, publish.
void BM_RefreshTabs200x500(benchmark::State& state) {
  Store store(std::make_shared<MemorySource>(200, 500));
  const base::Context ctx = base::Context::Background();
  store.RefreshWindows(ctx);
  for (auto _ : state) store.RefreshTabs(ctx);
}
BENCHMARK(BM_RefreshTabs200x500);

// The summary alone for the same lists.
void BM_Summarize200x500(benchmark::State& state) {
  vesk::core::Snapshot s;
  s.windows = MakeWindows(200);
  s.tabs = MakeTabs(500);
  s.foreground = vesk::ctxsnap::ForegroundOf(*s.windows, *s.tabs);
  for (auto _ : state) benchmark::DoNotOptimize(vesk::ctxsnap::Summarize(s));
}
BENCHMARK(BM_Summarize200x500);

// Reads of the current snapshot from several threads while another thread publishes new
// snapshots as fast as it can.
Store* g_store = nullptr;
std::atomic<bool> g_stop{false};
std::thread g_refresher;

void BM_GetWhileRefreshing(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_store = new Store(std::make_shared<MemorySource>(20, 50));
    g_stop = false;
    g_refresher = std::thread([] {
      const base::Context ctx = base::Context::Background();
      while (!g_stop) {
        g_store->RefreshWindows(ctx);
        g_store->RefreshTabs(ctx);
      }
    });
  }
  for (auto _ : state) benchmark::DoNotOptimize(g_store->Get());
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    g_stop = true;
    g_refresher.join();
    delete g_store;
    g_store = nullptr;
  }
}
BENCHMARK(BM_GetWhileRefreshing)->Threads(1)->Threads(2)->UseRealTime();

// The same reads with nothing publishing.
void BM_GetQuiet(benchmark::State& state) {
  static Store* store = nullptr;
  if (state.thread_index() == 0) store = new Store(std::make_shared<MemorySource>(20, 50));
  for (auto _ : state) benchmark::DoNotOptimize(store->Get());
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete store;
    store = nullptr;
  }
}
BENCHMARK(BM_GetQuiet)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace
