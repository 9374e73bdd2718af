// Media generation against a fake media service on our own HTTP server: an image at once, a
// video by polling, error envelopes and failed jobs, redirects that must not carry the style's
// credentials elsewhere, all driven through the tools the way a run calls them.
#include "quorvex/media.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "testing/eventually.h"
#include "testing/fake_service.h"
#include "testing/matchers.h"
#include "testing/scoped_env.h"

namespace quorvex {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_vesk::ErrorIs;
using testing_vesk::IsOk;

using Service = testing_vesk::FakeService;

// Parses the JSON text and decodes it into a MediaStyle. A decode failure is only a nonfatal
// expectation with the text attached, so the test carries on with whatever the decode produced.
MediaStyle StyleOf(const std::string& json) {
  MediaStyle style;
  EXPECT_THAT(base::DecodeValue(base::Parse(json).value(), &style), IsOk()) << json;
  return style;
}

// The fake service's style: the image verb completes at once, the video verb is polled, the
// transcribe verb gives text; every answer carries a code that must be 0 or "ok".
std::string ServiceStyle(const std::string& base_url, int64_t video_timeout_ms = 5000) {
  // The base URL ends in "/v1//" and each verb path starts with "/", yet the recorded targets are
  // "/v1/images" and so on, so joining collapses the extra slashes. Each args entry maps a tool
  // argument to a dot path in the body, so width and height become elements 0 and 1 of a size
  // array. video_timeout_ms lands in the poll's timeoutMs, so passing 300 makes the queued job
  // fail with "timed out after 300ms".
  return R"({
    "baseUrl": ")" +
         base_url + R"(/v1//",
    "headers": {"Authorization": "Bearer ${MEDIA_TEST_KEY}"},
    "errorEnvelope": {"codePath": "code", "okValues": [0, "ok"], "messagePath": "msg"},
    "verbs": {
      "image": {"kind": "image", "start": {"path": "/images"},
                "defaults": {"model": "m1", "input": {"steps": 4}},
                "args": {"prompt": "input.prompt", "seed": "input.seed",
                         "width": "size.0", "height": "size.1"},
                "resultPath": "data.urls"},
      "video": {"mode": "async", "kind": "video", "start": {"path": "/videos"},
                "args": {"prompt": "prompt", "seconds": "options.duration"},
                "idPath": "job.id",
                "poll": {"path": "/jobs/{id}", "statusPath": "state",
                         "done": ["succeeded"], "failed": ["failed", "cancelled"],
                         "errorPath": "error.message", "intervalMs": 20,
                         "timeoutMs": )" +
         std::to_string(video_timeout_ms) + R"(},
                "resultPath": "output.url"},
      "transcribe": {"kind": "text", "start": {"path": "/transcribe"},
                     "args": {"audio": "audio_url"}, "resultPath": "text"}
    }})";
}

// Moves each tool out of the list Tools() returns and keys it by name. std::map::emplace keeps the
// first entry if a name repeats.
std::map<std::string, Tool> ToolsByName(const Media& media) {
  std::map<std::string, Tool> tools;
  for (Tool& tool : media.Tools()) tools.emplace(tool.name, std::move(tool));
  return tools;
}

// Runs a tool the way a run would, with a ToolContext holding only the context. A returned error
// is itself a test failure, because service failures should come back as a ToolResult with
// is_error set. On error an empty ToolResult is returned so the caller's checks still run.
ToolResult Call(const Tool& tool, const Json& args,
                base::Context ctx = base::Context::Background()) {
  ToolContext tc{.ctx = ctx};
  auto result = tool.execute(args, tc);
  EXPECT_THAT(result, IsOk());
  return result.ok() ? *result : ToolResult{};
}

