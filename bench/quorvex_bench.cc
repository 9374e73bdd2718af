// Model client costs: the client-side cost of one streamed delta (read the SSE frame, decode the
// chunk, emit the "text" event, hand it to the reader) with a loopback provider streaming
// 100,000 deltas, in the OpenAI and the Anthropic dialect; the wall time of a turn whose ten
// read-only tools each sleep 100 ms; the tier plan of 1,000 tools; and the memory a 10 MB image
// costs on its way into a request (peak bytes allocated, counted by this program's allocator).
//
//   ./build/bench/quorvex_bench --benchmark_filter='StreamDeltas|Tier|Image'

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.h"
#include "quorvex/client.h"
#include "quorvex/fake_provider.h"
#include "quorvex/internal.h"
#include "quorvex/parts.h"

// The allocator counts the bytes held while a benchmark asks it to (see Counting below).
namespace {
std::atomic<bool> counting{false};
std::atomic<int64_t> held{0};
std::atomic<int64_t> peak{0};

void* Allocate(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  if (counting.load(std::memory_order_relaxed)) {
    const int64_t now = held.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                        static_cast<int64_t>(malloc_usable_size(p));
    int64_t top = peak.load(std::memory_order_relaxed);
    while (now > top && !peak.compare_exchange_weak(top, now)) {
    }
  }
  return p;
}

void Release(void* p) {
  if (p == nullptr) return;
  if (counting.load(std::memory_order_relaxed)) {
    held.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
  }
  std::free(p);
}
}  // namespace

void* operator new(size_t n) { return Allocate(n); }
void* operator new[](size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }

namespace {

// Counts the bytes allocated and not yet freed from construction on; `Peak` is the most held at
// once (frees of older blocks count against it, so it never overstates).
class Counting {
 public:
  Counting() {
    held = 0;
    peak = 0;
    counting = true;
  }
  ~Counting() { counting = false; }
  int64_t Peak() const { return peak.load(); }
};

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

// The Anthropic form of the same stream: one content_block_delta event per piece.
std::string EventFrame(const std::string& piece) {
  return "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
         "\"delta\":{\"type\":\"text_delta\",\"text\":\"" +
         piece + "\"}}\n\n";
}

Reply EventDeltaStream() {
  Reply r{.headers = {{"Content-Type", "text/event-stream"}}};
  std::string piece =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_01\","
      "\"type\":\"message\",\"role\":\"assistant\",\"content\":[],\"model\":\"claude\","
      "\"usage\":{\"input_tokens\":12,\"output_tokens\":1}}}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
      "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n";
  for (int i = 0; i < kDeltas; ++i) {
    piece += EventFrame(i % 2 == 0 ? " tok" : "en");
    if ((i + 1) % 500 == 0) {
      r.pieces.push_back(std::move(piece));
      piece.clear();
    }
  }
  r.pieces.push_back(
      std::move(piece) +
      "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}"
      "\n\nevent: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":"
      "{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":100000}}\n\n"
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
  return r;
}

void BM_AnthropicStreamDeltas(benchmark::State& state) {
  FakeProvider provider;
  const Reply stream = EventDeltaStream();
  provider.SetResponder([&stream](const Json&) { return stream; });
  quorvex::Client client = quorvex::CreateClient({.base_url = provider.BaseURL(),
                                                  .style = "anthropic",
                                                  .model = "m",
                                                  .api_key = "k",
                                                  .retries = -1});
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
BENCHMARK(BM_AnthropicStreamDeltas)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The tier plan of 1,000 tools, all asked for in full, within a budget that demotes most core
// tools to listed and most listed tools to deferred.
void BM_TierPlan1000Tools(benchmark::State& state) {
  std::vector<quorvex::Tool> tools;
  quorvex::ToolTierOptions opts{.budget_tokens = state.range(0)};
  for (int i = 0; i < 1000; ++i) {
    const std::string n = std::to_string(i);
    tools.push_back(quorvex::Tool{
        .name = "tool_" + n,
        .description = "Does task " + n + " on the user's files and reports what changed." +
                       std::string(static_cast<size_t>(i % 90), '.') + "\nMore details.",
        .input_schema = Json{{"type", "object"},
                             {"properties", Json{{"path", Json{{"type", "string"}}},
                                                 {"mode" + n, Json{{"type", "number"}}}}}}});
    opts.core.push_back("tool_" + n);
  }
  opts.usage_count = [](const std::string& name) -> int64_t { return name.size() % 4; };
  size_t deferred = 0;
  for (auto _ : state) {
    quorvex::internal::TierPlan plan = quorvex::internal::BuildTierPlan(opts, tools);
    deferred = plan.deferred.size();
    benchmark::DoNotOptimize(plan.search.description.size());
  }
  state.counters["deferred"] = static_cast<double>(deferred);
}
BENCHMARK(BM_TierPlan1000Tools)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

// A transport that answers every request at once and keeps only the size of what was sent.
class SizeTransport : public base::http::Transport {
 public:
  explicit SizeTransport(std::string answer) : answer_(std::move(answer)) {}
  base::Result<base::http::Response> RoundTrip(const base::Context&,
                                               const base::http::ClientRequest& req) override {
    sent = req.body.size();
    base::http::Response resp{.status = 200, .method = req.method, .url = req.url};
    resp.headers.Set("Content-Type", "application/json");
    resp.body = base::http::StringBody(answer_);
    return resp;
  }
  size_t sent = 0;

 private:
  std::string answer_;
};

// A 10 MB image (13.3 MB of base64) as the prompt of a run, in each dialect: the peak of bytes
// allocated during the run beyond the prompt itself, against the size of the payload. The run
// keeps one copy in its transcript; the request is the other. Counter "extra_copies" is the
// peak divided by the payload, less those two.
void BM_ImagePart10MB(benchmark::State& state) {
  const bool anthropic = state.range(0) == 1;
  const quorvex::ContentPart image =
      quorvex::EncodeBytes(std::string(size_t{10} << 20, '\x5a'), "image/png", "image");
  const Json prompt = Json::array({quorvex::ToJson(image)});
  const double payload = static_cast<double>(image.data.size());
  const std::string answer = anthropic ? base::Marshal(testing_quorvex::AnthropicMessage(
                                             Json::array({testing_quorvex::TextBlock("a cat")})))
                                       : base::Marshal(testing_quorvex::TextCompletion("a cat"));
  auto transport = std::make_shared<SizeTransport>(answer);
  quorvex::Client client = quorvex::CreateClient({.base_url = "http://127.0.0.1:1/v1",
                                                  .style = anthropic ? "anthropic" : "openai",
                                                  .model = "m",
                                                  .api_key = "k",
                                                  .retries = -1,
                                                  .http_client = transport});
  int64_t most = 0;
  for (auto _ : state) {
    Counting count;
    auto result =
        client.RunWithHistory(base::Context::Background(), prompt, nullptr, Json::array());
    if (!result.ok()) {
      state.SkipWithError(result.error().Text().c_str());
      return;
    }
    most = std::max(most, count.Peak());
  }
  state.counters["payload_MB"] = payload / 1e6;
  state.counters["request_MB"] = static_cast<double>(transport->sent) / 1e6;
  state.counters["peak_MB"] = static_cast<double>(most) / 1e6;
  state.counters["extra_copies"] = static_cast<double>(most) / payload - 2.0;
}
BENCHMARK(BM_ImagePart10MB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
