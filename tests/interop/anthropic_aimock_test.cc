// The model client's Anthropic messages dialect against a real third-party server,
// @copilotkit/aimock on /v1/messages: complete and streamed answers, a tool call whose arguments
// stream in pieces, rate limits and overload, and the prompt-cache markers; and tool tiers in
// both dialects, where the model finds a deferred tool among 200 through tool_search and calls
// it through call_tool. Skips, saying why, when node or the package is missing.
//
// aimock's journal keeps each request converted to its own chat shape (which has no place for
// `cache_control`) plus the request headers; the bodies as sent are recorded by a transport
// that passes every request on to the real one.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/http_client.h"
#include "base/json.h"
#include "quorvex/client.h"
#include "testing/aimock.h"
#include "testing/matchers.h"

namespace {

using base::Json;
using quorvex::ClientOptions;
using quorvex::RunResult;
using quorvex::StreamEvent;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_vesk::IsOk;

constexpr std::string_view kFixtures = R"({"fixtures": [
  {"match": {"userMessage": "hello claude"},
   "response": {"content": "Hello from the messages mock!",
                "usage": {"input_tokens": 9, "output_tokens": 4}}},
  {"match": {"userMessage": "weather", "hasToolResult": false},
   "response": {"toolCalls": [{"id": "toolu_w1", "name": "get_weather",
                               "arguments": {"city": "Paris", "unit": "celsius"}}]},
   "chunkSize": 5},
  {"match": {"userMessage": "weather", "hasToolResult": true, "toolResultContains": "sunny"},
   "response": {"content": "It is sunny in Paris."}},
  {"match": {"userMessage": "find the forecast tool", "hasToolResult": false},
   "response": {"toolCalls": [{"id": "toolu_s1", "name": "tool_search",
                               "arguments": {"query": "forecast"}}]}},
  {"match": {"userMessage": "find the forecast tool",
             "toolResultContains": "\"name\": \"city_forecast\""},
   "response": {"toolCalls": [{"id": "toolu_c1", "name": "call_tool",
                               "arguments": {"name": "city_forecast",
                                             "arguments": {"city": "Oslo"}}}]}},
  {"match": {"userMessage": "find the forecast tool", "toolResultContains": "Oslo: snow"},
   "response": {"content": "Snow in Oslo."}}
]})";

// Passes every request on to the default transport, keeping the bodies as sent and, when
// asked, the response bodies as they arrived.
class RecordingTransport : public base::http::Transport {
 public:
  base::Result<base::http::Response> RoundTrip(const base::Context& ctx,
                                               const base::http::ClientRequest& req) override {
    {
      std::lock_guard lock(mu_);
      auto body = base::Parse(req.body);
      sent_.push_back(body.ok() ? *body : Json(req.body));
      headers_.push_back(req.headers);
    }
    ASSIGN_OR_RETURN(base::http::Response resp, base::http::DefaultTransport().RoundTrip(ctx, req));
    resp.body = std::make_unique<Tee>(std::move(resp.body), this);
    return resp;
  }

  std::vector<Json> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<base::http::Headers> Headers() const {
    std::lock_guard lock(mu_);
    return headers_;
  }
  std::string Received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  class Tee : public base::http::BodyReader {
   public:
    Tee(std::unique_ptr<base::http::BodyReader> inner, RecordingTransport* owner)
        : inner_(std::move(inner)), owner_(owner) {}
    base::Result<std::string> Read(const base::Context& ctx) override {
      if (!inner_) return std::string();
      ASSIGN_OR_RETURN(std::string piece, inner_->Read(ctx));
      std::lock_guard lock(owner_->mu_);
      owner_->received_ += piece;
      return piece;
    }

   private:
    std::unique_ptr<base::http::BodyReader> inner_;
    RecordingTransport* owner_;
  };

  mutable std::mutex mu_;
  std::vector<Json> sent_;
  std::vector<base::http::Headers> headers_;
  std::string received_;
};