class MediaTest : public ::testing::Test {
 protected:
  // A failed New is recorded as a test failure and gives nullptr.
  std::shared_ptr<Media> Make(std::vector<MediaStyle> styles, MediaOptions options = {}) {
    auto media = Media::New(std::move(styles), std::move(options));
    EXPECT_THAT(media, IsOk());
    return media.ok() ? *media : nullptr;
  }

  // Declared before service_ so the variable is set first. The style's Authorization template
  // expands from it, which is why requests to the style's own origin carry "Bearer k-123".
  testing_vesk::ScopedEnv env_{"MEDIA_TEST_KEY", "k-123"};
  Service service_;
};

TEST_F(MediaTest, ImageAtOnceThroughTheTool) {
  // An empty string sits between the two URLs, and the expected output below drops it.
  service_.Serve("/v1/images",
                 {{"code", 0},
                  {"data", {{"urls", {"http://cdn.test/a.PNG?x=1", "", {"http://cdn.test/b"}}}}}});
  auto media = Make({StyleOf(ServiceStyle(service_.url()))});
  auto tools = ToolsByName(*media);

  // Only what the style maps is offered, and only `prompt` is required.
  const Tool& image = tools.at("generate_image");
  EXPECT_EQ(image.description, "Generate an image from a text prompt.");
  // Only the four arguments the image verb maps appear, each with a fixed description. aspectRatio
  // is not mapped by this style, so it is absent.
  EXPECT_EQ(
      image.input_schema["properties"],
      (Json{{"prompt", {{"type", "string"}, {"description", "What to draw."}}},
            {"width", {{"type", "integer"}, {"description", "Width in pixels."}}},
            {"height", {{"type", "integer"}, {"description", "Height in pixels."}}},
            {"seed", {{"type", "integer"}, {"description", "Seed for reproducible output."}}}}));
  EXPECT_EQ(image.input_schema["required"], Json::array({"prompt"}));
  EXPECT_TRUE(image.concurrency_safe(Json::object()));

  // aspectRatio is passed as null and the call still succeeds, and the body below holds no trace
  // of it. By contrast, the unmapped "style" argument with a string value fails.
  ToolResult r = Call(image, {{"prompt", "a red fox"},
                              {"seed", 7},
                              {"width", 640},
                              {"height", 480},
                              {"aspectRatio", nullptr}});
  ASSERT_FALSE(r.is_error) << r.output;
  EXPECT_EQ(r.output, "image ready: http://cdn.test/a.PNG?x=1\nhttp://cdn.test/b");
  // The MIME type comes from the URL's extension, ignoring case and query, so a.PNG?x=1 gives
  // image/png. b has no extension and gets image/png as the image default.
  EXPECT_THAT(
      r.parts,
      ElementsAre(
          ContentPart{
              .type = "image", .mime_type = "image/png", .url = "http://cdn.test/a.PNG?x=1"},
          ContentPart{.type = "image", .mime_type = "image/png", .url = "http://cdn.test/b"}));
  // A verb without polling reports "completed" and no jobId, while the video verb reports its last
  // polled state.
  EXPECT_EQ(r.metadata, (Json{{"source", "media"}, {"verb", "image"}, {"status", "completed"}}));

  auto seen = service_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/images");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer k-123");
  // Defaults merge with the mapped arguments: input.prompt and input.seed join the default steps:4
  // rather than replacing the input object. size.0 and size.1 build the array [640, 480].
  EXPECT_EQ(seen[0].body, (Json{{"model", "m1"},
                                {"input", {{"steps", 4}, {"prompt", "a red fox"}, {"seed", 7}}},
                                {"size", {640, 480}}}));
}

