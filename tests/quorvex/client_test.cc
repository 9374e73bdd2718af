// The client's run loop, endings, hooks, deadline, conversation store and streaming pipeline,
// against a scripted provider on a loopback port.

#include "quorvex/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/http_client.h"
#include "quorvex/fake_provider.h"
#include "testing/eventually.h"
#include "testing/matchers.h"

namespace quorvex {
namespace {

using ::testing::ElementsAre;
using testing_quorvex::CallDelta;
using testing_quorvex::FakeProvider;
using testing_quorvex::JsonReply;
using testing_quorvex::Reply;
using testing_quorvex::StreamReply;
using testing_quorvex::TextChunk;
using testing_quorvex::TextCompletion;
using testing_quorvex::ToolCompletion;
using testing_quorvex::UsageChunk;
using testing_vesk::ErrorContains;
using testing_vesk::ErrorIs;
using testing_vesk::IsOk;

class ClientTest : public ::testing::Test {
 protected:
  ClientOptions Options() {
    return ClientOptions{.base_url = provider_.BaseURL(),
                         .model = "test-model",
                         .api_key = "sk-test",
                         .retries = -1,
                         .on_metric = [this](const MetricEvent& m) {
                           std::lock_guard lock(mu_);
                           metrics_.push_back(m);
                         }};
  }
  std::vector<MetricEvent> Metrics(std::string_view kind) {
    std::lock_guard lock(mu_);
    std::vector<MetricEvent> out;
    for (const MetricEvent& m : metrics_) {
      if (m.event == kind) out.push_back(m);
    }
    return out;
  }

  // Reads every event of a streamed run.
  static std::vector<StreamEvent> Drain(const std::shared_ptr<EventQueue>& q) {
    std::vector<StreamEvent> events;
    while (auto ev = q->Receive()) events.push_back(std::move(*ev));
    return events;
  }
  static std::vector<std::string> Types(const std::vector<StreamEvent>& events) {
    std::vector<std::string> types;
    for (const StreamEvent& ev : events) types.push_back(ev.type);
    return types;
  }

  FakeProvider provider_;
  std::mutex mu_;
  std::vector<MetricEvent> metrics_;
  base::Context ctx_ = base::Context::Background();
};

std::shared_ptr<Toolkit> EchoToolkit(std::atomic<int>* calls = nullptr) {
  return std::make_shared<Toolkit>(std::vector<Tool>{
      Tool{.name = "echo",
           .description = "Echoes its text.",
           .input_schema = Json{{"type", "object"}},
           .execute = [calls](const Json& args, ToolContext&) -> base::Result<ToolResult> {
             if (calls != nullptr) ++*calls;
             return ToolResult{.output = "echo: " + args.value("text", std::string())};
           },
           .hints = ToolHints{.read_only = true}}});
}

TEST_F(ClientTest, PlainAnswerKeepsSystemUserAndAssistantMessages) {
  provider_.Push(JsonReply(TextCompletion("Hello!", 12, 3)));
  ClientOptions opts = Options();
  opts.system_prompt = "Be brief.";
  auto result = CreateClient(opts).Run(ctx_, "hi", nullptr);
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->text, "Hello!");
  EXPECT_EQ(result->status, "done");
  EXPECT_EQ(result->turns, 1);
  EXPECT_EQ(result->model, "test-model");
  EXPECT_EQ(result->usage,
            (Usage{.prompt_tokens = 12, .completion_tokens = 3, .total_tokens = 15}));
  EXPECT_EQ(result->messages,
            Json::parse(R"([{"role":"system","content":"Be brief."},{"role":"user","content":"hi"},
                            {"role":"assistant","content":"Hello!"}])"));

  const Json body = provider_.Bodies().at(0);
  EXPECT_EQ(body["model"], "test-model");
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_FALSE(body.contains("stream"));
  EXPECT_EQ(provider_.Headers().at(0).GetOr("Authorization"), "Bearer sk-test");

  auto llm = Metrics("llm");
  ASSERT_EQ(llm.size(), 1u);
  EXPECT_EQ(llm[0].status, "ok");
  EXPECT_EQ(llm[0].prompt_tokens, 12);
  auto run = Metrics("run");
  ASSERT_EQ(run.size(), 1u);
  EXPECT_EQ(run[0].total_tokens, 15);
  EXPECT_EQ(run[0].turns, 1);
}

TEST_F(ClientTest, ToolTurnThenAnswer) {
  provider_.Push(JsonReply(ToolCompletion({{"call_1", "echo", R"({"text":"ping"})"}})));
  provider_.Push(JsonReply(TextCompletion("pong")));
  auto result = CreateClient(Options()).Run(ctx_, "say ping", EchoToolkit());
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->text, "pong");
  EXPECT_EQ(result->turns, 2);
  ASSERT_EQ(result->tool_calls.size(), 1u);
  EXPECT_EQ(result->tool_calls[0].name, "echo");
  EXPECT_EQ(result->tool_calls[0].output, "echo: ping");
  EXPECT_EQ(result->tool_calls[0].args, (Json{{"text", "ping"}}));
  EXPECT_EQ(result->tool_call_count, 1);

