/*
 * Tests the asker that tries to run simple requests at once and otherwise hands them to the next
 * asker. Quick splits a request into steps at "and", "then" and " &", and ranks cards for each
 * step through a Router. It runs the matching runners in order only when every step leads the
 * ranking clearly and has a runner. Otherwise it forwards the untouched text to `next`. The later
 * tests cover the volume and video runners against a fake `hux` program and a local HTTP server,
 * and end with the whole path built from a data folder.
 */
#include "vesk/commands/quick.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/http_server.h"
#include "base/strings.h"
#include "testing/fake_programs.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"
#include "vesk/commands/model_writer.h"

namespace vesk::commands {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing_vesk::ErrorContains;
using ::testing_vesk::ErrorIs;
using ::testing_vesk::HasValue;
using ::testing_vesk::IsOk;
using Argvs = std::vector<std::vector<std::string>>;

// The asker behind the quick asker: records what it was handed and answers "from next".
class RecordingAsker : public core::Asker {
 public:
  // Stores the query text and emits a single "answer" event with the text "from next". Tests can
  // therefore tell a handed-over request from one Quick answered itself, and see the exact text it
  // forwarded.
  base::Result<void> Ask(const base::Context&, const core::Query& query, const core::SnapshotRef&,
                         const core::Emit& emit) override {
    std::lock_guard lock(mu_);
    asked.push_back(query.text);
    emit(core::Event{.type = "answer", .text = "from next"});
    return base::Ok();
  }
  std::vector<std::string> asked;