TEST_F(MediaTest, VideoByPollingReportsProgress) {
  std::atomic<int> polls{0};
  service_.Serve("/v1/videos", {{"code", "ok"}, {"job", {{"id", "j/1"}}}});
  // Counts polls. Answers 1 and 2 say running; answer 3 says succeeded and adds the output URL. It
  // is registered under a plain slash, while the recorded target below shows the slash escaped.
  service_.On("/v1/jobs/j/1", [&](base::http::ResponseWriter& w, const base::http::Request&) {
    const int n = ++polls;
    Json answer = {{"code", 0}, {"state", n < 3 ? "running" : "succeeded"}};
    if (n >= 3) answer["output"] = {{"url", "http://cdn.test/v.mp4?sig=1"}};
    (void)w.Write(base::Marshal(answer));
  });
  std::mutex mu;
  std::vector<std::string> statuses;
  // on_progress is called once per poll answer with the verb, the job id and the polled state. The
  // mutex guards the vector in case the callback runs off the test thread.
  auto media =
      Make({StyleOf(ServiceStyle(service_.url()))}, {.on_progress = [&](const MediaProgress& p) {
             std::lock_guard lock(mu);
             statuses.push_back(p.verb + " " + p.job_id + " " + p.status);
           }});

  ToolResult r =
      Call(ToolsByName(*media).at("generate_video"), {{"prompt", "waves"}, {"seconds", 4}});
  ASSERT_FALSE(r.is_error) << r.output;
  EXPECT_EQ(r.output, "video ready: http://cdn.test/v.mp4?sig=1");
  EXPECT_THAT(r.parts,
              ElementsAre(ContentPart{
                  .type = "file", .mime_type = "video/mp4", .url = "http://cdn.test/v.mp4?sig=1"}));
  EXPECT_EQ(
      r.metadata,
      (Json{{"source", "media"}, {"verb", "video"}, {"status", "succeeded"}, {"jobId", "j/1"}}));
  EXPECT_THAT(statuses,
              ElementsAre("video j/1 running", "video j/1 running", "video j/1 succeeded"));
  auto seen = service_.Requests();
  // The count is one POST to start the job plus three polls, and starting reports no progress.
  ASSERT_EQ(seen.size(), 4u);
  // The video verb has no defaults, so the body holds only the mapped paths, with seconds going to
  // options.duration.
  EXPECT_EQ(seen[0].body, (Json{{"prompt", "waves"}, {"options", {{"duration", 4}}}}));
  // The job id is one path segment, whatever it holds.
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].target, "/v1/jobs/j%2F1");
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer k-123");
}