  const Json second = provider_.Bodies().at(1);
  EXPECT_EQ(second["tool_choice"], "auto");
  EXPECT_EQ(second["tools"][0]["function"]["name"], "echo");
  const Json& messages = second["messages"];
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1]["tool_calls"][0]["function"]["arguments"], R"({"text":"ping"})");
  EXPECT_EQ(messages[2], Json::parse(R"({"role":"tool","tool_call_id":"call_1",
                                         "content":"echo: ping"})"));
  EXPECT_EQ(Metrics("tool").size(), 1u);
}

TEST_F(ClientTest, TurnLimits) {
  {
    SCOPED_TRACE("MaxTurns 0 allows ten requests");
    provider_.SetResponder([](const Json&) {
      return JsonReply(ToolCompletion({{"c", "echo", "{}"}}));
    });
    auto result = CreateClient(Options()).Run(ctx_, "loop", EchoToolkit());
    ASSERT_THAT(result, IsOk());
    EXPECT_EQ(provider_.Count(), 10u);
    EXPECT_EQ(result->status, "incomplete");
    EXPECT_EQ(result->limit, "maxTurns");
    EXPECT_EQ(result->turns, 10);
  }
  {
    SCOPED_TRACE("MaxTurns 1 executes the tools, then stops");
    std::atomic<int> calls = 0;
    ClientOptions opts = Options();
    opts.max_turns = 1;
    provider_.Push(JsonReply(ToolCompletion({{"c", "echo", "{}"}})));
    auto result = CreateClient(opts).Run(ctx_, "once", EchoToolkit(&calls));
    ASSERT_THAT(result, IsOk());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(result->status, "incomplete");
    EXPECT_EQ(result->limit, "maxTurns");
  }
  {
    SCOPED_TRACE("an exhausted run with text in its last answer is done");
    ClientOptions opts = Options();
    opts.max_turns = 1;
    provider_.Push(
        JsonReply(ToolCompletion({{"a", "echo", "{}"}, {"b", "echo", "{}"}}, "Let me check.")));
    auto result = CreateClient(opts).Run(ctx_, "once", EchoToolkit());
    ASSERT_THAT(result, IsOk());
    EXPECT_EQ(result->status, "done");
    EXPECT_EQ(result->text, "Let me check.");
    EXPECT_EQ(result->limit, "");
  }
}

TEST_F(ClientTest, WrongCaseStyleRunsOpenAIDialect) {
  provider_.Push(JsonReply(TextCompletion("ok")));
  ClientOptions opts = Options();
  opts.style = "Anthropic";
  opts.system_prompt = "sys";
  auto result = CreateClient(opts).Run(ctx_, "hi", nullptr);
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(provider_.Paths().at(0), "/v1/chat/completions");
  EXPECT_EQ(provider_.Bodies().at(0)["messages"][0]["role"], "system");
}

TEST_F(ClientTest, ResumeSentinelSendsHistoryUnchanged) {
  provider_.Push(JsonReply(TextCompletion("continued")));
  const Json history = Json::parse(R"([{"role":"user","content":"q"},
                                       {"role":"assistant","content":"a"}])");
  ClientOptions opts = Options();
  opts.system_prompt = "not added to a run with history";
  auto result =
      CreateClient(opts).RunWithHistory(ctx_, Json(std::string(kResumePrompt)), nullptr, history);
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(provider_.Bodies().at(0)["messages"], history);
}

TEST_F(ClientTest, BeforeLLMModelOverrideAppliesToOneTurn) {
  provider_.Push(JsonReply(ToolCompletion({{"c", "echo", "{}"}})));
  provider_.Push(JsonReply(TextCompletion("done")));
  auto hooks = std::make_shared<Hooks>();
  std::vector<std::string> seen_models;
  hooks->before_llm = [&](const base::Context&,
                          const BeforeLLMEvent& ev) -> base::Result<std::optional<LLMOverride>> {
    seen_models.push_back(ev.model);
    if (ev.turn == 0) return std::optional<LLMOverride>(LLMOverride{.model = "other-model"});
    return std::optional<LLMOverride>();
  };
  ClientOptions opts = Options();
  opts.hooks = hooks;
  auto result = CreateClient(opts).Run(ctx_, "hi", EchoToolkit());
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(provider_.Bodies().at(0)["model"], "other-model");
  EXPECT_EQ(provider_.Bodies().at(1)["model"], "test-model");
  EXPECT_EQ(result->model, "test-model");
  EXPECT_THAT(seen_models, ElementsAre("test-model", "test-model"));
}

