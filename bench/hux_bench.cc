// The desktop bridge on a real X desktop (Xvfb and openbox started here, windows of hux_xwin):
// one `hux window list --json` with 50 windows, process start included; the time from a focus
// change to the `watch window` line; and the CPU time `watch window` uses while nothing changes.
//   make build && ./build/bench/hux_bench
// (VESK_BUILD_DIR tells it where hux and tests/hux_xwin are; `make bench` sets it.)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/process.h"
#include "base/strings.h"
#include "hux/desktop_session.h"

namespace {

using namespace std::chrono_literals;

// One desktop for every benchmark of the program.
struct Desktop {
  testing_hux::XSession x;
  std::unique_ptr<testing_hux::XClient> client;
  std::vector<std::string> windows;
  std::string error;

  Desktop() {
    if (auto why = testing_hux::XSession::Missing()) {
      error = *why;
      return;
    }
    if (!base::Exists(testing_hux::HuxPath())) {
      error = "no hux at " + testing_hux::HuxPath() + " (set VESK_BUILD_DIR)";
      return;
    }
    if (!x.Start()) {
      error = x.Error();
      return;
    }
    client = std::make_unique<testing_hux::XClient>(x);
    for (int i = 0; i < 50; ++i) windows.push_back(client->Open("window " + std::to_string(i)));
    // Wait until the window manager lists all of them.
    testing_vesk::Eventually([&] {
      auto out = testing_hux::Hux({"window", "list", "--json"}, x.Env());
      return out.status.ok() && out.stdout_text.find(windows.back()) != std::string::npos;
    });
  }
};

Desktop& TheDesktop() {
  static Desktop* desktop = new Desktop();
  return *desktop;
}

void BM_WindowList50(benchmark::State& state) {
  Desktop& d = TheDesktop();
  if (!d.error.empty()) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  for (auto _ : state) {
    auto out = testing_hux::Hux({"window", "list", "--json"}, d.x.Env());
    if (!out.status.ok()) {
      state.SkipWithError(out.stderr_text.c_str());
      return;
    }
    benchmark::DoNotOptimize(out.stdout_text);
  }
}
BENCHMARK(BM_WindowList50)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Starts `hux watch window` and waits for its first line (after one focus change).
std::unique_ptr<base::Process> StartWatch(Desktop& d) {
  base::ProcessOptions opts(testing_hux::HuxPath(), {"watch", "window", "--interval=300ms"});
  opts.extra_env = d.x.Env();
  opts.stdout_mode = base::Stdio::kPipe;
  auto p = base::Process::Start(base::Context::Background(), opts);
  if (!p.ok()) return nullptr;
  auto watch = std::make_unique<base::Process>(std::move(*p));
  for (int i = 0;; ++i) {
    d.client->Activate(d.windows[static_cast<size_t>(i) % 2]);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 500ms);
    auto line = watch->ReadLine(ctx);
    if (line.ok() && *line) return watch;
    if (i == 20) return nullptr;
  }
}

void BM_WatchLatency(benchmark::State& state) {
  Desktop& d = TheDesktop();
  if (!d.error.empty()) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  auto watch = StartWatch(d);
  if (!watch) {
    state.SkipWithError("watch window gave no line");
    return;
  }
  size_t i = 2;
  for (auto _ : state) {
    // Past the coalescing interval, so each change is reported at once.
    state.PauseTiming();
    std::this_thread::sleep_for(350ms);
    const std::string& id = d.windows[i++ % d.windows.size()];
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    d.client->Activate(id);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
    auto line = watch->ReadLine(ctx);
    if (!line.ok() || !*line) {
      state.SkipWithError("no line within 5 s");
      return;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  (void)watch->Kill();
}
BENCHMARK(BM_WatchLatency)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

// Clock ticks of user and system time the process has used.
long CpuTicks(int pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return -1;
  const std::vector<std::string> f = base::Fields(stat->substr(stat->rfind(')') + 1));
  return std::strtol(f[11].c_str(), nullptr, 10) + std::strtol(f[12].c_str(), nullptr, 10);
}

void BM_WatchIdleCpu(benchmark::State& state) {
  Desktop& d = TheDesktop();
  if (!d.error.empty()) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  auto watch = StartWatch(d);
  if (!watch) {
    state.SkipWithError("watch window gave no line");
    return;
  }
  long ticks = 0;
  for (auto _ : state) {
    const long before = CpuTicks(watch->Pid());
    std::this_thread::sleep_for(5s);  // nothing changes meanwhile
    ticks += CpuTicks(watch->Pid()) - before;
  }
  state.counters["cpu_ms_per_5s_idle"] = static_cast<double>(ticks) * 1000.0 /
                                         static_cast<double>(::sysconf(_SC_CLK_TCK)) /
                                         static_cast<double>(state.iterations());
  (void)watch->Kill();
}
BENCHMARK(BM_WatchIdleCpu)->Iterations(2)->Unit(benchmark::kSecond);

}  // namespace
