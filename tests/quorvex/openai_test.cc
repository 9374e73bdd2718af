// The OpenAI chat dialect: complete responses and event streams, well-formed and not, against a
// scripted provider on a loopback port.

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
using testing_quorvex::CallDelta;
using testing_quorvex::DeltaChunk;
using testing_quorvex::FakeProvider;
using testing_quorvex::JsonReply;
using testing_quorvex::RawStream;
using testing_quorvex::Reply;
using testing_quorvex::StreamReply;
using testing_quorvex::TextChunk;
using testing_quorvex::TextCompletion;
using testing_quorvex::ToolCompletion;
using testing_quorvex::UsageChunk;
using testing_vesk::ErrorContains;
using testing_vesk::ErrorIs;
using testing_vesk::IsOk;

// Records the arguments of every call of the tools "a" and "b", in the order they ran.
struct Recorder {
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> calls;

  // Builds a toolkit with tools "a" and "b". Each records its name and arguments under the mutex
  // and answers with its name and the call id. Neither sets hints, and both capture this, so the
  // Recorder must outlive the run.
  std::shared_ptr<quorvex::Toolkit> Tools() {
    auto make = [this](std::string name) {
      return Tool{
          .name = name,
          .execute = [this, name](const Json& args, ToolContext& tc) -> base::Result<ToolResult> {
            std::lock_guard lock(mu);
            calls.emplace_back(name, args);
            return ToolResult{.output = name + " ran for " + tc.call_id};
          }};
    };
    return std::make_shared<quorvex::Toolkit>(std::vector<Tool>{make("a"), make("b")});
  }
};

class OpenAITest : public ::testing::Test {
 protected:
  // Points a client at the scripted provider. on_metric keeps only "llm" events, under mu_ in case
  // the callback runs off the test thread.
  ClientOptions Options() {
    return ClientOptions{.base_url = provider_.BaseURL(),
                         .model = "m",
                         .api_key = "k",
                         .retries = -1,
                         .on_metric = [this](const MetricEvent& m) {
                           std::lock_guard lock(mu_);
                           if (m.event == "llm") llm_.push_back(m);
                         }};
  }
  // Each call builds a fresh client, and it runs without tools unless a toolkit is given.
  base::Result<RunResult> Run(std::shared_ptr<const Toolkit> toolkit = nullptr) {
    return CreateClient(Options()).Run(base::Context::Background(), "q", std::move(toolkit));
  }
  // Streams a run; the text deltas go to `deltas_`.
  base::Result<RunResult> Stream(std::shared_ptr<const Toolkit> toolkit = nullptr) {
    // Cleared so that each case's deltas start empty.
    deltas_.clear();
    return CreateClient(Options()).AskStream(
        base::Context::Background(), "q", std::move(toolkit), "",
        [this](std::string_view d) { deltas_.emplace_back(d); });
  }

  FakeProvider provider_;
  std::mutex mu_;
  std::vector<MetricEvent> llm_;
  std::vector<std::string> deltas_;
};

TEST_F(OpenAITest, EndpointDropsTrailingSlashes) {
  provider_.Push(JsonReply(TextCompletion("ok")));
  ClientOptions opts = Options();
  // Two extra slashes on the base URL still give the single-slash path below.
  opts.base_url += "//";
  ASSERT_THAT(CreateClient(opts).Run(base::Context::Background(), "q", nullptr), IsOk());
  EXPECT_EQ(provider_.Paths().at(0), "/v1/chat/completions");
}

TEST_F(OpenAITest, CompleteResponses) {
  struct Case {
    const char* name;
    const char* body;
    const char* text;  // the answer
    size_t messages;   // the length of the final list
  };
  // A final list of 1 is the user prompt alone, so no choices appends no assistant message. Null
  // content still appends one, giving 2.
  const Case kCases[] = {
      {"no choices: done with empty text, nothing appended", R"({"choices":[]})", "", 1},
      {"null content reads as empty", R"({"choices":[{"message":{"content":null}}]})", "", 2},
      {"unknown fields are ignored",
       R"({"choices":[{"message":{"role":"assistant","content":"hi","refusal":null},
           "logprobs":{}}],"system_fingerprint":"x"})",
       "hi", 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    provider_.Push(JsonReply(Json::parse(c.body)));
    auto result = Run();
    ASSERT_THAT(result, IsOk());
    EXPECT_EQ(result->status, "done");
    EXPECT_EQ(result->text, c.text);
    EXPECT_EQ(result->messages.size(), c.messages);
  }
}

