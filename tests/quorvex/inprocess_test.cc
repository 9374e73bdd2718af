// The in-process provider: a local function answering the client's chat-completions requests,
// complete and streamed, with tool calls, usage, side events and failures.

#include "quorvex/inprocess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/eventually.h"
#include "testing/matchers.h"

namespace quorvex {
namespace {

using ::testing::ElementsAre;
using testing_vesk::ErrorIs;
using testing_vesk::IsOk;

// A toolkit with one read-only tool that records the arguments of every call.
struct EchoTool {
  // Guards `args`, since the tool's execute callback appends to it while the test reads it
  // afterwards.
  std::mutex mu;
  // One entry per tool execution, in the order the client ran them, holding the arguments after
  // the client has turned them into a JSON value.
  std::vector<Json> args;

  // Each call builds a new one-tool toolkit whose execute captures `this`, so the EchoTool must
  // outlive any run using it. The output is "echoed " plus the marshalled arguments, e.g. {"n":2}
  // gives `echoed {"n":2}`.
  std::shared_ptr<Toolkit> Tools() {
    return std::make_shared<quorvex::Toolkit>(std::vector<Tool>{
        Tool{.name = "echo",
             .description = "Echoes its arguments.",
             .input_schema = Json{{"type", "object"}},
             .execute = [this](const Json& a, ToolContext&) -> base::Result<ToolResult> {
               std::lock_guard lock(mu);
               args.push_back(a);
               return ToolResult{.output = "echoed " + base::Marshal(a)};
             },
             .hints = ToolHints{.read_only = true}}});
  }
};

// Receives until Receive yields nothing, which means the queue has closed. It therefore blocks
// until the run has finished and returns every event in arrival order.
std::vector<StreamEvent> Drain(const std::shared_ptr<EventQueue>& q) {
  std::vector<StreamEvent> events;
  while (auto ev = q->Receive()) events.push_back(std::move(*ev));
  return events;
}

// The first turn returns two tool calls without ids, and the client names them by position. The
// tool results then force a second generate call, which sees the whole history.
TEST(InProcess, ToolCallsWithoutIdsAreNumberedRunAndAnsweredAgain) {
  EchoTool echo;
  std::vector<InProcessRequest> seen;
  Client client = CreateInProcessClient(
      {.model = "local",
       .generate = [&](const base::Context&,
                       const InProcessRequest& req) -> base::Result<InProcessResponse> {
         seen.push_back(req);
         if (seen.size() == 1) {
           return InProcessResponse{.tool_calls = {{.name = "echo", .arguments = Json{{"n", 1}}},
                                                   {.name = "echo", .arguments = Json{{"n", 2}}}}};
         }
         return InProcessResponse{.content = "both done"};
       },
       .request_params = Json{{"temperature", 0.5}}});
  auto result = client.Run(base::Context::Background(), "go", echo.Tools());
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->text, "both done");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].model, "local");
  EXPECT_EQ(seen[0].tools[0]["function"]["name"], "echo");
  // Request params are merged into the raw body handed to the function, not only into the typed
  // fields.
  EXPECT_EQ(seen[0].body["temperature"], 0.5);  // extra parameters are visible in the body
  EXPECT_EQ(seen[0].messages, (Json::array({Json{{"role", "user"}, {"content", "go"}}})));
  const Json& messages = seen[1].messages;
  // Expected history: user "go", the assistant turn with both tool calls, then one tool message
  // per call in call order. That gives 1 + 1 + 2 = 4 messages.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[1]["tool_calls"][0]["id"], "call_0");
  EXPECT_EQ(messages[1]["tool_calls"][1]["id"], "call_1");
  EXPECT_EQ(messages[2]["tool_call_id"], "call_0");
  EXPECT_EQ(messages[3]["tool_call_id"], "call_1");
  EXPECT_EQ(messages[3]["content"], R"(echoed {"n":2})");
}

// The same arguments arrive as JSON text, as raw bytes of that text, or as an object, and all
// three reach the tool as the same object. Absent (null) arguments become an empty object.
TEST(InProcess, ArgumentsInEveryFormReachTheToolAsOneObject) {
  const std::string text = R"({"city":"Paris","days":2})";
  const Json binary = Json::binary(std::vector<uint8_t>(text.begin(), text.end()));
  const struct Case {
    const char* name;
    Json arguments;
    Json want;
  } kCases[] = {
      {"json text", Json(text), Json{{"city", "Paris"}, {"days", 2}}},
      {"bytes", binary, Json{{"city", "Paris"}, {"days", 2}}},
      {"map", Json{{"city", "Paris"}, {"days", 2}}, Json{{"city", "Paris"}, {"days", 2}}},
      {"absent", Json(), Json::object()},
  };
  // Each case gets its own EchoTool and counter, so exactly one recorded call is expected per
  // case.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EchoTool echo;
    int calls = 0;
    Client client = CreateInProcessClient(
        {.generate = [&](const base::Context&,
                         const InProcessRequest&) -> base::Result<InProcessResponse> {
          // Only the first turn asks for a tool; the second returns plain content, which ends the
          // run.
          if (calls++ == 0) {
            return InProcessResponse{
                .tool_calls = {{.id = "a", .name = "echo", .arguments = c.arguments}}};
          }
          return InProcessResponse{.content = "ok"};
        }});
    ASSERT_THAT(client.Run(base::Context::Background(), "go", echo.Tools()), IsOk());
    ASSERT_EQ(echo.args.size(), 1u);
    EXPECT_EQ(echo.args[0], c.want);
  }
  // EncodeArgs renders null as "{}" but marshals a non-object such as an array unchanged.
  EXPECT_EQ(EncodeArgs(Json()), "{}");
  EXPECT_EQ(EncodeArgs(Json::array({1, 2})), "[1,2]");
}