std::shared_ptr<quorvex::Toolkit> WeatherToolkit(std::vector<Json>* seen) {
  return std::make_shared<quorvex::Toolkit>(std::vector<quorvex::Tool>{quorvex::Tool{
      .name = "get_weather",
      .description = "The weather in a city.",
      .input_schema = Json::parse(R"({"type":"object","properties":{"city":{"type":"string"},
                                      "unit":{"type":"string"}},"required":["city"]})"),
      .execute = [seen](const Json& args,
                        quorvex::ToolContext&) -> base::Result<quorvex::ToolResult> {
        seen->push_back(args);
        return quorvex::ToolResult{.output = "sunny, 21 C in " + args.value("city", "?")};
      },
      .hints = quorvex::ToolHints{.read_only = true}}});
}

class AnthropicAimockTest : public testing_vesk::AimockSuite<kFixtures> {
 protected:
  ClientOptions Options(std::string style = "anthropic") const {
    return ClientOptions{.base_url = mock().url() + "/v1",
                         .style = std::move(style),
                         .model = "claude-test",
                         .api_key = "sk-ant-aimock",
                         .system_prompt = "You are a test.",
                         .retry_base_ms = 10,
                         .http_client = transport_};
  }

  // The journal entries of requests to `path`, oldest first.
  static std::vector<Json> Journal(std::string_view path) {
    std::vector<Json> entries;
    auto got = mock().Get("/__aimock/journal?path=" + std::string(path) + "&limit=1000");
    if (!got.ok()) return entries;
    auto journal = base::Parse(got->body);
    if (!journal.ok() || !journal->is_array()) return entries;
    for (const Json& entry : *journal) entries.push_back(entry);
    return entries;
  }

  std::shared_ptr<RecordingTransport> transport_ = std::make_shared<RecordingTransport>();
  base::Context ctx_ = base::Context::Background();
};

TEST_F(AnthropicAimockTest, CompleteAnswerWithVersionAndKeyHeaders) {
  auto result = quorvex::CreateClient(Options()).Run(ctx_, "hello claude", nullptr);
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->text, "Hello from the messages mock!");
  EXPECT_EQ(result->usage.prompt_tokens, 9);
  EXPECT_EQ(result->usage.total_tokens, 13);
  const std::vector<Json> journal = Journal("/v1/messages");
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["headers"]["anthropic-version"], "2023-06-01");
  EXPECT_TRUE(journal[0]["headers"].contains("x-api-key"));  // aimock keeps it redacted
  EXPECT_EQ(transport_->Headers().at(0).GetOr("x-api-key"), "sk-ant-aimock");
  EXPECT_EQ(journal[0]["response"]["status"], 200);
  // aimock reads the top-level system text as the system message.
  EXPECT_EQ(journal[0]["body"]["messages"][0],
            (Json{{"role", "system"}, {"content", "You are a test."}}));
}

TEST_F(AnthropicAimockTest, StreamedAnswer) {
  auto queue = quorvex::CreateClient(Options()).StreamWithID(ctx_, "hello claude", nullptr, "");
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
  EXPECT_EQ(text, "Hello from the messages mock!");
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->usage.prompt_tokens, 9);
  EXPECT_EQ(done->usage.completion_tokens, 4);
  EXPECT_EQ(transport_->Sent().at(0)["stream"], true);
}

