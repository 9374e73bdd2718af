// The settings page as a user meets it, against a real `vesk daemon` (fake hux, the model
// endpoint on the discard port: nothing here asks a question).
//   BM_ServePage              GET /settings through the handler; the page's size is the counter
//                             page_bytes
//   BM_SaveToReconfigured     PUT /settings/api/config over the HTTP front until its answer: the
//                             file is written and the new backend is in place when it comes
//   BM_FirstPaintWithData     headless Chromium (bench/settings_paint.mjs, playwright-core from
//                             tests/interop): from the start of the navigation to the form
//                             showing the saved configuration, painted; skipped without node or
//                             Chromium
// Needs VESK_BUILD_DIR and VESK_SOURCE_DIR, e.g.
//   VESK_BUILD_DIR=build-rel VESK_SOURCE_DIR=. build-rel/bench/settings_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/http_client.h"
#include "base/json.h"
#include "base/process.h"
#include "testing/aimock.h"
#include "testing/temp_dir.h"
#include "testing/vesk_daemon.h"
#include "vesk/settings/settings.h"

namespace {

// One daemon for the whole program, its backend from config.json; stopped at exit.
testing_vesk::VeskDaemon& Daemon() {
  static std::unique_ptr<testing_vesk::VeskDaemon> daemon;
  if (!daemon) {
    daemon = std::make_unique<testing_vesk::VeskDaemon>(
        testing_vesk::VeskDaemon::Options{.agent_env = false});
    (void)daemon->WriteConfig(R"({"agent":{"backend":"llm","base_url":"http://127.0.0.1:9/v1",)"
                              R"("model":"model-a","key_env":"VESK_TEST_KEY"}})");
    if (auto started = daemon->Start(); !started.ok()) {
      std::fprintf(stderr, "%s\n", started.error().Text().c_str());
      std::exit(1);
    }
  }
  return *daemon;
}

void BM_ServePage(benchmark::State& state) {
  testing_vesk::TempDir dir;
  base::http::Handler handler =
      vesk::settings::Handler({.dir = dir.path(), .token = "t", .hux = "true", .zum = "true"});
  for (auto _ : state) {
    base::http::Request r;
    r.method = "GET";
    r.target = r.path = "/settings";
    r.headers.Set("Host", "127.0.0.1:7878");
    base::http::ResponseRecorder w;
    handler(w, r);
    benchmark::DoNotOptimize(w.body().size());
  }
  state.counters["page_bytes"] = static_cast<double>(vesk::settings::PageHTML().size());
}
BENCHMARK(BM_ServePage);

void BM_SaveToReconfigured(benchmark::State& state) {
  testing_vesk::VeskDaemon& d = Daemon();
  base::Json cfg = {{"agent",
                     {{"backend", "llm"},
                      {"base_url", "http://127.0.0.1:9/v1"},
                      {"model", "model-a"},
                      {"key_env", "VESK_TEST_KEY"}}}};
  int n = 0;
  for (auto _ : state) {
    cfg["agent"]["model"] = (n++ % 2 == 0) ? "model-b" : "model-a";
    base::http::ClientRequest req{.method = "PUT", .url = d.serve_url() + "/settings/api/config"};
    req.headers.Set("Authorization", "Bearer " + d.token());
    req.headers.Set("Content-Type", "application/json");
    req.body = base::Marshal(cfg);
    auto got = base::http::Fetch(base::Context::Background(), base::http::DefaultTransport(), req,
                                 size_t{1} << 20);
    if (!got.ok() || got->status != 200) {
      state.SkipWithError("save failed");
      return;
    }
  }
}
BENCHMARK(BM_SaveToReconfigured)->Unit(benchmark::kMillisecond);

void BM_FirstPaintWithData(benchmark::State& state) {
  const std::string script = testing_vesk::SourceDir() + "/bench/settings_paint.mjs";
  if (!base::LookPath("node").ok() || !base::Exists("/usr/bin/chromium")) {
    state.SkipWithError("node or /usr/bin/chromium is missing");
    return;
  }
  testing_vesk::VeskDaemon& d = Daemon();
  base::ProcessOptions opts("node", {script, d.serve_url() + "/settings", d.token()});
  opts.stdin_mode = base::Stdio::kPipe;
  opts.stdout_mode = base::Stdio::kPipe;
  auto started = base::Process::Start(base::Context::Background(), opts);
  if (!started.ok()) {
    state.SkipWithError(started.error().Text().c_str());
    return;
  }
  base::Process node = std::move(started).value();
  auto load = [&node]() -> double {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    if (!node.Write(ctx, "go\n").ok()) return -1;
    auto line = node.ReadLine(ctx);
    if (!line.ok() || !*line) return -1;
    return std::stod(**line);
  };
  if (load() < 0) {  // the browser's own start-up is not part of a page load
    state.SkipWithError("the page did not load in Chromium");
    return;
  }
  for (auto _ : state) {
    const double ms = load();
    if (ms < 0) {
      state.SkipWithError("the page did not load in Chromium");
      break;
    }
    state.SetIterationTime(ms / 1000);
  }
  node.CloseStdin();
  (void)node.Wait(base::Context::Background());
}
BENCHMARK(BM_FirstPaintWithData)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
