/*
 * Tests the context snapshot Store: how it builds immutable snapshots from a Source's window and
 * tab lists, keeps the last good lists and the latest errors when fetches fail, and reads
 * foreground text under exclusion, trimming and time-budget rules. It also tests how its Run loop
 * watches for changes, backs off and spaces out tab refreshes. Fake clocks take the place of real
 * waiting: ManualClock blocks until the test advances it, InstantClock returns at once, and
 * QuickClock shortens real waits. FakeSource scripts lists, texts and watch streams and counts
 * calls. Running runs Store::Run on a thread and cancels and joins it when its scope ends. The
 * last group runs a real bridge against a fake hux program and checks that no child process
 * outlives the store.
 */
#include "vesk/ctxsnap/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "testing/eventually.h"
#include "testing/fake_programs.h"
#include "testing/matchers.h"
#include "testing/procs.h"
#include "vesk/ctxsnap/hux.h"
#include "vesk/programs/programs.h"

namespace vesk::ctxsnap {
namespace {

using namespace std::chrono_literals;
namespace hux = programs::hux;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_vesk::Eventually;

// Shared starting time for both fake clocks. Refresh tests can then expect ts == kStart exactly,
// because an InstantClock only moves when something sleeps.
const core::Time kStart{std::chrono::seconds(1767225600)};  // 2026-01-01T00:00:00Z

// A clock that stands still until the test moves it; sleepers wake when it passes their time.
class ManualClock final : public Clock {
 public:
  // Locked because the store's thread reads the time while the test thread calls Advance.
  core::Time Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // The cancel callback notifies while holding the mutex, so a cancellation cannot slip in between
  // the predicate check and the wait. Without it, a cancelled sleeper would block until the next
  // Advance.
  bool Sleep(const base::Context& ctx, base::Duration d) override {
    auto reg = ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    sleeps_.push_back(d);
    // The target is fixed at call time. For example, Sleep(3s) at kStart wakes only once Advance
    // has moved now_ to kStart + 3s or later.
    const core::Time until = now_ + std::chrono::duration_cast<core::Time::duration>(d);
    // Counts threads currently blocked. Tests poll Sleepers() to know the store is parked before
    // they call Advance.
    ++sleepers_;
    cv_.wait(lock, [&] { return now_ >= until || ctx.Done(); });
    --sleepers_;
    // Returns true only when the time was reached. A wake by cancellation alone returns false, and
    // reaching the time wins if both are true.
    return now_ >= until;
  }
  // Wakes every sleeper; each one rechecks against its own target time.
  void Advance(base::Duration d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<core::Time::duration>(d);
    cv_.notify_all();
  }
  int Sleepers() {
    std::lock_guard lock(mu_);
    return sleepers_;
  }
  // Returns a copy of every requested wait, including any that is still pending.
  std::vector<base::Duration> Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  core::Time now_ = kStart;
  int sleepers_ = 0;
  std::vector<base::Duration> sleeps_;
};

// A clock whose waits end at once (moving its time on) and are recorded.
class InstantClock final : public Clock {
 public:
  core::Time Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Records the wait and moves the time on by d, so Now after Sleep(2s) is 2s later. Returns false
  // only when the context is already done, including when the hook itself cancelled it.
  bool Sleep(const base::Context& ctx, base::Duration d) override {
    std::function<void(size_t)> hook;
    size_t count = 0;
    {
      std::lock_guard lock(mu_);
      sleeps_.push_back(d);
      now_ += std::chrono::duration_cast<core::Time::duration>(d);
      // The hook is copied under the lock but called outside it. A hook may call Sleeps or
      // OnSleep, which take the same non-recursive mutex.
      hook = on_sleep_;
      count = sleeps_.size();
    }
    if (hook) hook(count);
    return !ctx.Done();
  }
  std::vector<base::Duration> Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  // Called after every wait with the number of waits so far.
  void OnSleep(std::function<void(size_t)> fn) {
    std::lock_guard lock(mu_);
    on_sleep_ = std::move(fn);
  }