TEST_F(AnthropicAimockTest, StreamedToolCallWithArgumentsInPieces) {
  std::vector<Json> seen;
  std::string deltas;
  auto result = quorvex::CreateClient(Options()).AskStream(
      ctx_, "what is the weather?", WeatherToolkit(&seen), "",
      [&](std::string_view d) { deltas += d; });
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->text, "It is sunny in Paris.");
  EXPECT_EQ(deltas, "It is sunny in Paris.");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (Json{{"city", "Paris"}, {"unit", "celsius"}}));
  // The arguments came as many input_json_delta pieces of five characters.
  const std::string received = transport_->Received();
  size_t pieces = 0;
  for (size_t at = 0; (at = received.find("input_json_delta", at)) != std::string::npos; ++at) {
    ++pieces;
  }
  EXPECT_GE(pieces, 6u);
  // The second request answers the call in one user message of tool_result blocks.
  const Json second = transport_->Sent().at(1);
  EXPECT_EQ(second["messages"][1]["content"][0],
            (Json{{"type", "tool_use"},
                  {"id", "toolu_w1"},
                  {"name", "get_weather"},
                  {"input", Json{{"city", "Paris"}, {"unit", "celsius"}}}}));
  EXPECT_EQ(second["messages"][2],
            (Json{{"role", "user"},
                  {"content", Json::array({Json{{"type", "tool_result"},
                                                {"tool_use_id", "toolu_w1"},
                                                {"content", "sunny, 21 C in Paris"},
                                                {"is_error", false}}})}}));
}

TEST_F(AnthropicAimockTest, RateLimitIsRetriedAfterItsWait) {
  ASSERT_THAT(
      mock().Post("/__aimock/error",
                  Json{{"status", 429},
                       {"body", Json{{"message", "slow down"}, {"type", "rate_limit_error"}}}}),
      IsOk());
  auto result = quorvex::CreateClient(Options()).Run(ctx_, "hello claude", nullptr);
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->text, "Hello from the messages mock!");
  const std::vector<Json> journal = Journal("/v1/messages");
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0]["response"]["status"], 429);
}

TEST_F(AnthropicAimockTest, OverloadedAnswerIsAProviderError) {
  ASSERT_THAT(
      mock().Post("/__aimock/error",
                  Json{{"status", 529},
                       {"body", Json{{"message", "Overloaded"}, {"type", "overloaded_error"}}}}),
      IsOk());
  ClientOptions opts = Options();
  opts.retries = -1;
  auto result = quorvex::CreateClient(opts).Run(ctx_, "hello claude", nullptr);
  ASSERT_FALSE(result.ok());
  const quorvex::ProviderError* pe = result.error().As<quorvex::ProviderError>();
  ASSERT_NE(pe, nullptr) << result.error().Text();
  EXPECT_EQ(pe->status, 529);
  EXPECT_THAT(pe->body, HasSubstr("overloaded_error"));
  EXPECT_THAT(result.error().Text(), ::testing::StartsWith("LLM 529: "));

  // With retries on, the next attempt answers.
  ASSERT_THAT(mock().Post("/__aimock/error", Json{{"status", 529}}), IsOk());
  auto retried = quorvex::CreateClient(Options()).Run(ctx_, "hello claude", nullptr);
  ASSERT_THAT(retried, IsOk());
  EXPECT_EQ(Journal("/v1/messages").size(), 3u);
}

TEST_F(AnthropicAimockTest, PromptCacheMarkersReachTheServer) {
  std::vector<Json> seen;
  ClientOptions opts = Options();
  opts.prompt_cache =
      std::make_shared<quorvex::PromptCacheOptions>(quorvex::PromptCacheOptions{.long_ttl = true});
  auto result =
      quorvex::CreateClient(opts).Run(ctx_, "what is the weather?", WeatherToolkit(&seen));
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->text, "It is sunny in Paris.");
  const Json marker{{"type", "ephemeral"}, {"ttl", "1h"}};
  const std::vector<Json> sent = transport_->Sent();
  ASSERT_EQ(sent.size(), 2u);
  for (const Json& body : sent) {
    EXPECT_EQ(body["tools"].back()["cache_control"], marker);
    EXPECT_EQ(body["system"],
              (Json::array({Json{
                  {"type", "text"}, {"text", "You are a test."}, {"cache_control", marker}}})));
    EXPECT_EQ(body["messages"].back()["content"].back()["cache_control"], marker);
  }
  // aimock accepted both requests with the markers and matched them to the fixtures.
  const std::vector<Json> journal = Journal("/v1/messages");
  ASSERT_EQ(journal.size(), 2u);
  for (const Json& entry : journal) EXPECT_EQ(entry["response"]["status"], 200);
}

