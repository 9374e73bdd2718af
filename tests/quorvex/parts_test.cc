// Content parts: checks, media types and base64, and what each dialect receives for parts in
// prompts and tool results (the policy for parts it cannot carry or that are too big), through
// whole runs against a scripted provider.

#include "quorvex/parts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvex/client.h"
#include "quorvex/fake_provider.h"
#include "testing/log_capture.h"
#include "testing/matchers.h"

namespace quorvex {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_quorvex::AnthropicMessage;
using testing_quorvex::FakeProvider;
using testing_quorvex::JsonReply;
using testing_quorvex::TextCompletion;
using testing_quorvex::ToolCompletion;
using testing_vesk::ErrorContains;
using testing_vesk::ErrorIs;
using testing_vesk::IsOk;
using testing_vesk::LogCapture;

// An image of `bytes` decoded bytes.
ContentPart Image(size_t bytes) {
  // Encodes `bytes` copies of 'x' as a base64 image/png part.
  return EncodeBytes(std::string(bytes, 'x'), "image/png", "image");
}

TEST(ContentParts, ValidateInOrder) {
  struct Case {
    const char* name;
    ContentPart part;
    int64_t limit;
    const char* kind;  // "" when valid
    const char* text;
  };
  // The "both" case has no mimeType but is reported as both, so that check comes first, and a data
  // URL supplies its own media type. A limit of 0 sets no cap, since the one-byte data URL passes
  // with it. 1000 bytes at a limit of 1000 passes, so only larger parts fail, and a data URL's
  // payload is sized like data.
  const Case kCases[] = {
      {"text is always valid", ContentPart{.type = "text"}, 1, "", ""},
      {"both", ContentPart{.type = "image", .data = "eA==", .url = "https://x/y.png"}, 0, "both",
       "quorvex: a \"image\" part carries both data and url — exactly one is allowed"},
      {"neither", ContentPart{.type = "file", .mime_type = "application/pdf"}, 0, "neither",
       "quorvex: a \"file\" part carries neither data nor url — exactly one is required"},
      {"mime", ContentPart{.type = "audio", .data = "eA=="}, 0, "mime",
       "quorvex: a \"audio\" part needs a mimeType"},
      {"a data URL names its media type",
       ContentPart{.type = "image", .url = "data:image/gif;base64,eA=="}, 0, "", ""},
      {"size", Image(2000), 1000, "size",
       "quorvex: part is 2000 decoded bytes, over the 1000 byte limit"},
      {"a data URL is sized too",
       ContentPart{.type = "image", .url = "data:image/png;base64," + Image(2000).data}, 1000,
       "size", "quorvex: part is 2000 decoded bytes, over the 1000 byte limit"},
      {"at the limit", Image(1000), 1000, "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Result<void> r = ValidatePart(c.part, c.limit);
    if (*c.kind == '\0') {
      EXPECT_THAT(r, IsOk());
      continue;
    }
    ASSERT_THAT(r, ErrorIs(c.text));
    // Besides the message, the error carries a PartError whose kind names the failed check.
    ASSERT_NE(r.error().As<PartError>(), nullptr);
    EXPECT_EQ(r.error().As<PartError>()->kind, c.kind);
  }
}

TEST(ContentParts, Base64SizesAndDescriptions) {
  // Byte counts 0 through 6 cover every padding remainder. Each encoding is a multiple of 4 long
  // and decodes back to n bytes.
  for (size_t n = 0; n < 7; ++n) {
    SCOPED_TRACE(n);
    const ContentPart p = EncodeBytes(std::string(n, '\xff'), "image/png", "image");
    EXPECT_EQ(p.data.size() % 4, 0u);
    EXPECT_EQ(PartBytes(p), static_cast<int64_t>(n));
  }
  EXPECT_EQ(EncodeBytes("Man", "m", "file").data, "TWFu");
  EXPECT_EQ(EncodeBytes("Ma", "m", "file").data, "TWE=");
  // Data that is not valid base64, or that lacks its padding, counts as 0 bytes rather than
  // failing.
  EXPECT_EQ(PartBytes(ContentPart{.type = "image", .data = "not base64!"}), 0);
  EXPECT_EQ(PartBytes(ContentPart{.type = "image", .data = "TWE"}), 0);  // no padding

  // chars counts bytes: héllo has 5 letters, but é takes 2 bytes in UTF-8, giving 6.
  EXPECT_EQ(PartString(ContentPart{.type = "text", .text = "héllo"}), "{type:text, chars:6}");
  // A URL part shows only the word url, not the address.
  EXPECT_EQ(PartString(ContentPart{.type = "image", .mime_type = "image/png", .url = "https://x"}),
            "{type:image, mimeType:image/png, url}");
  EXPECT_EQ(PartString(Image(10)), "{type:image, mimeType:image/png, bytes:10}");
  EXPECT_EQ(DescribePart(Image(10)), "image (image/png, 10 bytes)");
}

TEST(ContentParts, LookupMedia) {
  struct Case {
    const char* path;
    const char* mime;  // "" when not found
    const char* type;
  };
  const Case kCases[] = {
      {"shot.PNG", "image/png", "image"},
      {"a/b/photo.JPG", "image/jpeg", "image"},
      {"x.jpeg", "image/jpeg", "image"},
      {"anim.gif", "image/gif", "image"},
      {"p.webp", "image/webp", "image"},
      {"doc.pdf", "application/pdf", "file"},
      {"song.mp3", "audio/mpeg", "audio"},
      {"c:\\rec\\memo.wav", "audio/wav", "audio"},
      {"archive.v1/README", "", ""},
      {"notes.txt", "", ""},
      {"noext", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    std::optional<MediaInfo> m = LookupMedia(c.path);
    if (*c.mime == '\0') {
      EXPECT_FALSE(m.has_value());
      continue;
    }
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->mime_type, c.mime);
    EXPECT_EQ(m->type, c.type);
  }
}

TEST(ContentParts, PartsOfNeedsEveryElementToBeAPart) {
  // PartsOf accepts only a non-empty array. One element that is not a part, such as type
  // image_url, rejects the whole list.
  EXPECT_FALSE(PartsOf(Json::array()).has_value());
  EXPECT_FALSE(PartsOf(Json("text")).has_value());
  EXPECT_FALSE(PartsOf(Json::parse(R"([{"type":"text","text":"a"},{"type":"image_url"}])")));
  auto parts = PartsOf(Json::parse(R"([{"type":"text","text":"a"},
                                       {"type":"image","mimeType":"image/png","data":"eA=="}])"));
  ASSERT_TRUE(parts.has_value());
  // mimeType in the JSON becomes mime_type.
  EXPECT_EQ(parts->at(1), (ContentPart{.type = "image", .mime_type = "image/png", .data = "eA=="}));
}

class PartsRunTest : public ::testing::Test {
 protected:
  // Options for a named style, openai or anthropic, against the scripted provider.
  ClientOptions Options(std::string style) {
    return ClientOptions{.base_url = provider_.BaseURL(),
                         .style = std::move(style),
                         .model = "m",
                         .api_key = "k",
                         .retries = -1};
  }

  // A toolkit whose tool "shot" returns `parts` with the output "took it".
  static std::shared_ptr<Toolkit> Shooter(std::vector<ContentPart> parts) {
    return std::make_shared<Toolkit>(std::vector<Tool>{
        Tool{.name = "shot",
             .execute = [parts](const Json&, ToolContext&) -> base::Result<ToolResult> {
               return ToolResult{.output = "took it", .parts = parts};
             },
             .hints = ToolHints{.read_only = true}}});
  }

  // Runs one tool-calling turn (calls "shot" with the given ids) and an answer; the second
  // request's messages.
  Json SecondRequest(ClientOptions opts, std::vector<ContentPart> parts,
                     std::vector<std::string> ids = {"c1"}) {
    // For the anthropic style the first reply is a tool_use message with one block per id;
    // otherwise it is a completion with one call per id. The second reply is the final answer, so
    // the last recorded body is the second request.
    if (opts.style == "anthropic") {
      Json blocks = Json::array();
      for (const std::string& id : ids) {
        blocks.push_back(testing_quorvex::ToolUseBlock(id, "shot", Json::object()));
      }
      provider_.Push(JsonReply(AnthropicMessage(blocks, "tool_use")));
      provider_.Push(JsonReply(AnthropicMessage(Json::array({testing_quorvex::TextBlock("ok")}))));
    } else {
      std::vector<testing_quorvex::CallSpec> calls;
      for (const std::string& id : ids) calls.push_back({id, "shot", "{}"});
      provider_.Push(JsonReply(ToolCompletion(calls)));
      provider_.Push(JsonReply(TextCompletion("ok")));
    }
    auto result = CreateClient(opts).Run(base::Context::Background(), "go", Shooter(parts));
    EXPECT_THAT(result, IsOk());
    return provider_.Bodies().back()["messages"];
  }

  FakeProvider provider_;
};

TEST_F(PartsRunTest, OpenAIToolMediaFollowInOneUserMessage) {
  const ContentPart png = Image(3);
  const Json messages = SecondRequest(
      Options("openai"), {ContentPart{.type = "text", .text = "caption"}, png}, {"c1", "c2"});
  // Five messages: the user prompt, the assistant's calls, two tool messages and one trailing user
  // message for the media.
  ASSERT_EQ(messages.size(), 5u);
  // Each tool message keeps its text, with the text parts as blocks after it.
  EXPECT_EQ(messages[2], Json::parse(R"({"role":"tool","tool_call_id":"c1","content":[
      {"type":"text","text":"took it"},{"type":"text","text":"caption"}]})"));
  EXPECT_EQ(messages[3]["tool_call_id"], "c2");
  const std::string url = "data:image/png;base64," + png.data;
  // The image parts of both calls go into one user message after the tool messages. Each is
  // preceded by a label naming the tool and call id, and each becomes a data URL built from the
  // MIME type and the base64 data.
  EXPECT_EQ(messages[4],
            (Json{{"role", "user"},
                  {"content", Json::array({
                                  Json{{"type", "text"}, {"text", "Output of tool shot (c1):"}},
                                  Json{{"type", "image_url"}, {"image_url", Json{{"url", url}}}},
                                  Json{{"type", "text"}, {"text", "Output of tool shot (c2):"}},
                                  Json{{"type", "image_url"}, {"image_url", Json{{"url", url}}}},
                              })}}));
}

TEST_F(PartsRunTest, AnthropicToolResultCarriesItsMedia) {
  const ContentPart png = Image(3);
  const Json messages = SecondRequest(Options("anthropic"), {png});
  // The anthropic style needs no extra message: the user prompt, the assistant, and a user message
  // holding the tool result.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[2]["content"][0],
            (Json{{"type", "tool_result"},
                  {"tool_use_id", "c1"},
                  {"is_error", false},
                  {"content", Json::array({Json{{"type", "text"}, {"text", "took it"}},
                                           Json{{"type", "image"},
                                                {"source", Json{{"type", "base64"},
                                                                {"media_type", "image/png"},
                                                                {"data", png.data}}}}})}}));
}