 private:
  std::mutex mu_;
};

// `result` starts as Ok, so an Outcome that is never filled reads as success.
struct Outcome {
  base::Result<void> result = base::Ok();
  std::vector<core::Event> events;
};

// Sends the text in "ask" mode with a null snapshot. The emit callback appends to `out` by
// reference, so `events` holds whatever Quick emitted during the call, in order.
Outcome ask(Quick& quick, const std::string& text) {
  Outcome out;
  out.result = quick.Ask(base::Context::Background(), core::Query{.text = text, .mode = "ask"},
                         nullptr, [&](const core::Event& e) { out.events.push_back(e); });
  return out;
}

// Fails the current test on any event that is not an answer, but still collects its text so the
// caller's comparison shows it too.
std::vector<std::string> answers(const Outcome& o) {
  std::vector<std::string> texts;
  for (const core::Event& e : o.events) {
    EXPECT_EQ(e.type, "answer");
    texts.push_back(e.text);
  }
  return texts;
}

// A small catalogue with two cards that have runners and one that has none.
std::shared_ptr<const Router> smallRouter(std::shared_ptr<const Static> model = nullptr) {
  // The model defaults to null, leaving the router only the index to rank by. web-search gets no
  // runner in Recorder::table, so requests routed to it must be handed over.
  Index index;
  index.Set({
      Card{.id = "set-volume", .title = "Set Volume", .examples = {"volume 30", "sound louder"}},
      Card{.id = "play-youtube", .title = "Play on YouTube", .examples = {"play despacito"}},
      Card{.id = "web-search", .title = "Web Search", .examples = {"search the web for cats"}},
  });
  return std::make_shared<const Router>(index, std::move(model));
}

// Runners that record their steps; "fail" in a step's text makes it fail.
struct Recorder {
  // One entry per runner call, as "<runner name>: <step text>", in call order.
  std::vector<std::string> steps;
  std::map<std::string, Runner> table() {
    // The runner captures `this`, so the Recorder must outlive any Quick that holds its table. The
    // runner answers "<name> done", or the error "step failed" when its text contains "fail".
    auto runner = [this](std::string name) {
      return
          [this, name](const base::Context&, std::string_view text) -> base::Result<std::string> {
            steps.push_back(name + ": " + std::string(text));
            if (text.find("fail") != std::string_view::npos) return base::Error("step failed");
            return name + " done";
          };
    };
    return {{"set-volume", runner("volume")}, {"play-youtube", runner("play")}};
  }
};

TEST(Quick, DecidesWhetherToActOrHandOver) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> steps;  // the runners' calls
    std::vector<std::string> answer;
    bool handed_over;
    // An empty string means `Ask` is expected to return Ok.
    std::string error = "";  // the error `Ask` returns; empty for success
  };
  // In the comma case "play despacito, volume 40" stays one step, because the comma has no blank
  // before it. In the last case the play step has already run, and the returned error wraps the
  // runner's error as `quick command "<step>": <error>`.
  const Case kCases[] = {
      {"one command", "volume 30", {"volume: volume 30"}, {"volume done"}, false},
      {"two steps",
       "play despacito and volume 40",
       {"play: play despacito", "volume: volume 40"},
       {"play done\nvolume done"},
       false},
      {"then and ampersand",
       "play despacito then volume 40 & volume 50",
       {"play: play despacito", "volume: volume 40", "volume: volume 50"},
       {"play done\nvolume done\nvolume done"},
       false},
      {"comma needs a blank before it",
       "play despacito, volume 40",
       {"play: play despacito, volume 40"},
       {"play done"},
       false},
      {"surrounding blanks trimmed",
       "  volume 30  ",
       {"volume: volume 30"},
       {"volume done"},
       false},
      {"reasoning word", "play my favourite song", {}, {"from next"}, true},
      {"reasoning word in a step", "volume 30 if it is late", {}, {"from next"}, true},
      {"best card has no runner", "search the web for cats", {}, {"from next"}, true},
      {"one step without runner, nothing run",
       "volume 30 and search the web",
       {},
       {"from next"},
       true},
      {"no match", "zzz qqq", {}, {"from next"}, true},
      {"empty", "   ", {}, {"from next"}, true},
      {"failing first step: nothing ran, the next asker gets it all",
       "play fail now and volume 30",
       {"play: play fail now"},
       {"from next"},
       true},
      // Handing over would let the next asker play the video a second time.
      {"failing second step: what ran is reported, nothing handed over",
       "play despacito and volume fail then volume 50",
       {"play: play despacito", "volume: volume fail"},
       {"play done"},
       false,
       R"(quick command "volume fail": step failed)"},
  };
  // Each case builds a fresh Recorder, next asker and Quick, so no steps or forwarded texts leak
  // from one case into the next.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    auto next = std::make_shared<RecordingAsker>();
    Quick quick({.router = smallRouter(), .next = next, .run = recorder.table()});
    Outcome out = ask(quick, c.text);
    if (c.error.empty()) {
      EXPECT_THAT(out.result, IsOk());
    } else {
      EXPECT_THAT(out.result, ErrorIs(c.error));
    }
    EXPECT_EQ(recorder.steps, c.steps);
    EXPECT_EQ(answers(out), c.answer);
    // The forwarded text is the raw request, so the "   " case expects exactly "   " and not a
    // trimmed string.
    if (c.handed_over) {
      EXPECT_THAT(next->asked, ElementsAre(c.text));  // the request as received
    } else {
      EXPECT_THAT(next->asked, IsEmpty());
    }
  }
}

// With no router at all, even a request that would match a card goes straight to the next asker.
TEST(Quick, WithoutRouterEverythingGoesToNext) {
  auto next = std::make_shared<RecordingAsker>();
  Quick quick({.next = next});
  EXPECT_THAT(answers(ask(quick, "volume 30")), ElementsAre("from next"));
  EXPECT_THAT(next->asked, ElementsAre("volume 30"));
}

