// The ACP path.
//   BM_ReaderFraming      lines cut from an agent's output as it arrives in 64 KiB pieces
//                         (bytes per second)
//   BM_ReaderMessages     the same with each line read as a JSON-RPC message
//   BM_ChunkToTokenLatency  `vesk daemon` with an ACP agent (acp_chunks.mjs, node): from the
//                         agent writing a message chunk to the "token" event reaching a client
//                         of the socket API; counters chunk_us (mean) and chunk_p99_us
// The latency benchmark needs node, VESK_BUILD_DIR and VESK_SOURCE_DIR; it is skipped without.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/sse.h"
#include "quorvex/jsonrpc/stream.h"
#include "testing/vesk_daemon.h"
#include "vesk/api/client.h"
#include "vesk/api/dir.h"

namespace {

using namespace std::chrono_literals;

// About 8 MiB of session/update lines with a chunk of 60 to 260 bytes of text each, in the
// pieces a pipe read gives.
std::vector<std::string> AgentOutput() {
  std::string all;
  // Generation stops at the first message that takes the total to 8 << 20 = 8,388,608 bytes or
  // more. Text lengths cycle through 60 + i % 200: i = 0 gives 60 and i = 199 gives 259.
  for (int i = 0; all.size() < (size_t{8} << 20); ++i) {
    base::Json m = {{"jsonrpc", "2.0"},
                    {"method", "session/update"},
                    {"params",
                     {{"sessionId", "3f1c2a9e-5d7b-4c1e-9a0b-7e6d5c4b3a21"},
                      {"update",
                       {{"sessionUpdate", "agent_message_chunk"},
                        {"content",
                         {{"type", "text"},
                          {"text", std::string(60 + static_cast<size_t>(i % 200), 'a')}}}}}}}};
    all += base::Marshal(m);
    // The newline after each marshalled message is what ChunkLines cuts on, so the output is one
    // message per line.
    all += '\n';
  }
  std::vector<std::string> pieces;
  // Pieces are cut every 64 KiB with no regard for line ends, so a line can span two pieces and
  // the reader has to join it. The last piece may be shorter.
  for (size_t at = 0; at < all.size(); at += 64 * 1024) pieces.push_back(all.substr(at, 64 * 1024));
  return pieces;
}

// Both pieces and next are captured by reference, so both must outlive the returned source. Each
// call hands out the next piece and advances next. Past the end it returns an empty optional,
// which marks the end of the stream.
base::ChunkSource Replay(const std::vector<std::string>& pieces, size_t& next) {
  return [&pieces, &next](const base::Context&) -> base::Result<std::optional<std::string>> {
    if (next == pieces.size()) return std::optional<std::string>();
    return std::optional<std::string>(pieces[next++]);
  };
}

size_t TotalBytes(const std::vector<std::string>& pieces) {
  size_t n = 0;
  for (const auto& p : pieces) n += p.size();
  return n;
}

void BM_ReaderFraming(benchmark::State& state) {
  const auto pieces = AgentOutput();
  const auto ctx = base::Context::Background();
  for (auto _ : state) {
    size_t next = 0;
    // A fresh next of 0 and a fresh reader in each iteration replay the whole output from the
    // start.
    auto read = quorvex::jsonrpc::ChunkLines(Replay(pieces, next));
    size_t lines = 0;
    for (;;) {
      auto line = read(ctx);
      // The loop ends on an error or on the empty optional that marks the end of the replayed
      // output.
      if (!line.ok() || !*line) break;
      ++lines;
    }
    benchmark::DoNotOptimize(lines);
  }
  // Throughput is counted in bytes of raw agent output, the same figure for both reader
  // benchmarks.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(TotalBytes(pieces)));
}
BENCHMARK(BM_ReaderFraming)->Unit(benchmark::kMillisecond);

void BM_ReaderMessages(benchmark::State& state) {
  const auto pieces = AgentOutput();
  const auto ctx = base::Context::Background();
  for (auto _ : state) {
    size_t next = 0;
    // This reader wraps the same line source as the framing benchmark, so the difference between
    // the two results is the per-line JSON-RPC parse.
    quorvex::jsonrpc::LineReader reader(quorvex::jsonrpc::ChunkLines(Replay(pieces, next)));
    size_t messages = 0;
    for (;;) {
      auto m = reader.Next(ctx);
      if (!m.ok() || !*m) break;
      ++messages;
    }
    benchmark::DoNotOptimize(messages);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(TotalBytes(pieces)));
}
BENCHMARK(BM_ReaderMessages)->Unit(benchmark::kMillisecond);

void BM_ChunkToTokenLatency(benchmark::State& state) {
  if (!base::LookPath("node").ok() || std::getenv("VESK_SOURCE_DIR") == nullptr) {
    state.SkipWithError("needs node and VESK_SOURCE_DIR");
    return;
  }
  const std::string agent = std::string(std::getenv("VESK_SOURCE_DIR")) + "/bench/acp_chunks.mjs";
  // The extra environment makes the daemon run node with the script as its ACP agent. serve_addr
  // is "off".
  testing_vesk::VeskDaemon daemon(
      {.serve_addr = "off",
       .extra_env = {"VESK_AGENT=acp", "VESK_ACP_CMD=node", "VESK_ACP_ARGS=" + agent}});
  if (!daemon.Start().ok()) {
    state.SkipWithError("the daemon did not start");
    return;
  }
  // The token read from the daemon's home is sent with every query.
  auto token = vesk::api::ReadToken(daemon.home());
  if (!token.ok()) {
    state.SkipWithError("no token");
    return;
  }
  auto client = vesk::api::Client(daemon.home());
  std::vector<double> latencies_us;
  for (auto _ : state) {
    auto resp = client.Do(base::Context::Background(), "POST", "/query", *token,
                          R"({"text":"stream please"})");
    if (!resp.ok()) {
      state.SkipWithError(resp.error().Text().c_str());
      return;
    }
    base::sse::LineReader lines;
    bool done = false;
    while (!done) {
      auto piece = resp->Read(base::Context::Background());
      if (!piece.ok() || piece->empty()) break;
      // One timestamp is taken per read, before feeding, so every line in that piece shares the
      // same arrival time.
      const auto now = std::chrono::steady_clock::now().time_since_epoch();
      lines.Feed(*piece);
      while (auto line = lines.Next()) {
        if (!line->has_value()) break;
        std::string_view l = **line;
        // Setting done does not stop at once: the rest of this piece's lines are still scanned
        // before the outer loop ends.
        if (l.starts_with("event: done")) done = true;
        if (!l.starts_with("data: ") || l.find("\"type\":\"token\"") == std::string_view::npos) {
          continue;
        }
        // The offset 6 skips the "data: " prefix.
        auto ev = base::Parse(l.substr(6));
        if (!ev.ok()) continue;
        const std::string text = ev->value("text", "");
        // The token text is read as a decimal count of nanoseconds. atoll gives 0 for non-numeric
        // text, and the next check drops that case. For example, sent = 1,000,000,000 and now =
        // 1,000,250,000 ns gives 250 µs.
        const long long sent = std::atoll(text.c_str());
        if (sent <= 0) continue;
        latencies_us.push_back(
            std::chrono::duration<double, std::micro>(now - std::chrono::nanoseconds(sent))
                .count());
      }
    }
  }
  // Returning here when no sample arrived avoids dividing by zero and indexing an empty vector.
  if (latencies_us.empty()) {
    state.SkipWithError("no token events");
    return;
  }
  std::sort(latencies_us.begin(), latencies_us.end());
  double sum = 0;
  for (double v : latencies_us) sum += v;
  state.counters["chunk_us"] = sum / static_cast<double>(latencies_us.size());
  state.counters["chunk_p50_us"] = latencies_us[latencies_us.size() / 2];
  // The index is size * 99 / 100, which stays below size: 500 samples give index 495, and 1 sample
  // gives index 0.
  state.counters["chunk_p99_us"] = latencies_us[latencies_us.size() * 99 / 100];
  state.counters["chunks"] = static_cast<double>(latencies_us.size());
}
// A fixed 20 queries are run, each starting a new agent turn.
BENCHMARK(BM_ChunkToTokenLatency)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
