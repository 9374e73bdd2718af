/*
 * Tests HUX, which runs an external hux program, against a FakeProgram that records each argument
 * list and takes its output and behaviour from files the test writes, such as "mode",
 * "windows.json" or the watch files. Windows and Tabs run list commands and parse their JSON,
 * ReadTab and ReadWindow return raw text, and every failure is checked as exact error text with
 * command prefixes. Watch starts a long-running child and returns a ChangeStream. The tests check
 * that this stream relays changes, merges bursts into one notice, closes on exit, on cancellation
 * or on an overlong line, and leaves no child behind.
 */
#include "vesk/ctxsnap/hux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/context.h"
#include "testing/eventually.h"
#include "testing/fake_programs.h"
#include "testing/matchers.h"
#include "testing/procs.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace vesk::ctxsnap {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing_vesk::ErrorContains;
using testing_vesk::ErrorIs;
using testing_vesk::Eventually;
using testing_vesk::FakeProgram;
using testing_vesk::HasValue;
using testing_vesk::kPatience;
using testing_vesk::ScopedEnv;

// The process id the fake's running watch wrote, once it is there; 0 when it never is.
pid_t WatchPid(const FakeProgram& fake) {
  // Stays 0 if the file never shows a positive pid, so callers can assert on it.
  pid_t pid = 0;
  EXPECT_TRUE(Eventually([&] {
    pid = static_cast<pid_t>(std::atoi(fake.Read("watch.pid").c_str()));
    return pid > 0;
  })) << "no watch.pid";
  return pid;
}

// True when `pid` is gone entirely: neither running nor left as a zombie for us to reap.
bool Reaped(pid_t pid) { return testing_vesk::Gone(pid); }

// Waits (with patience) until `stream` is closed.
::testing::AssertionResult WaitClosed(const ChangeStream& stream) {
  return Eventually([&] { return stream->Closed(); });
}

// The number of notices waiting in a closed stream.
int Drain(const ChangeStream& stream) {
  // Counts until TryReceive gives nothing, so the result is only final once the stream is closed.
  int n = 0;
  while (stream->TryReceive()) ++n;
  return n;
}

// Members initialise in declaration order, so fake_ exists before hux_ takes its path.
class HuxTest : public ::testing::Test {
 protected:
  FakeProgram fake_{"hux"};
  HUX hux_{fake_.path()};
  base::Context ctx_ = base::Context::Background();
};