// Row 0 is the [UNK] piece. "loud" and "web" share the vector {0, 1}, so by the model "loud" is as
// close to each web card as to anything else.
TEST(Quick, WithAModelACardMustLeadBothRankings) {
  // "volume" points at the volume card in both rankings. "loud" is near the volume card's
  // word "louder" lexically, but the model puts it beside four other cards, so "volume loud
  // loud" leads lexically and comes fifth semantically.
  testing_vesk::ModelSpec spec;
  spec.Add("[UNK]", {0, 0});
  spec.Add("volume", {1, 0});
  spec.Add("loud", {0, 1});
  spec.Add("web", {0, 1});
  auto model = LoadStatic(testing_vesk::TokenizerJson(spec),
                          testing_vesk::SafetensorsOf(spec, testing_vesk::Dtype::kF32));
  ASSERT_THAT(model, IsOk());
  Index index;
  index.Set({
      Card{.id = "set-volume", .title = "Set Volume", .examples = {"volume 30", "sound louder"}},
      Card{.id = "web-1", .title = "Web One"},
      Card{.id = "web-2", .title = "Web Two"},
      Card{.id = "web-3", .title = "Web Three"},
      Card{.id = "web-4", .title = "Web Four"},
  });
  auto router =
      std::make_shared<const Router>(index, std::make_shared<const Static>(std::move(*model)));

  Recorder recorder;
  auto next = std::make_shared<RecordingAsker>();
  Quick quick({.router = router, .next = next, .run = recorder.table()});
  // The expected scores are consistent with each ranking adding 1/(60 + r), where r is the card's
  // zero-based place. First in both rankings gives 1/60 + 1/60 = 2/60 ≈ 0.0333.
  EXPECT_DOUBLE_EQ(router->Route("volume 30", 1)[0].score, 2.0 / 60);
  EXPECT_THAT(answers(ask(quick, "volume 30")), ElementsAre("volume done"));

  auto best = router->Route("volume loud loud", 1);
  ASSERT_EQ(best[0].card.id, "set-volume");
  // First lexically (1/60) and fifth by the model (1/64) gives about 0.03229. That is below
  // kThresholdWithModel, so the request is handed over even though the card leads the fused
  // ranking.
  EXPECT_DOUBLE_EQ(best[0].score, 1.0 / 60 + 1.0 / 64);
  EXPECT_THAT(answers(ask(quick, "volume loud loud")), ElementsAre("from next"));
  // Only the first request reached a runner.
  EXPECT_THAT(recorder.steps, ElementsAre("volume: volume 30"));
  EXPECT_THAT(next->asked, ElementsAre("volume loud loud"));
}

// With a model, first in one ranking and fourth in the other gives 1/60 + 1/63 ≈ 0.03254, which
// passes, while fifth (≈ 0.03229) does not. Lexical-only first place (1/60 ≈ 0.01667) passes its
// own threshold, and second plus a far place (1/61 + 1/200 ≈ 0.02139) fails the model threshold.
TEST(Quick, ThresholdsSeparateNearTopFromLower) {
  EXPECT_GE(1.0 / 60 + 1.0 / 63, kThresholdWithModel);
  EXPECT_LT(1.0 / 60 + 1.0 / 64, kThresholdWithModel);
  EXPECT_GE(1.0 / 60, kThresholdLexical);
  EXPECT_LT(1.0 / 61 + 1.0 / 200, kThresholdWithModel);
}

// The table pins these rules. Numbers clamp to 100. A mute word yields 0 even when a number
// follows. "unmute" ignores any number and yields the larger of the current level and 30. Louder
// and quieter words move the level by 15 within 0..100, and "supper" counts as louder. No level at
// all yields nullopt.
TEST(VolumeTarget, ReadsTheLevel) {
  struct Case {
    const char* text;
    int current;
    std::optional<int> want;
  };
  const Case kCases[] = {
      {"volume 30", 50, 30},
      {"volume 250", 50, 100},
      {"set volume to 1234", 50, 100},
      {"VOLUME 7", 50, 7},
      {"mute", 50, 0},
      {"MUTE the sound", 50, 0},
      {"silence please", 50, 0},
      {"shut up", 50, 0},
      {"unmute", 10, 30},
      {"unmute", 70, 70},
      {"unmute to 80", 10, 30},
      {"louder", 50, 65},
      {"volume up", 95, 100},
      {"sound konjam athigam", 10, 25},
      {"quieter", 50, 35},
      {"volume kam karo", 10, 0},
      {"turn it down", 40, 25},
      {"volume", 50, std::nullopt},
      {"", 50, std::nullopt},
      {"mute 30", 50, 0},
      {"supper", 20, 35},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(VolumeTarget(c.text, c.current), c.want);
  }
}

