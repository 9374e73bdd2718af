// The Anthropic messages dialect: endpoint and headers, request bodies, complete responses and
// event streams (well-formed, out of order, cut short or broken), and the prompt-cache markers,
// against a scripted provider on a loopback port.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "quorvex/client.h"
#include "quorvex/fake_provider.h"
#include "testing/matchers.h"

namespace quorvex {
namespace {

using ::testing::ElementsAre;
using testing_quorvex::BlockStart;
using testing_quorvex::BlockStop;
using testing_quorvex::EventFrame;
using testing_quorvex::EventStream;
using testing_quorvex::EventTextStream;
using testing_quorvex::FakeProvider;
using testing_quorvex::JsonDelta;
using testing_quorvex::JsonReply;
using testing_quorvex::MessageDelta;
using testing_quorvex::MessageStart;
using testing_quorvex::MessageStop;
using testing_quorvex::RawStream;
using testing_quorvex::Reply;
using testing_quorvex::TextDelta;
using testing_quorvex::TextStart;
using testing_quorvex::ToolStart;
using testing_quorvex::ToolUseBlock;
using testing_vesk::ErrorContains;
using testing_vesk::IsOk;

Json Message(const Json& content, const std::string& stop = "end_turn", int in = 0, int out = 0) {
  return testing_quorvex::AnthropicMessage(content, stop, in, out);
}
// Wraps the shared block builder so cases read as a list of `Text(...)` blocks.
Json Text(const std::string& text) { return testing_quorvex::TextBlock(text); }

// Records the arguments of every call of the tool "look", in the order the calls ran.
struct Recorder {
  // `execute` takes this lock before appending, so calls that run at the same time still append
  // one at a time.
  std::mutex mu;
  std::vector<Json> args;

  // Each call builds a fresh toolkit. The `execute` lambda captures `this`, so the Recorder must
  // outlive every run that uses the toolkit.
  std::shared_ptr<Toolkit> Tools() {
    return std::make_shared<Toolkit>(std::vector<Tool>{
        Tool{.name = "look",
             .description = "Looks.",
             .input_schema = Json{{"type", "object"}},
             .execute = [this](const Json& a, ToolContext& tc) -> base::Result<ToolResult> {
               std::lock_guard lock(mu);
               args.push_back(a);
               // The output repeats the call id, so a test can tell that the id from the tool_use
               // block reached the tool (for example "seen tu_7").
               return ToolResult{.output = "seen " + tc.call_id};
             }},
        Tool{.name = "bare", .description = "No schema."}});
  }
};

class AnthropicTest : public ::testing::Test {
 protected:
  // The on_metric callback keeps only events named "llm" and appends them under `mu_`. Tests
  // compare the per-turn token counts and statuses against these events.
  ClientOptions Options() {
    return ClientOptions{.base_url = provider_.BaseURL(),
                         .style = "anthropic",
                         .model = "claude-test",
                         .api_key = "sk-ant",
                         .retries = -1,
                         .on_metric = [this](const MetricEvent& m) {
                           std::lock_guard lock(mu_);
                           if (m.event == "llm") llm_.push_back(m);
                         }};
  }
  base::Result<RunResult> Run(std::shared_ptr<const Toolkit> toolkit = nullptr,
                              ClientOptions opts = {}) {
    // A default-built ClientOptions has an empty style, which this check treats as "not given" and
    // replaces with Options(). A caller who wants an empty style must call CreateClient directly.
    if (opts.style.empty()) opts = Options();
    return CreateClient(opts).Run(base::Context::Background(), "q", std::move(toolkit));
  }
  // Streams a run; the text deltas go to `deltas_`.
  base::Result<RunResult> Stream(std::shared_ptr<const Toolkit> toolkit = nullptr) {
    // Cleared first so that each table case sees only the deltas of its own run.
    deltas_.clear();
    return CreateClient(Options()).AskStream(
        base::Context::Background(), "q", std::move(toolkit), "",
        [this](std::string_view d) { deltas_.emplace_back(d); });
  }

