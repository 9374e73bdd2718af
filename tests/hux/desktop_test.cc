// End to end: `vesk daemon` with this hux on a real X desktop (Xvfb and openbox, two windows of
// hux_xwin, a Chromium window started with a debugging port); `vesk ctx` shows the windows and
// the tab, and `vesk ask` sends the model the focused window and the page's text (aimock plays
// the model).
#include <gtest/gtest.h>
#include <signal.h>

#include "base/process.h"
#include "hux/desktop_session.h"
#include "testing/aimock.h"
#include "testing/eventually.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"
#include "vesk/programs/programs.h"

namespace {

using namespace std::chrono_literals;
using testing_hux::Hux;
using testing_vesk::Eventually;
using testing_vesk::IsOk;

// The ask step below expects exactly this content followed by a newline on stdout, so the two
// texts must change together.
constexpr std::string_view kFixtures = R"({"fixtures": [
  {"match": {"userMessage": "Question: what am I looking at?"},
   "response": {"content": "The Paris weather page: sunny, 24 degrees."}}
]})";

class DesktopTest : public testing::Test {
 protected:
  // Each process the test started must be ended here, and `daemon_` stays null when the test
  // skipped or failed before `StartDaemon`, so there is nothing to stop.
  void TearDown() override {
    if (!daemon_) return;
    ::kill(daemon_->Pid(), SIGTERM);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    (void)daemon_->ReadAll(ctx, base::Stream::kStderr);
    // SIGTERM must end the daemon with a success status, not just end it.
    EXPECT_THAT(daemon_->Wait(ctx), IsOk());
  }

  // This must run after `env_` is filled, because the daemon inherits it. It succeeds once the
  // daemon logs its listening line on stderr.
  base::Result<void> StartDaemon() {
    base::ProcessOptions opts(testing_hux::BuildDir() + "/vesk", {"daemon"});
    opts.extra_env = env_;
    opts.stderr_mode = base::Stdio::kPipe;
    ASSIGN_OR_RETURN(base::Process p, base::Process::Start(base::Context::Background(), opts));
    daemon_ = std::make_unique<base::Process>(std::move(p));
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    for (;;) {
      ASSIGN_OR_RETURN(auto line, daemon_->ReadLine(ctx, base::Stream::kStderr));
      // End of stderr before that line means the process exited, so this gives up rather than
      // waiting out the 60 s limit.
      if (!line) return base::Error("the daemon ended before listening");
      if (line->find("veskd listening on ") != std::string::npos) return base::Ok();
    }
  }

  // Each client call shares `env_` with the daemon, which is how it reaches that daemon.
  base::ProcessOutput Vesk(std::vector<std::string> args) {
    base::ProcessOptions c(testing_hux::BuildDir() + "/vesk", std::move(args));
    c.extra_env = env_;
    c.stdout_mode = base::Stdio::kPipe;
    c.stderr_mode = base::Stdio::kPipe;
    c.time_limit = 60s;
    return base::Process::Run(base::Context::Background(), c);
  }

  std::vector<std::string> env_;
  std::unique_ptr<base::Process> daemon_;
};

