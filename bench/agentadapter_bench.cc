// The prompt-and-reply adapter's own cost per turn, and coding-agent turns against the stand-in
// programs of tests/fakes:
//   Overhead/<KB>       prompt building (the request body as indented JSON, the prompt around
//                       it) and reply parsing for a conversation of that size, no program;
//   Generate/<KB>       a whole `Adapter::Generate` with a program that answers at once (adds
//                       the prompt file written and removed per attempt);
//   ClaudeCold          a new Claude stream agent's first turn: the process start included;
//   ClaudeWarm          a turn on a warmed Claude stream agent that keeps its process;
//   ClaudeFresh         a turn without reuse: answered by the process started in advance;
//   CommandTurn         one turn of the one-shot fake agent (a process per turn).
//   build/bench/agentadapter_bench --benchmark_min_time=1 --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/fs.h"
#include "base/json.h"
#include "testing/fake_programs.h"
#include "testing/temp_dir.h"
#include "vesk/agentadapter/adapter.h"
#include "vesk/agentadapter/claude_stream.h"
#include "vesk/agentadapter/command_agent.h"
#include "vesk/agentadapter/reply.h"

namespace {

using base::Json;
using namespace vesk::agentadapter;

// The fakes need the source tree: VESK_SOURCE_DIR, else the tree holding this program's build
// folder.
void needSourceDir() {
  const char* source = std::getenv("VESK_SOURCE_DIR");
  if (source != nullptr && *source != '\0') return;
  const auto root =
      std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().parent_path();
  ::setenv("VESK_SOURCE_DIR", root.c_str(), 1);
}

// A chat-completions body of about `kb` kilobytes: a system prompt, the offered tools and
// alternating user, tool-call and tool-result messages.
Json conversation(size_t kb) {
  Json messages = Json::array();
  messages.push_back(
      Json{{"role", "system"}, {"content", "You answer questions about the desktop."}});
  const std::string filler(400, 'w');
  for (size_t i = 0; base::Marshal(messages).size() < kb * 1024; ++i) {
    messages.push_back(
        Json{{"role", "user"}, {"content", "question " + std::to_string(i) + filler}});
    messages.push_back(Json{
        {"role", "assistant"},
        {"content", nullptr},
        {"tool_calls",
         Json::array(
             {Json{{"id", "call_" + std::to_string(i)},
                   {"type", "function"},
                   {"function", {{"name", "machine"}, {"arguments", "{\"op\":\"windows\"}"}}}}})}});
    messages.push_back(Json{{"role", "tool"},
                            {"tool_call_id", "call_" + std::to_string(i)},
                            {"content", "window list " + filler}});
  }
  Json tools = Json::array();
  for (const char* name : {"machine", "act", "zum", "remember"}) {
    tools.push_back(Json{{"type", "function"},
                         {"function",
                          {{"name", name},
                           {"description", "A computer tool."},
                           {"parameters", {{"type", "object"}, {"properties", Json::object()}}}}}});
  }
  return Json{{"model", "cli-default"}, {"messages", messages}, {"tools", tools}};
}

constexpr std::string_view kToolReply =
    "<openai_response>\n{\"role\":\"assistant\",\"content\":null,\"tool_calls\":[{\"type\":"
    "\"function\",\"function\":{\"name\":\"machine\",\"arguments\":{\"op\":\"windows\"}}},{"
    "\"type\":"
    "\"function\",\"function\":{\"name\":\"act\",\"arguments\":{\"do\":\"volume\",\"level\":30}}}]}"
    "\n"
    "</openai_response>";

void Overhead(benchmark::State& state) {
  const Json body = conversation(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::string prompt = RequestPrompt(base::MarshalIndent(body, "", "  "), std::nullopt);
    auto parsed = ParseReply(kToolReply);
    benchmark::DoNotOptimize(prompt);
    benchmark::DoNotOptimize(parsed);
  }
  state.counters["body_bytes"] = static_cast<double>(base::Marshal(body).size());
}
BENCHMARK(Overhead)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Answers at once, so what is measured is the adapter.
class InstantAgent : public Agent {
 public:
  std::string Name() const override { return "instant"; }
  base::Result<std::string> Execute(const base::Context&, const Turn&) override {
    return std::string(kToolReply);
  }
};

void Generate(benchmark::State& state) {
  testing_vesk::TempDir work;
  Adapter adapter({.agent = std::make_shared<InstantAgent>(), .workdir = work.path()});
  const Json body = conversation(static_cast<size_t>(state.range(0)));
  const quorvex::InProcessRequest request{
      .messages = body["messages"], .tools = body["tools"], .model = "cli-default", .body = body};
  for (auto _ : state) {
    auto answer = adapter.Generate(base::Context::Background(), request);
    if (!answer.ok()) state.SkipWithError(answer.error().Text().c_str());
  }
}
BENCHMARK(Generate)->Arg(100)->Unit(benchmark::kMicrosecond);

Turn question() { return Turn{.index = 1, .prompt = "what is on my screen?"}; }

void ClaudeCold(benchmark::State& state) {
  needSourceDir();
  testing_vesk::FakeProgram fake("claude");
  for (auto _ : state) {
    ClaudeStream agent({.bin = fake.path(), .reuse = true});
    auto reply = agent.Execute(base::Context::Background(), question());
    if (!reply.ok()) state.SkipWithError(reply.error().Text().c_str());
    state.PauseTiming();
    (void)agent.Close();
    state.ResumeTiming();
  }
}
BENCHMARK(ClaudeCold)->Unit(benchmark::kMillisecond)->UseRealTime();

void ClaudeWarm(benchmark::State& state) {
  needSourceDir();
  testing_vesk::FakeProgram fake("claude");
  ClaudeStream agent({.bin = fake.path(), .reuse = true});
  if (auto warmed = agent.Warm(base::Context::Background()); !warmed.ok()) {
    state.SkipWithError(warmed.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    auto reply = agent.Execute(base::Context::Background(), question());
    if (!reply.ok()) state.SkipWithError(reply.error().Text().c_str());
  }
}
BENCHMARK(ClaudeWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

void ClaudeFresh(benchmark::State& state) {
  needSourceDir();
  testing_vesk::FakeProgram fake("claude");
  ClaudeStream agent({.bin = fake.path()});
  if (auto warmed = agent.Warm(base::Context::Background()); !warmed.ok()) {
    state.SkipWithError(warmed.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    auto reply = agent.Execute(base::Context::Background(), question());
    if (!reply.ok()) state.SkipWithError(reply.error().Text().c_str());
  }
}
BENCHMARK(ClaudeFresh)->Unit(benchmark::kMillisecond)->UseRealTime();

void CommandTurn(benchmark::State& state) {
  needSourceDir();
  testing_vesk::FakeProgram fake("agent");
  testing_vesk::TempDir work;
  CommandAgent agent({.label = "gemini", .bin = fake.path(), .args = {"-p", "{{prompt}}"}});
  Turn turn = question();
  turn.workdir = work.path();
  for (auto _ : state) {
    auto reply = agent.Execute(base::Context::Background(), turn);
    if (!reply.ok()) state.SkipWithError(reply.error().Text().c_str());
  }
}
BENCHMARK(CommandTurn)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
