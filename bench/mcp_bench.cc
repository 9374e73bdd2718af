// MCP servers' tools, measured against @modelcontextprotocol/server-everything over standard
// input and output (node and tests/interop/node_modules needed; the benchmarks skip otherwise):
//   BM_EchoRawPipe        one tools/call of echo written straight to the server's pipe and its
//                         answer line read back: the server's own time and the pipes
//   BM_EchoToolCall       the same call through the toolkit tool (JSON-RPC connection, progress
//                         token and timer, result conversion); the difference to BM_EchoRawPipe
//                         is what the client adds
//   BM_StartServers/N     loading a configuration of N server-everything programs: start,
//                         initialize and list every one (they start in parallel); closing is not
//                         timed. Compare /5 with /1.
//   BM_StartSlowServers/N the same with the tests' fake server that sleeps 300 ms before it
//                         answers: a start that waits instead of computing, so the parallelism
//                         shows even on a machine with few cores
//   VESK_SOURCE_DIR=$PWD build-rel/bench/mcp_bench
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "quorvex/mcp_tools.h"
#include "testing/aimock.h"

namespace {

using base::Json;

std::string Everything() {
  return testing_vesk::SourceDir() +
         "/tests/interop/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

bool Missing(benchmark::State& state) {
  if (base::LookPath("node").ok() && base::Exists(Everything())) return false;
  state.SkipWithError("node or server-everything is missing (npm ci in tests/interop)");
  return true;
}

Json EverythingEntry() { return {{"command", "node"}, {"args", {Everything(), "stdio"}}}; }

void BM_EchoRawPipe(benchmark::State& state) {
  if (Missing(state)) return;
  base::ProcessOptions opts("node", {Everything(), "stdio"});
  opts.stdin_mode = base::Stdio::kPipe;
  opts.stdout_mode = base::Stdio::kPipe;
  auto process = base::Process::Start(base::Context::Background(), opts);
  if (!process.ok()) return state.SkipWithError(process.error().Text().c_str());
  const auto ctx = base::Context::Background();
  auto exchange = [&](const std::string& line, bool answer) {
    (void)process->Write(ctx, line + "\n");
    if (!answer) return;
    auto reply = process->ReadLine(ctx);
    if (!reply.ok() || !*reply) state.SkipWithError("no answer");
  };
  exchange(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":)"
           R"("2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"0"}}})",
           true);
  exchange(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", false);
  int64_t id = 1;
  for (auto _ : state) {
    exchange(R"({"jsonrpc":"2.0","id":)" + std::to_string(id++) +
                 R"(,"method":"tools/call","params":{"name":"echo","arguments":)"
                 R"({"message":"hi"},"_meta":{"progressToken":"p"}}})",
             true);
  }
  process->CloseStdin();
  (void)process->Kill();
  (void)process->Wait(ctx);
}
BENCHMARK(BM_EchoRawPipe)->Unit(benchmark::kMicrosecond);

void BM_EchoToolCall(benchmark::State& state) {
  if (Missing(state)) return;
  auto source = quorvex::LoadMcpWithContext(base::Context::Background(),
                                            Json{{"mcpServers", {{"e", EverythingEntry()}}}});
  if (!source.ok()) return state.SkipWithError(source.error().Text().c_str());
  const quorvex::Tool* echo = nullptr;
  for (const quorvex::Tool& t : (*source)->tools) {
    if (t.name == "e_echo") echo = &t;
  }
  if (echo == nullptr) return state.SkipWithError("no echo tool");
  const Json args = {{"message", "hi"}};
  for (auto _ : state) {
    quorvex::ToolContext tc;
    auto result = echo->execute(args, tc);
    if (!result.ok() || result->is_error) state.SkipWithError("the call failed");
  }
  (*source)->Close();
}
BENCHMARK(BM_EchoToolCall)->Unit(benchmark::kMicrosecond);

void StartServers(benchmark::State& state, const Json& entry) {
  Json servers = Json::object();
  for (int64_t i = 0; i < state.range(0); ++i) servers["s" + std::to_string(i)] = entry;
  const Json config = {{"mcpServers", servers}};
  for (auto _ : state) {
    auto source = quorvex::LoadMcpWithContext(base::Context::Background(), config);
    state.PauseTiming();
    if (!source.ok()) state.SkipWithError(source.error().Text().c_str());
    for (const auto& [name, status] : (*source)->Status()) {
      if (status != quorvex::McpStatus::kConnected) state.SkipWithError("a server failed");
    }
    (*source)->Close();
    state.ResumeTiming();
  }
}

void BM_StartServers(benchmark::State& state) {
  if (Missing(state)) return;
  StartServers(state, EverythingEntry());
}
BENCHMARK(BM_StartServers)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StartSlowServers(benchmark::State& state) {
  StartServers(state, {{"command", testing_vesk::SourceDir() + "/tests/fakes/mcp-server"},
                       {"args", {"slow", "0.3"}}});
}
BENCHMARK(BM_StartSlowServers)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