TEST_F(PartsRunTest, ToolPartsDegradeToPlaceholdersOnce) {
  struct Case {
    const char* name;
    std::string style;
    int64_t cap;
    std::vector<ContentPart> parts;
    std::string placeholder;
  };
  // Four bytes encode to eight base64 characters, and the placeholder reports 4 bytes.
  const ContentPart audio{.type = "audio", .mime_type = "audio/wav", .data = Image(4).data};
  const ContentPart remote_pdf{
      .type = "file", .mime_type = "application/pdf", .url = "https://x/a.pdf"};
  // Each case holds two unsupported parts, and the first one's placeholder is checked. A part is
  // replaced when it is over max_part_bytes, as 2000 against 1000 shows, or when the style has no
  // block for its type or MIME type. "eA==" decodes to the 1 byte reported, and a URL part reports
  // 0 bytes.
  const Case kCases[] = {
      {"over the cap",
       "openai",
       1000,
       {Image(2000), Image(3000)},
       "[unsupported image part (image/png, 2000 bytes)]"},
      {"audio in Anthropic",
       "anthropic",
       0,
       {audio, audio},
       "[unsupported audio part (audio/wav, 4 bytes)]"},
      {"a file of a media type the dialect does not take",
       "anthropic",
       0,
       {ContentPart{.type = "file", .mime_type = "application/x-weird", .data = "eA=="},
        ContentPart{.type = "image", .mime_type = "image/tiff", .data = "eA=="}},
       "[unsupported file part (application/x-weird, 1 bytes)]"},
      {"a file by URL in OpenAI",
       "openai",
       0,
       {remote_pdf, remote_pdf},
       "[unsupported file part (application/pdf, 0 bytes)]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ClientOptions opts = Options(c.style);
    opts.max_part_bytes = c.cap;
    // The whole second request is marshalled and searched for the placeholder as a JSON string.
    const std::string wire = base::Marshal(SecondRequest(opts, c.parts));
    EXPECT_THAT(wire, HasSubstr(base::Marshal(Json(c.placeholder))));
    std::vector<std::string> warnings;
    for (const std::string& line : log.Lines()) {
      if (line.find("replaced with a text placeholder") != std::string::npos)
        warnings.push_back(line);
    }
    // One warning per run, however many parts are replaced.
    EXPECT_EQ(warnings.size(), 1u);
  }
  {
    SCOPED_TRACE("policy error fails the run instead");
    ClientOptions opts = Options("anthropic");
    // With the error policy the unsupported tool part fails the run, so only the first reply is
    // pushed.
    opts.on_unsupported_part = "error";
    provider_.Push(JsonReply(AnthropicMessage(
        Json::array({testing_quorvex::ToolUseBlock("c1", "shot", Json::object())}), "tool_use")));
    EXPECT_THAT(
        CreateClient(opts).Run(base::Context::Background(), "go", Shooter({audio})),
        ErrorIs("quorvex: the \"anthropic\" style has no block for a \"audio\" part (audio/wav)"));
  }
}

TEST_F(PartsRunTest, PromptParts) {
  const Json pdf_by_url = Json::array(
      {Json{{"type", "text"}, {"text", "read this"}},
       Json{{"type", "file"}, {"mimeType", "application/pdf"}, {"url", "https://x/a.pdf"}}});
  {
    SCOPED_TRACE("OpenAI: a file by URL fails by default");
    // Tool parts fall back to a placeholder by default, but a prompt part the style cannot carry
    // fails the run by default.
    EXPECT_THAT(
        CreateClient(Options("openai"))
            .RunWithHistory(base::Context::Background(), pdf_by_url, nullptr, Json::array()),
        ErrorIs("quorvex: the \"openai\" style has no block for a \"file\" part "
                "(application/pdf)"));
    // The failure comes before any request reaches the provider.
    EXPECT_EQ(provider_.Count(), 0u);
  }
  {
    SCOPED_TRACE("OpenAI with the text policy: the placeholder goes instead");
    provider_.Push(JsonReply(TextCompletion("ok")));
    ClientOptions opts = Options("openai");
    opts.on_unsupported_part = "text";
    ASSERT_THAT(CreateClient(opts).RunWithHistory(base::Context::Background(), pdf_by_url, nullptr,
                                                  Json::array()),
                IsOk());
    // The text policy swaps the file for its placeholder, with a URL part counting as 0 bytes.
    EXPECT_EQ(
        provider_.Bodies().back()["messages"][0]["content"][1],
        (Json{{"type", "text"}, {"text", "[unsupported file part (application/pdf, 0 bytes)]"}}));
  }
  {
    SCOPED_TRACE("Anthropic: a file by URL is a document, a data URL inline base64");
    provider_.Push(JsonReply(AnthropicMessage(Json::array({testing_quorvex::TextBlock("ok")}))));
    Json prompt = pdf_by_url;
    prompt.push_back(Json{{"type", "image"}, {"url", "data:image/gif;base64,R0lG"}});
    ASSERT_THAT(CreateClient(Options("anthropic"))
                    .RunWithHistory(base::Context::Background(), prompt, nullptr, Json::array()),
                IsOk());
    // A URL file becomes a document with a url source. The data URL is split into its media type
    // and base64 data.
    EXPECT_EQ(provider_.Bodies().back()["messages"][0]["content"], Json::parse(R"([
        {"type":"text","text":"read this"},
        {"type":"document","source":{"type":"url","url":"https://x/a.pdf"}},
        {"type":"image","source":{"type":"base64","media_type":"image/gif","data":"R0lG"}}])"));
  }
  {
    SCOPED_TRACE("an invalid part fails whatever the policy");
    ClientOptions opts = Options("openai");
    opts.on_unsupported_part = "text";
    const Json both = Json::array({Json{
        {"type", "image"}, {"mimeType", "image/png"}, {"data", "eA=="}, {"url", "https://x"}}});
    // Validation comes before the policy, so a part with both data and url fails even under the
    // text policy.
    EXPECT_THAT(CreateClient(opts).RunWithHistory(base::Context::Background(), both, nullptr,
                                                  Json::array()),
                ErrorContains("carries both data and url"));
  }
  {
    SCOPED_TRACE("OpenAI audio and files");
    provider_.Push(JsonReply(TextCompletion("ok")));
    const Json prompt =
        Json::array({Json{{"type", "audio"}, {"mimeType", "audio/x-wav"}, {"data", "eA=="}},
                     Json{{"type", "file"},
                          {"mimeType", "application/pdf"},
                          {"data", "eA=="},
                          {"name", "a.pdf"}}});
    ASSERT_THAT(CreateClient(Options("openai"))
                    .RunWithHistory(base::Context::Background(), prompt, nullptr, Json::array()),
                IsOk());
    // audio/x-wav becomes the format wav, and the file's name and data become a filename and a
    // data URL.
    EXPECT_EQ(provider_.Bodies().back()["messages"][0]["content"], Json::parse(R"([
        {"type":"input_audio","input_audio":{"data":"eA==","format":"wav"}},
        {"type":"file","file":{"filename":"a.pdf","file_data":"data:application/pdf;base64,eA=="}}])"));
  }
}

TEST_F(PartsRunTest, LargePayloadsReachTheProviderWhole) {
  // Large enough to be spliced into the encoded request rather than copied through the body.
  const ContentPart big = Image(300 << 10);
  const Json prompt = Json::array({ToJson(big)});
  for (const char* style : {"openai", "anthropic"}) {
    for (bool transform : {false, true}) {
      SCOPED_TRACE(std::string(style) + (transform ? " with a body transform" : ""));
      ClientOptions opts = Options(style);
      std::string seen;
      if (transform) {
        // The transform sees the full body and returns nullopt; the request still reaches the
        // provider with its data whole.
        opts.body_transform = [&seen](const Json& body) -> std::optional<Json> {
          seen = base::Marshal(body);
          return std::nullopt;
        };
      }
      provider_.Push(
          JsonReply(std::string(style) == "anthropic"
                        ? AnthropicMessage(Json::array({testing_quorvex::TextBlock("ok")}))
                        : TextCompletion("ok")));
      ASSERT_THAT(CreateClient(opts).RunWithHistory(base::Context::Background(), prompt, nullptr,
                                                    Json::array()),
                  IsOk());
      const std::string wire = base::Marshal(provider_.Bodies().back());
      // The base64 data arrives in full in both styles, with or without a transform.
      EXPECT_THAT(wire, HasSubstr(big.data));
      EXPECT_EQ(wire.find("qvx"), std::string::npos);
      if (transform) {
        EXPECT_THAT(seen, HasSubstr(big.data));
      }
    }
  }
}

TEST_F(PartsRunTest, ListsWithoutPartsGoUnchanged) {
  provider_.Push(JsonReply(TextCompletion("ok")));
  const Json native =
      Json::array({Json{{"type", "image_url"}, {"image_url", Json{{"url", "https://x/y.png"}}}}});
  ASSERT_THAT(CreateClient(Options("openai"))
                  .RunWithHistory(base::Context::Background(), native, nullptr, Json::array()),
              IsOk());
  // A list whose element is not a part goes to the provider exactly as given, since PartsOf
  // rejects such a list.
  EXPECT_EQ(provider_.Bodies().back()["messages"][0]["content"], native);
}

}  // namespace
}  // namespace quorvex