TEST_F(ClientTest, HookErrorsEndTheRun) {
  {
    SCOPED_TRACE("BeforeLLM fails before any request");
    auto hooks = std::make_shared<Hooks>();
    hooks->before_llm = [](const base::Context&,
                           const BeforeLLMEvent&) -> base::Result<std::optional<LLMOverride>> {
      return base::Error("blocked");
    };
    ClientOptions opts = Options();
    opts.hooks = hooks;
    EXPECT_THAT(CreateClient(opts).Run(ctx_, "hi", nullptr), ErrorIs("blocked"));
    EXPECT_EQ(provider_.Count(), 0u);
    ASSERT_EQ(Metrics("run").size(), 1u);
    EXPECT_EQ(Metrics("run")[0].error, "blocked");
  }
  {
    SCOPED_TRACE("AfterLLM sees the decoded response");
    provider_.Push(JsonReply(TextCompletion("x")));
    auto hooks = std::make_shared<Hooks>();
    Json response;
    hooks->after_llm = [&](const base::Context&, const AfterLLMEvent& ev) -> base::Result<void> {
      response = ev.response;
      return base::Error("after");
    };
    ClientOptions opts = Options();
    opts.hooks = hooks;
    EXPECT_THAT(CreateClient(opts).Run(ctx_, "hi", nullptr), ErrorIs("after"));
    EXPECT_EQ(response["id"], "chatcmpl-1");
  }
}

TEST_F(ClientTest, MissingKeyFailsBeforeAnyRequestWithoutMetric) {
  ClientOptions opts = Options();
  opts.api_key = "";
  EXPECT_THAT(CreateClient(opts).Run(ctx_, "hi", nullptr),
              ErrorIs("no API key: set APIKey or APIKeyEnv (provider env vars are only used for "
                      "https://api.openai.com, https://api.anthropic.com and https://openrouter.ai,"
                      " never for \"" +
                      provider_.BaseURL() + "\")"));
  opts.api_key_env = "QUORVEX_TEST_KEY_THAT_IS_NOT_SET";
  EXPECT_THAT(CreateClient(opts).Run(ctx_, "hi", nullptr),
              ErrorIs("no API key: set APIKey or QUORVEX_TEST_KEY_THAT_IS_NOT_SET"));
  EXPECT_EQ(provider_.Count(), 0u);
  EXPECT_TRUE(Metrics("run").empty());
}

TEST_F(ClientTest, RunTimeout) {
  ClientOptions opts = Options();
  opts.timeout_ms = 50;
  {
    SCOPED_TRACE("complete run");
    provider_.Push(Reply{.hang = true});
    auto result = CreateClient(opts).Run(ctx_, "hi", nullptr);
    ASSERT_THAT(result, ErrorIs("run timeout after 50ms"));
    EXPECT_TRUE(result.error().Is(base::DeadlineExceeded()));
    const RunTimeoutError* timeout = result.error().As<RunTimeoutError>();
    ASSERT_NE(timeout, nullptr);
    EXPECT_EQ(timeout->timeout_ms, 50);
    EXPECT_EQ(timeout->partial.status, "incomplete");
    EXPECT_EQ(timeout->partial.limit, "timeout");
    EXPECT_EQ(timeout->partial.turns, 1);
    EXPECT_EQ(timeout->partial.messages.size(), 1u);
    ASSERT_EQ(Metrics("llm").size(), 1u);
    EXPECT_EQ(Metrics("llm")[0].status, "error");
  }
  {
    SCOPED_TRACE("streamed run: one error event, no done");
    provider_.Push(Reply{.hang = true});
    auto queue = CreateClient(opts).StreamWithID(ctx_, "hi", nullptr, "");
    ASSERT_THAT(queue, IsOk());
    auto events = Drain(*queue);
    ASSERT_THAT(Types(events), ElementsAre("error"));
    EXPECT_EQ(events[0].err->Text(), "run timeout after 50ms");
    EXPECT_NE(events[0].err->As<RunTimeoutError>(), nullptr);
  }
}

