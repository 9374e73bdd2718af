// Reading a coding agent's reply back into the model's answer, the prompt that asks for it, and
// native calls translated into offered tools.

#include "vesk/agentadapter/reply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace vesk::agentadapter {
namespace {

using base::Json;
using ::testing::HasSubstr;
using testing_vesk::ErrorIs;
using testing_vesk::IsOk;

TEST(ParseReply, ReadsAnswersAndCallsInTheirShapes) {
  const struct Case {
    const char* name;
    std::string text;
    std::string content;
    Json calls;  // [[id, name, arguments], ...]
  } kCases[] = {
      {"bare object", R"({"role":"assistant","content":"hi"})", "hi", Json::array()},
      {"tags with attributes and prose around",
       "Sure.\n<openai_response format=\"json\">\n{\"role\":\"assistant\",\"content\":\"in "
       "tags\"}\n</openai_response>\nDone.",
       "in tags", Json::array()},
      {"fenced json inside tags",
       "<openai_response>\n```json\n{\"role\":\"assistant\",\"content\":\"fenced\"}\n```\n"
       "</openai_response>",
       "fenced", Json::array()},
      {"first pair of tags wins",
       "<openai_response>{\"content\":\"one\"}</openai_response> "
       "<openai_response>{\"content\":\"two\"}</openai_response>",
       "one", Json::array()},
      {"choices envelope",
       R"({"choices":[{"message":{"role":"assistant","content":"from choices"}}]})", "from choices",
       Json::array()},
      {"content kept as written", R"({"content":"  spaced  "})", "  spaced  ", Json::array()},
      {"tool call with object arguments",
       R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function",)"
       R"("function":{"name":"machine","arguments":{"op":"windows"}}}]})",
       "", Json::parse(R"([["c1","machine",{"op":"windows"}]])")},
      {"flat calls with name and args",
       R"({"tool_calls":[{"name":"act","args":{"do":"volume"}},{"name":"zum","args":"{\"q\":1}"}]})",
       "", Json::parse(R"([["","act",{"do":"volume"}],["","zum","{\"q\":1}"]])")},
      {"calls win over content",
       R"({"content":"calling","tool_calls":[{"function":{"name":"remember"}}]})", "",
       Json::parse(R"([["","remember",{}]])")},
      {"envelope answer", R"({"kind":"answer","answer":"old style"})", "old style", Json::array()},
      {"envelope calls", R"({"kind":"tools","tool_calls":[{"name":"machine"}]})", "",
       Json::parse(R"([["","machine",{}]])")},
      {"role wins over kind", R"({"kind":"weird","role":"assistant","content":"role form"})",
       "role form", Json::array()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseReply(c.text);
    ASSERT_THAT(parsed, IsOk());
    EXPECT_EQ(parsed->content, c.content);
    ASSERT_EQ(parsed->tool_calls.size(), c.calls.size());
    for (size_t i = 0; i < c.calls.size(); ++i) {
      EXPECT_EQ(parsed->tool_calls[i].id, c.calls[i][0]);
      EXPECT_EQ(parsed->tool_calls[i].name, c.calls[i][1]);
      EXPECT_EQ(parsed->tool_calls[i].arguments, c.calls[i][2]);
    }
  }
}

TEST(ParseReply, RefusalsSayWhatToFix) {
  const std::string kPrefix = "agentadapter: reply is not an OpenAI assistant message: ";
  const struct Case {
    const char* name;
    std::string text;
    std::string why;
  } kCases[] = {
      {"prose only", "I think the answer is 4.",
       "no json object found — expected one inside <openai_response> tags"},
      {"nothing at all", "", "no json object found — expected one inside <openai_response> tags"},
      {"empty tags", "<openai_response></openai_response>",
       "no json object found — expected one inside <openai_response> tags"},
      {"neither", R"({"role":"assistant"})", "object has neither content nor tool_calls"},
      {"null content", R"({"role":"assistant","content":null,"tool_calls":[]})",
       "content is null and tool_calls is empty — say something or call something"},
      {"structured content", R"({"role":"assistant","content":{"answer":4}})",
       "content must be a plain string, got object — structured data belongs in a tool call's "
       "arguments"},
      {"blank content", R"({"role":"assistant","content":"  \n","tool_calls":[]})",
       "content is empty and tool_calls is empty"},
      {"calls not a list", R"({"tool_calls":{"name":"x"}})",
       "tool_calls must be an array, got object"},
      {"call not an object", R"({"tool_calls":["machine"]})", "tool_calls[0] is not an object"},
      {"call without name", R"({"tool_calls":[{"name":"a"},{"function":{"arguments":{}}}]})",
       "tool_calls[1] has no function name"},
      {"broken argument text", R"({"tool_calls":[{"name":"act","arguments":"{\"do\":"}]})",
       "tool_calls[0] arguments are not valid JSON ("},
      {"arguments a list", R"({"tool_calls":[{"name":"act","arguments":[1,2]}]})",
       "tool_calls[0] arguments must be a JSON object, got array"},
      {"argument text not an object", R"({"tool_calls":[{"name":"act","arguments":"7"}]})",
       "tool_calls[0] arguments must be a JSON object, got number"},
      {"envelope answer not text", R"({"kind":"answer","answer":5})",
       "answer must be a plain string, got number"},
      {"envelope without calls", R"({"kind":"think"})", "kind=\"think\" with no tool_calls"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseReply(c.text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_TRUE(parsed.error().Is(ErrNotAssistant()));
    EXPECT_THAT(parsed.error().Text(), ::testing::StartsWith(kPrefix + c.why));
  }
  auto unbalanced = ParseReply(R"(<openai_response>{"content":"a"}}</openai_response>)");
  ASSERT_FALSE(unbalanced.ok());
  EXPECT_THAT(unbalanced.error().Text(), HasSubstr(": invalid json (invalid JSON"));
}