TEST_F(MediaTest, FailuresBecomeErrorResultsWithTheServicesReason) {
  // The body is 1500 characters long, so the HTTP error case can check the cut to the first 1000
  // followed by an ellipsis.
  const std::string long_body(1500, 'x');
  service_.Serve("/v1/images", {{"code", 403}, {"msg", "prompt refused"}});
  // Dispatches on the prompt. "crash" gives HTTP 500 with the long body, and "garbled" gives valid
  // JSON followed by trailing text. "no id" gives a job id of 1.5, and any other prompt becomes
  // the job id, so the polling cases land on the /v1/jobs paths served below.
  service_.On("/v1/videos", [&](base::http::ResponseWriter& w, const base::http::Request& r) {
    auto body = base::Parse(r.body).value();
    const std::string prompt = body.value("prompt", "");
    if (prompt == "crash") {
      w.WriteHeader(500);
      (void)w.Write(long_body);
    } else if (prompt == "garbled") {
      (void)w.Write(R"({"code":0,"job":{"id":"j9"}} trailing)");
    } else if (prompt == "no id") {
      (void)w.Write(R"({"code":0,"job":{"id":1.5}})");
    } else {
      (void)w.Write(base::Marshal(Json{{"code", 0}, {"job", {{"id", prompt}}}}));
    }
  });
  service_.Serve("/v1/jobs/broke",
                 {{"code", 0}, {"state", "failed"}, {"error", {{"message", "out of credits"}}}});
  service_.Serve("/v1/jobs/stopped", {{"code", 0}, {"state", "cancelled"}});
  service_.Serve("/v1/jobs/slow", {{"code", 0}, {"state", "queued"}});
  service_.Serve("/v1/jobs/empty",
                 {{"code", 0}, {"state", "succeeded"}, {"output", {{"url", ""}}}});
  service_.Serve("/v1/transcribe", {{"code", 0}, {"text", {{"nested", "no"}}}});
  // The poll timeout is 300 ms; at 20 ms per poll, the queued "slow" job is asked many times
  // before the run gives up.
  auto media = Make({StyleOf(ServiceStyle(service_.url(), 300))});
  auto tools = ToolsByName(*media);

  struct Case {
    const char* name;
    std::string tool;
    Json args;
    std::string output;
  };
  // In the error envelope case the HTTP status is 200, but code 403 is not among okValues 0 and
  // "ok", so the message comes from msg. The garbled answer fails as a whole despite its valid
  // prefix, and a fractional id is no job id. A failed state without error.message gives no colon,
  // and an empty URL counts as no result.
  const Case kCases[] = {
      {"error envelope", "generate_image", {{"prompt", "x"}}, "API error 403: prompt refused"},
      {"unmapped argument",
       "generate_image",
       {{"prompt", "x"}, {"style", "noir"}},
       R"(image: argument "style" not supported by this style)"},
      {"HTTP error, body cut",
       "generate_video",
       {{"prompt", "crash"}},
       "HTTP 500: " + long_body.substr(0, 1000) + "…"},
      {"answer that is not JSON",
       "generate_video",
       {{"prompt", "garbled"}},
       "video: response is not JSON"},
      {"job id with a fraction",
       "generate_video",
       {{"prompt", "no id"}},
       "video: no job id at job.id"},
      {"failed job with reason",
       "generate_video",
       {{"prompt", "broke"}},
       "job broke failed: out of credits"},
      {"failed job without reason",
       "generate_video",
       {{"prompt", "stopped"}},
       "job stopped cancelled"},
      {"job that never finishes",
       "generate_video",
       {{"prompt", "slow"}},
       "job slow timed out after 300ms"},
      {"finished job with no result",
       "generate_video",
       {{"prompt", "empty"}},
       "video: no result at output.url"},
      {"text result that is not text",
       "transcribe_audio",
       {{"audio", "http://a/x.wav"}},
       "transcribe: no result at text"},
  };
  // Every case comes back as an error result rather than a failed call, and its metadata is null.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ToolResult r = Call(tools.at(c.tool), c.args);
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.output, c.output);
    EXPECT_TRUE(r.metadata.is_null());
  }
}

TEST_F(MediaTest, TextResultsAndNumbersAsText) {
  // A string at the result path becomes the output as it is, and a text verb gives no content
  // parts.
  service_.Serve("/v1/transcribe", {{"code", 0}, {"text", "hello world"}});
  Service numbers;
  numbers.Serve("/v1/transcribe", {{"code", 0}, {"text", 2.5}});
  auto media = Make({StyleOf(ServiceStyle(service_.url()))});
  ToolResult r = Call(ToolsByName(*media).at("transcribe_audio"), {{"audio", "http://a/x.wav"}});
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(r.output, "hello world");
  EXPECT_TRUE(r.parts.empty());

  auto other = Make({StyleOf(ServiceStyle(numbers.url()))});
  // Generate takes the verb name rather than the tool name. A number at a text result path comes
  // back as its text, here "2.5".
  auto text = other->Generate(base::Context::Background(), "transcribe", {{"audio", "u"}});
  ASSERT_THAT(text, IsOk());
  EXPECT_EQ(text->text, "2.5");
}