// The fake program is named `hux`, and `actions()` points the runners at its path.
class SetVolumeTest : public ::testing::Test {
 protected:
  testing_vesk::FakeProgram hux_{"hux"};
  Actions actions() const { return Actions{.hux = hux_.path()}; }
};

// Each setVolume call first reads the level with `hux audio volume`, then sets it with `hux audio
// volume N`. The fake keeps the set level in its "volume" file. So "unmute" after "mute" reads 0
// and raises it to 30, and the file ends at 30.
TEST_F(SetVolumeTest, ReadsThenSetsTheLevel) {
  hux_.Write("volume", "10\n");
  const base::Context ctx = base::Context::Background();
  EXPECT_THAT(setVolume(ctx, "volume 30", actions()), HasValue(std::string("🔊 Volume 30%")));
  EXPECT_THAT(setVolume(ctx, "mute", actions()), HasValue(std::string("🔇 Muted")));
  EXPECT_THAT(setVolume(ctx, "unmute", actions()), HasValue(std::string("🔊 Volume 30%")));
  EXPECT_EQ(hux_.Calls(), (Argvs{{"audio", "volume"},
                                 {"audio", "volume", "30"},
                                 {"audio", "volume"},
                                 {"audio", "volume", "0"},
                                 {"audio", "volume"},
                                 {"audio", "volume", "30"}}));
  EXPECT_EQ(base::TrimSpace(hux_.Read("volume")), "30");
}

// A request without a level fails before hux is run. The files written next steer the fake: a
// "fail" mode makes it exit with status 1. Unparsable output counts as level 0, so "louder" sets 0
// + 15 = 15.
TEST_F(SetVolumeTest, ReportsFailures) {
  const base::Context ctx = base::Context::Background();
  EXPECT_THAT(setVolume(ctx, "volume please", actions()),
              ErrorIs("volume: no level in \"volume please\""));
  hux_.Write("audio-volume.mode", "fail");
  EXPECT_THAT(setVolume(ctx, "volume 30", actions()), ErrorIs("volume: hux: exit status 1"));
  hux_.Remove("audio-volume.mode");
  hux_.Write("audio-volume.out", "not a number\n");
  // An unreadable level counts as 0: "louder" gives 15.
  EXPECT_THAT(setVolume(ctx, "louder", actions()), HasValue(std::string("🔊 Volume 15%")));
  EXPECT_THAT(setVolume(ctx, "volume 30", Actions{.hux = "vesk-test-no-such-hux"}),
              ErrorIs("volume: hux: exec: \"vesk-test-no-such-hux\": executable file not found in "
                      "$PATH"));
}

// A stand-in for the video site on a local port.
class VideoSite {
 public:
  // Registers GET /results, which records the search_query parameter and the Accept-Language
  // header under the mutex before delegating to `page`. Listening on port 0 lets the system choose
  // a free port, and the URL is built from the address actually bound.
  explicit VideoSite(std::function<void(base::http::ResponseWriter&, base::http::Request&)> page) {
    base::http::Router router;
    router.Handle("GET /results",
                  [this, page](base::http::ResponseWriter& w, base::http::Request& r) {
                    {
                      std::lock_guard lock(mu_);
                      searches_.push_back(r.Query().Get("search_query"));
                      languages_.push_back(r.headers.GetOr("Accept-Language"));
                    }
                    page(w, r);
                  });
    server_ = std::make_unique<base::http::Server>(router);
    auto addr = server_->ListenTcp("127.0.0.1:0");
    EXPECT_THAT(addr, IsOk());
    url_ = "http://" + addr.value_or("");
    EXPECT_THAT(server_->Start(), IsOk());
  }
  // Closing the server here is what makes a destroyed site's URL unreachable in
  // UnreachableSiteOpensTheSearchPage.
  ~VideoSite() { server_->Close(); }

