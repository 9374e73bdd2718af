// Overhead of the local API over its Unix socket: the round trip of a /query whose asker answers
// at once, and the rate at which one client receives streamed token events.
#include <benchmark/benchmark.h>

#include <thread>

#include "base/http_client.h"
#include "testing/temp_dir.h"
#include "vesk/api/client.h"
#include "vesk/api/dir.h"
#include "vesk/api/handler.h"

namespace {

using namespace vesk;

class Store : public core::SnapshotSource {
 public:
  // Every Get returns the same empty snapshot, so queries carry no screen state.
  core::SnapshotRef snap = std::make_shared<core::Snapshot>();
  core::SnapshotRef Get() const override { return snap; }
};

class Asker : public core::Asker {
 public:
  int tokens = 1;
  base::Result<void> Ask(const base::Context&, const core::Query&, const core::SnapshotRef&,
                         const core::Emit& emit) override {
    // Emits tokens "token" events followed by exactly one "answer" event.
    for (int i = 0; i < tokens; ++i) emit({.type = "token", .text = "tok "});
    emit({.type = "answer", .text = "done"});
    return base::Ok();
  }
};

// Runs the API handler in-process on a socket in a temporary folder. Because dir is declared
// first, it is destroyed last, after the destructor body has joined the server thread.
struct Daemon {
  testing_vesk::TempDir dir;
  Store store;
  Asker asker;
  std::string token;
  std::unique_ptr<api::Listener> listener;
  std::thread thread;
  base::CancelFunc cancel;

  explicit Daemon(int tokens) {
    asker.tokens = tokens;
    token = *api::EnsureToken(dir.path());
    listener = std::move(*api::Listen(dir.path()));
    // The destructor's cancel() is the only thing that makes Serve return, so join() relies on it
    // having run first.
    auto [ctx, c] = base::WithCancel(base::Context::Background());
    cancel = c;
    api::Deps deps{&store, token, &asker, nullptr, nullptr, {}};
    // The thread captures this, so a Daemon must not be copied or moved while it runs.
    thread =
        std::thread([this, ctx = ctx, deps] { (void)listener->Serve(ctx, api::NewHandler(deps)); });
  }
  ~Daemon() {
    cancel();
    thread.join();
  }
};

void BM_QueryRoundTrip(benchmark::State& state) {
  Daemon d(1);
  auto client = api::Client(d.dir.path());
  for (auto _ : state) {
    auto resp =
        client.Do(base::Context::Background(), "POST", "/query", d.token, R"({"text":"hi"})");
    // ReadAll is capped at 1 MiB, which is ample for one token and one answer.
    auto body = resp->ReadAll(base::Context::Background(), 1 << 20);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_QueryRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_StreamedTokens(benchmark::State& state) {
  constexpr int kTokens = 100000;
  Daemon d(kTokens);
  auto client = api::Client(d.dir.path());
  for (auto _ : state) {
    auto resp =
        client.Do(base::Context::Background(), "POST", "/query", d.token, R"({"text":"hi"})");
    // The cap is raised to 1 GiB because each of the 100,000 token events arrives in the body.
    auto body = resp->ReadAll(base::Context::Background(), size_t{1} << 30);
    benchmark::DoNotOptimize(body);
  }
  // kIsRate divides iterations × 100,000 by elapsed time. For example, 3 iterations in 1.5 s give
  // 200,000 events/s.
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kTokens,
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StreamedTokens)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