TEST_F(MediaTest, CredentialsGoOnlyToTheStylesOwnOrigin) {
  Service elsewhere;
  // first origin -> elsewhere -> back to the first origin
  service_.Redirect("/v1/images", elsewhere.url() + "/hop");
  elsewhere.Redirect("/hop", service_.url() + "/back", 302);
  service_.Serve("/back", {{"code", 0}, {"data", {{"urls", {"http://cdn.test/c.webp"}}}}});
  auto media = Make({StyleOf(ServiceStyle(service_.url()))});

  auto got = media->Generate(base::Context::Background(), "image", {{"prompt", "p"}});
  ASSERT_THAT(got, IsOk());
  // The chain ends at /back, whose single URL ends in .webp and so gives image/webp.
  ASSERT_EQ(got->files.size(), 1u);
  EXPECT_EQ(got->files[0].mime_type, "image/webp");

  auto mine = service_.Requests();
  auto theirs = elsewhere.Requests();
  // The style's origin sees the first POST and the final GET; the other origin sees only the
  // middle request.
  ASSERT_EQ(mine.size(), 2u);
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(mine[0].header("Authorization"), "Bearer k-123");
  // The style's key is not sent to the other origin; its record shows "-" for Authorization.
  EXPECT_EQ(theirs[0].header("Authorization"), "-");
  EXPECT_EQ(theirs[0].method, "POST");  // 307 keeps the method
  EXPECT_EQ(mine[1].header("Authorization"), "Bearer k-123");
  EXPECT_EQ(mine[1].method, "GET");  // 302 after a POST asks with GET

  // /loop redirects to itself. Generate then fails with an error prefixed by the verb rather than
  // following the loop.
  service_.Redirect("/loop", "/loop");
  auto looping =
      Make({StyleOf(R"({"baseUrl": ")" + service_.url() +
                    R"(", "verbs": {"image": {"kind": "image", "start": {"path": "/loop"},
                                   "args": {"prompt": "p"}, "resultPath": ""}}})")});
  EXPECT_THAT(looping->Generate(base::Context::Background(), "image", {{"prompt", "p"}}),
              ErrorIs("image: too many redirects"));
}

TEST_F(MediaTest, StylesAreTriedInOrder) {
  Service second;
  service_.Serve("/v1/images", {{"code", 0}, {"data", {{"urls", {"http://first/i.jpg"}}}}});
  second.Serve("/img", {{"out", "http://second/i.gif"}});
  const std::string second_style = R"({"baseUrl": ")" + second.url() + R"(",
      "verbs": {"image": {"kind": "image", "start": {"path": "/img"},
                          "args": {"prompt": "p", "aspectRatio": "ar"}, "resultPath": "out"},
                "speech": {"kind": "audio", "start": {"path": "/say"},
                           "args": {"text": "t", "voice": "v"}, "resultPath": "audio"}}})";
  // Styles are tried in the given order. The first defines image, video and transcribe; the second
  // defines image and speech.
  auto media = Make({StyleOf(ServiceStyle(service_.url())), StyleOf(second_style)});

  std::vector<std::string> names;
  for (const Tool& tool : media->Tools()) names.push_back(tool.name);
  // Image gives one tool although both styles define it, and speech, which only the second style
  // has, is offered too.
  EXPECT_THAT(names, ElementsAre("generate_image", "generate_video", "generate_speech",
                                 "transcribe_audio"));
  // The first style that has a verb gives both its schema and its calls.
  auto tools = ToolsByName(*media);
  // The second style maps aspectRatio, but the first style's schema, which lacks it, is the one
  // offered.
  EXPECT_FALSE(tools.at("generate_image").input_schema["properties"].contains("aspectRatio"));
  ToolResult r = Call(tools.at("generate_image"), {{"prompt", "x"}});
  EXPECT_EQ(r.output, "image ready: http://first/i.jpg");
  EXPECT_TRUE(second.Requests().empty());

  // A verb that no style defines fails in Generate, with the verb named in the error.
  EXPECT_THAT(media->Generate(base::Context::Background(), "talking", Json::object()),
              ErrorIs(R"(media: no style supports "talking")"));

  MediaStyle broken = StyleOf(second_style);
  // One argument with an empty path makes New reject the whole style list, naming the argument.
  broken.verbs["speech"].args["voice"] = "";
  EXPECT_THAT(Media::New({broken}), ErrorIs(R"(style: empty path for argument "voice")"));
}

