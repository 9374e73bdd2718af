// The cost of one computer tool call beside the cost of the program it starts: spawning
// /bin/true, /bin/echo and the stand-in hux directly, and the stepped `machine` tool running
// the same programs (argument building, spawn, output read and clipping, step events). The
// difference between a tool call and the direct spawn of its program is the tool's own cost.
//   build/bench/computer_bench --benchmark_min_time=2 --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/context.h"
#include "base/process.h"
#include "vesk/computer/rules.h"
#include "vesk/computer/tools.h"
#include "vesk/programs/programs.h"
#include "vesk/runtime/agent.h"

namespace {

using base::Json;

// The stand-in hux of the source tree (VESK_SOURCE_DIR, else the tree holding the build folder
// of this program), run without a driving folder: nothing is logged.
std::string fakeHux() {
  const char* source = std::getenv("VESK_SOURCE_DIR");
  std::filesystem::path root =
      source != nullptr && *source != '\0'
          ? std::filesystem::path(source)
          : std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().parent_path();
  return (root / "tests/fakes/hux").string();
}

void spawn(benchmark::State& state, const std::string& program,
           const std::vector<std::string>& argv) {
  base::ProcessOptions opts(program, argv);
  opts.stdout_mode = base::Stdio::kPipe;
  opts.stderr_mode = base::Stdio::kPipe;
  for (auto _ : state) {
    base::ProcessOutput out = base::Process::Run(base::Context::Background(), opts);
    if (!out.status.ok()) state.SkipWithError(out.status.error().Text().c_str());
    benchmark::DoNotOptimize(out);
  }
}

void BM_SpawnTrue(benchmark::State& state) { spawn(state, "/bin/true", {}); }
BENCHMARK(BM_SpawnTrue)->UseRealTime();

void BM_SpawnEcho(benchmark::State& state) { spawn(state, "/bin/echo", {"battery", "status"}); }
BENCHMARK(BM_SpawnEcho)->UseRealTime();

// /bin/echo started exactly as the tools start their programs: bounded by a 10 s context and
// with the output limit.
void BM_SpawnEchoBounded(benchmark::State& state) {
  base::ProcessOptions opts("/bin/echo", {"battery", "status"});
  opts.stdout_mode = base::Stdio::kPipe;
  opts.stderr_mode = base::Stdio::kPipe;
  opts.max_output = vesk::computer::kMaxOutputBytes;
  for (auto _ : state) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), vesk::computer::kHUXLimit);
    base::ProcessOutput out = base::Process::Run(ctx, opts);
    if (!out.status.ok()) state.SkipWithError(out.status.error().Text().c_str());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SpawnEchoBounded)->UseRealTime();

void BM_SpawnFakeHux(benchmark::State& state) { spawn(state, fakeHux(), {"battery", "status"}); }
BENCHMARK(BM_SpawnFakeHux)->UseRealTime();

// One `machine battery status` call through `Stepped`, with a step emitter, against `hux`.
void toolCall(benchmark::State& state, const std::string& hux) {
  vesk::computer::Options options;
  options.hux = hux;
  const quorvex::Tool machine = vesk::computer::Stepped(vesk::computer::HUXTool(options));
  std::atomic<int> events{0};
  quorvex::ToolContext tc{
      .ctx = vesk::runtime::WithHooks(base::Context::Background(),
                                      [&events](const vesk::core::Event&) { events++; }, {})};
  const Json args = {{"command", "battery status"}};
  for (auto _ : state) {
    auto result = machine.execute(args, tc);
    if (!result.ok() || result->is_error) state.SkipWithError("the call failed");
    benchmark::DoNotOptimize(result);
  }
  state.counters["events/call"] =
      static_cast<double>(events.load()) / static_cast<double>(state.iterations());
}

void BM_MachineCallEcho(benchmark::State& state) { toolCall(state, "/bin/echo"); }
BENCHMARK(BM_MachineCallEcho)->UseRealTime();

void BM_MachineCallFakeHux(benchmark::State& state) { toolCall(state, fakeHux()); }
BENCHMARK(BM_MachineCallFakeHux)->UseRealTime();

// Everything of a call but the child process: the label, two step events, the argument vector
// and the clipping of a typical answer.
void BM_CallWithoutSpawn(benchmark::State& state) {
  quorvex::Tool noop{
      .name = "machine",
      .execute = [](const Json& args, quorvex::ToolContext&) -> base::Result<quorvex::ToolResult> {
        auto argv = vesk::programs::hux::MachineArgv(args.value("command", ""), "");
        if (!argv.ok()) return quorvex::ToolResult{.is_error = true};
        return quorvex::ToolResult{
            .output = vesk::computer::clipOutput(
                "87% charging, 0:45 until full; cycle count 312, health 91%")};
      }};
  const quorvex::Tool stepped = vesk::computer::Stepped(std::move(noop));
  quorvex::ToolContext tc{.ctx = vesk::runtime::WithHooks(base::Context::Background(),
                                                          [](const vesk::core::Event&) {}, {})};
  const Json args = {{"command", "battery status"}};
  for (auto _ : state) benchmark::DoNotOptimize(stepped.execute(args, tc));
}
BENCHMARK(BM_CallWithoutSpawn);

// Clipping an answer of 10,000 mixed-width characters to 8,000.
void BM_ClipOutput(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 2500; ++i) text += "ab\u00e9\u20ac";
  for (auto _ : state) benchmark::DoNotOptimize(vesk::computer::clipOutput(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ClipOutput);

}  // namespace