 private:
  std::mutex mu_;
  core::Time now_ = kStart;
  std::vector<base::Duration> sleeps_;
  std::function<void(size_t)> on_sleep_;
};

// The wall clock with every wait shortened fifty times, for runs against the fake program.
class QuickClock final : public Clock {
 public:
  // Real time for Now; each wait is divided by 50, so a 1s backoff lasts 20ms. Sleep reports false
  // when the context's own sleep ends without ok, as on cancellation.
  core::Time Now() override { return std::chrono::system_clock::now(); }
  bool Sleep(const base::Context& ctx, base::Duration d) override { return ctx.Sleep(d / 50).ok(); }
};

// A source whose lists, texts and watch streams the test sets; it counts its calls.
class FakeSource : public Source, public TextReader {
 public:
  // Setting a list also clears any failure, so the next call succeeds.
  void SetWindows(std::vector<core::Window> windows) {
    std::lock_guard lock(mu_);
    windows_ = std::move(windows);
    windows_error_.reset();
  }
  // Keeps the stored list. The error is returned instead of the list until the next SetWindows.
  void FailWindows(const std::string& text) {
    std::lock_guard lock(mu_);
    windows_error_ = base::Error(text);
  }
  void SetTabs(std::vector<core::Tab> tabs) {
    std::lock_guard lock(mu_);
    tabs_ = std::move(tabs);
    tabs_error_.reset();
  }
  void FailTabs(const std::string& text) {
    std::lock_guard lock(mu_);
    tabs_error_ = base::Error(text);
  }
  // Texts by id; an id without text fails its read.
  void SetTabText(const std::string& id, const std::string& text) {
    std::lock_guard lock(mu_);
    tab_text_[id] = text;
  }
  void SetWindowText(const std::string& id, const std::string& text) {
    std::lock_guard lock(mu_);
    window_text_[id] = text;
  }
  // What `Watch` does; by default it fails.
  void OnWatch(std::function<base::Result<ChangeStream>(const base::Context&)> fn) {
    std::lock_guard lock(mu_);
    on_watch_ = std::move(fn);
  }
  // Makes `Watch` give a new open stream each time, closed when the watching context ends (as
  // the bridge does once its child has exited); the latest one is `Latest()`.
  void ServeStreams() {
    OnWatch([this](const base::Context& ctx) -> base::Result<ChangeStream> {
      // Each Watch call replaces latest_, so Latest() is always the stream from the most recent
      // call.
      auto stream = std::make_shared<base::Chan<Change>>(1);
      std::lock_guard lock(mu_);
      latest_ = stream;
      // Registrations are kept in closers_, so the close callbacks stay registered for the
      // source's lifetime.
      closers_.push_back(ctx.OnCancel([stream] { stream->Close(); }));
      return stream;
    });
  }
  ChangeStream Latest() {
    std::lock_guard lock(mu_);
    return latest_;
  }
  // Called at the start of every `Tabs`.
  void OnTabs(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    on_tabs_ = std::move(fn);
  }

  // Atomic counters read without the mutex while the store's thread increments them.
  int WindowCalls() const { return window_calls_; }
  int TabCalls() const { return tab_calls_; }
  int WatchCalls() const { return watch_calls_; }
  std::vector<std::string> Reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }
  std::optional<base::Clock::time_point> LastReadDeadline() {
    std::lock_guard lock(mu_);
    return last_read_deadline_;
  }

  // Counted before the lock, so failing calls are counted too.
  base::Result<std::vector<core::Window>> Windows(const base::Context&) override {
    ++window_calls_;
    std::lock_guard lock(mu_);
    if (windows_error_) return *windows_error_;
    return windows_;
  }
  // The hook runs before the count and outside the lock. A test that waits for TabCalls to reach n
  // can therefore rely on the hook having run n times.
  base::Result<std::vector<core::Tab>> Tabs(const base::Context&) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      hook = on_tabs_;
    }
    if (hook) hook();
    ++tab_calls_;
    std::lock_guard lock(mu_);
    if (tabs_error_) return *tabs_error_;
    return tabs_;
  }
  // With no OnWatch function set, every call fails, so Run never gets a stream.
  base::Result<ChangeStream> Watch(const base::Context& ctx) override {
    ++watch_calls_;
    std::function<base::Result<ChangeStream>(const base::Context&)> fn;
    {
      std::lock_guard lock(mu_);
      fn = on_watch_;
    }
    if (!fn) return base::Error("watching is not offered");
    return fn(ctx);
  }
  base::Result<std::string> ReadTab(const base::Context& ctx, const std::string& id) override {
    return Read(ctx, "tab:" + id, tab_text_, id);
  }
  base::Result<std::string> ReadWindow(const base::Context& ctx, const std::string& id) override {
    return Read(ctx, "window:" + id, window_text_, id);
  }

 private:
  // Records the prefixed label and the context's deadline before the lookup, so failed reads also
  // show up in Reads() and LastReadDeadline().
  base::Result<std::string> Read(const base::Context& ctx, const std::string& what,
                                 const std::map<std::string, std::string>& texts,
                                 const std::string& id) {
    std::lock_guard lock(mu_);
    reads_.push_back(what);
    last_read_deadline_ = ctx.Deadline();
    auto it = texts.find(id);
    // A missing id gives an error shaped like a failed child program. ForegroundText treats it as
    // a failed read.
    if (it == texts.end()) return base::Error("exit status 1");
    return it->second;
  }

  std::mutex mu_;
  std::vector<core::Window> windows_;
  std::optional<base::Error> windows_error_;
  std::vector<core::Tab> tabs_;
  std::optional<base::Error> tabs_error_;
  std::map<std::string, std::string> tab_text_;
  std::map<std::string, std::string> window_text_;
  std::function<base::Result<ChangeStream>(const base::Context&)> on_watch_;
  std::function<void()> on_tabs_;
  ChangeStream latest_;
  std::vector<base::CancelRegistration> closers_;
  std::vector<std::string> reads_;
  std::optional<base::Clock::time_point> last_read_deadline_;
  std::atomic<int> window_calls_{0};
  std::atomic<int> tab_calls_{0};
  std::atomic<int> watch_calls_{0};
};