TEST_F(MediaTest, CancellingEndsPollingAtOnce) {
  service_.Serve("/v1/videos", {{"code", 0}, {"job", {{"id", "j"}}}});
  service_.Serve("/v1/jobs/j", {{"code", 0}, {"state", "queued"}});
  // The poll timeout of 600000 ms is ten minutes, so only the cancellation can end the wait.
  auto media = Make({StyleOf(ServiceStyle(service_.url(), 600000))});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Waits for at least three requests, the start and two polls, so the cancel lands while polling
  // is under way.
  std::thread canceller([&] {
    EXPECT_TRUE(testing_vesk::Eventually([&] { return service_.Requests().size() >= 3; }));
    cancel();
  });
  auto got = media->Generate(ctx, "video", {{"prompt", "p"}});
  canceller.join();
  EXPECT_THAT(got, ErrorIs("context canceled"));
}

TEST(MediaPaths, DotGetAndDotSet) {
  const Json doc = {{"a", {{"b", Json::array({10, {{"c", "x"}}})}}}, {"7", "seven"}};
  struct Get {
    const char* path;
    Json want;  // null: nothing there
  };
  // Numeric segments index arrays, and "a.b.2" past the end yields nothing. "7" on an object is an
  // ordinary key. A non-numeric segment on an array, as in "a.b.c", yields nothing, and so does a
  // missing key.
  const Get kGets[] = {{"a.b.0", 10},    {"a.b.1.c", "x"}, {"a.b.2", nullptr},
                       {"a.x", nullptr}, {"7", "seven"},   {"a.b.c", nullptr}};
  for (const Get& g : kGets) {
    SCOPED_TRACE(g.path);
    const Json* got = dotGet(doc, g.path);
    if (g.want.is_null()) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(*got, g.want);
    }
  }
  EXPECT_EQ(*dotGet(doc, ""), doc);

  Json body = {{"keep", {{"3", "old"}}}, {"list", {1}}, {"scalar", 5}};
  dotSet(body, "keep.3", "new");     // an object stays an object under a numeric segment
  dotSet(body, "list.2", "c");       // a list grows with nulls
  dotSet(body, "scalar.x.0", true);  // anything else is replaced
  // A missing key followed by a numeric segment creates an array, padded with null at index 0,
  // whose index 1 holds a new object for name.
  dotSet(body, "fresh.1.name", "n");
  EXPECT_EQ(body, (Json{{"keep", {{"3", "new"}}},
                        {"list", {1, nullptr, "c"}},
                        {"scalar", {{"x", {true}}}},
                        {"fresh", {nullptr, {{"name", "n"}}}}}));
}

TEST(MediaPaths, MimeFromTheResultURL) {
  struct Case {
    const char* kind;
    const char* url;
    const char* mime;
  };
  // The extension is read from the URL's path only: the .png in the query is ignored, and a .png
  // in a host name does not make a video an image. JPEG in capitals maps to image/jpeg, and a dot
  // in a directory name is no extension. A path without an extension gets the kind's default, and
  // the kind "talking" falls back to video/mp4.
  const Case kCases[] = {
      {"image", "https://cdn.test/out/pic.JPEG?sig=a.png#frag", "image/jpeg"},
      {"audio", "https://cdn.test/a.b/voice", "audio/mpeg"},
      {"video", "https://cdn.test.png", "video/mp4"},
      {"video", "https://cdn.test/clip.mov", "video/quicktime"},
      {"talking", "https://cdn.test/x", "video/mp4"},
      {"audio", "/relative/take.m4a", "audio/mp4"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(mediaMime(c.kind, c.url), c.mime);
  }
}

}  // namespace
}  // namespace quorvex
