// Model client costs: the client-side cost of one streamed delta (read the SSE frame, decode the
// chunk, emit the "text" event, hand it to the reader) with a loopback provider streaming
// 100,000 deltas, and the wall time of a turn whose ten read-only tools each sleep 100 ms.
//
//   ./build/bench/quorvex_bench --benchmark_filter=StreamDeltas

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "quorvex/client.h"
#include "quorvex/fake_provider.h"

namespace {

using quorvex::Json;
using testing_quorvex::FakeProvider;
using testing_quorvex::Reply;

constexpr int kDeltas = 100000;

// One realistic chunk of an OpenAI stream carrying `piece`.
std::string Frame(const std::string& piece) {
  return R"(data: {"id":"chatcmpl-9aQ1bX","object":"chat.completion.chunk","created":1765700000,)"
         R"("model":"gpt-4o-mini","system_fingerprint":"fp_1","choices":[{"index":0,"delta":)"
         R"({"content":")" +
         piece + R"("},"logprobs":null,"finish_reason":null}]})" + "\n\n";
}

// The whole stream, in pieces of 500 frames.
Reply DeltaStream() {
  Reply r{.headers = {{"Content-Type", "text/event-stream"}}};
  std::string piece;
  for (int i = 0; i < kDeltas; ++i) {
    piece += Frame(i % 2 == 0 ? " tok" : "en");
    if ((i + 1) % 500 == 0) {
      r.pieces.push_back(std::move(piece));
      piece.clear();
    }
  }
  r.pieces.push_back(std::move(piece) + "data: [DONE]\n\n");
  return r;
}

void BM_StreamDeltas(benchmark::State& state) {
  FakeProvider provider;
  const Reply stream = DeltaStream();
  provider.SetResponder([&stream](const Json&) { return stream; });
  quorvex::Client client = quorvex::CreateClient(
      {.base_url = provider.BaseURL(), .model = "m", .api_key = "k", .retries = -1});
  for (auto _ : state) {
    int64_t deltas = 0;
    auto result = client.AskStream(base::Context::Background(), "go", nullptr, "",
                                   [&deltas](std::string_view) { ++deltas; });
    if (!result.ok() || deltas != kDeltas) {
      state.SkipWithError(result.ok() ? "wrong number of deltas" : result.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(result->text.size());
  }
  state.SetItemsProcessed(state.iterations() * kDeltas);
  state.counters["us_per_delta"] = benchmark::Counter(
      static_cast<double>(kDeltas) * 1e-6,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StreamDeltas)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The same stream read through the event queue of StreamWithID by another thread.
void BM_StreamDeltasThroughQueue(benchmark::State& state) {
  FakeProvider provider;
  const Reply stream = DeltaStream();
  provider.SetResponder([&stream](const Json&) { return stream; });
  quorvex::Client client = quorvex::CreateClient(
      {.base_url = provider.BaseURL(), .model = "m", .api_key = "k", .retries = -1});
  for (auto _ : state) {
    auto queue = client.StreamWithID(base::Context::Background(), "go", nullptr, "");
    if (!queue.ok()) {
      state.SkipWithError(queue.error().Text().c_str());
      return;
    }
    int64_t deltas = 0;
    while (auto ev = (*queue)->Receive()) deltas += ev->type == "text" ? 1 : 0;
    if (deltas != kDeltas) {
      state.SkipWithError("wrong number of deltas");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kDeltas);
  state.counters["us_per_delta"] = benchmark::Counter(
      static_cast<double>(kDeltas) * 1e-6,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StreamDeltasThroughQueue)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_ParallelToolTurn(benchmark::State& state) {
  FakeProvider provider;
  Json calls = Json::array();
  for (int i = 0; i < 10; ++i) {
    calls.push_back(Json{{"id", "call_" + std::to_string(i)},
                         {"type", "function"},
                         {"function", Json{{"name", "nap"}, {"arguments", "{}"}}}});
  }
  const Json tool_turn{{"choices", Json::array({Json{{"message", Json{{"role", "assistant"},
                                                                      {"content", nullptr},
                                                                      {"tool_calls", calls}}}}})}};
  provider.SetResponder([&tool_turn](const Json& body) {
    const bool answered = body["messages"].back()["role"] == "tool";
    return testing_quorvex::JsonReply(answered ? testing_quorvex::TextCompletion("rested")
                                               : tool_turn);
  });
  auto toolkit = std::make_shared<quorvex::Toolkit>(std::vector<quorvex::Tool>{quorvex::Tool{
      .name = "nap",
      .execute = [](const Json&, quorvex::ToolContext&) -> base::Result<quorvex::ToolResult> {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return quorvex::ToolResult{.output = "slept"};
      },
      .hints = quorvex::ToolHints{.read_only = true}}});
  quorvex::Client client = quorvex::CreateClient(
      {.base_url = provider.BaseURL(), .model = "m", .api_key = "k", .retries = -1});
  for (auto _ : state) {
    auto result = client.Run(base::Context::Background(), "rest", toolkit);
    if (!result.ok() || result->tool_calls.size() != 10) {
      state.SkipWithError("tool turn failed");
      return;
    }
  }
}
BENCHMARK(BM_ParallelToolTurn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