  // Replies are pushed before a run and consumed in request order. Paths(), Headers() and Bodies()
  // record every request, so `.back()` is the most recent one.
  FakeProvider provider_;
  std::mutex mu_;
  std::vector<MetricEvent> llm_;
  std::vector<std::string> deltas_;
};

TEST_F(AnthropicTest, EndpointHeadersAndBody) {
  struct Case {
    std::string base;
    std::string path;
  };
  // Drops the last three characters of the provider URL so that each case can append its own path
  // suffix to the bare root.
  const std::string root = provider_.BaseURL().substr(0, provider_.BaseURL().size() - 3);
  // Trailing and doubled slashes collapse, and "/v1/messages" is appended unless the base already
  // ends in "/v1". For example, root + "/api//" gives "/api/v1/messages".
  const Case kCases[] = {{root + "/v1/", "/v1/messages"},
                         {root + "/v1", "/v1/messages"},
                         {root, "/v1/messages"},
                         {root + "/api//", "/api/v1/messages"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.base);
    provider_.Push(JsonReply(Message(Json::array({Text("hi")}))));
    ClientOptions opts = Options();
    opts.base_url = c.base;
    ASSERT_THAT(Run(nullptr, opts), IsOk());
    EXPECT_EQ(provider_.Paths().back(), c.path);
  }
  // Read once after the loop: the headers of the last request must carry the version and key
  // headers.
  const base::http::Headers h = provider_.Headers().back();
  EXPECT_EQ(h.GetOr("anthropic-version"), "2023-06-01");
  EXPECT_EQ(h.GetOr("x-api-key"), "sk-ant");
  // The key travels only in x-api-key; a bearer Authorization header must not be sent as well.
  EXPECT_FALSE(h.Has("Authorization"));

  // The system text goes in `system`, never into the list; tools carry `input_schema`.
  Recorder rec;
  provider_.Push(JsonReply(Message(Json::array({Text("ok")}))));
  ClientOptions opts = Options();
  opts.system_prompt = "Be brief.";
  auto result = Run(rec.Tools(), opts);
  ASSERT_THAT(result, IsOk());
  const Json body = provider_.Bodies().back();
  EXPECT_EQ(body["model"], "claude-test");
  // The options set no token limit, so the body carries the default of 4096.
  EXPECT_EQ(body["max_tokens"], 4096);
  EXPECT_EQ(body["system"], "Be brief.");
  EXPECT_EQ(body["messages"], Json::parse(R"([{"role":"user","content":"q"}])"));
  EXPECT_EQ(
      body["tools"][0],
      Json::parse(R"({"name":"look","description":"Looks.","input_schema":{"type":"object"}})"));
  // "bare" declared no schema, yet it is still sent with an object schema.
  EXPECT_EQ(body["tools"][1]["input_schema"], (Json{{"type", "object"}}));
  EXPECT_FALSE(body.contains("tool_choice"));
  EXPECT_FALSE(body.contains("stream"));
  // The messages are the user "q" and the assistant "ok". The system prompt is kept out of the
  // stored list, as it is out of the request list.
  EXPECT_EQ(result->messages.size(), 2u);  // no system message
}

TEST_F(AnthropicTest, CompleteTurnsKeepTextAndToolUseOnly) {
  Recorder rec;
  // The first turn mixes a thinking block, real text, an empty text block and a tool call, with 10
  // input and 4 output tokens. It stops with "tool_use", so the tool runs and a second request
  // follows.
  provider_.Push(JsonReply(Message(
      Json::array({Json{{"type", "thinking"}, {"thinking", "hmm"}, {"signature", "s"}},
                   Text("Let me look."), Text(""), ToolUseBlock("tu_1", "look", {{"at", "x"}})}),
      "tool_use", 10, 4)));
  provider_.Push(JsonReply(Message(Json::array({Text("Seen "), Text("it.")}), "end_turn", 20, 3)));
  auto result = Run(rec.Tools());
  ASSERT_THAT(result, IsOk());
  // Only the final turn's text counts, with its blocks joined in order: "Seen " + "it.".
  EXPECT_EQ(result->text, "Seen it.");
  ASSERT_EQ(rec.args.size(), 1u);
  EXPECT_EQ(rec.args[0], (Json{{"at", "x"}}));
  // Usage is summed over both turns: 10+20=30 prompt tokens, 4+3=7 completion tokens, and 37 in
  // total.
  EXPECT_EQ(result->usage,
            (Usage{.prompt_tokens = 30, .completion_tokens = 7, .total_tokens = 37}));
  ASSERT_EQ(llm_.size(), 2u);
  EXPECT_EQ(llm_[0].prompt_tokens, 10);
  EXPECT_EQ(llm_[1].completion_tokens, 3);

  // The second request replays the history. The thinking block and the empty text block are gone
  // from the assistant turn, leaving two blocks.
  const Json sent = provider_.Bodies().at(1)["messages"];
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1], Json::parse(R"({"role":"assistant","content":[
      {"type":"text","text":"Let me look."},
      {"type":"tool_use","id":"tu_1","name":"look","input":{"at":"x"}}]})"));
  // The tool's output goes back as a tool_result tied to "tu_1", with an explicit is_error false.
  EXPECT_EQ(sent[2], Json::parse(R"({"role":"user","content":[
      {"type":"tool_result","tool_use_id":"tu_1","content":"seen tu_1","is_error":false}]})"));
}