TEST(ParseReply, InvalidUTF8InAnAnswerBecomesReplacementCharacters) {
  auto parsed = ParseReply("<openai_response>{\"content\":\"caf\xe9 ok\"}</openai_response>");
  ASSERT_THAT(parsed, IsOk());
  EXPECT_EQ(parsed->content, "caf\xef\xbf\xbd ok");
}

TEST(RequestPrompt, FramesTheRequestAndQuotesARejectedReply) {
  const std::string body = "{\n  \"model\": \"m\"\n}";
  const std::string plain = RequestPrompt(body, std::nullopt);
  EXPECT_THAT(plain, ::testing::StartsWith(
                         "You are the model serving an OpenAI-compatible endpoint. Below is a "
                         "real request to POST /v1/chat/completions, exactly as it arrived.\n\n"
                         "<openai_request endpoint=\"/v1/chat/completions\">\n{\n  \"model\": "
                         "\"m\"\n}\n</openai_request>\n\n<instructions>\nAnswer that request as "
                         "the model."));
  EXPECT_THAT(plain,
              ::testing::EndsWith("- Finish with a content-only message once the work is done.\n"
                                  "</instructions>\n\n"));
  EXPECT_THAT(plain, HasSubstr("\n- Count your brackets: every { and [ you open must be closed "
                               "before </openai_response>.\n"));

  const std::string repair =
      RequestPrompt(body, Rejected{base::Error("bad reply"), "  I refuse.\n"});
  EXPECT_EQ(repair.substr(plain.size()),
            "\n<previous_attempt_rejected>\n"
            "Your previous reply to THIS request could not be parsed: bad reply\n\n"
            "It was:\nI refuse.\n\n"
            "Send the corrected <openai_response> now. Do not explain the correction.\n"
            "</previous_attempt_rejected>\n");

  // A reply of megabytes is quoted by its ends only (checked without printing it on failure).
  const std::string huge = "A" + std::string(size_t{5} << 20, 'x') + "Z";
  const std::string clipped = RequestPrompt(body, Rejected{base::Error("too long"), huge});
  EXPECT_LT(clipped.size(), plain.size() + (size_t{64} << 10));
  EXPECT_NE(clipped.find("It was:\nAxxx"), std::string::npos);
  EXPECT_NE(clipped.find(" bytes left out …]\nxxx"), std::string::npos);
  EXPECT_NE(clipped.find("xxxZ\n\nSend the corrected"), std::string::npos);
}

TEST(ClipEnds, CollapsesSpaceAndKeepsBothEndsOfLongText) {
  EXPECT_EQ(ClipEnds("  a \n\t b  ", 300), "\"a b\"");
  EXPECT_EQ(ClipEnds("say \"hi\"\x01", 300), "\"say \\\"hi\\\"\\x01\"");
  const std::string long_text =
      std::string(300, 'a') + std::string(100, 'm') + std::string(300, 'z');
  EXPECT_EQ(ClipEnds(long_text, 300),
            "\"" + std::string(300, 'a') + "\" … \"" + std::string(300, 'z') + "\"");
  EXPECT_EQ(ClipEnds(std::string(600, 'q'), 300), "\"" + std::string(600, 'q') + "\"");
}

TEST(TranslateNativeCalls, MapsOwnToolsOntoOfferedOnes) {
  const std::vector<NativeCall> calls = {
      {.id = "1", .tool = "Read", .input = Json{{"filePath", "/a.txt"}}},
      {.id = "2", .kind = "read", .input = Json{{"file", "/b.txt"}}},
      {.id = "3", .tool = "glob", .input = Json{{"pattern", "*.md"}, {"path", "/n"}}},
      {.id = "4", .tool = "list", .input = Json{{"path", "/n"}}},
      {.id = "5", .kind = "search", .input = Json{{"pattern", "todo"}, {"include", "*.go"}}},
      {.id = "6", .tool = "bash", .input = Json{{"command", "ls"}}},
      {.id = "7", .kind = "execute", .input = Json{{"command", "pwd"}}},
      {.id = "8", .tool = "write", .input = Json{{"path", "/x"}}},
      {.id = "9", .tool = "read", .input = Json()},
      {.id = "10", .tool = "grep", .input = Json{{"pattern", ""}}},
  };
  auto all = TranslateNativeCalls(calls, {"read", "glob", "grep", "bash"});
  Json got = Json::array();
  for (const auto& c : all) got.push_back(Json::array({c.id, c.name, c.arguments}));
  EXPECT_EQ(got, Json::parse(R"([
    ["native-1","read",{"path":"/a.txt"}],
    ["native-2","read",{"path":"/b.txt"}],
    ["native-3","glob",{"pattern":"*.md","path":"/n"}],
    ["native-4","glob",{"pattern":"*","path":"/n"}],
    ["native-5","grep",{"pattern":"todo","include":"*.go"}],
    ["native-6","bash",{"command":"ls"}],
    ["native-7","bash",{"command":"pwd"}]])"));
  // Only what is offered comes through.
  auto reads = TranslateNativeCalls(calls, {"read"});
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[1].id, "native-2");
}

}  // namespace
}  // namespace vesk::agentadapter
