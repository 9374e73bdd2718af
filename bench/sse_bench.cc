// Event-stream parsing throughput: 100,000 small chat-completion chunks ("data: {...}" frames
// as model providers stream them), fed in 16 KiB pieces the way a network read delivers them.
// Reports bytes and events per second for the event reader and for line-level reading.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/sse.h"

namespace {

// Built once on first use and shared by both benchmarks. Each frame is one "data:" line closed by
// a blank line. The token number cycles through 0 to 999, so frames differ slightly in length. The
// stream ends with a "[DONE]" frame.
constexpr int kFrames = 100'000;
constexpr size_t kPiece = 16 * 1024;

const std::string& Stream() {
  static const std::string stream = [] {
    std::string s;
    for (int i = 0; i < kFrames; ++i) {
      s += R"(data: {"id":"chatcmpl-8x1","object":"chat.completion.chunk","created":1700000000,)"
           R"("model":"gpt-4o-mini","choices":[{"index":0,"delta":{"content":"tok)" +
           std::to_string(i % 1000) + R"( "},"finish_reason":null}]})" + "\n\n";
    }
    s += "data: [DONE]\n\n";
    return s;
  }();
  return stream;
}

void BM_EventReader(benchmark::State& state) {
  const std::string& stream = Stream();
  int64_t events = 0;
  for (auto _ : state) {
    base::sse::EventReader reader;
    // substr clamps the last piece to what is left of the stream. A frame can be split across two
    // pieces, so the reader must keep partial input between Feed calls, and the inner loop drains
    // every complete event after each Feed.
    for (size_t off = 0; off < stream.size(); off += kPiece) {
      reader.Feed(std::string_view(stream).substr(off, kPiece));
      for (;;) {
        auto next = reader.Next();
        // The loop stops on an error, or when no complete event is buffered yet; the rest arrives
        // with the next Feed.
        if (!next.ok() || !*next) break;
        benchmark::DoNotOptimize(next->value().data.data());
        ++events;
      }
    }
  }
  // With kIsRate, the events total is divided by elapsed time, so it reports events per second
  // next to bytes per second.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
  state.counters["events"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EventReader)->Unit(benchmark::kMillisecond);

void BM_DataLines(benchmark::State& state) {
  const std::string& stream = Stream();
  int64_t events = 0;
  for (auto _ : state) {
    base::sse::LineReader reader;
    for (size_t off = 0; off < stream.size(); off += kPiece) {
      reader.Feed(std::string_view(stream).substr(off, kPiece));
      for (;;) {
        auto next = reader.Next();
        if (!next.ok() || !*next) break;
        std::string_view line = **next;
        // Any line not starting with "data:" is skipped, so the count covers the same frames as
        // the event reader.
        if (!line.starts_with("data:")) continue;
        benchmark::DoNotOptimize(line.data());
        ++events;
      }
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
  state.counters["events"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DataLines)->Unit(benchmark::kMillisecond);

}  // namespace