  const std::string& url() const { return url_; }
  std::vector<std::string> searches() {
    std::lock_guard lock(mu_);
    return searches_;
  }
  std::vector<std::string> languages() {
    std::lock_guard lock(mu_);
    return languages_;
  }

 private:
  std::unique_ptr<base::http::Server> server_;
  std::string url_;
  std::mutex mu_;
  std::vector<std::string> searches_;
  std::vector<std::string> languages_;
};

// A channelRenderer entry comes before the videoRenderer, so the parser has to skip entries that
// are not videos. `title` is pasted in raw, which lets callers supply JSON escapes.
std::string pageWith(std::string_view id, std::string_view title) {
  return R"(<html><script>var ytInitialData = {"contents":[{"channelRenderer":{"title":{"runs":[{"text":"A channel"}]}}},)"
         R"({"videoRenderer":{"videoId":")" +
         std::string(id) + R"(","thumbnail":{"thumbnails":[]},"title":{"runs":[{"text":")" +
         std::string(title) + R"("}]}}}]};</script></html>)";
}

// The `open` callback records every URL it is given, then fails with "no browser" when
// `open_fails_` is set.
class PlayTest : public ::testing::Test {
 protected:
  Actions actions(const std::string& site) {
    return Actions{.video_site = site, .open = [this](std::string_view url) -> base::Result<void> {
                     opened_.emplace_back(url);
                     if (open_fails_) return base::Error("no browser");
                     return base::Ok();
                   }};
  }
  std::vector<std::string> opened_;
  bool open_fails_ = false;
};

// The query drops the command words, so "yt play Lofi Beats on YouTube" searches "Lofi Beats". The
// JSON escapes in the title are decoded in the answer.
TEST_F(PlayTest, OpensTheFirstVideoFound) {
  VideoSite site([](base::http::ResponseWriter& w, base::http::Request&) {
    (void)w.Write(pageWith("dQw4w9WgXcQ", R"(Lofi \"Beats\" \u0026 more)"));
  });
  auto played = playYouTube(base::Context::Background(), "yt play Lofi Beats on YouTube",
                            actions(site.url()));
  EXPECT_THAT(played, HasValue(std::string("▶ Playing Lofi \"Beats\" & more")));
  EXPECT_THAT(opened_, ElementsAre(site.url() + "/watch?v=dQw4w9WgXcQ"));
  EXPECT_THAT(site.searches(), ElementsAre("Lofi Beats"));
  EXPECT_THAT(site.languages(), ElementsAre("en"));
}

// A 503 yields no video, so the search page is opened instead, with the query form-encoded: spaces
// become "+" and "&" becomes "%26".
TEST_F(PlayTest, OpensTheSearchPageWhenNoVideoIsFound) {
  VideoSite site([](base::http::ResponseWriter& w, base::http::Request&) {
    w.WriteHeader(503);
    (void)w.Write("busy");
  });
  auto played =
      playYouTube(base::Context::Background(), "play rain & thunder sounds", actions(site.url()));
  EXPECT_THAT(played, HasValue(std::string("▶ Playing rain & thunder sounds")));
  EXPECT_THAT(opened_, ElementsAre(site.url() + "/results?search_query=rain+%26+thunder+sounds"));
}

// The site is destroyed before the call, so connecting fails. Playing still succeeds by opening
// the search page, with "listen to" stripped from the query.
TEST_F(PlayTest, UnreachableSiteOpensTheSearchPage) {
  std::string url;
  {
    VideoSite gone([](base::http::ResponseWriter&, base::http::Request&) {});
    url = gone.url();
  }
  auto played = playYouTube(base::Context::Background(), "listen to despacito", actions(url));
  EXPECT_THAT(played, HasValue(std::string("▶ Playing despacito")));
  EXPECT_THAT(opened_, ElementsAre(url + "/results?search_query=despacito"));
}