TEST_F(OpenAITest, UndecodableCompleteResponsesFailTheRun) {
  struct Case {
    const char* name;
    Reply reply;
    const char* error;
  };
  // The last case shows that an error object in a 200 answer still fails as a provider error.
  const Case kCases[] = {
      {"invalid JSON", Reply{.pieces = {R"({"choices":[)"}},
       "quorvex: decode chat completion: invalid JSON"},
      {"not an object", JsonReply(Json::array()),
       "quorvex: decode chat completion: the response is not a JSON object"},
      {"content neither text nor null",
       JsonReply(Json::parse(R"({"choices":[{"message":{"content":[1]}}]})")),
       "quorvex: decode chat completion: json: cannot unmarshal array into field \"content\""},
      {"arguments not text",
       JsonReply(Json::parse(
           R"({"choices":[{"message":{"tool_calls":[{"id":"c","function":{"name":"a","arguments":{}}}]}}]})")),
       "quorvex: decode chat completion: json: cannot unmarshal object into field \"arguments\""},
      {"an error report with status 200",
       JsonReply(Json::parse(R"({"error":{"message":"upstream overloaded","code":502}})")),
       R"(quorvex: provider answered with an error: {"code":502,"message":"upstream overloaded"})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    llm_.clear();
    provider_.Push(c.reply);
    EXPECT_THAT(Run(), ErrorContains(c.error));
    // Each failed run reports exactly one llm metric, with status error.
    ASSERT_EQ(llm_.size(), 1u);
    EXPECT_EQ(llm_[0].status, "error");
  }
}

TEST_F(OpenAITest, CompleteToolCallsWithUnusableArguments) {
  Recorder rec;
  // Empty text, text that is not JSON, a JSON array and JSON null all reach the tools as an empty
  // object. The run still completes on the second reply.
  provider_.Push(JsonReply(ToolCompletion(
      {{"c1", "a", ""}, {"c2", "b", "not json"}, {"c3", "a", "[1,2]"}, {"c4", "b", "null"}})));
  provider_.Push(JsonReply(TextCompletion("done")));
  auto result = Run(rec.Tools());
  ASSERT_THAT(result, IsOk());
  // All four calls run even though none had usable arguments.
  ASSERT_EQ(rec.calls.size(), 4u);
  for (const auto& [name, args] : rec.calls) EXPECT_EQ(args, Json::object()) << name;
  // The raw argument text is what the assistant message keeps.
  EXPECT_EQ(result->messages[1]["tool_calls"][1]["function"]["arguments"], "not json");
}

TEST_F(OpenAITest, StreamedCallArgumentsArriveInPieces) {
  Recorder rec;
  // Only the first delta for index 0 carries the id and the name. The argument text arrives in
  // five pieces that are joined before parsing into {"x":"long text"}.
  provider_.Push(StreamReply({CallDelta(0, "call_1", "a", ""), CallDelta(0, "", "", R"({"x")"),
                              CallDelta(0, "", "", ":"), CallDelta(0, "", "", R"("long )"),
                              CallDelta(0, "", "", R"(text")"), CallDelta(0, "", "", "}")}));
  provider_.Push(StreamReply({TextChunk("ok")}));
  auto result = Stream(rec.Tools());
  ASSERT_THAT(result, IsOk());
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0].second, (Json{{"x", "long text"}}));
  EXPECT_EQ(result->tool_calls[0].output, "a ran for call_1");
  // messages[2] is the tool message that follows the user prompt and the assistant's call.
  EXPECT_EQ(result->messages[2]["tool_call_id"], "call_1");
}

TEST_F(OpenAITest, InterleavedStreamedCallsKeepOrderOfFirstAppearance) {
  Recorder rec;
  // Index 1 arrives before index 0, so calls follow first appearance rather than index. Index 0's
  // arguments come in a later delta.
  provider_.Push(StreamReply({CallDelta(1, "id_b", "b", "{}"), CallDelta(0, "id_a", "a", ""),
                              CallDelta(0, "", "", "{}")}));
  provider_.Push(StreamReply({TextChunk("ok")}));
  auto queue =
      CreateClient(Options()).StreamWithID(base::Context::Background(), "q", rec.Tools(), "");
  ASSERT_THAT(queue, IsOk());
  std::vector<std::string> ids;
  // The loop ends when Receive returns an empty value.
  while (auto ev = (*queue)->Receive()) {
    if (ev->type == "tool_call" || ev->type == "tool_result")
      ids.push_back(ev->type + ":" + ev->id);
  }
  EXPECT_THAT(
      ids, ElementsAre("tool_call:id_b", "tool_call:id_a", "tool_result:id_b", "tool_result:id_a"));
  ASSERT_EQ(rec.calls.size(), 2u);
  EXPECT_EQ(rec.calls[0].first, "b");  // the tools are unsafe, so they ran in that order
}

TEST_F(OpenAITest, StreamEndings) {
  struct Case {
    const char* name;
    Reply reply;
    const char* text;
    std::vector<std::string> deltas;
  };
  // Lines after [DONE] are dropped. Keep-alive comments, event lines, invalid JSON, a bare number
  // and non-string content are all skipped. "data:" needs no space, and CRLF line ends are
  // accepted. A line may span pieces or end the stream without a newline, and a plain JSON reply
  // is taken as one answer delivered as a single delta.
  const Case kCases[] = {
      {"lines after [DONE] are ignored",
       RawStream({"data: " + base::Marshal(TextChunk("a")) + "\n\n",
                  "data: [DONE]\n\ndata: " + base::Marshal(TextChunk("b")) + "\n\n"}),
       "a",
       {"a"}},
      {"a stream that ends without [DONE] ends normally",
       StreamReply({TextChunk("x"), TextChunk("y")}, /*done=*/false),
       "xy",
       {"x", "y"}},
      {"malformed chunks, comments and other fields are skipped",
       RawStream({": keep-alive\n\nevent: message\ndata: {not json\n\ndata: 42\n\n",
                  "data: " + base::Marshal(DeltaChunk(Json{{"content", 5}})) + "\n\n",
                  "data:" + base::Marshal(TextChunk("ok")) + "\r\n\r\n", "data: [DONE]\n\n"}),
       "ok",
       {"ok"}},
      {"lines split across pieces",
       RawStream({"da", "ta: {\"choices\":[{\"delta\":{\"content\":\"sp", "lit\"}}]}\n", "\n"}),
       "split",
       {"split"}},
      {"a last line without a line end",
       RawStream({"data: " + base::Marshal(TextChunk("end"))}),
       "end",
       {"end"}},
      {"nothing at all: done with empty text", RawStream({}), "", {}},
      {"a complete answer instead of a stream",
       JsonReply(TextCompletion("whole")),
       "whole",
       {"whole"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    provider_.Push(c.reply);
    auto result = Stream();
    ASSERT_THAT(result, IsOk());
    EXPECT_EQ(result->text, c.text);
    EXPECT_EQ(deltas_, c.deltas);
    EXPECT_EQ(result->status, "done");
  }
}

TEST_F(OpenAITest, BrokenStreamsFailTheRun) {
  struct Case {
    const char* name;
    Reply reply;
    const char* error;
  };
  // A stream cut off without [DONE]. Its case expects an error of any text, since the empty string
  // is contained in every message.
  Reply cut = StreamReply({TextChunk("partial")}, /*done=*/false);
  cut.cut = true;
  // The long line is 1 << 20 = 1048576 characters after "data: ". The quota case shows user_id
  // redacted in the reported error, and the 404 case reports the status and the body.
  const Case kCases[] = {
      {"connection cut in the middle", cut, ""},
      {"a line over 1 MiB", RawStream({"data: " + std::string(size_t{1} << 20, 'x') + "\n\n"}),
       "line longer than"},
      {"an error chunk inside the stream",
       RawStream({"data: " + base::Marshal(TextChunk("a")) + "\n\n",
                  R"(data: {"error":{"message":"provider died"}})"
                  "\n\n"}),
       R"(quorvex: provider answered with an error: {"message":"provider died"})"},
      {"an error report instead of events",
       Reply{.headers = {{"Content-Type", "application/json"}},
             .pieces = {R"({"error":{"message":"quota","user_id":"u9"}})"}},
       R"(quorvex: provider answered with an error: {"message":"quota","user_id":"«redacted»"})"},
      {"an error status", JsonReply(Json{{"error", "nope"}}, 404), R"(LLM 404: {"error":"nope"})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    llm_.clear();
    provider_.Push(c.reply);
    EXPECT_THAT(Stream(), ErrorContains(c.error));
    ASSERT_EQ(llm_.size(), 1u);
    EXPECT_EQ(llm_[0].status, "error");
  }
}

TEST_F(OpenAITest, StreamUsage) {
  {
    SCOPED_TRACE("no usage chunk");
    provider_.Push(StreamReply({TextChunk("a")}));
    auto result = Stream();
    ASSERT_THAT(result, IsOk());
    // Without a usage chunk every count is zero, and so is the metric's.
    EXPECT_EQ(result->usage, Usage{});
    ASSERT_EQ(llm_.size(), 1u);
    EXPECT_EQ(llm_[0].prompt_tokens, 0);
  }
  {
    SCOPED_TRACE("usage read key by key");
    llm_.clear();
    Json usage = UsageChunk(0, 0);
    // This usage object replaces the chunk's own. 10.9 reads as 10, the string "7" is not taken as
    // a count, and cached_tokens becomes cache_read_tokens 4. The expected total of 10 matches 10
    // prompt plus 0 completion tokens.
    usage["usage"] = Json::parse(
        R"({"prompt_tokens":10.9,"completion_tokens":"7","prompt_tokens_details":{"cached_tokens":4}})");
    provider_.Push(StreamReply({TextChunk("a"), usage}));
    auto result = Stream();
    ASSERT_THAT(result, IsOk());
    EXPECT_EQ(result->usage,
              (Usage{.prompt_tokens = 10, .total_tokens = 10, .cache_read_tokens = 4}));
    EXPECT_EQ(llm_[0].prompt_tokens, 10);
  }
}

TEST_F(OpenAITest, StreamedCallDeltaEdgeCases) {
  Recorder rec;
  // An entry without index belongs to slot 0; a non-numeric index is not a call; a delta for a
  // never-announced index opens a new call with whatever it carries.
  Json bad_index = DeltaChunk(
      Json{{"tool_calls",
            Json::array({Json{{"index", "x"}, {"id", "zz"}, {"function", Json{{"name", "a"}}}}})}});
  Json no_index = DeltaChunk(
      Json{{"tool_calls", Json::array({Json{{"id", "c0"}, {"function", Json{{"name", "a"}}}}})}});
  // Slot 0 gets id c0 and name a, and the entry with index "x" is dropped. Index 7 was never
  // announced, so it opens a second call that carries only argument text.
  provider_.Push(StreamReply({no_index, bad_index, CallDelta(7, "", "", R"({"k":1})")}));
  provider_.Push(StreamReply({TextChunk("ok")}));
  auto result = Stream(rec.Tools());
  ASSERT_THAT(result, IsOk());
  ASSERT_EQ(result->tool_calls.size(), 2u);
  EXPECT_EQ(result->tool_calls[0].name, "a");
  EXPECT_EQ(result->tool_calls[1].name, "");
  // The nameless call runs as an unknown tool and gives an error result, yet the run still ends
  // with the answer "ok".
  EXPECT_EQ(result->tool_calls[1].output, "Unknown tool: ");
  EXPECT_TRUE(result->tool_calls[1].is_error);
  EXPECT_EQ(result->text, "ok");
}

}  // namespace
}  // namespace quorvex