// 199 tools with long descriptions and one forecast tool among them.
std::shared_ptr<quorvex::Toolkit> ManyTools(std::vector<Json>* forecasts) {
  std::vector<quorvex::Tool> tools;
  for (int i = 0; i < 199; ++i) {
    const std::string n = std::to_string(i);
    tools.push_back(quorvex::Tool{
        .name = "util_" + n,
        .description = "Utility number " + n + " manages settings of subsystem " + n +
                       std::string(static_cast<size_t>(40 + i % 60), '.'),
        .input_schema =
            Json{{"type", "object"}, {"properties", Json{{"value", Json{{"type", "string"}}}}}},
        .execute = [](const Json&, quorvex::ToolContext&) -> base::Result<quorvex::ToolResult> {
          return quorvex::ToolResult{.output = "ok"};
        }});
  }
  tools.push_back(quorvex::Tool{
      .name = "city_forecast",
      .description = "Weather forecast for a city, for the next three days, with the chance of "
                     "rain or snow, wind, and temperatures by the hour.",
      .input_schema = Json::parse(R"({"type":"object","properties":{"city":{"type":"string",
          "description":"The city"},"days":{"type":"number","description":"How many days"}},
          "required":["city"]})"),
      .execute = [forecasts](const Json& args,
                             quorvex::ToolContext&) -> base::Result<quorvex::ToolResult> {
        forecasts->push_back(args);
        return quorvex::ToolResult{.output = args.value("city", "?") + ": snow"};
      },
      .hints = quorvex::ToolHints{.read_only = true}});
  return std::make_shared<quorvex::Toolkit>(std::move(tools));
}

TEST_F(AnthropicAimockTest, ToolTiersFindADeferredToolAmongTwoHundred) {
  for (const char* style : {"anthropic", "openai"}) {
    SCOPED_TRACE(style);
    transport_ = std::make_shared<RecordingTransport>();
    std::vector<Json> forecasts;
    ClientOptions opts = Options(style);
    opts.tool_tiers =
        std::make_shared<quorvex::ToolTierOptions>(quorvex::ToolTierOptions{.budget_tokens = 2000});
    auto result =
        quorvex::CreateClient(opts).Run(ctx_, "find the forecast tool", ManyTools(&forecasts));
    ASSERT_THAT(result, IsOk());
    EXPECT_EQ(result->text, "Snow in Oslo.");
    ASSERT_EQ(forecasts.size(), 1u);
    EXPECT_EQ(forecasts[0], (Json{{"city", "Oslo"}}));
    ASSERT_EQ(result->tool_calls.size(), 2u);
    EXPECT_EQ(result->tool_calls[0].name, "tool_search");
    EXPECT_EQ(result->tool_calls[1].name, "city_forecast");

    // Only the two tier tools are offered; the forecast tool is named, without its description,
    // and the offered definitions fit the budget.
    const Json first = transport_->Sent().at(0);
    const bool anthropic = std::string(style) == "anthropic";
    std::vector<std::string> names;
    int64_t tokens = 0;
    std::string search_description;
    for (const Json& t : first["tools"]) {
      const Json& fn = anthropic ? t : t["function"];
      names.push_back(fn["name"]);
      const Json def{{"name", fn["name"]},
                     {"description", fn["description"]},
                     {"inputSchema", anthropic ? fn["input_schema"] : fn["parameters"]}};
      tokens += static_cast<int64_t>((base::Marshal(def).size() + 3) / 4);
      if (fn["name"] == "tool_search") search_description = fn["description"];
    }
    EXPECT_THAT(names, ElementsAre("tool_search", "call_tool"));
    EXPECT_LE(tokens, 2000);
    const size_t more = search_description.find("More tools (name only): ");
    ASSERT_NE(more, std::string::npos);
    EXPECT_NE(search_description.find("city_forecast", more), std::string::npos);
    EXPECT_EQ(search_description.find("Weather forecast"), std::string::npos);
  }
}

}  // namespace