// When the opener fails, its error is returned unchanged.
TEST_F(PlayTest, OpenerFailureIsTheStepsError) {
  open_fails_ = true;
  VideoSite site([](base::http::ResponseWriter& w, base::http::Request&) { (void)w.Write(""); });
  EXPECT_THAT(playYouTube(base::Context::Background(), "play x", actions(site.url())),
              ErrorIs("no browser"));
}

// The cases show the rules for a video id: it needs exactly eleven characters, "-" and "_" are
// allowed, and "!" rejects it. An unknown escape such as \q stays in the title as written, and the
// first video on the page wins.
TEST(FirstVideo, ReadsTheFirstVideoOfThePage) {
  struct Case {
    const char* name;
    std::string page;
    std::string id;
    std::string title;
  };
  const Case kCases[] = {
      {"plain", pageWith("abcdefghijk", "Title"), "abcdefghijk", "Title"},
      {"id of ten characters", pageWith("abcdefghij", "Title"), "", ""},
      {"id with a bad character", pageWith("abcdefghij!", "Title"), "", ""},
      {"escapes decoded", pageWith("a-b_c-d_e-f", R"(\u00e9t\u00e9 \"hits\")"), "a-b_c-d_e-f",
       "été \"hits\""},
      {"bad escape kept raw", pageWith("abcdefghijk", R"(odd \q title)"), "abcdefghijk",
       R"(odd \q title)"},
      {"first of two", pageWith("11111111111", "One") + pageWith("22222222222", "Two"),
       "11111111111", "One"},
      {"no video", "<html>nothing here</html>", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Video v = FirstVideoIn(c.page);
    EXPECT_EQ(v.id, c.id);
    EXPECT_EQ(v.title, c.title);
  }
}

// The padding is exactly 4 MiB (4 << 20 bytes). A video placed after it is never seen, while one
// placed before it is found.
TEST(FirstVideo, ReadsAtMostFourMebibytes) {
  const std::string padding(size_t{4} << 20, ' ');
  VideoSite late([&](base::http::ResponseWriter& w, base::http::Request&) {
    (void)w.Write(padding + pageWith("abcdefghijk", "Too late"));
  });
  EXPECT_EQ(firstVideo(base::Context::Background(), "x", Actions{.video_site = late.url()}).id, "");
  VideoSite early([&](base::http::ResponseWriter& w, base::http::Request&) {
    (void)w.Write(pageWith("abcdefghijk", "In time") + padding);
  });
  EXPECT_EQ(firstVideo(base::Context::Background(), "x", Actions{.video_site = early.url()}).title,
            "In time");
}

// The handler blocks until its request context ends. firstVideo gives up when the 100 ms timeout
// expires and returns an empty Video rather than an error.
TEST(FirstVideo, GivesUpWhenTheCallersContextEnds) {
  VideoSite slow([](base::http::ResponseWriter&, base::http::Request& r) { r.ctx.Wait(); });
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
  Video v = firstVideo(ctx, "x", Actions{.video_site = slow.url()});
  // Releases the timeout's resources once the call has returned.
  cancel();
  EXPECT_EQ(v.id, "");
  EXPECT_EQ(v.title, "");
}

// The whole path with the built-in catalogue, runners and the fake hux.
class QuickEndToEnd : public ::testing::Test {
 protected:
  // The fake starts at level 50. The temporary home holds no data, so Load provides the built-in
  // catalogue and runners.
  void SetUp() override {
    hux_.Write("volume", "50\n");
    Loaded loaded = Load(home_.path());
    Actions actions{.hux = hux_.path(),
                    .video_site = site_.url(),
                    .open = [this](std::string_view url) -> base::Result<void> {
                      opened_.emplace_back(url);
                      return base::Ok();
                    }};
    next_ = std::make_shared<RecordingAsker>();
    quick_ = std::make_unique<Quick>(
        Quick::Options{.router = loaded.router, .next = next_, .actions = actions});
  }
  // These members are declared before `quick_`, so they are constructed before it and destroyed
  // after it, outliving the `open` callback that captures `this`.
  testing_vesk::TempDir home_;
  testing_vesk::FakeProgram hux_{"hux"};
  VideoSite site_{[](base::http::ResponseWriter& w, base::http::Request&) {
    (void)w.Write(pageWith("abcdefghijk", "Lofi Beats Radio"));
  }};
  std::vector<std::string> opened_;
  std::shared_ptr<RecordingAsker> next_;
  std::unique_ptr<Quick> quick_;
};

TEST_F(QuickEndToEnd, VolumeIsSetWithoutTheModel) {
  EXPECT_THAT(answers(ask(*quick_, "volume 30")), ElementsAre("🔊 Volume 30%"));
  EXPECT_THAT(next_->asked, IsEmpty());
  // One read, then one set, so each run of the volume runner queries hux exactly twice.
  EXPECT_EQ(hux_.Calls(), (Argvs{{"audio", "volume"}, {"audio", "volume", "30"}}));
}

TEST_F(QuickEndToEnd, TwoStepsAnswerTwoLines) {
  EXPECT_THAT(answers(ask(*quick_, "play lofi beats and volume 20")),
              ElementsAre("▶ Playing Lofi Beats Radio\n🔊 Volume 20%"));
  EXPECT_THAT(opened_, ElementsAre(site_.url() + "/watch?v=abcdefghijk"));
  EXPECT_THAT(next_->asked, IsEmpty());
}

// The error wraps the runner's error with the step text. The video was opened once, and nothing
// was forwarded that could play it again.
TEST_F(QuickEndToEnd, AFailingSecondStepNeverPlaysTheVideoTwice) {
  hux_.Write("audio-volume.mode", "fail");
  Outcome out = ask(*quick_, "play lofi beats and volume 20");
  EXPECT_THAT(out.result, ErrorIs("quick command \"volume 20\": volume: hux: exit status 1"));
  EXPECT_THAT(answers(out), ElementsAre("▶ Playing Lofi Beats Radio"));
  EXPECT_THAT(opened_, ElementsAre(site_.url() + "/watch?v=abcdefghijk"));  // once
  EXPECT_THAT(next_->asked, IsEmpty());
}

// General questions, a vague playlist request and a web search all go to the next asker, with no
// hux call and nothing opened.
TEST_F(QuickEndToEnd, QuestionsGoToTheAnsweringRuntime) {
  for (const char* question : {"what is the capital of australia", "why is the sky blue",
                               "play my usual playlist", "search the web for rust tutorials"}) {
    SCOPED_TRACE(question);
    EXPECT_THAT(answers(ask(*quick_, question)), ElementsAre("from next"));
  }
  EXPECT_THAT(hux_.Calls(), IsEmpty());
  EXPECT_THAT(opened_, IsEmpty());
}

// A fresh data folder still gives a working asker that forwards a question to `next`.
TEST(NewQuickAsker, BuildsAQuickAskerForTheDataFolder) {
  testing_vesk::TempDir home;
  auto next = std::make_shared<RecordingAsker>();
  auto asker = NewQuickAsker(home.path(), next);
  ASSERT_NE(asker, nullptr);
  Outcome out;
  out.result = asker->Ask(base::Context::Background(),
                          core::Query{.text = "what is the capital of australia"}, nullptr,
                          [&](const core::Event& e) { out.events.push_back(e); });
  EXPECT_THAT(out.result, IsOk());
  EXPECT_THAT(next->asked, ElementsAre("what is the capital of australia"));
}

}  // namespace
}  // namespace vesk::commands
