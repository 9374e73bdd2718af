// The daemon as a user meets it: `vesk daemon` started as a child process on a fresh data
// folder (no router model, no hux, no HTTP front), with a local OpenAI-style provider.
//   BM_StartToSocketReady   from spawning `vesk daemon` on an existing data folder to its
//                           "listening" log line
//   BM_FirstTokenLatency    from the provider flushing its first delta to the token event
//                           reaching a client of the socket API
// The idle resident memory after start is reported as the counter rss_kb.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "base/http_server.h"
#include "base/process.h"
#include "base/sse.h"
#include "testing/temp_dir.h"
#include "vesk/api/client.h"
#include "vesk/api/dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string VeskProgram() {
  const char* dir = std::getenv("VESK_BUILD_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/vesk";
}

// A provider that streams one delta, notes when it flushed it, then finishes the answer.
class Provider {
 public:
  Provider() : server_([this](base::http::ResponseWriter& w, base::http::Request&) { Serve(w); }) {
    addr_ = *server_.ListenTcp("127.0.0.1:0");
    (void)server_.Start();
  }
  ~Provider() { server_.Close(); }

  std::string url() const { return "http://" + addr_ + "/v1"; }
  Clock::time_point flushed() {
    std::lock_guard lock(mu_);
    return flushed_;
  }

 private:
  void Serve(base::http::ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    (void)w.Write(
        "data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,"
        "\"delta\":{\"role\":\"assistant\",\"content\":\"Hi\"}}]}\n\n");
    {
      // Noted just before the flush: the client may see the token before Flush returns.
      std::lock_guard lock(mu_);
      flushed_ = Clock::now();
    }
    (void)w.Flush();
    (void)w.Write(
        "data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,"
        "\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n");
  }

  base::http::Server server_;
  std::string addr_;
  std::mutex mu_;
  Clock::time_point flushed_;
};

struct Daemon {
  testing_vesk::TempDir dir;
  std::unique_ptr<base::Process> process;

  base::Result<void> Start(const std::string& model_url) {
    base::ProcessOptions opts(VeskProgram(), {"daemon"});
    opts.extra_env = {
        "VESK_HOME=" + dir.path(), "VESK_HUX=/nonexistent/hux",      "VESK_SERVE_ADDR=off",
        "VESK_AGENT=llm",          "VESK_LLM_BASE_URL=" + model_url, "VESK_LLM_KEY_ENV=BENCH_KEY",
        "BENCH_KEY=none"};
    opts.stderr_mode = base::Stdio::kPipe;
    ASSIGN_OR_RETURN(base::Process p, base::Process::Start(base::Context::Background(), opts));
    process = std::make_unique<base::Process>(std::move(p));
    for (;;) {
      ASSIGN_OR_RETURN(auto line,
                       process->ReadLine(base::Context::Background(), base::Stream::kStderr));
      if (!line) return base::Error("the daemon ended");
      if (line->find("veskd listening on") != std::string::npos) return base::Ok();
    }
  }

  long RssKB() const {
    std::ifstream status("/proc/" + std::to_string(process->Pid()) + "/status");
    std::string key;
    long value = 0;
    while (status >> key) {
      if (key == "VmRSS:") {
        status >> value;
        return value;
      }
    }
    return 0;
  }

  ~Daemon() {
    if (!process) return;
    ::kill(process->Pid(), SIGTERM);
    (void)process->Wait(base::Context::Background());
  }
};

void BM_StartToSocketReady(benchmark::State& state) {
  long rss = 0;
  for (auto _ : state) {
    // A returning user: the data folder and its token exist.
    state.PauseTiming();
    Daemon d;
    (void)vesk::api::EnsureToken(d.dir.path());
    state.ResumeTiming();
    if (!d.Start("http://127.0.0.1:9/v1").ok()) {
      state.SkipWithError("the daemon did not start");
      return;
    }
    state.PauseTiming();
    std::this_thread::sleep_for(500ms);  // idle after start
    rss = d.RssKB();
    state.ResumeTiming();
  }
  state.counters["rss_kb"] = static_cast<double>(rss);
}
BENCHMARK(BM_StartToSocketReady)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_FirstTokenLatency(benchmark::State& state) {
  Provider provider;
  Daemon d;
  if (!d.Start(provider.url()).ok()) {
    state.SkipWithError("the daemon did not start");
    return;
  }
  auto token = *vesk::api::ReadToken(d.dir.path());
  auto client = vesk::api::Client(d.dir.path());
  double total_us = 0;
  for (auto _ : state) {
    auto resp = client.Do(base::Context::Background(), "POST", "/query", token,
                          R"({"text":"why is the sky blue"})");
    if (!resp.ok()) {
      state.SkipWithError(resp.error().Text().c_str());
      return;
    }
    base::sse::LineReader lines;
    bool seen = false;
    while (!seen) {
      auto chunk = resp->Read(base::Context::Background());
      if (!chunk.ok() || chunk->empty()) break;
      lines.Feed(*chunk);
      while (auto line = lines.Next()) {
        if (!line->has_value()) break;
        if ((*line)->find("\"type\":\"token\"") != std::string_view::npos) {
          const auto got = Clock::now();
          total_us += std::chrono::duration<double, std::micro>(got - provider.flushed()).count();
          seen = true;
          break;
        }
      }
    }
    (void)resp->ReadAll(base::Context::Background(), 1 << 20);
  }
  state.counters["first_token_us"] =
      benchmark::Counter(total_us / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_FirstTokenLatency)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