TEST_F(DesktopTest, TheDaemonSeesTheRealWindowsAndTheTab) {
  if (auto why = testing_hux::XSession::Missing()) GTEST_SKIP() << *why;
  if (auto why = testing_hux::Browser::Missing()) GTEST_SKIP() << *why;
  testing_hux::XSession x;
  ASSERT_TRUE(x.Start()) << x.Error();
  // The entry names hux_xwin's windows "Test Notes", which the summary check "Test Notes(2
  // windows)" relies on.
  ASSERT_THAT(base::WriteFileAtomic(x.DataHome() + "/applications/huxtest.desktop",
                                    "[Desktop Entry]\nType=Application\nName=Test Notes\n"
                                    "Exec=hux_xwin\n"),
              IsOk());
  testing_hux::XClient client(x);
  const std::string plan = client.Open("plan.md");
  const std::string diary = client.Open("diary.md");
  testing_hux::Browser browser;
  const std::string page =
      browser.Page("weather.html", "<title>Paris weather</title><p>Sunny, 24 degrees.</p>");
  // Giving an env makes the browser open a real window on this display instead of running
  // headless.
  ASSERT_TRUE(browser.Start({page}, x.Env())) << browser.Error();

  // The model, when aimock can run here; the windows and tabs are checked either way.
  testing_vesk::Aimock model;
  // This holds a reason when aimock cannot run and is empty when it runs.
  const std::optional<std::string> no_model = model.Start(kFixtures);
  testing_vesk::TempDir home;
  env_ = x.Env();
  env_.insert(env_.end(), {"VESK_HOME=" + home.Join("vesk"), "VESK_HUX=" + testing_hux::HuxPath(),
                           "VESK_SERVE_ADDR=off", "USER=tester", "VESK_AGENT=llm",
                           "VESK_LLM_BASE_URL=" + model.url() + "/v1", "VESK_LLM_MODEL=test-model",
                           "VESK_LLM_KEY_ENV=VESK_TEST_KEY", "VESK_TEST_KEY=test-key"});

  // The browser's window, focused.
  std::string browser_window;
  // The check `rfind(..., 0) == 0` tests whether the title starts with "Paris weather". The loop
  // retries until the browser window is listed with its page loaded.
  ASSERT_TRUE(Eventually([&] {
    auto windows = vesk::programs::hux::DecodeWindowList(
        Hux(vesk::programs::hux::WindowList(), env_).stdout_text);
    for (const auto& w : windows.value_or({})) {
      if (w.kind == "browser" && w.title.rfind("Paris weather", 0) == 0) browser_window = w.id;
    }
    return !browser_window.empty();
  }));
  // Focusing the browser before the daemon starts means the first summary must show Chromium in
  // the foreground.
  client.Activate(browser_window);
  ASSERT_THAT(StartDaemon(), IsOk());

  std::string summary;
  EXPECT_TRUE(Eventually([&] {
    summary = Vesk({"ctx"}).stdout_text;
    // The page URL must appear in parentheses (the tab), and both hux_xwin windows must be grouped
    // under their desktop name.
    return summary.find("(" + page + ")") != std::string::npos &&
           summary.find("Test Notes(2 windows)") != std::string::npos;
  })) << summary;
  EXPECT_EQ(summary.rfind("Foreground: Chromium", 0), 0u) << summary;
  EXPECT_NE(summary.find("\u2192 \u201CParis weather"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("warning: "), std::string::npos) << summary;

  if (!no_model) {
    auto asked = Vesk({"ask", "what am I looking at?"});
    EXPECT_THAT(asked.status, IsOk()) << asked.stderr_text;
    EXPECT_EQ(asked.stdout_text, "The Paris weather page: sunny, 24 degrees.\n");
    auto requests = model.ChatRequests();
    ASSERT_FALSE(requests.empty());
    // `dump()` turns the last request into one JSON text, so each check below is a substring
    // search over the whole request.
    const std::string sent = requests.back().dump();
    // The focused window with the tab's address, and the page's text read through the tab.
    EXPECT_NE(sent.find("Foreground: Chromium"), std::string::npos) << sent;
    EXPECT_NE(sent.find(page), std::string::npos) << sent;
    EXPECT_NE(sent.find("Sunny, 24 degrees."), std::string::npos) << sent;
  } else {
    std::cout << "vesk ask not checked: " << *no_model << "\n";
  }

  // A focus change reaches the daemon through the watch, well before its 30 s fallback.
  client.Activate(diary);
  EXPECT_TRUE(Eventually(
      [&] {
        summary = Vesk({"ctx"}).stdout_text;
        // This is a prefix test again. The 20 s wait stays below the daemon's 30 s fallback, so a
        // pass shows the watch delivered the change.
        return summary.rfind("Foreground: Test Notes \u2192 \u201Cdiary.md\u201D", 0) == 0;
      },
      20s))
      << summary;
}

}  // namespace