// A source that cannot read text.
class ListOnlySource final : public Source {
 public:
  base::Result<std::vector<core::Window>> Windows(const base::Context&) override {
    return std::vector<core::Window>{
        {.id = "w1", .title = "notes.md", .app = "Code", .focused = true}};
  }
  base::Result<std::vector<core::Tab>> Tabs(const base::Context&) override {
    return std::vector<core::Tab>{};
  }
  base::Result<ChangeStream> Watch(const base::Context&) override {
    return base::Error("no watch");
  }
};

// Every window gets pid 42, which the refresh test checks on the foreground.
core::Window Win(std::string id, std::string app, std::string title, bool focused = false,
                 std::string kind = "") {
  return core::Window{.id = std::move(id),
                      .title = std::move(title),
                      .app = std::move(app),
                      .pid = 42,
                      .focused = focused,
                      .kind = std::move(kind)};
}

core::Tab TabOf(std::string id, std::string app, std::string title, bool active = false,
                std::string url = "") {
  return core::Tab{.id = std::move(id),
                   .app = std::move(app),
                   .title = std::move(title),
                   .url = std::move(url),
                   .active = active};
}

// The fixture's store never runs, and its InstantClock only moves on sleeps. Every snapshot time
// in these tests is therefore kStart or kZeroTime.
class StoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeSource> src_ = std::make_shared<FakeSource>();
  std::shared_ptr<InstantClock> clock_ = std::make_shared<InstantClock>();
  Store store_{src_, {.clock = clock_}};
  base::Context ctx_ = base::Context::Background();
};

// Before any refresh the lists are absent rather than empty and ts is kZeroTime. NewStore yields
// the same placeholder.
TEST_F(StoreTest, StartsWithThePlaceholder) {
  core::SnapshotRef s = store_.Get();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->summary, "Context not ready yet.");
  EXPECT_FALSE(s->windows.has_value());
  EXPECT_FALSE(s->tabs.has_value());
  EXPECT_THAT(s->errors, IsEmpty());
  EXPECT_EQ(s->ts, core::kZeroTime);
  EXPECT_EQ(s->foreground.app, "");
  EXPECT_EQ(NewStore(src_)->Get()->summary, "Context not ready yet.");
}

// Snapshots are shared immutable refs: `before` and `after` are checked again after later
// refreshes. The focused window leads the summary with its title and other apps follow. Two tabs,
// one titled "Inbox" and one blank, give "(1 tabs: Inbox)", so the blank-titled tab is left out.
TEST_F(StoreTest, RefreshPublishesANewSnapshotAndLeavesTheOldOneAlone) {
  core::SnapshotRef before = store_.Get();
  src_->SetWindows({Win("w1", "Code", "notes.md", true), Win("w2", "Terminal", "bash")});
  store_.RefreshWindows(ctx_);
  core::SnapshotRef after = store_.Get();

  EXPECT_EQ(before->summary, "Context not ready yet.");
  EXPECT_FALSE(before->windows.has_value());
  EXPECT_EQ(after->summary, "Foreground: Code → “notes.md” · Open: Terminal");
  EXPECT_EQ(after->ts, kStart);
  EXPECT_EQ(after->foreground.app, "Code");
  EXPECT_EQ(after->foreground.pid, 42);
  ASSERT_TRUE(after->windows.has_value());
  EXPECT_EQ(after->windows->size(), 2u);
  EXPECT_FALSE(after->tabs.has_value()) << "tabs stay null until their first fetch";

  src_->SetTabs({TabOf("t1", "Chrome", "Inbox"), TabOf("t2", "Chrome", "")});
  store_.RefreshTabs(ctx_);
  core::SnapshotRef with_tabs = store_.Get();
  EXPECT_EQ(with_tabs->summary,
            "Foreground: Code → “notes.md” · Open: Terminal, Chrome(1 tabs: Inbox)");
  EXPECT_EQ(with_tabs->tabs_ts, kStart);
  EXPECT_EQ(with_tabs->ts, kStart);
  EXPECT_EQ(after->summary, "Foreground: Code → “notes.md” · Open: Terminal");
}