TEST_F(AnthropicTest, CompleteResponseEdges) {
  struct Case {
    const char* name;
    Reply reply;
    const char* error;  // "" for a run that ends "done"
  };
  // A reply of type "error" fails the run even with a success status. A 529 status fails with the
  // status code in the message.
  const Case kCases[] = {
      {"an empty content list appends no assistant message", JsonReply(Message(Json::array())), ""},
      {"content that is not a list", JsonReply(Json{{"content", "text"}}),
       "quorvex: decode message: "},
      {"an error report with a success status",
       JsonReply(Json{{"type", "error"},
                      {"error", Json{{"type", "overloaded_error"}, {"message", "Overloaded"}}}}),
       "quorvex: provider answered with an error: "},
      {"an overloaded status", JsonReply(Json{{"type", "error"}}, 529), "LLM 529: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    provider_.Push(c.reply);
    auto result = Run();
    // An empty expected error marks a case that must succeed.
    if (*c.error != '\0') {
      EXPECT_THAT(result, ErrorContains(c.error));
      continue;
    }
    ASSERT_THAT(result, IsOk());
    // The single message is the user's "q"; an empty content list adds no assistant entry.
    EXPECT_EQ(result->messages.size(), 1u);
    EXPECT_EQ(result->text, "");
  }
}

TEST_F(AnthropicTest, ExhaustedRunIsAlwaysIncomplete) {
  Recorder rec;
  provider_.Push(JsonReply(
      Message(Json::array({Text("Checking."), ToolUseBlock("tu_1", "look", {})}), "tool_use")));
  ClientOptions opts = Options();
  // One turn is allowed, and it asks for a tool, so the run hits the turn limit before any answer
  // arrives.
  opts.max_turns = 1;
  auto result = Run(rec.Tools(), opts);
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->status, "incomplete");
  EXPECT_EQ(result->limit, "maxTurns");
  // The "Checking." text of the unfinished tool-use turn is not reported as the result text.
  EXPECT_EQ(result->text, "");
}

TEST_F(AnthropicTest, StreamedTextAndToolUseInPieces) {
  Recorder rec;
  // The tool's JSON arrives in pieces split inside a key and inside a value, and one piece is
  // empty. All pieces are joined before parsing.
  provider_.Push(
      EventStream({MessageStart(11), TextStart(0), TextDelta(0, "On "), TextDelta(0, "it."),
                   BlockStop(0), ToolStart(1, "tu_7", "look"), JsonDelta(1, ""),
                   JsonDelta(1, R"({"at)"), JsonDelta(1, R"(":"th)"), JsonDelta(1, R"(ere"})"),
                   BlockStop(1), MessageDelta("tool_use", 5), MessageStop()}));
  // The second turn opens two text blocks and never stops either; their texts still join as "Done
  // twice".
  provider_.Push(EventStream({MessageStart(20), TextStart(0), TextDelta(0, "Done"), TextStart(1),
                              TextDelta(1, " twice"), MessageDelta("end_turn", 2), MessageStop()}));
  auto queue =
      CreateClient(Options()).StreamWithID(base::Context::Background(), "q", rec.Tools(), "");
  ASSERT_THAT(queue, IsOk());
  std::vector<std::string> types;
  std::vector<StreamEvent> events;
  // Receive yields events until the queue is drained, then returns an empty value and ends the
  // loop.
  while (auto ev = (*queue)->Receive()) {
    types.push_back(ev->type);
    events.push_back(std::move(*ev));
  }
  ASSERT_THAT(types, ElementsAre("text", "text", "tool_call", "tool_result", "text", "text",
                                 "usage", "done"));
  EXPECT_EQ(events[2].args, (Json{{"at", "there"}}));
  EXPECT_EQ(events[3].output, "seen tu_7");
  const RunResult& done = *events.back().result;
  EXPECT_EQ(done.text, "Done twice");
  // Totals add across turns: 11+20=31 prompt tokens and 5+2=7 completion tokens. The first "llm"
  // metric holds the first turn's counts alone.
  EXPECT_EQ(done.usage.prompt_tokens, 31);
  EXPECT_EQ(done.usage.completion_tokens, 7);
  ASSERT_EQ(llm_.size(), 2u);
  EXPECT_EQ(llm_[0].prompt_tokens, 11);
  EXPECT_EQ(llm_[0].completion_tokens, 5);

  // The streamed turn is rebuilt as a complete assistant message: its text deltas are joined and
  // its tool input is parsed from the joined JSON pieces.
  const Json body = provider_.Bodies().at(1);
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["messages"][1], Json::parse(R"({"role":"assistant","content":[
      {"type":"text","text":"On it."},
      {"type":"tool_use","id":"tu_7","name":"look","input":{"at":"there"}}]})"));
}

