// Serving other programs, measured end to end on the loopback address with real sockets:
//   BM_ChatFirstToken/direct   a streamed chat request sent straight to the model endpoint, from
//                              sending it to the first content delta arriving
//   BM_ChatFirstToken/front    the same question through a running `vesk daemon`'s
//                              /v1/chat/completions; the difference to /direct is what the front
//                              and the ask pipeline add (hux is absent, so the screen read fails
//                              at once, as in daemon_bench)
//   BM_MCPRecallRoundTrip      tools/call vesk_recall over /mcp with the bearer token, against a
//                              memory of 10,000 answers, from sending to the whole reply
// The vesk program is found through VESK_BUILD_DIR:
//   VESK_BUILD_DIR=build build/bench/serve_bench
// `vesk serve --stdio` against the MCP SDK and its reference server is bench/serve_stdio.sh.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "base/fs.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "testing/vesk_daemon.h"
#include "vesk/core/records.h"
#include "vesk/memory/store.h"
#include "vesk/serve/front.h"

namespace {

using Clock = std::chrono::steady_clock;

// A model endpoint that streams its first delta at once, then finishes the answer.
class Provider {
 public:
  Provider() : server_([](base::http::ResponseWriter& w, base::http::Request&) { Serve(w); }) {
    addr_ = *server_.ListenTcp("127.0.0.1:0");
    (void)server_.Start();
  }
  ~Provider() { server_.Close(); }
  std::string url() const { return "http://" + addr_ + "/v1"; }

 private:
  static void Serve(base::http::ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    (void)w.Write(
        "data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,"
        "\"delta\":{\"role\":\"assistant\",\"content\":\"Hi\"}}]}\n\n");
    (void)w.Flush();
    (void)w.Write(
        "data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,"
        "\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n");
  }

  base::http::Server server_;
  std::string addr_;
};

// Sends `req` and returns how long the first piece holding `marker` took; the rest is drained.
base::Result<double> FirstMarkerUs(const base::http::ClientRequest& req, std::string_view marker) {
  const auto ctx = base::Context::Background();
  const auto start = Clock::now();
  ASSIGN_OR_RETURN(auto resp, base::http::DefaultTransport().RoundTrip(ctx, req));
  std::string seen;
  for (;;) {
    ASSIGN_OR_RETURN(std::string piece, resp.Read(ctx));
    if (piece.empty()) return base::Error("no " + std::string(marker) + " in " + seen);
    seen += piece;
    if (seen.find(marker) != std::string::npos) break;
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  RETURN_IF_ERROR(resp.ReadAll(ctx, 1 << 20));
  return us;
}

void BM_ChatFirstToken(benchmark::State& state) {
  static Provider provider;
  static testing_vesk::VeskDaemon daemon({.model_url = provider.url(), .hux = "/nonexistent/hux"});
  static const base::Result<void> started = daemon.Start();
  if (!started.ok()) {
    state.SkipWithError(started.error().Text().c_str());
    return;
  }
  const bool front = state.range(0) == 1;
  base::http::ClientRequest req{.method = "POST"};
  req.headers.Set("Content-Type", "application/json");
  if (front) {
    req.url = daemon.serve_url() + "/v1/chat/completions";
    req.headers.Set("Authorization", "Bearer " + daemon.token());
  } else {
    req.url = provider.url() + "/chat/completions";
    req.headers.Set("Authorization", "Bearer test-key");
  }
  req.body =
      R"({"model":"vesk","stream":true,"messages":[{"role":"user","content":"why is the sky blue"}]})";
  for (auto _ : state) {
    auto us = FirstMarkerUs(req, "\"content\":\"");
    if (!us.ok()) {
      state.SkipWithError(us.error().Text().c_str());
      return;
    }
    state.SetIterationTime(*us / 1e6);
  }
  state.SetLabel(front ? "front" : "direct");
}
BENCHMARK(BM_ChatFirstToken)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(300);

// A data folder whose memory log holds 10,000 answers, made once and removed at exit.
struct Memory {
  std::string home = *base::MakeTempDir("", "vesk-serve-bench-*");
  std::unique_ptr<vesk::memory::Store> store;

  Memory() {
    const std::vector<std::string> apps = {"chrome.exe", "Code.exe", "WINWORD.EXE", "Slack"};
    std::vector<std::string> words = {"release", "meeting", "friday", "review", "budget",
                                      "report",  "plan",    "train",  "lyon",   "noon"};
    for (int i = 0; i < 2000; ++i) words.push_back("term" + std::to_string(i));
    std::mt19937 rng(1);
    auto text = [&](int n) {
      std::string t;
      for (int i = 0; i < n; ++i) t += words[rng() % words.size()] + " ";
      return t;
    };
    std::string log;
    for (int i = 0; i < 10000; ++i) {
      auto snap = std::make_shared<vesk::core::Snapshot>();
      snap->foreground.app = apps[rng() % apps.size()];
      snap->summary = "Foreground: " + snap->foreground.app;
      vesk::core::QARecord rec{.id = "id" + std::to_string(i),
                               .ts = std::chrono::system_clock::now(),
                               .question = text(8),
                               .answer = text(60),
                               .context = snap};
      log += vesk::core::Encode(rec) + "\n";
    }
    (void)base::MakeDirs(home + "/memory");
    (void)base::WriteFileAtomic(home + "/" + vesk::memory::kLogPath, log);
    store = *vesk::memory::Store::New(home);
  }
  ~Memory() { (void)base::RemoveAll(home); }
};

void BM_MCPRecallRoundTrip(benchmark::State& state) {
  static Memory memory;
  vesk::serve::Deps deps{.memory = memory.store.get()};
  auto [ctx, stop] = base::WithCancel(base::Context::Background());
  std::string addr;
  std::mutex mu;
  std::condition_variable cv;
  std::thread front([&, ctx = ctx] {
    (void)vesk::serve::ListenAndServe(ctx,
                                      {.addr = "127.0.0.1:0",
                                       .token = "bench-token",
                                       .on_listening =
                                           [&](const std::string& bound) {
                                             std::lock_guard lock(mu);
                                             addr = bound;
                                             cv.notify_all();
                                           }},
                                      deps);
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !addr.empty(); });
  }
  base::http::ClientRequest req{.method = "POST", .url = "http://" + addr + "/mcp"};
  req.headers.Set("Authorization", "Bearer bench-token");
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json, text/event-stream");
  req.body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"vesk_recall",)"
             R"("arguments":{"query":"when is the budget review meeting on friday"}}})";
  size_t bytes = 0;
  for (auto _ : state) {
    auto got = base::http::Fetch(base::Context::Background(), base::http::DefaultTransport(), req,
                                 1 << 20);
    if (!got.ok() || got->status != 200 || got->body.find(R"(\"hits\":[{)") == std::string::npos) {
      state.SkipWithError(got.ok() ? got->body.c_str() : got.error().Text().c_str());
      break;
    }
    bytes = got->body.size();
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  stop();
  front.join();
}
BENCHMARK(BM_MCPRecallRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

}  // namespace