// As traced here, a window refresh sets the error list to its own outcome only, dropping a tab
// error. A tab refresh keeps the window error and appends its own after it. Failed fetches keep
// the last lists and their timestamps.
TEST_F(StoreTest, FailedFetchesKeepTheListsAndReportTheLatestProblems) {
  src_->SetWindows({Win("w1", "Code", "notes.md", true)});
  src_->SetTabs({TabOf("t1", "Chrome", "Inbox")});
  store_.RefreshWindows(ctx_);
  store_.RefreshTabs(ctx_);
  const core::Time fetched = store_.Get()->ts;

  src_->FailTabs("hux [tab list --kind=browser --json]: exit status 1");
  store_.RefreshTabs(ctx_);
  EXPECT_THAT(store_.Get()->errors,
              ElementsAre("tabs: hux [tab list --kind=browser --json]: exit status 1"));
  ASSERT_TRUE(store_.Get()->tabs.has_value());
  EXPECT_EQ(store_.Get()->tabs->size(), 1u);
  EXPECT_EQ(store_.Get()->tabs_ts, fetched);

  src_->FailWindows("hux [window list --json]: signal: killed");
  store_.RefreshWindows(ctx_);
  core::SnapshotRef window_failed = store_.Get();
  EXPECT_THAT(window_failed->errors,
              ElementsAre("windows: hux [window list --json]: signal: killed"));
  EXPECT_EQ(window_failed->windows->size(), 1u);
  EXPECT_EQ(window_failed->ts, fetched);
  // The summary is rebuilt from the kept windows and the current tabs, and the failed refresh
  // changes neither.
  EXPECT_EQ(window_failed->summary, "Foreground: Code → “notes.md” · Open: Chrome(1 tabs: Inbox)");

  store_.RefreshTabs(ctx_);
  EXPECT_THAT(store_.Get()->errors,
              ElementsAre("windows: hux [window list --json]: signal: killed",
                          "tabs: hux [tab list --kind=browser --json]: exit status 1"));
  EXPECT_THAT(window_failed->errors,
              ElementsAre("windows: hux [window list --json]: signal: killed"))
      << "a published snapshot never changes";

  // An empty list is a success. It clears the errors, including the tab error that is still
  // failing, and with no focused window the foreground reads unknown.
  src_->SetWindows({});
  store_.RefreshWindows(ctx_);
  EXPECT_THAT(store_.Get()->errors, IsEmpty());
  EXPECT_EQ(store_.Get()->summary, "Foreground: unknown · Open: Chrome(1 tabs: Inbox)");
}

// With no earlier list to keep, windows stay absent, ts stays zero and the summary is just the
// unknown foreground.
TEST_F(StoreTest, FirstRefreshFailingReadsForegroundUnknown) {
  src_->FailWindows("hux [window list --json]: fork/exec /opt/hux: no such file or directory");
  store_.RefreshWindows(ctx_);
  core::SnapshotRef s = store_.Get();
  EXPECT_EQ(s->summary, "Foreground: unknown");
  EXPECT_FALSE(s->windows.has_value());
  EXPECT_EQ(s->ts, core::kZeroTime);
  EXPECT_THAT(s->errors,
              ElementsAre("windows: hux [window list --json]: fork/exec /opt/hux: no such file or "
                          "directory"));
}

// Text comes from the last focused window that is not the panel. The panel is matched by exact
// name: "vesk-ui.EXE" is read. A refresh with no focused window keeps the remembered window. With
// two focused windows, the foreground is the first but the remembered window is the last.
TEST_F(StoreTest, ForegroundTextFollowsTheLastRealWindow) {
  src_->SetWindowText("w1", "fn main() {}");
  src_->SetWindowText("w9", "lower-case exe is not ours");
  src_->SetWindowText("wb", "second focused window");
  EXPECT_EQ(store_.ForegroundText(ctx_), "") << "no window seen yet";

  src_->SetWindows({Win("w1", "Code", "main.rs", true)});
  store_.RefreshWindows(ctx_);
  EXPECT_EQ(store_.ForegroundText(ctx_), "fn main() {}");

  src_->SetWindows({Win("w1", "Code", "main.rs"), Win("p", "Vesk-UI.exe", "Vesk", true)});
  store_.RefreshWindows(ctx_);
  EXPECT_EQ(store_.Get()->foreground.app, "Vesk-UI.exe");
  EXPECT_EQ(store_.ForegroundText(ctx_), "fn main() {}") << "the panel is never the last window";

  src_->SetWindows({Win("w1", "Code", "main.rs")});
  store_.RefreshWindows(ctx_);
  EXPECT_EQ(store_.ForegroundText(ctx_), "fn main() {}") << "no focus keeps the last window";

  src_->SetWindows({Win("w9", "vesk-ui.EXE", "panel", true)});
  store_.RefreshWindows(ctx_);
  EXPECT_EQ(store_.ForegroundText(ctx_), "lower-case exe is not ours");

  src_->SetWindows({Win("wa", "Code", "a", true), Win("wb", "Notes", "b", true)});
  store_.RefreshWindows(ctx_);
  EXPECT_EQ(store_.Get()->foreground.app, "Code") << "the foreground is the first focused";
  EXPECT_EQ(store_.ForegroundText(ctx_), "second focused window") << "the last one is remembered";
}

