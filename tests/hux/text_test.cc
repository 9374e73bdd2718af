// A window's text through AT-SPI, from a real Chromium window on Xvfb with a session bus and the
// accessibility bus of its own; and the browser's selected tab matched to that window.
#include <gtest/gtest.h>

#include "hux/desktop_session.h"
#include "testing/eventually.h"
#include "testing/matchers.h"
#include "vesk/programs/programs.h"

namespace {

using testing_hux::Hux;
using testing_vesk::Eventually;
using testing_vesk::IsOk;

TEST(WindowText, ReadsAWebPageThroughTheAccessibilityTree) {
  if (auto why = testing_hux::XSession::Missing()) GTEST_SKIP() << *why;
  if (auto why = testing_hux::Browser::Missing()) GTEST_SKIP() << *why;
  if (auto why = testing_hux::AccessibilityBus::Missing()) GTEST_SKIP() << *why;
  testing_hux::XSession x;
  ASSERT_TRUE(x.Start()) << x.Error();
  testing_hux::AccessibilityBus a11y;
  ASSERT_TRUE(a11y.Start()) << a11y.Error();
  std::vector<std::string> env = x.Env();
  const std::vector<std::string> bus = a11y.Env();
  env.insert(env.end(), bus.begin(), bus.end());
  testing_hux::Browser browser;
  const std::string page =
      browser.Page("page.html",
                   "<html><head><title>Readable page</title></head><body><h1>Heading here</h1>"
                   "<p>Some accessible paragraph text.</p></body></html>");
  ASSERT_TRUE(browser.Start({page}, env)) << browser.Error();

  // The browser's window, once it shows the page.
  std::string id;
  ASSERT_TRUE(Eventually([&] {
    auto windows =
        vesk::programs::hux::DecodeWindowList(Hux({"window", "list", "--json"}, env).stdout_text);
    if (!windows.ok()) return false;
    for (const auto& w : *windows) {
      if (w.kind == "browser" && w.title.rfind("Readable page", 0) == 0) id = w.id;
    }
    return !id.empty();
  }));

  std::string text;
  EXPECT_TRUE(Eventually([&] {
    auto out = Hux(vesk::programs::hux::WindowText(id), env);
    text = out.stdout_text;
    return out.status.ok() && text.find("Some accessible paragraph text.") != std::string::npos;
  })) << text;
  // The page alone, each piece once: not the browser's buttons, not a heading twice.
  EXPECT_EQ(text, "Heading here\nSome accessible paragraph text.\n");

  // The window shows the selected tab: the daemon's foreground URL comes from this match.
  auto listed = Hux(vesk::programs::hux::TabList(), env);
  auto tabs = vesk::programs::hux::DecodeTabList(listed.stdout_text);
  ASSERT_THAT(tabs, IsOk());
  bool matched = false;
  for (const auto& t : *tabs) matched |= t.active && t.window == id && t.url == page;
  EXPECT_TRUE(matched) << listed.stdout_text << listed.stderr_text << "\nwindow " << id;
}

}  // namespace
