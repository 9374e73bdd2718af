// The model client against a real third-party OpenAI-compatible server: @copilotkit/aimock,
// started with node on a free loopback port with fixtures written by the test. Skips, saying
// why, when node or the package is missing (scripts/bootstrap installs it with `npm ci`).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/process.h"
#include "quorvex/client.h"
#include "testing/aimock.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace {

using base::Json;
using quorvex::ClientOptions;
using quorvex::RunResult;
using quorvex::StreamEvent;
using ::testing::ElementsAre;
using testing_vesk::IsOk;

constexpr std::string_view kFixtures = R"({"fixtures": [
  {"match": {"userMessage": "hello"},
   "response": {"content": "Hello from aimock!",
                "usage": {"prompt_tokens": 9, "completion_tokens": 4, "total_tokens": 13}}},
  {"match": {"userMessage": "weather", "hasToolResult": false},
   "response": {"toolCalls": [{"id": "call_w1", "name": "get_weather",
                               "arguments": {"city": "Paris"}}]}},
  {"match": {"userMessage": "weather", "hasToolResult": true, "toolResultContains": "sunny"},
   "response": {"content": "It is sunny in Paris."}}
]})";

class AimockTest : public testing_vesk::AimockSuite<kFixtures> {
 protected:
  ClientOptions Options() const {
    return ClientOptions{.base_url = mock().url() + "/v1",
                         .model = "gpt-test",
                         .api_key = "sk-aimock-test",
                         .system_prompt = "You are a test.",
                         .retry_base_ms = 10};
  }

  static std::shared_ptr<quorvex::Toolkit> WeatherToolkit() {
    return std::make_shared<quorvex::Toolkit>(std::vector<quorvex::Tool>{quorvex::Tool{
        .name = "get_weather",
        .description = "The weather in a city.",
        .input_schema = Json::parse(
            R"({"type":"object","properties":{"city":{"type":"string"}},"required":["city"]})"),
        .execute = [](const Json& args,
                      quorvex::ToolContext&) -> base::Result<quorvex::ToolResult> {
          return quorvex::ToolResult{.output = "sunny, 21 C in " + args.value("city", "?")};
        },
        .hints = quorvex::ToolHints{.read_only = true}}});
  }

  base::Context ctx_ = base::Context::Background();
};

TEST_F(AimockTest, PlainAnswer) {
  auto result = quorvex::CreateClient(Options()).Run(ctx_, "hello there", nullptr);
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->text, "Hello from aimock!");
  EXPECT_EQ(result->status, "done");
  EXPECT_EQ(result->usage.total_tokens, 13);
  auto sent = mock().ChatRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["model"], "gpt-test");
  EXPECT_EQ(sent[0]["messages"][0], (Json{{"role", "system"}, {"content", "You are a test."}}));
}

TEST_F(AimockTest, StreamedAnswer) {
  auto queue = quorvex::CreateClient(Options()).StreamWithID(ctx_, "hello there", nullptr, "");
  ASSERT_THAT(queue, IsOk());
  std::string text;
  std::vector<std::string> kinds;
  std::shared_ptr<const RunResult> done;
  while (std::optional<StreamEvent> ev = (*queue)->Receive()) {
    if (kinds.empty() || kinds.back() != ev->type) kinds.push_back(ev->type);
    if (ev->type == "text") text += ev->delta;
    if (ev->type == "done") done = ev->result;
    if (ev->type == "error") ADD_FAILURE() << ev->err->Text();
  }
  EXPECT_THAT(kinds, ElementsAre("text", "usage", "done"));
  EXPECT_EQ(text, "Hello from aimock!");
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->text, "Hello from aimock!");
  EXPECT_EQ(done->usage.prompt_tokens, 9);
  auto sent = mock().ChatRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["stream"], true);
}

TEST_F(AimockTest, ToolCallingTurnThenAnswer) {
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "complete");
    ASSERT_THAT(mock().Post("/__aimock/reset/journal", Json::object()), IsOk());
    quorvex::Client client = quorvex::CreateClient(Options());
    std::string deltas;
    auto result = streamed ? client.AskStream(ctx_, "what is the weather?", WeatherToolkit(), "",
                                              [&](std::string_view d) { deltas += d; })
                           : client.Run(ctx_, "what is the weather?", WeatherToolkit());
    ASSERT_THAT(result, IsOk());
    EXPECT_EQ(result->text, "It is sunny in Paris.");
    EXPECT_EQ(result->turns, 2);
    ASSERT_EQ(result->tool_calls.size(), 1u);
    EXPECT_EQ(result->tool_calls[0].name, "get_weather");
    EXPECT_EQ(result->tool_calls[0].args, (Json{{"city", "Paris"}}));
    EXPECT_EQ(result->tool_calls[0].output, "sunny, 21 C in Paris");
    if (streamed) {
      EXPECT_EQ(deltas, "It is sunny in Paris.");
    }

    auto sent = mock().ChatRequests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["tools"][0]["function"]["name"], "get_weather");
    const Json& messages = sent[1]["messages"];
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[2]["tool_calls"][0]["id"], "call_w1");
    EXPECT_EQ(
        messages[3],
        (Json{{"role", "tool"}, {"tool_call_id", "call_w1"}, {"content", "sunny, 21 C in Paris"}}));
  }
}

TEST_F(AimockTest, RetryableErrorIsRetried) {
  ASSERT_THAT(mock().Post("/__aimock/error",
                          Json{{"status", 503}, {"body", Json{{"message", "overloaded"}}}}),
              IsOk());
  auto result = quorvex::CreateClient(Options()).Run(ctx_, "hello again", nullptr);
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->text, "Hello from aimock!");
  EXPECT_EQ(mock().ChatRequests().size(), 2u);
}

TEST_F(AimockTest, NonRetryableErrorIsReported) {
  ASSERT_THAT(
      mock().Post("/__aimock/error", Json{{"status", 400},
                                          {"body", Json{{"message", "bad request"},
                                                        {"type", "invalid_request_error"}}}}),
      IsOk());
  auto result = quorvex::CreateClient(Options()).Run(ctx_, "hello again", nullptr);
  ASSERT_FALSE(result.ok());
  const quorvex::ProviderError* pe = result.error().As<quorvex::ProviderError>();
  ASSERT_NE(pe, nullptr) << result.error().Text();
  EXPECT_EQ(pe->status, 400);
  EXPECT_THAT(pe->body, ::testing::HasSubstr("bad request"));
  EXPECT_THAT(result.error().Text(), ::testing::StartsWith("LLM 400: "));
  EXPECT_EQ(mock().ChatRequests().size(), 1u);
}

}  // namespace