// For a browser window, the read goes to the active tab whose title begins the window title; here
// "Inbox - Mail" matches and "News" does not. Tab text is trimmed. Blank or failed tab text falls
// back to the window, a tab without id is skipped, and a window without id reads nothing.
TEST_F(StoreTest, ForegroundTextReadsTheBrowserTabThenTheWindow) {
  const std::string kTitle = "Inbox - Mail - Browser";
  struct Case {
    const char* name;
    std::vector<core::Tab> tabs;
    std::map<std::string, std::string> tab_texts;
    std::string window_id;
    std::string want;
    std::vector<std::string> want_reads;
  };
  const Case kCases[] = {
      {"the matching tab's page",
       {TabOf("t1", "Chrome", "News", true), TabOf("t2", "Chrome", "Inbox - Mail", true)},
       {{"t2", "  # Inbox\n"}},
       "w1",
       "# Inbox",
       {"tab:t2"}},
      {"blank page falls back to the window",
       {TabOf("t2", "Chrome", "Inbox - Mail", true)},
       {{"t2", " \n\t "}},
       "w1",
       "window text",
       {"tab:t2", "window:w1"}},
      {"failed tab read falls back to the window",
       {TabOf("t2", "Chrome", "Inbox - Mail", true)},
       {},
       "w1",
       "window text",
       {"tab:t2", "window:w1"}},
      {"a tab without id is not read",
       {TabOf("", "Chrome", "Inbox - Mail", true)},
       {},
       "w1",
       "window text",
       {"window:w1"}},
      {"nothing to read without ids", {TabOf("", "Chrome", "Inbox - Mail", true)}, {}, "", "", {}},
  };
  // A fresh source and store for each case, so Reads() holds only that case's reads.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto src = std::make_shared<FakeSource>();
    Store store(src, {.clock = clock_});
    src->SetWindows({Win(c.window_id, "Chrome", kTitle, true, "browser")});
    src->SetTabs(c.tabs);
    for (const auto& [id, text] : c.tab_texts) src->SetTabText(id, text);
    src->SetWindowText("w1", "window text");
    store.RefreshWindows(ctx_);
    store.RefreshTabs(ctx_);
    EXPECT_EQ(store.ForegroundText(ctx_), c.want);
    EXPECT_EQ(src->Reads(), c.want_reads);
  }
}

// Counts characters, not bytes. 6000 two-byte "é" are kept whole, and a 6001st character is
// replaced by a single "…". Trimming also removes U+3000 before counting.
TEST_F(StoreTest, ForegroundTextIsTrimmedAndCutAt6000Characters) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  std::string e6000;
  for (int i = 0; i < 6000; ++i) e6000 += "é";
  const Case kCases[] = {
      {"6000 characters unchanged", e6000, e6000},
      {"6001 characters cut", e6000 + "ß", e6000 + "…"},
      {"blanks do not count", "\u3000 \n" + e6000 + " \t\n", e6000},
      {"ascii", std::string(7000, 'a'), std::string(6000, 'a') + "…"},
  };
  src_->SetWindows({Win("w1", "Code", "a", true)});
  store_.RefreshWindows(ctx_);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    src_->SetWindowText("w1", c.text);
    EXPECT_EQ(store_.ForegroundText(ctx_), c.want);
  }
}

// The read's deadline is the call time plus 2.5s, so it must lie between before + 2500ms and now +
// 2500ms.
TEST_F(StoreTest, ForegroundTextHasABudgetOfTwoAndAHalfSeconds) {
  src_->SetWindows({Win("w1", "Code", "a", true)});
  src_->SetWindowText("w1", "text");
  store_.RefreshWindows(ctx_);
  const auto before = base::Clock::now();
  EXPECT_EQ(store_.ForegroundText(ctx_), "text");
  std::optional<base::Clock::time_point> deadline = src_->LastReadDeadline();
  ASSERT_TRUE(deadline.has_value());
  EXPECT_GE(*deadline, before + 2500ms);
  EXPECT_LE(*deadline, base::Clock::now() + 2500ms);

  // With a 1s caller timeout, the earlier caller deadline wins over the 2.5s budget; 100ms allows
  // for the time taken to get here.
  auto [ctx, cancel] = base::WithTimeout(ctx_, 1s);
  (void)store_.ForegroundText(ctx);
  EXPECT_LE(*src_->LastReadDeadline(), before + 1s + 100ms) << "the caller's deadline holds";
}

TEST_F(StoreTest, ForegroundTextIsEmptyWithoutAReader) {
  Store store(std::make_shared<ListOnlySource>(), {.clock = clock_});
  store.RefreshWindows(ctx_);
  EXPECT_EQ(store.Get()->foreground.app, "Code");
  EXPECT_EQ(store.ForegroundText(ctx_), "");
}

// Entries are trimmed, and blank ones are ignored. Names match as case-insensitive substrings:
// "Mail" matches the upper-case app name, while "Maps" is not excluded.
TEST_F(StoreTest, ExcludedApplicationsAreNeverRead) {
  struct Case {
    const char* app;
    bool excluded;
  };
  const Case kCases[] = {
      {"Thunderbird Mail.exe", true},
      {"MAILSPRING", true},
      {"Почта Mail.ru", true},
      {"Code", false},
      {"Maps", false},
  };
  store_.SetExcluded({"  Mail \t", "", "   ", "ПОЧТА"});
  src_->SetWindowText("w1", "secret");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.app);
    src_->SetWindows({Win("w1", c.app, "inbox", true)});
    store_.RefreshWindows(ctx_);
    EXPECT_EQ(store_.ForegroundText(ctx_), c.excluded ? "" : "secret");
    EXPECT_EQ(store_.Get()->foreground.app, c.app) << "exclusion never hides the window";
    EXPECT_THAT(store_.Get()->summary, ::testing::HasSubstr(c.app));
  }
  // Only the two cases that are not excluded reach the source.
  EXPECT_EQ(src_->Reads().size(), 2u) << "excluded applications are not even asked";

  store_.SetExcluded({});
  src_->SetWindows({Win("w1", "MAILSPRING", "inbox", true)});
  store_.RefreshWindows(ctx_);
  EXPECT_EQ(store_.ForegroundText(ctx_), "secret") << "the list is replaced wholesale";
}