TEST_F(ClientTest, CancelledContextEndsTheRun) {
  provider_.Push(Reply{.hang = true});
  auto [ctx, cancel] = base::WithCancel(ctx_);
  std::thread canceller([this, cancel = cancel] {
    EXPECT_TRUE(testing_vesk::Eventually([&] { return provider_.Count() > 0; }));
    cancel();  // while the provider holds the request
  });
  auto result = CreateClient(Options()).Run(ctx, "hi", nullptr);
  canceller.join();
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().Is(base::ContextCanceled())) << result.error().Text();
  EXPECT_EQ(result.error().As<RunTimeoutError>(), nullptr);
}

TEST_F(ClientTest, StreamedAnswerEventsInOrder) {
  provider_.Push(StreamReply({TextChunk("Hel"), TextChunk("lo"), UsageChunk(7, 2)}));
  auto queue = CreateClient(Options()).StreamWithID(ctx_, "hi", nullptr, "");
  ASSERT_THAT(queue, IsOk());
  auto events = Drain(*queue);
  ASSERT_THAT(Types(events), ElementsAre("text", "text", "usage", "done"));
  EXPECT_EQ(events[0].delta, "Hel");
  EXPECT_EQ(events[1].delta, "lo");
  EXPECT_EQ(events[2].usage->total_tokens, 9);
  ASSERT_NE(events[3].result, nullptr);
  EXPECT_EQ(events[3].result->text, "Hello");
  EXPECT_EQ(events[3].usage->prompt_tokens, 7);
  const Json body = provider_.Bodies().at(0);
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["stream_options"], (Json{{"include_usage", true}}));
  auto llm = Metrics("llm");
  ASSERT_EQ(llm.size(), 1u);
  EXPECT_EQ(llm[0].prompt_tokens, 7);
  EXPECT_EQ(llm[0].completion_tokens, 2);
}

TEST_F(ClientTest, StreamedToolTurnEvents) {
  provider_.Push(StreamReply(
      {CallDelta(0, "call_9", "echo", R"({"text":)"), CallDelta(0, "", "", R"("hey"})")}));
  provider_.Push(StreamReply({TextChunk("answer")}));
  auto queue = CreateClient(Options()).StreamWithID(ctx_, "go", EchoToolkit(), "");
  ASSERT_THAT(queue, IsOk());
  auto events = Drain(*queue);
  ASSERT_THAT(Types(events), ElementsAre("tool_call", "tool_result", "text", "usage", "done"));
  EXPECT_EQ(events[0].id, "call_9");
  EXPECT_EQ(events[0].name, "echo");
  EXPECT_EQ(events[0].args, (Json{{"text", "hey"}}));
  EXPECT_EQ(events[1].output, "echo: hey");
  EXPECT_EQ(events[4].result->tool_calls.size(), 1u);
  const Json assistant = provider_.Bodies().at(1)["messages"][1];
  EXPECT_TRUE(assistant["content"].is_null());
  EXPECT_EQ(assistant["tool_calls"][0]["function"]["arguments"], R"({"text":"hey"})");
}

TEST_F(ClientTest, AskStreamPassesTextAndReturnsResult) {
  provider_.Push(StreamReply({TextChunk("a"), TextChunk("b")}));
  std::string seen;
  auto result = CreateClient(Options()).AskStream(ctx_, "hi", nullptr, "",
                                                  [&](std::string_view delta) { seen += delta; });
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(seen, "ab");
  EXPECT_EQ(result->text, "ab");

  provider_.Push(JsonReply(Json{{"error", Json{{"message", "bad"}}}}, 400));
  EXPECT_THAT(CreateClient(Options()).AskStream(ctx_, "hi", nullptr, "", [](std::string_view) {}),
              ErrorIs(R"(LLM 400: {"error":{"message":"bad"}})"));
}

TEST_F(ClientTest, ConversationHistoryIsSavedAndSentAgain) {
  ClientOptions opts = Options();
  opts.system_prompt = "sys";
  Client client = CreateClient(opts);
  {
    SCOPED_TRACE("streamed, with a text callback");
    provider_.Push(StreamReply({TextChunk("first")}));
    ASSERT_THAT(client.AskStream(ctx_, "one", nullptr, "conv", [](std::string_view) {}), IsOk());
  }
  {
    SCOPED_TRACE("complete");
    provider_.Push(JsonReply(TextCompletion("second")));
    ASSERT_THAT(client.Ask(ctx_, "two", nullptr, "conv"), IsOk());
  }
  const Json sent = provider_.Bodies().at(1)["messages"];
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0]["role"], "system");
  EXPECT_EQ(sent[2], (Json{{"role", "assistant"}, {"content", "first"}}));
  EXPECT_EQ(sent[3]["content"], "two");
  // The default store is private to the client: the third request shows what it holds.
  provider_.Push(JsonReply(TextCompletion("third")));
  ASSERT_THAT(client.Ask(ctx_, "three", nullptr, "conv"), IsOk());
  EXPECT_EQ(provider_.Bodies().at(2)["messages"].size(), 6u);
}