TEST_F(AnthropicTest, StreamsThatStillAnswer) {
  struct Case {
    const char* name;
    Reply reply;
    const char* text;
    std::vector<std::string> deltas;
    size_t blocks;  // in the assistant message
  };
  // Each case must still end "done" with the listed text and deltas and a single block in the last
  // assistant message.
  const Case kCases[] = {
      {"pings, unknown events, thinking and signature deltas are passed over",
       EventStream({MessageStart(), Json{{"type", "ping"}}, Json{{"type", "brand_new_event"}},
                    BlockStart(0, Json{{"type", "thinking"}, {"thinking", ""}}),
                    Json{{"type", "content_block_delta"},
                         {"index", 0},
                         {"delta", Json{{"type", "thinking_delta"}, {"thinking", "so"}}}},
                    TextStart(1), TextDelta(1, "a"), MessageDelta("end_turn"), MessageStop()}),
       "a",
       {"a"},
       1},
      {"events out of order: a delta before its block, a second start, deltas of the wrong kind",
       EventStream({MessageStart(), TextDelta(0, "lost"), TextStart(0), TextDelta(0, "b"),
                    ToolStart(0, "x", "look"), JsonDelta(0, "{}"), TextDelta(5, "nowhere"),
                    MessageDelta("end_turn"), MessageStop()}),
       "b",
       {"b"},
       1},
      {"escaped and unicode text, keys in another case",
       RawStream({EventFrame(MessageStart()), EventFrame(TextStart(0)),
                  "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
                  "\"text_delta\",\"text\":\"\\u00e9\\n\\\"\"}}\n\n",
                  "data: {\"Type\":\"content_block_delta\",\"INDEX\":0,\"delta\":{\"type\":"
                  "\"text_delta\",\"Text\":\"!\"}}\n\n",
                  EventFrame(MessageDelta("end_turn")), EventFrame(MessageStop())}),
       "\xC3\xA9\n\"!",
       {"\xC3\xA9\n\"", "!"},
       1},
      {"events after the stop event are ignored",
       RawStream({EventFrame(MessageStart()), EventFrame(TextStart(0)),
                  EventFrame(TextDelta(0, "end")), EventFrame(MessageStop()),
                  EventFrame(TextDelta(0, "more"))}),
       "end",
       {"end"},
       1},
      {"a complete message instead of a stream",
       JsonReply(Message(Json::array({Text("whole")}))),
       "whole",
       {"whole"},
       1},
      {"malformed data lines are skipped",
       RawStream({EventFrame(MessageStart()), "data: {not json\n\ndata: 42\n\n",
                  EventFrame(TextStart(0)), EventFrame(TextDelta(0, "ok")),
                  EventFrame(MessageStop())}),
       "ok",
       {"ok"},
       1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    provider_.Push(c.reply);
    auto result = Stream();
    ASSERT_THAT(result, IsOk());
    EXPECT_EQ(result->text, c.text);
    EXPECT_EQ(deltas_, c.deltas);
    EXPECT_EQ(result->status, "done");
    EXPECT_EQ(result->messages.back()["content"].size(), c.blocks);
  }
}

TEST_F(AnthropicTest, StreamedToolUseRunsOnlyWithTheToolUseStopReason) {
  Recorder rec;
  {
    SCOPED_TRACE("cut short by the token limit: kept in the transcript, not run");
    // The token limit stops the turn in the middle of the tool's JSON. The call stays in the
    // transcript with an empty-object input and is not run.
    provider_.Push(
        EventStream({MessageStart(), ToolStart(0, "tu_1", "look"), JsonDelta(0, R"({"at":"th)"),
                     MessageDelta("max_tokens"), MessageStop()}));
    auto result = Stream(rec.Tools());
    ASSERT_THAT(result, IsOk());
    EXPECT_EQ(result->status, "done");
    EXPECT_TRUE(rec.args.empty());
    EXPECT_EQ(result->messages.back()["content"][0]["input"], Json::object());
  }
  {
    SCOPED_TRACE("invalid JSON after assembly: the tool runs with no arguments");
    // The pieces join to `{"at":}`, which does not parse, so the tool still runs, but with an
    // empty object.
    provider_.Push(
        EventStream({MessageStart(), ToolStart(0, "tu_2", "look"), JsonDelta(0, R"({"at":)"),
                     JsonDelta(0, "}"), MessageDelta("tool_use"), MessageStop()}));
    // The tool ran, so a second turn is requested; this reply answers it.
    provider_.Push(EventTextStream({"fine"}));
    auto result = Stream(rec.Tools());
    ASSERT_THAT(result, IsOk());
    ASSERT_EQ(rec.args.size(), 1u);
    EXPECT_EQ(rec.args[0], Json::object());
    EXPECT_EQ(result->text, "fine");
  }
}

TEST_F(AnthropicTest, BrokenStreamsFailTheRun) {
  struct Case {
    const char* name;
    Reply reply;
    const char* error;
  };
  // `cut` makes the provider drop the connection after the listed events. Its case expects an
  // empty fragment, so it only requires the run to fail.
  Reply cut = EventStream({MessageStart(), TextStart(0), TextDelta(0, "partial")});
  cut.cut = true;
  // Only the first half of this frame is sent, so the stream stops inside an event.
  const std::string half = EventFrame(TextDelta(0, "never finished"));
  const Case kCases[] = {
      {"cut in the middle of an event",
       RawStream({EventFrame(MessageStart()), EventFrame(TextStart(0)),
                  EventFrame(TextDelta(0, "partial")), half.substr(0, half.size() / 2)}),
       "quorvex: the event stream ended before the message was complete"},
      {"ended before the stop event",
       EventStream(
           {MessageStart(), TextStart(0), TextDelta(0, "partial"), MessageDelta("end_turn")}),
       "quorvex: the event stream ended before the message was complete"},
      {"nothing at all", RawStream({}),
       "quorvex: the event stream ended before the message was complete"},
      {"connection cut", cut, ""},
      {"an error event",
       EventStream(
           {MessageStart(), TextStart(0), TextDelta(0, "a"),
            Json{{"type", "error"},
                 {"error", Json{{"type", "overloaded_error"}, {"message", "Overloaded"}}}}}),
       R"(quorvex: provider answered with an error: {"message":"Overloaded","type":"overloaded_error"})"},
      {"a line over 1 MiB", RawStream({"data: " + std::string(size_t{1} << 20, 'x') + "\n\n"}),
       "line longer than"},
      {"an error status", JsonReply(Json{{"error", "nope"}}, 404), R"(LLM 404: {"error":"nope"})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    {
      // The metric callback also takes `mu_`, so the list is cleared under the same lock.
      std::lock_guard lock(mu_);
      llm_.clear();
    }
    provider_.Push(c.reply);
    EXPECT_THAT(Stream(), ErrorContains(c.error));
    std::lock_guard lock(mu_);
    // Every broken stream still reports exactly one "llm" metric, with status "error".
    ASSERT_EQ(llm_.size(), 1u);
    EXPECT_EQ(llm_[0].status, "error");
  }
}

// The delta event's counts are totals so far: they replace the start event's, never add to them.
TEST_F(AnthropicTest, StreamUsageWithCacheTokens) {
  // The start event reports 5 input and 1 output tokens plus cache counts, and the delta reports 3
  // output tokens.
  provider_.Push(
      EventStream({Json{{"type", "message_start"},
                        {"message", Json{{"usage", Json{{"input_tokens", 5},
                                                        {"output_tokens", 1},
                                                        {"cache_read_input_tokens", 100},
                                                        {"cache_creation_input_tokens", 40}}}}}},
                   TextStart(0), TextDelta(0, "x"), MessageDelta("end_turn", 3), MessageStop()}));
  auto result = Stream();
  ASSERT_THAT(result, IsOk());
  // Completion is 3, not 1+3, and the total is 5+3=8. The cache counts are reported separately and
  // are not added to the prompt tokens.
  EXPECT_EQ(result->usage, (Usage{.prompt_tokens = 5,
                                  .completion_tokens = 3,
                                  .total_tokens = 8,
                                  .cache_read_tokens = 100,
                                  .cache_write_tokens = 40}));
}

TEST_F(AnthropicTest, PromptCacheMarkers) {
  Recorder rec;
  for (bool long_ttl : {true, false}) {
    SCOPED_TRACE(long_ttl ? "one hour" : "default lifetime");
    ClientOptions opts = Options();
    opts.system_prompt = "sys";
    opts.prompt_cache =
        std::make_shared<PromptCacheOptions>(PromptCacheOptions{.long_ttl = long_ttl});
    // A tool call in the first reply forces a second turn, so the markers can be checked on both
    // requests.
    provider_.Push(JsonReply(Message(Json::array({ToolUseBlock("t1", "look", {})}), "tool_use")));
    provider_.Push(JsonReply(Message(Json::array({Text("ok")}))));
    ASSERT_THAT(Run(rec.Tools(), opts), IsOk());
    // Without the long lifetime, the marker has no ttl field.
    Json marker{{"type", "ephemeral"}};
    if (long_ttl) marker["ttl"] = "1h";
    const std::vector<Json> bodies = provider_.Bodies();
    // Bodies accumulate across the loop, so this iteration's two requests are the last two.
    const Json& first = bodies[bodies.size() - 2];
    // With caching on, the system prompt becomes a one-block list carrying the marker.
    EXPECT_EQ(first["system"],
              (Json::array({Json{{"type", "text"}, {"text", "sys"}, {"cache_control", marker}}})));
    // Of the two tools, only the last carries the marker.
    EXPECT_FALSE(first["tools"][0].contains("cache_control"));
    EXPECT_EQ(first["tools"][1]["cache_control"], marker);
    // The first user message is sent as a text block list so that it can carry the marker.
    EXPECT_EQ(first["messages"][0]["content"],
              (Json::array({Json{{"type", "text"}, {"text", "q"}, {"cache_control", marker}}})));
    // The second turn marks the newest message's last block only; the stored list is unmarked.
    const Json& second = bodies.back();
    // By the second turn the user message is back to a plain string: the marker was added to the
    // outgoing copy, not to the stored history.
    EXPECT_EQ(second["messages"][0]["content"], "q");
    // Index 2 is the user message holding the tool result; its first block carries the marker.
    EXPECT_EQ(second["messages"][2]["content"][0]["cache_control"], marker);
  }
  {
    SCOPED_TRACE("OpenAI style: the key only, and only for the exact style");
    // "openai" is sent a cache key, while an empty style gets none. Neither style ever gets
    // Anthropic-style markers.
    for (const char* style : {"openai", ""}) {
      ClientOptions opts = Options();
      opts.style = style;
      opts.prompt_cache = std::make_shared<PromptCacheOptions>(PromptCacheOptions{.key = "k1"});
      provider_.Push(JsonReply(testing_quorvex::TextCompletion("ok")));
      // CreateClient is called directly because Run() would replace options with an empty style by
      // Options().
      ASSERT_THAT(CreateClient(opts).Run(base::Context::Background(), "q", nullptr), IsOk());
      const Json body = provider_.Bodies().back();
      EXPECT_EQ(body.contains("prompt_cache_key"), *style != '\0');
      EXPECT_FALSE(base::Marshal(body).find("cache_control") != std::string::npos);
    }
  }
}

}  // namespace
}  // namespace quorvex