// Runs `store` in a task of its own until the fixture ends it.
class Running {
 public:
  // The thread holds `store` by reference, so the store must outlive this object; every use here
  // declares the store first.
  explicit Running(Store& store) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    thread_ = std::thread([&store, ctx] { store.Run(ctx); });
  }
  ~Running() { Stop(); }
  // Cancels first so Run can return, then joins. Calling it again, as the destructor does after an
  // explicit Stop, only cancels again because join is guarded by joinable.
  void Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  const base::Context& ctx() const { return ctx_; }

 private:
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::thread thread_;
};

// Run fetches tabs at once (kStart) and starts watching. The first change refreshes the windows,
// and the tab task then sleeps 3s. Four more changes give 6 window calls (1 initial + 5) but leave
// only one pending wake. Each Advance(3s) lets one tab refresh through, at kStart + 3s and + 6s.
// The 1h fallback never fires because the clock only moves by Advance.
TEST(StoreRun, TabRefreshesFollowWindowRefreshesSpacedByTheInterval) {
  auto clock = std::make_shared<ManualClock>();
  auto src = std::make_shared<FakeSource>();
  std::vector<core::Time> tab_starts;
  std::mutex mu;
  src->OnTabs([&] {
    std::lock_guard lock(mu);
    tab_starts.push_back(clock->Now());
  });
  src->ServeStreams();
  Store store(src, {.tab_interval = 3s, .fallback = 1h, .clock = clock});
  Running run(store);

  ASSERT_TRUE(Eventually([&] { return src->TabCalls() == 1 && src->WatchCalls() == 1; }))
      << "the first is never delayed";
  ChangeStream stream = src->Latest();

  // A change refreshes the windows; the tab task then waits out the interval.
  ASSERT_TRUE(stream->Send(run.ctx(), Change{}));
  ASSERT_TRUE(Eventually([&] { return clock->Sleepers() == 1; }));
  EXPECT_EQ(clock->Sleeps().back(), 3s);

  // Changes while it waits coalesce into one pending wake-up.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(stream->Send(run.ctx(), Change{}));
  ASSERT_TRUE(Eventually([&] { return src->WindowCalls() == 6; }));

  clock->Advance(3s);
  ASSERT_TRUE(Eventually([&] { return src->TabCalls() == 2 && clock->Sleepers() == 1; }));
  clock->Advance(3s);
  ASSERT_TRUE(Eventually([&] { return src->TabCalls() == 3; }));
  run.Stop();

  EXPECT_EQ(src->TabCalls(), 3) << "six window refreshes, three tab refreshes";
  std::lock_guard lock(mu);
  EXPECT_THAT(tab_starts, ElementsAre(kStart, kStart + 3s, kStart + 6s));
}

TEST(StoreRun, BacksOffWhileWatchingCannotStart) {
  auto clock = std::make_shared<InstantClock>();
  auto src = std::make_shared<FakeSource>();
  Store store(src, {.clock = clock});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  src->OnWatch([&, cancel = cancel](const base::Context&) -> base::Result<ChangeStream> {
    if (src->WatchCalls() == 8) cancel();
    return base::Error("fork/exec /opt/hux: no such file or directory");
  });
  store.Run(ctx);
  // The last wait is the one the cancellation cut short.
  EXPECT_THAT(clock->Sleeps(), ElementsAre(1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s));
  // The one window refresh happens before watching begins.
  EXPECT_EQ(src->WindowCalls(), 1) << "no refresh while there is no stream";
}

// A stream that is closed at once costs a 1s wait, and a failure after it starts the doubling
// again from 1s. Traced: calls 1 and 2 fail (1s, 2s), 3 and 4 close (1s, 1s), 5 fails (1s), 6
// closes (1s), and 7 cancels before returning a closed stream.
TEST(StoreRun, StreamThatClosesAtOnceRestartsOncePerSecond) {
  auto clock = std::make_shared<InstantClock>();
  auto src = std::make_shared<FakeSource>();
  Store store(src, {.clock = clock});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  src->OnWatch([&, cancel = cancel](const base::Context&) -> base::Result<ChangeStream> {
    switch (src->WatchCalls()) {
      case 1:
      case 2:
      case 5:
        return base::Error("cannot start");
      case 7:
        cancel();
        break;
    }
    auto closed = std::make_shared<base::Chan<Change>>(1);
    closed->Close();
    return closed;
  });
  store.Run(ctx);
  // failed, failed, closed, closed, failed (back at 1 s), closed, closed and cancelled
  EXPECT_THAT(clock->Sleeps(), ElementsAre(1s, 2s, 1s, 1s, 1s, 1s));
  EXPECT_EQ(src->WindowCalls(), 1);
}