// The function reports only prompt and completion tokens. The client fills in the total (10 + 5 =
// 15) and also emits an "llm" metric carrying the counts.
TEST(InProcess, CompleteAnswerCarriesUsageWithTheTotalFilledIn) {
  std::vector<MetricEvent> metrics;
  Client client = CreateInProcessClient(
      {.generate = [](const base::Context&,
                      const InProcessRequest&) -> base::Result<InProcessResponse> {
         return InProcessResponse{
             .content = "hi", .usage = InProcessUsage{.prompt_tokens = 10, .completion_tokens = 5}};
       },
       .on_metric = [&](const MetricEvent& m) { metrics.push_back(m); }});
  auto result = client.Run(base::Context::Background(), "hello", nullptr);
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->text, "hi");
  EXPECT_EQ(result->usage.total_tokens, 15);
  EXPECT_EQ(result->usage.prompt_tokens, 10);
  ASSERT_FALSE(metrics.empty());
  EXPECT_EQ(metrics[0].event, "llm");
  EXPECT_EQ(metrics[0].completion_tokens, 5);
}

// An error from generate is returned as the run's error, and the count of 1 shows the client did
// not call the function again.
TEST(InProcess, FunctionErrorFailsTheRunOnceWithoutRetry) {
  std::atomic<int> calls = 0;
  Client client = CreateInProcessClient(
      {.generate = [&](const base::Context&,
                       const InProcessRequest&) -> base::Result<InProcessResponse> {
        ++calls;
        return base::Error("agent exploded");
      }});
  EXPECT_THAT(client.Run(base::Context::Background(), "hello", nullptr), ErrorIs("agent exploded"));
  EXPECT_EQ(calls, 1);
}

// A client built with only `generate` has no streaming function, so AskStream fails up front with
// this message instead of faking a stream.
TEST(InProcess, StreamingNeedsAStreamingFunction) {
  Client client = CreateInProcessClient(
      {.generate = [](const base::Context&, const InProcessRequest&)
           -> base::Result<InProcessResponse> { return InProcessResponse{.content = "hi"}; }});
  auto result =
      client.AskStream(base::Context::Background(), "hello", nullptr, "", [](std::string_view) {});
  EXPECT_THAT(result, ErrorIs("quorvex: CreateInProcessClient does not support streaming — "
                              "Generate returns a complete answer. Use Run, or supply an "
                              "HTTPClient that streams"));
}

