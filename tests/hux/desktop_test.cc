// End to end: `vesk daemon` with this hux on a real X desktop (Xvfb and openbox, two windows of
// hux_xwin) and a headless Chromium with a debugging port; `vesk ctx` shows them.
#include <gtest/gtest.h>
#include <signal.h>

#include "base/process.h"
#include "hux/desktop_session.h"
#include "testing/eventually.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_vesk::Eventually;
using testing_vesk::IsOk;

TEST(Desktop, TheDaemonSeesTheRealWindowsAndTabs) {
  if (auto why = testing_hux::XSession::Missing()) GTEST_SKIP() << *why;
  if (auto why = testing_hux::Browser::Missing()) GTEST_SKIP() << *why;
  testing_hux::XSession x;
  ASSERT_TRUE(x.Start()) << x.Error();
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
  ASSERT_TRUE(browser.Start({page})) << browser.Error();
  client.Activate(diary);

  testing_vesk::TempDir home;
  std::vector<std::string> env = x.Env();
  env.insert(env.end(), {"VESK_HOME=" + home.Join("vesk"), "VESK_HUX=" + testing_hux::HuxPath(),
                         "VESK_SERVE_ADDR=off", "USER=tester"});
  base::ProcessOptions opts(testing_hux::BuildDir() + "/vesk", {"daemon"});
  opts.extra_env = env;
  opts.stderr_mode = base::Stdio::kPipe;
  auto daemon = base::Process::Start(base::Context::Background(), opts);
  ASSERT_THAT(daemon, IsOk());
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    for (;;) {
      auto line = daemon->ReadLine(ctx, base::Stream::kStderr);
      ASSERT_TRUE(line.ok() && *line) << "the daemon ended before listening";
      if ((*line)->find("veskd listening on ") != std::string::npos) break;
    }
  }
  auto ctx_text = [&] {
    base::ProcessOptions c(testing_hux::BuildDir() + "/vesk", {"ctx"});
    c.extra_env = env;
    c.stdout_mode = base::Stdio::kPipe;
    c.stderr_mode = base::Stdio::kPipe;
    c.time_limit = 60s;
    return base::Process::Run(base::Context::Background(), c).stdout_text;
  };
  std::string summary;
  EXPECT_TRUE(Eventually([&] {
    summary = ctx_text();
    return summary.find("Foreground: Test Notes \u2192 \u201Cdiary.md\u201D") == 0 &&
           summary.find("Paris weather") != std::string::npos;
  })) << summary;
  EXPECT_NE(summary.find("Test Notes"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("warning: "), std::string::npos) << summary;

  // A focus change reaches the daemon through the watch, well before its 30 s fallback.
  client.Activate(plan);
  EXPECT_TRUE(Eventually(
      [&] {
        summary = ctx_text();
        return summary.find("Foreground: Test Notes \u2192 \u201Cplan.md\u201D") == 0;
      },
      20s))
      << summary;

  ::kill(daemon->Pid(), SIGTERM);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  (void)daemon->ReadAll(ctx, base::Stream::kStderr);
  EXPECT_THAT(daemon->Wait(ctx), IsOk());
}

}  // namespace