// The first store shows a change notice producing a refresh. The second gets no notices; with a
// 10ms fallback on an InstantClock, ticks come back to back, so at least four more window calls
// must follow.
TEST(StoreRun, ChangesAndFallbackTicksRefreshTheWindows) {
  auto src = std::make_shared<FakeSource>();
  src->ServeStreams();
  {
    Store store(src, {.fallback = 1h, .clock = std::make_shared<InstantClock>()});
    Running run(store);
    ASSERT_TRUE(Eventually([&] { return src->WatchCalls() == 1; }));
    src->SetWindows({Win("w1", "Terminal", "bash", true)});
    ASSERT_TRUE(src->Latest()->Send(run.ctx(), Change{}));
    ASSERT_TRUE(
        Eventually([&] { return store.Get()->summary == "Foreground: Terminal → “bash”"; }));
  }
  const int before = src->WindowCalls();
  {
    Store store(src, {.fallback = 10ms, .clock = std::make_shared<InstantClock>()});
    Running run(store);
    EXPECT_TRUE(Eventually([&] { return src->WindowCalls() >= before + 4; }))
        << "the fallback refreshes without any change notice";
  }
}

// The closer waits for the watch context to end, then takes 50ms before closing. `closed` being
// true after Running's scope proves Run waited for the close rather than returning on
// cancellation.
TEST(StoreRun, EndsOnlyAfterTheWatchStreamHasClosed) {
  auto src = std::make_shared<FakeSource>();
  auto stream = std::make_shared<base::Chan<Change>>(1);
  std::atomic<bool> closed{false};
  std::thread closer;
  src->OnWatch([&](const base::Context& ctx) -> base::Result<ChangeStream> {
    closer = std::thread([&, ctx] {
      ctx.Wait();
      std::this_thread::sleep_for(50ms);  // a child that takes a moment to exit
      closed = true;
      stream->Close();
    });
    return stream;
  });
  Store store(src, {.clock = std::make_shared<InstantClock>()});
  {
    Running run(store);
    ASSERT_TRUE(Eventually([&] { return src->WatchCalls() == 1; }));
  }
  EXPECT_TRUE(closed);
  closer.join();
}

// --- Against the fake hux program ----------------------------------------------------------

constexpr char kWindows[] =
    R"([{"id":"w1","title":"notes.md","app":"Code","pid":11,"focused":true,"kind":"editor"},)"
    R"({"id":"w2","title":"main.cc","app":"Code","pid":11},)"
    R"({"id":"w3","title":"README.md","app":"Code","pid":11},)"
    R"({"id":"w4","title":"bash","app":"Terminal","pid":12},)"
    R"({"id":"w5","title":"Inbox - Mail","app":"Chrome","pid":13,"kind":"browser"}])";
// Five tabs, so the summary names the first three and then "…" with a count of 5.
constexpr char kTabs[] =
    R"([{"id":"t1","app":"Chrome","window":"w5","title":"Inbox","url":"https://mail.example/","active":true},)"
    R"({"id":"t2","app":"Chrome","window":"w5","title":"Docs","url":"https://docs.example/"},)"
    R"({"id":"t3","app":"Chrome","window":"w5","title":"News","url":"https://news.example/"},)"
    R"({"id":"t4","app":"Chrome","window":"w5","title":"Maps","url":"https://maps.example/"},)"
    R"({"id":"t5","app":"Chrome","window":"w5","title":"Music","url":"https://music.example/"}])";
// The focused browser window's title begins with the active tab t1's title, so the summary shows
// t1's URL and the text read goes to t1.
constexpr char kBrowserFocused[] =
    R"([{"id":"w5","title":"Inbox - Mail - Chrome","app":"Chrome","pid":13,"focused":true,"kind":"browser"},)"
    R"({"id":"w4","title":"bash","app":"Terminal","pid":12}])";

