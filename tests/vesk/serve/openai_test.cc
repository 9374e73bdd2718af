/*
 * Tests the chat-completions style endpoint. OAIMessage::text flattens message content, toQuery
 * picks the query text, mode and agent from the messages and model name, and Front serves the HTTP
 * routes for model listing, whole answers, streamed chunks and error bodies. The OpenAIEndpoint
 * fixture wires a FakeAsker and the single agent name "mailer" into Deps. Each test scripts
 * asker_.fn with the events and outcome that the server turns into a response. Chunks and Delta
 * rebuild the expected stream, so a streaming case lists only its content deltas.
 */
#include "vesk/serve/openai.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "testing/matchers.h"
#include "testing/sse.h"
#include "vesk/serve/fakes.h"

namespace vesk::serve {
namespace {

using base::Json;

// Builds a message from a role and raw JSON content, which may be a string, an array of parts or
// any other JSON value.
OAIMessage Msg(std::string role, Json content) { return {std::move(role), std::move(content)}; }

TEST(OAIMessage, TextOfStringsAndTextParts) {
  struct Case {
    const char* name;
    Json content;
    const char* text;
  } cases[] = {
      {"string", "hello", "hello"},
      {"parts",
       Json::parse(R"([{"type":"text","text":"look"},{"type":"image_url","image_url":{"url":"x"}},
                      {"type":"text","text":"here"}])"),
       "look\nhere"},
      {"part keys in any case", Json::parse(R"([{"TYPE":"text","Text":"hi"}])"), "hi"},
      {"parts that are not objects", Json::parse(R"(["text"])"), ""},
      {"number", 5, ""},
      {"null", nullptr, ""},
      {"object", Json{{"text", "no"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Msg("user", c.content).text(), c.text);
  }
}

// The last message whose role is exactly "user" supplies the text, and if it is blank there is no
// query even when an earlier user message had text. An empty model or "vesk" means ask mode, a
// name listed in deps.agents means agent mode for that agent, and any other model gives nullopt.
TEST(ToQuery, LastUserMessageAndTheModelPickTheQuery) {
  Deps deps{.agents = {"mailer"}};
  struct Case {
    const char* name;
    std::string model;
    std::vector<OAIMessage> messages;
    std::optional<core::Query> want;
  } cases[] = {
      {"ask", "", {Msg("system", "be brief"), Msg("user", "hi")}, core::Query{"hi", "ask", ""}},
      {"vesk model",
       "vesk",
       {Msg("user", "first"), Msg("assistant", "x"), Msg("user", "second")},
       core::Query{"second", "ask", ""}},
      {"agent", "mailer", {Msg("user", "sort mail")}, core::Query{"sort mail", "agent", "mailer"}},
      {"blank last user message", "", {Msg("user", "real"), Msg("user", "   ")}, std::nullopt},
      {"no user message", "", {Msg("system", "x"), Msg("assistant", "y")}, std::nullopt},
      {"role is exact", "", {Msg("User", "hi")}, std::nullopt},
      {"unknown model", "gpt-4o", {Msg("user", "hi")}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<core::Query> got = toQuery(deps, c.model, c.messages);
    // Presence is compared first so that the fields below are read only when both sides hold a
    // query.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->text, c.want->text);
    EXPECT_EQ(got->mode, c.want->mode);
    EXPECT_EQ(got->agent, c.want->agent);
  }
}

class OpenAIEndpoint : public ::testing::Test {
 protected:
  FakeAsker asker_;
  Deps deps_{.asker = &asker_, .agents = {"mailer"}};
  Front front_{deps_};
};

// The listing puts vesk first, then each agent in the order of deps.agents, all with created 0,
// and the body ends with a newline.
TEST_F(OpenAIEndpoint, ListsVeskAndTheAgents) {
  auto got = front_.Send("GET", "/v1/models");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.headers.GetOr("Content-Type"), "application/json");
  EXPECT_EQ(got.body,
            R"({"data":[{"created":0,"id":"vesk","object":"model","owned_by":"vesk"},)"
            R"({"created":0,"id":"mailer","object":"model","owned_by":"vesk"}],"object":"list"})"
            "\n");
}

// A whole answer becomes one assistant message holding the answer text and its Sources block.
// Without a model in the request the reply names "vesk" and the asker runs in ask mode.
TEST_F(OpenAIEndpoint, CompleteAnswerWithSources) {
  asker_.fn = [](const base::Context&, const core::Query&, const core::Emit& emit) {
    emit({.type = "answer", .text = "Lyon <noon>", .citations = {{"notes/trip.md", "train"}}});
    return base::Ok();
  };
  auto got = front_.Send("POST", "/v1/chat/completions",
                         R"({"messages":[{"role":"user","content":"when?"}]})");
  ASSERT_EQ(got.status, 200);
  auto body = base::Parse(got.body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ((*body)["object"], "chat.completion");
  EXPECT_EQ((*body)["model"], "vesk");
  EXPECT_TRUE((*body)["id"].get<std::string>().starts_with("chatcmpl-"));
  EXPECT_GT((*body)["created"].get<int64_t>(), 1700000000);
  EXPECT_EQ((*body)["choices"],
            Json::parse(R"([{"finish_reason":"stop","index":0,"message":{"role":"assistant",
              "content":"Lyon <noon>\n\nSources:\n- notes/trip.md: \"train\""}}])"));
  EXPECT_NE(got.body.find(R"(Lyon \u003cnoon\u003e)"), std::string::npos) << got.body;
  EXPECT_EQ(asker_.Seen().back().mode, "ask");
}

// The streamed chunks of a body, each checked for the same id and the model, as their choices.
// The stream ends with the [DONE] frame.
std::vector<Json> Chunks(const std::string& body, const std::string& model) {
  std::vector<Json> choices;
  std::string id;
  // The stream must consist of plain data frames only, with no event: lines, and must end with the
  // [DONE] frame.
  EXPECT_TRUE(body.ends_with("data: [DONE]\n\n")) << body;
  EXPECT_EQ(body.find("event:"), std::string::npos) << body;
  auto frames = testing_vesk::ParseEvents(body);
  EXPECT_TRUE(frames.ok());
  if (!frames.ok()) return choices;
  for (const testing_vesk::Frame& frame : *frames) {
    if (frame.data == "[DONE]") continue;
    auto chunk = base::Parse(frame.data);
    EXPECT_TRUE(chunk.ok()) << frame.data;
    if (!chunk.ok()) continue;
    EXPECT_EQ((*chunk)["object"], "chat.completion.chunk");
    EXPECT_EQ((*chunk)["model"], model);
    // The first chunk fixes the id, and every later chunk must repeat it.
    if (id.empty()) id = (*chunk)["id"].get<std::string>();
    EXPECT_EQ((*chunk)["id"], id);
    // Exactly five top-level keys, so no extra field can slip into a chunk unnoticed.
    EXPECT_EQ(chunk->size(), 5u) << frame.data;
    choices.push_back((*chunk)["choices"]);
  }
  return choices;
}

// Builds the one-element choices array of a chunk; finish defaults to null, which is how every
// chunk but the last looks.
Json Delta(Json delta, Json finish = nullptr) {
  return Json::array({{{"delta", std::move(delta)}, {"finish_reason", finish}, {"index", 0}}});
}

// Every stream opens with a role chunk and closes with an empty delta whose finish_reason is
// "stop", even after a failure.
TEST_F(OpenAIEndpoint, StreamedChunksInOrder) {
  struct Case {
    const char* name;
    std::vector<core::Event> events;
    base::Result<void> outcome;
    // Each token becomes its own content delta. An answer after tokens adds only its Sources
    // block, and a citation with an empty quote shows only the path. An answer without tokens
    // sends text and sources in one delta. An abstention becomes "vesk abstained: reason", and a
    // failure appends "\n[vesk error: message]" while the status stays 200.
    std::vector<Json> contents;  // the content deltas between the role and stop chunks
  } cases[] = {
      {"tokens then sources",
       {{.type = "token", .text = "Lyon "},
        {.type = "token", .text = "at noon."},
        {.type = "answer",
         .text = "Lyon at noon.",
         .citations = {{"notes/trip.md", "train"}, {"memory/a.md", ""}}}},
       base::Ok(),
       {"Lyon ", "at noon.", "\n\nSources:\n- notes/trip.md: \"train\"\n- memory/a.md"}},
      {"abstention without tokens",
       {{.type = "abstain", .reason = "nothing known"}},
       base::Ok(),
       {"vesk abstained: nothing known"}},
      {"answer without tokens",
       {{.type = "answer", .text = "Done.", .citations = {{"s", ""}}}},
       base::Ok(),
       {"Done.\n\nSources:\n- s"}},
      {"failure after a token",
       {{.type = "token", .text = "Hm"}},
       base::Error("model down"),
       {"Hm", "\n[vesk error: model down]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake captures the current case by reference and replays its events before returning its
    // outcome, so it must not be used after this loop iteration.
    asker_.fn = [&c](const base::Context&, const core::Query&, const core::Emit& emit) {
      for (const auto& ev : c.events) emit(ev);
      return c.outcome;
    };
    auto got =
        front_.Send("POST", "/v1/chat/completions",
                    R"({"model":"vesk","stream":true,"messages":[{"role":"user","content":"q"}]})");
    EXPECT_EQ(got.status, 200);
    // Streamed replies are event-stream with caching disabled, unlike the JSON replies of the
    // other tests.
    EXPECT_EQ(got.headers.GetOr("Content-Type"), "text/event-stream");
    EXPECT_EQ(got.headers.GetOr("Cache-Control"), "no-cache");
    std::vector<Json> want = {Delta({{"role", "assistant"}})};
    for (const Json& content : c.contents) want.push_back(Delta({{"content", content}}));
    want.push_back(Delta(Json::object(), "stop"));
    EXPECT_EQ(Chunks(got.body, "vesk"), want);
  }
}

// Every refusal or failure is a JSON body of the form {"error":{"message","type"}} plus a newline.
// Request problems answer 400 with invalid_request_error, and an asker failure answers 500 with
// server_error and the asker's own message.
TEST_F(OpenAIEndpoint, RefusalsAndFailuresHaveErrorBodies) {
  asker_.fn = [](const base::Context&, const core::Query&, const core::Emit&) {
    return base::Error("backend closed");
  };
  // 5 << 20 is 5 MiB of 'a', above the 4 MiB the case name states; an oversized body reports the
  // same message as malformed JSON.
  const std::string five_mib =
      R"({"messages":[{"role":"user","content":")" + std::string(5 << 20, 'a') + R"("}]})";
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* message;
    const char* type;
  } cases[] = {
      {"not JSON", "{", 400, "invalid JSON body", "invalid_request_error"},
      {"empty", "", 400, "invalid JSON body", "invalid_request_error"},
      {"array", "[]", 400, "invalid JSON body", "invalid_request_error"},
      {"stream as text", R"({"stream":"yes","messages":[]})", 400, "invalid JSON body",
       "invalid_request_error"},
      {"over 4 MiB", five_mib, 400, "invalid JSON body", "invalid_request_error"},
      {"no user message", R"({"messages":[{"role":"system","content":"x"}]})", 400,
       "unknown model or no user message", "invalid_request_error"},
      {"unknown model", R"({"model":"gpt-4o","messages":[{"role":"user","content":"x"}]})", 400,
       "unknown model or no user message", "invalid_request_error"},
      {"asker fails", R"({"messages":[{"role":"user","content":"x"}]})", 500, "backend closed",
       "server_error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = front_.Send("POST", "/v1/chat/completions", c.body);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.headers.GetOr("Content-Type"), "application/json");
    EXPECT_EQ(got.body,
              base::Marshal(Json{{"error", {{"message", c.message}, {"type", c.type}}}}) + "\n");
  }
}

}  // namespace
}  // namespace vesk::serve