// Streamed pieces pass through except empty ones ("Hel", "", "lo" gives "Hel", "lo"). The final
// content is sent as a delta only when nothing was streamed ("hi"). When pieces were streamed,
// differing content ("zzz") is ignored, and the result text is the joined deltas ("ab").
TEST(InProcess, StreamedTextIsNotRepeatedByTheFinalContent) {
  const struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string content;
    std::vector<std::string> want_deltas;
  } kCases[] = {
      {"pieces then the same content", {"Hel", "", "lo"}, "Hello", {"Hel", "lo"}},
      {"no pieces, content only", {}, "hi", {"hi"}},
      {"pieces and different content", {"a", "b"}, "zzz", {"a", "b"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Client client = CreateInProcessClient(
        {.generate_stream = [&](const base::Context&, const InProcessEmitter& emit,
                                const InProcessRequest&) -> base::Result<InProcessResponse> {
          for (const std::string& p : c.pieces) emit(StreamEvent{.type = "text", .delta = p});
          return InProcessResponse{.content = c.content};
        }});
    std::vector<std::string> deltas;
    auto result = client.AskStream(base::Context::Background(), "hello", nullptr, "",
                                   [&](std::string_view d) { deltas.emplace_back(d); });
    ASSERT_THAT(result, IsOk());
    EXPECT_EQ(deltas, c.want_deltas);
    std::string joined;
    for (const std::string& d : c.want_deltas) joined += d;
    EXPECT_EQ(result->text, joined);
  }
}

// The expected event order is as follows. The agent's own tool_call is only reported. The client
// then runs echo (call and result), and the second turn streams text. Usage comes next, totalling
// 3 + 4 = 7 from the first turn, and done ends the stream.
TEST(InProcess, StreamedSideEventsReachTheRunAndToolCallsAreRun) {
  EchoTool echo;
  int calls = 0;
  Client client = CreateInProcessClient(
      {.generate_stream = [&](const base::Context&, const InProcessEmitter& emit,
                              const InProcessRequest&) -> base::Result<InProcessResponse> {
        if (calls++ == 0) {
          // Work the agent did itself: reported, never executed by the client.
          emit(StreamEvent{.type = "tool_call", .name = "agent_read", .id = "own-1"});
          return InProcessResponse{
              .tool_calls = {{.name = "echo", .arguments = R"({"x":1})"}},
              .usage = InProcessUsage{.prompt_tokens = 3, .completion_tokens = 4}};
        }
        emit(StreamEvent{.type = "text", .delta = "done"});
        return InProcessResponse{.content = "done"};
      }});
  auto queue = client.StreamWithID(base::Context::Background(), "go", echo.Tools(), "");
  ASSERT_THAT(queue, IsOk());
  std::vector<std::string> kinds;
  std::shared_ptr<const RunResult> done;
  for (const StreamEvent& ev : Drain(*queue)) {
    // Labels are "type" or "type:name", so tool events show which tool they concern.
    kinds.push_back(ev.type + (ev.name.empty() ? "" : ":" + ev.name));
    if (ev.type == "done") done = ev.result;
    if (ev.type == "error") ADD_FAILURE() << ev.err->Text();
  }
  EXPECT_THAT(kinds, ElementsAre("tool_call:agent_read", "tool_call:echo", "tool_result:echo",
                                 "text", "usage", "done"));
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->text, "done");
  EXPECT_EQ(done->usage.total_tokens, 7);
  ASSERT_EQ(echo.args.size(), 1u);
  EXPECT_EQ(echo.args[0], (Json{{"x", 1}}));
  // An id-less call gets the positional id call_0 here too, as on the complete path.
  EXPECT_EQ(done->messages[1]["tool_calls"][0]["id"], "call_0");
}

// Text streamed before the failure is still delivered to the callback. The run then ends with the
// function's own error, not a generic one.
TEST(InProcess, StreamedFailureEndsTheRunWithTheFunctionsError) {
  Client client = CreateInProcessClient(
      {.generate_stream = [](const base::Context&, const InProcessEmitter& emit,
                             const InProcessRequest&) -> base::Result<InProcessResponse> {
        emit(StreamEvent{.type = "text", .delta = "partial "});
        return base::Error("agent stopped");
      }});
  std::string deltas;
  auto result = client.AskStream(base::Context::Background(), "hello", nullptr, "",
                                 [&](std::string_view d) { deltas += d; });
  EXPECT_THAT(result, ErrorIs("agent stopped"));
  EXPECT_EQ(deltas, "partial ");
}

// With no `generate`, Run falls back to the streaming function, discards its emitted deltas and
// uses only the returned content.
TEST(InProcess, CompleteRunUsesTheStreamingFunctionWhenAlone) {
  Client client = CreateInProcessClient(
      {.generate_stream = [](const base::Context&, const InProcessEmitter& emit,
                             const InProcessRequest&) -> base::Result<InProcessResponse> {
        emit(StreamEvent{.type = "text", .delta = "dropped"});
        return InProcessResponse{.content = "whole"};
      }});
  auto result = client.Run(base::Context::Background(), "hello", nullptr);
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->text, "whole");
}

// The first delta callback starts a thread that cancels the context. The function, blocked in
// Wait, then returns the context's error, which AskStream reports. Only one delta is emitted, so
// only one thread is started.
TEST(InProcess, CancelledRunEndsTheStreamingFunction) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<bool> ended = false;
  Client client = CreateInProcessClient(
      {.generate_stream = [&](const base::Context& c, const InProcessEmitter& emit,
                              const InProcessRequest&) -> base::Result<InProcessResponse> {
        emit(StreamEvent{.type = "text", .delta = "thinking"});
        c.Wait();
        ended = true;
        return *c.Err();
      }});
  std::thread canceller;
  auto result = client.AskStream(ctx, "hello", nullptr, "", [&](std::string_view) {
    canceller = std::thread([c = cancel] { c(); });
  });
  // The cancelling thread is joined before the checks, so `cancel` has surely run.
  if (canceller.joinable()) canceller.join();
  EXPECT_THAT(result, ErrorIs("context canceled"));
  // `ended` is polled rather than read once, so the test does not depend on the function having
  // returned by the time AskStream does.
  EXPECT_TRUE(testing_vesk::Eventually([&] { return ended.load(); }));
}

// Options with neither function stop the program with this message. The parentheses are escaped
// because EXPECT_DEATH matches a regular expression.
TEST(InProcessDeathTest, WithoutAFunctionTheProgramStops) {
  EXPECT_DEATH(CreateInProcessClient({}),
               "quorvex: CreateInProcessClient requires a Generate \\(or GenerateStream\\) "
               "function");
}

}  // namespace
}  // namespace quorvex