TEST_F(ClientTest, FailedConversationRunSavesWhatItGotTo) {
  auto store = NewInMemoryConversationStore();
  ClientOptions opts = Options();
  opts.store = store;
  opts.api_key = "";
  opts.system_prompt = "sys";
  EXPECT_THAT(CreateClient(opts).Ask(ctx_, "question", nullptr, "c1"), ErrorContains("no API key"));
  auto saved = store->Get("c1");
  ASSERT_THAT(saved, IsOk());
  EXPECT_EQ(*saved, Json::parse(R"([{"role":"system","content":"sys"},
                                    {"role":"user","content":"question"}])"));

  opts.api_key = "k";
  provider_.Push(JsonReply(ToolCompletion({{"c", "broken", "{}"}})));
  auto toolkit = std::make_shared<Toolkit>(std::vector<Tool>{
      Tool{.name = "broken", .execute = [](const Json&, ToolContext&) -> base::Result<ToolResult> {
             return base::Error("tool blew up");
           }}});
  EXPECT_THAT(CreateClient(opts).Ask(ctx_, "again", toolkit, "c2"), ErrorIs("tool blew up"));
  // The call the failure left without an answer is sealed, so the conversation can go on.
  saved = store->Get("c2");
  ASSERT_THAT(saved, IsOk());
  ASSERT_EQ(saved->size(), 4u);
  EXPECT_EQ((*saved)[2]["tool_calls"][0]["function"]["name"], "broken");
  EXPECT_EQ((*saved)[3]["tool_call_id"], "c");
  EXPECT_THAT((*saved)[3]["content"].get<std::string>(), ::testing::StartsWith("interrupted: "));
}

// A store whose saves fail.
class FailingStore : public ConversationStore {
 public:
  base::Result<Json> Get(std::string_view) override { return Json::array(); }
  base::Result<void> Save(std::string_view, const Json&) override {
    return base::Error("disk full");
  }
};

TEST_F(ClientTest, FailedSaveReplacesDoneWithError) {
  provider_.Push(StreamReply({TextChunk("hi")}));
  ClientOptions opts = Options();
  opts.store = std::make_shared<FailingStore>();
  auto queue = CreateClient(opts).StreamWithID(ctx_, "q", nullptr, "id");
  ASSERT_THAT(queue, IsOk());
  auto events = Drain(*queue);
  ASSERT_THAT(Types(events), ElementsAre("text", "usage", "error"));
  EXPECT_EQ(events[2].err->Text(), "disk full");

  provider_.Push(JsonReply(TextCompletion("hi")));
  EXPECT_THAT(CreateClient(opts).Ask(ctx_, "q", nullptr, "id"), ErrorIs("disk full"));
}

// A transport that reports a provider-side event through the run's side emitter, then answers.
class SideEventTransport : public base::http::Transport {
 public:
  base::Result<base::http::Response> RoundTrip(const base::Context& ctx,
                                               const base::http::ClientRequest& req) override {
    EmitSideEvent(ctx, StreamEvent{.type = "tool_call", .name = "agent_own_tool"});
    context = ctx;
    base::http::Response resp{.status = 200, .method = req.method, .url = req.url};
    resp.body =
        base::http::StringBody("data: " + base::Marshal(TextChunk("ok")) + "\n\ndata: [DONE]\n\n");
    return resp;
  }
  base::Context context = base::Context::Background();
};

TEST_F(ClientTest, SideEventsReachTheStreamWhileTheLoopRuns) {
  auto transport = std::make_shared<SideEventTransport>();
  ClientOptions opts = Options();
  opts.http_client = transport;
  auto queue = CreateClient(opts).StreamWithID(ctx_, "q", nullptr, "");
  ASSERT_THAT(queue, IsOk());
  auto events = Drain(*queue);
  ASSERT_THAT(Types(events), ElementsAre("tool_call", "text", "usage", "done"));
  EXPECT_EQ(events[0].name, "agent_own_tool");
  // After the loop ended, side events are dropped instead of reaching a closed queue.
  EmitSideEvent(transport->context, StreamEvent{.type = "text", .delta = "late"});
  EXPECT_EQ((*queue)->Size(), 0u);
}

}  // namespace
}  // namespace quorvex
