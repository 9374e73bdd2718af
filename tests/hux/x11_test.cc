// hux against a real X server: Xvfb with openbox, and windows of the small client hux_xwin.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/json.h"
#include "base/process.h"
#include "hux/desktop_session.h"
#include "testing/eventually.h"
#include "testing/matchers.h"
#include "vesk/core/records.h"
#include "vesk/programs/programs.h"

namespace {

using namespace std::chrono_literals;
using testing_hux::Hux;
using testing_vesk::Eventually;
using testing_vesk::IsOk;

class X11Test : public testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing_hux::XSession::Missing()) GTEST_SKIP() << *why;
    ASSERT_TRUE(x_.Start()) << x_.Error();
    client_ = std::make_unique<testing_hux::XClient>(x_);
  }

  // The windows as the daemon decodes them.
  std::vector<vesk::core::Window> Windows() {
    auto out = Hux({"window", "list", "--json"}, x_.Env());
    EXPECT_THAT(out.status, IsOk()) << out.stderr_text;
    auto windows = vesk::programs::hux::DecodeWindowList(out.stdout_text);
    EXPECT_THAT(windows, IsOk()) << out.stdout_text;
    return windows.ok() ? *windows : std::vector<vesk::core::Window>();
  }

  const vesk::core::Window* Find(const std::vector<vesk::core::Window>& windows,
                                 const std::string& id) {
    for (const auto& w : windows) {
      if (w.id == id) return &w;
    }
    return nullptr;
  }

  // Waits until window `id` is listed and, when asked, focused.
  bool Listed(const std::string& id, bool focused = false) {
    return static_cast<bool>(Eventually([&] {
      auto windows = Windows();
      const auto* w = Find(windows, id);
      return w != nullptr && (!focused || w->focused);
    }));
  }

  testing_hux::XSession x_;
  std::unique_ptr<testing_hux::XClient> client_;
};

TEST_F(X11Test, ListsOpenWindowsWithTheFocusedOne) {
  // A desktop entry names the application the way the desktop does.
  ASSERT_THAT(base::WriteFileAtomic(x_.DataHome() + "/applications/huxtest.desktop",
                                    "[Desktop Entry]\nType=Application\nName=Test Notes\n"
                                    "Exec=hux_xwin\nCategories=Utility;\n"),
              IsOk());
  const std::string first = client_->Open("first window");
  const std::string second = client_->Open("second window");
  ASSERT_TRUE(Listed(first));
  ASSERT_TRUE(Listed(second));
  client_->Activate(first);
  ASSERT_TRUE(Listed(first, true));

  auto windows = Windows();
  const auto* a = Find(windows, first);
  const auto* b = Find(windows, second);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->title, "first window");
  EXPECT_EQ(b->title, "second window");
  EXPECT_EQ(a->app, "Test Notes");
  EXPECT_EQ(a->kind, "app");
  EXPECT_EQ(a->pid, client_->Pid());
  EXPECT_TRUE(a->focused);
  EXPECT_FALSE(b->focused);
  int focused = 0;
  for (const auto& w : windows) focused += w.focused ? 1 : 0;
  EXPECT_EQ(focused, 1);

  // The person's view and the monitor of the focused window.
  auto text = Hux({"window", "list"}, x_.Env());
  EXPECT_NE(text.stdout_text.find(first + "  Test Notes  \"first window\"  [focused]"),
            std::string::npos)
      << text.stdout_text;
  auto active = Hux({"display", "active"}, x_.Env());
  EXPECT_EQ(active.stdout_text, "0\n") << active.stderr_text;
  auto apps = Hux({"app", "list", "--running"}, x_.Env());
  EXPECT_NE(apps.stdout_text.find("Test Notes (2 windows"), std::string::npos) << apps.stdout_text;
}