// The second window has no pid, monitor or focused, which checks that missing keys still parse.
TEST_F(HuxTest, ListsWindowsAndTabs) {
  fake_.Write("windows.json",
              R"([{"id":"w1","title":"notes.md","app":"Code","pid":7,"monitor":0,"focused":true,)"
              R"("kind":"editor"},{"id":"w2","title":"Inbox","app":"Chrome","kind":"browser"}])");
  fake_.Write("tabs.json", R"([{"id":"t1","app":"Chrome","window":"w2","title":"Inbox",)"
                           R"("url":"https://mail.example.com/","active":true}])");

  auto windows = hux_.Windows(ctx_);
  ASSERT_TRUE(windows.ok()) << windows.error().Text();
  ASSERT_EQ(windows->size(), 2u);
  EXPECT_EQ((*windows)[0].title, "notes.md");
  EXPECT_TRUE((*windows)[0].focused);
  EXPECT_EQ((*windows)[1].kind, "browser");

  auto tabs = hux_.Tabs(ctx_);
  ASSERT_TRUE(tabs.ok()) << tabs.error().Text();
  ASSERT_EQ(tabs->size(), 1u);
  EXPECT_EQ((*tabs)[0].url, "https://mail.example.com/");

  // Checks the exact argument lists, in call order.
  EXPECT_THAT(fake_.Calls(), ElementsAre(ElementsAre("window", "list", "--json"),
                                         ElementsAre("tab", "list", "--kind=browser", "--json")));
}

// A default HUX runs the bare name "hux", found through PATH.
TEST_F(HuxTest, EmptyBinRunsTheBareNameFromThePath) {
  {
    // The inner scope limits the PATH change to the first call.
    ScopedEnv path;
    path.PrependPath(fake_.bin_dir());
    // The fake has no windows.json here, and its output parses as an empty list.
    EXPECT_THAT(HUX().Windows(ctx_), HasValue(IsEmpty()));
  }
  EXPECT_THAT(fake_.Calls(), ElementsAre(ElementsAre("window", "list", "--json")));

  testing_vesk::TempDir empty;
  // With PATH pointing at an empty directory, the lookup fails before anything runs.
  ScopedEnv path("PATH", empty.path());
  EXPECT_THAT(
      HUX().Windows(ctx_),
      ErrorIs("hux [window list --json]: exec: \"hux\": executable file not found in $PATH"));
}

TEST_F(HuxTest, BadListOutputGivesTheBridgesErrors) {
  struct Case {
    const char* mode;
    // An empty string marks a case that must succeed with no windows.
    const char* want;  // the error starts with this; empty for success with no windows
  };
  const Case kCases[] = {
      {"fail", "hux [window list --json]: exit status 1"},
      {"garbage", "invalid JSON"},
      {"null", ""},
      {"huge", "invalid JSON"},
      {"exit", "invalid JSON"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mode);
    fake_.Write("mode", c.mode);
    auto windows = hux_.Windows(ctx_);
    auto tabs = hux_.Tabs(ctx_);
    if (*c.want == '\0') {
      EXPECT_THAT(windows, HasValue(IsEmpty()));
      EXPECT_THAT(tabs, HasValue(IsEmpty()));
      continue;
    }
    ASSERT_FALSE(windows.ok());
    EXPECT_THAT(windows.error().Text(), StartsWith(c.want));
    ASSERT_FALSE(tabs.ok());
    // Only the exit-status case pins the tab error text, because its prefix carries the tab
    // command's own arguments.
    if (std::string(c.mode) == "fail") {
      EXPECT_EQ(tabs.error().Text(), "hux [tab list --kind=browser --json]: exit status 1");
    }
  }
}

TEST_F(HuxTest, MissingProgram) {
  // Each method wraps the same start error differently: list calls add the command and its
  // arguments, tab read adds a short prefix, and window read and watch add nothing.
  fake_.Hide();
  const std::string start_error = "fork/exec " + fake_.path() + ": no such file or directory";
  EXPECT_THAT(hux_.Windows(ctx_), ErrorIs("hux [window list --json]: " + start_error));
  EXPECT_THAT(hux_.Tabs(ctx_), ErrorIs("hux [tab list --kind=browser --json]: " + start_error));
  EXPECT_THAT(hux_.ReadTab(ctx_, "1"), ErrorIs("hux tab read: " + start_error));
  EXPECT_THAT(hux_.ReadWindow(ctx_, "1"), ErrorIs(start_error));
  EXPECT_THAT(hux_.Watch(ctx_), ErrorIs(start_error));
}

TEST_F(HuxTest, HangingProgramIsKilledWithTheContext) {
  fake_.Write("mode", "hang");
  // The 200ms timeout ends the hanging child, which must be reported as killed rather than waited
  // on.
  auto [ctx, cancel] = base::WithTimeout(ctx_, 200ms);
  EXPECT_THAT(hux_.Windows(ctx), ErrorIs("hux [window list --json]: signal: killed"));
}

TEST_F(HuxTest, ReadsTabsAndWindows) {
  // The fake serves files named after the requested id.
  fake_.Write("tab-7:3.md", "# Inbox\n\nThree unread messages.\n");
  fake_.Write("window-0x1f.txt", "  visible text\n");
  // Output comes back unchanged, with leading spaces and trailing newlines kept.
  EXPECT_THAT(hux_.ReadTab(ctx_, "7:3"),
              HasValue(std::string("# Inbox\n\nThree unread messages.\n")));
  EXPECT_THAT(hux_.ReadWindow(ctx_, "0x1f"), HasValue(std::string("  visible text\n")));
  EXPECT_THAT(hux_.ReadTab(ctx_, "nope"), ErrorIs("hux tab read: exit status 1"));
  EXPECT_THAT(hux_.ReadWindow(ctx_, "nope"), ErrorIs("exit status 1"));
  // Window reads always pass the same character and timeout limits, and an unknown id still passes
  // them.
  EXPECT_THAT(fake_.Calls(), ElementsAre(ElementsAre("tab", "read", "--id=7:3", "--md"),
                                         ElementsAre("window", "text", "--id=0x1f", "--plain",
                                                     "--max-chars=6000", "--timeout=2000"),
                                         ElementsAre("tab", "read", "--id=nope", "--md"),
                                         ElementsAre("window", "text", "--id=nope", "--plain",
                                                     "--max-chars=6000", "--timeout=2000")));
}

TEST_F(HuxTest, WatchThatExitsAtOnceClosesWithoutANotice) {
  // The watch child exits at once, so the stream must close without a notice.
  fake_.Write("watch-window.mode", "exit");
  auto stream = hux_.Watch(ctx_);
  ASSERT_TRUE(stream.ok()) << stream.error().Text();
  ASSERT_TRUE(WaitClosed(*stream));
  EXPECT_EQ(Drain(*stream), 0);
  EXPECT_THAT(fake_.Calls(), ElementsAre(ElementsAre("watch", "window", "--interval=300ms")));
}

TEST_F(HuxTest, TenLinesAtOnceLeaveOnePendingNotice) {
  std::string lines;
  // Ten change lines arrive together, and the test expects them merged into a single pending
  // notice.
  for (int i = 0; i < 10; ++i) lines += "window changed\n";
  fake_.Write("watch-start", lines);
  fake_.Write("watch-window.mode", "once");
  auto stream = hux_.Watch(ctx_);
  ASSERT_TRUE(stream.ok()) << stream.error().Text();
  ASSERT_TRUE(WaitClosed(*stream));
  EXPECT_EQ(Drain(*stream), 1);
}

TEST_F(HuxTest, WatchRelaysChangesUntilTheContextEnds) {
  auto [ctx, cancel] = base::WithCancel(ctx_);
  auto stream = hux_.Watch(ctx);
  ASSERT_TRUE(stream.ok()) << stream.error().Text();
  pid_t pid = WatchPid(fake_);
  ASSERT_GT(pid, 0);

  // A separate timeout bounds each Receive, so a lost notice fails the test instead of hanging it.
  auto [wait, stop_waiting] = base::WithTimeout(ctx_, kPatience);
  for (int i = 0; i < 3; ++i) {
    // Each appended line must produce its own notice before the next one is written.
    fake_.Append("watch-lines", "focus moved\n");
    EXPECT_TRUE((*stream)->Receive(wait).has_value()) << "notice " << i;
  }

  // Cancelling the watch context must close the stream and reap the child.
  cancel();
  ASSERT_TRUE(WaitClosed(*stream));
  EXPECT_TRUE(Reaped(pid)) << "the watch child is left behind";
}

TEST_F(HuxTest, OverlongLineStopsAndReapsTheWatch) {
  // A 70000-character line is treated as overlong: the stream closes with no notice, and the
  // still-running child must be killed and reaped.
  fake_.Write("watch-start", std::string(70000, 'x') + "\n");
  auto stream = hux_.Watch(ctx_);  // the fake keeps running after the line
  ASSERT_TRUE(stream.ok()) << stream.error().Text();
  pid_t pid = WatchPid(fake_);
  ASSERT_TRUE(WaitClosed(*stream));
  EXPECT_EQ(Drain(*stream), 0);
  EXPECT_TRUE(Reaped(pid));
}

}  // namespace
}  // namespace vesk::ctxsnap