// Stages: first picture, then a change line, then the program is hidden (refreshes fail but the
// picture stays), then the watch is stopped and the program restored. A new watch process must
// appear and bring a fresh picture with no errors. Finally, no child may remain and every argv
// must be a known bridge command line.
TEST(StoreWithFakeHux, FollowsTheDesktopSurvivesTheProgramGoingAwayAndLeavesNoChild) {
  testing_vesk::FakeProgram fake("hux");
  fake.Write("windows.json", kWindows);
  fake.Write("tabs.json", kTabs);
  fake.Write("tab-t1.md", "# Inbox\n\n3 unread\n");
  auto store = std::make_unique<Store>(std::make_shared<HUX>(fake.path()),
                                       StoreOptions{.clock = std::make_shared<QuickClock>()});
  auto summary = [&] { return store->Get()->summary; };
  auto watch_pid = [&] { return std::atoi(fake.Read("watch.pid").c_str()); };
  pid_t first_watch = 0;
  {
    Running run(*store);
    ASSERT_TRUE(Eventually([&] {
      return summary() ==
                 "Foreground: Code → “notes.md” · Open: Code(2 windows), Terminal, Chrome(5 tabs: "
                 "Inbox, Docs, News, …)" &&
             watch_pid() > 0;
    })) << summary();
    // Kept so the restarted watch can be told apart by its pid.
    first_watch = watch_pid();

    // A change line brings the new picture, and the browser's page is readable.
    fake.Write("windows.json", kBrowserFocused);
    fake.Append("watch-lines", "focus changed\n");
    ASSERT_TRUE(Eventually([&] {
      return summary() ==
             "Foreground: Chrome → “Inbox - Mail - Chrome” (https://mail.example/) · Open: "
             "Chrome(5 tabs: Inbox, Docs, News, …), Terminal";
    })) << summary();
    EXPECT_EQ(store->ForegroundText(run.ctx()), "# Inbox\n\n3 unread");

    // The program goes away: refreshes report it and keep the last picture.
    fake.Hide();
    fake.Append("watch-lines", "focus changed\n");
    ASSERT_TRUE(Eventually([&] {
      auto errors = store->Get()->errors;
      return !errors.empty() && errors[0].starts_with("windows: hux [window list --json]: ");
    }));
    EXPECT_THAT(summary(), ::testing::StartsWith("Foreground: Chrome"));

    // Its watch ends too; starting a new one fails until the program is back.
    fake.Write("watch-stop", "");
    // Waits for the old watch to exit before restoring, so any new pid comes from a restart.
    ASSERT_TRUE(Eventually([&] { return testing_vesk::Gone(first_watch); }));
    fake.Write("windows.json", R"([{"id":"w4","title":"vim","app":"Terminal","focused":true}])");
    fake.Remove("watch-stop");
    fake.Restore();
    // A pid other than the first shows that Run started a new watch once the program came back.
    ASSERT_TRUE(Eventually([&] { return watch_pid() != first_watch && watch_pid() > 0; }));
    fake.Append("watch-lines", "focus changed\n");
    ASSERT_TRUE(Eventually([&] {
      return summary() ==
             "Foreground: Terminal → “vim” · Open: Chrome(5 tabs: Inbox, Docs, News, …)";
    })) << summary();
    EXPECT_THAT(store->Get()->errors, IsEmpty());
  }
  EXPECT_THAT(testing_vesk::ChildrenOf(testing_vesk::OwnPid()), IsEmpty())
      << "a child process outlived the store's context";
  EXPECT_TRUE(testing_vesk::Gone(watch_pid()));

  // Every call the store made was one of the bridge's command lines.
  for (const auto& argv : fake.Calls()) {
    SCOPED_TRACE(::testing::PrintToString(argv));
    EXPECT_TRUE(argv == hux::WindowList() || argv == hux::TabList() || argv == hux::WatchWindow() ||
                argv == hux::TabRead("t1"));
  }
}

TEST(StoreWithFakeHux, BacksOffWhileTheProgramIsMissing) {
  testing_vesk::FakeProgram fake("hux");
  fake.Hide();
  auto clock = std::make_shared<InstantClock>();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The hook runs inside the seventh Sleep, so that wait itself returns false and Run ends.
  clock->OnSleep([cancel = cancel](size_t n) {
    if (n == 7) cancel();
  });
  Store store(std::make_shared<HUX>(fake.path()), {.clock = clock});
  store.Run(ctx);
  EXPECT_THAT(clock->Sleeps(), ElementsAre(1s, 2s, 4s, 8s, 16s, 30s, 30s));
  // The tab refresh that follows may report the same, or the cancellation.
  ASSERT_FALSE(store.Get()->errors.empty());
  // The error carries the fake's path, as reported by the failed start of the hidden program.
  EXPECT_EQ(store.Get()->errors[0], "windows: hux [window list --json]: fork/exec " + fake.path() +
                                        ": no such file or directory");
  EXPECT_EQ(store.Get()->summary, "Foreground: unknown");
}

// Both the list and the watch hang. The 200ms fetch limit makes the list fetch end killed, and
// leaving the scope must still leave no child behind.
TEST(StoreWithFakeHux, HangingProgramCostsOneFetchLimit) {
  testing_vesk::FakeProgram fake("hux");
  fake.Write("window-list.mode", "hang");
  fake.Write("watch-window.mode", "hang");
  Store store(std::make_shared<HUX>(fake.path()),
              {.fetch_limit = 200ms, .clock = std::make_shared<QuickClock>()});
  {
    Running run(store);
    ASSERT_TRUE(Eventually([&] { return !store.Get()->errors.empty(); }));
    EXPECT_THAT(store.Get()->errors,
                ElementsAre("windows: hux [window list --json]: signal: killed"));
    EXPECT_EQ(store.Get()->summary, "Foreground: unknown");
  }
  EXPECT_THAT(testing_vesk::ChildrenOf(testing_vesk::OwnPid()), IsEmpty());
}

}  // namespace
}  // namespace vesk::ctxsnap