TEST_F(X11Test, WatchPrintsALineWhenTheFocusMoves) {
  const std::string first = client_->Open("one");
  const std::string second = client_->Open("two");
  client_->Activate(first);
  ASSERT_TRUE(Listed(first, true));

  base::ProcessOptions opts(testing_hux::HuxPath(), vesk::programs::hux::WatchWindow());
  opts.extra_env = x_.Env();
  opts.stdout_mode = base::Stdio::kPipe;
  auto watch = base::Process::Start(base::Context::Background(), opts);
  ASSERT_THAT(watch, IsOk());
  // The watch is set up once it reports a change; give it one, then time the next ones. Each
  // change must show its own line within 500 ms; a late line of an earlier change is skipped.
  auto line_for = [&](const std::string& id) {
    const std::string want = R"({"change":"active","id":")" + id + R"("})";
    client_->Activate(id);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 500ms);
    for (;;) {
      auto got = watch->ReadLine(ctx);
      if (!got.ok() || !*got) return false;
      if (**got == want) return true;
    }
  };
  (void)line_for(second);
  EXPECT_TRUE(line_for(first));
  EXPECT_TRUE(line_for(second));
  ASSERT_THAT(watch->Kill(), IsOk());
}

// A watch whose reader is gone ends at once, even while no window changes: a daemon that was
// killed leaves no watch behind. The reader here exits at once; the pipeline ends when the watch
// does.
TEST_F(X11Test, WatchEndsWhenItsReaderGoes) {
  client_->Open("quiet");
  base::ProcessOptions opts("/bin/sh",
                            {"-c", "\"$0\" watch window | true", testing_hux::HuxPath()});
  opts.extra_env = x_.Env();
  opts.time_limit = 30s;
  EXPECT_THAT(base::Process::Run(base::Context::Background(), opts).status, IsOk());
}

TEST_F(X11Test, OddTitlesAndVanishingWindowsAreHandled) {
  const std::string bad = client_->Open("caf\\xe9 \\xff\\xfe end");
  const std::string big = client_->OpenLong(1 << 20);
  ASSERT_TRUE(Listed(bad));
  ASSERT_TRUE(Listed(big));
  auto windows = Windows();
  const auto* b = Find(windows, bad);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->title, "caf\uFFFD \uFFFD end");  // each run of invalid bytes is one U+FFFD
  const auto* l = Find(windows, big);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->title.size(), size_t{64} * 1024);  // a huge title is cut, not copied whole

  // window text answers with the title when the application exposes no text, cut as asked.
  auto text = Hux({"window", "text", "--id=" + big, "--plain", "--max-chars=10"}, x_.Env());
  EXPECT_THAT(text.status, IsOk()) << text.stderr_text;
  EXPECT_EQ(text.stdout_text, "aaaaaaaaaa\n");

  // A window closed between the list and the read.
  client_->Close(bad);
  EXPECT_TRUE(Eventually([&] { return Find(Windows(), bad) == nullptr; }));
  auto gone = Hux(vesk::programs::hux::WindowText(bad), x_.Env());
  EXPECT_FALSE(gone.status.ok());
  EXPECT_EQ(gone.stderr_text,
            "hux: window text: no window " + bad + " is open (it may have closed)\n");
}

TEST_F(X11Test, AHungXServerCostsNoMoreThanTheBudget) {
  const std::string id = client_->Open("frozen");
  ASSERT_TRUE(Listed(id));
  x_.Freeze();
  const auto start = std::chrono::steady_clock::now();
  auto list = Hux({"window", "list", "--json", "--timeout=400"}, x_.Env());
  auto text = Hux({"window", "text", "--id=" + id, "--plain", "--timeout=400"}, x_.Env());
  const auto spent = std::chrono::steady_clock::now() - start;
  x_.Thaw();
  EXPECT_FALSE(list.status.ok());
  EXPECT_EQ(list.stderr_text, "hux: window list: timed out after 400ms\n");
  EXPECT_FALSE(text.status.ok());
  EXPECT_EQ(text.stderr_text, "hux: window text: timed out after 400ms\n");
  // Both ended by their own watchdog, far before the harness's limit.
  EXPECT_LT(spent, 20s);
}

}  // namespace
