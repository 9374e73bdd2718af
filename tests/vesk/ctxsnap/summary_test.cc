/*
 * Checks three things: how a desktop snapshot of windows and tabs becomes a one-line summary, how
 * the foreground window and its page address are chosen, and which application names count as the
 * assistant itself. Win and TabOf build records with defaults, so each case spells out only the
 * fields it tests. SummaryOf fills a snapshot the way the store does: it computes the foreground
 * from the lists first and moves the lists in afterwards, so Summarize sees a consistent snapshot.
 * The table-driven tests run each case under SCOPED_TRACE, so a failure names its case.
 */
#include "vesk/ctxsnap/summary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk::ctxsnap {
namespace {

// Every window gets the fixed pid 100, which the ForegroundOf test reads back. Id and kind default
// to empty, so only the cases that need a browser kind pass one.
core::Window Win(std::string app, std::string title, bool focused = false, std::string kind = "",
                 std::string id = "") {
  return core::Window{.id = std::move(id),
                      .title = std::move(title),
                      .app = std::move(app),
                      .pid = 100,
                      .focused = focused,
                      .kind = std::move(kind)};
}

// The tab id defaults to the non-empty "t" because ForegroundOf passes over tabs with an empty id
// when it chooses an address.
core::Tab TabOf(std::string app, std::string title, bool active = false, std::string id = "t",
                std::string url = "") {
  return core::Tab{.id = std::move(id),
                   .app = std::move(app),
                   .title = std::move(title),
                   .url = std::move(url),
                   .active = active};
}

// The summary of a snapshot built from the lists as the store builds it.
std::string SummaryOf(std::vector<core::Window> windows, std::vector<core::Tab> tabs) {
  core::Snapshot s;
  // The foreground is computed before the vectors are moved from; afterwards the local lists would
  // no longer hold the windows and tabs.
  s.foreground = ForegroundOf(windows, tabs);
  s.windows = std::move(windows);
  s.tabs = std::move(tabs);
  return Summarize(s);
}

TEST(Summarize, DescribesTheDesktopInOneLine) {
  // Traced: the focused Code window is the foreground, which leaves Code(2 windows). Terminal has
  // one window, so it is listed by bare name. Chrome's single window gives way to its five tabs,
  // of which the first three titles are shown and the rest become an ellipsis.
  std::vector<core::Window> windows = {Win("Code", "notes.md", true), Win("Code", "main.cc"),
                                       Win("Code", "README.md"), Win("Terminal", "bash"),
                                       Win("Chrome", "Inbox")};
  std::vector<core::Tab> tabs;
  for (const char* title : {"Inbox", "Docs", "News", "Maps", "Music"}) {
    tabs.push_back(TabOf("Chrome", title));
  }
  EXPECT_EQ(SummaryOf(windows, tabs),
            "Foreground: Code → “notes.md” · Open: Code(2 windows), Terminal, Chrome(5 tabs: "
            "Inbox, Docs, News, …)");
}

TEST(Summarize, Cases) {
  struct Case {
    const char* name;
    std::vector<core::Window> windows;
    std::vector<core::Tab> tabs;
    std::string want;
  };
  // Each case pins one rule. Groups keep first-seen order, and a lone window is listed by name
  // only. The focused window is left out of its group's count, and titles beyond three become an
  // ellipsis. Untitled tabs are neither counted nor listed, and tab-only applications come after
  // the window groups.
  const Case kCases[] = {
      {"no windows", {}, {}, "Foreground: unknown"},
      {"only the focused window",
       {Win("Code", "notes.md", true)},
       {},
       "Foreground: Code → “notes.md”"},
      {"focused browser and its tabs",
       {Win("Chrome", "Inbox - Mail - Browser", true, "browser")},
       {TabOf("Chrome", "Inbox - Mail", true, "t1", "https://mail.example.com/"),
        TabOf("Chrome", "Docs", false, "t2", "https://docs.example.com/")},
       "Foreground: Chrome → “Inbox - Mail - Browser” (https://mail.example.com/) · Open: "
       "Chrome(2 tabs: Inbox - Mail, Docs)"},
      {"one window by bare name, two counted",
       {Win("Code", "a", true), Win("Terminal", "t"), Win("Files", "f1"), Win("Files", "f2")},
       {},
       "Foreground: Code → “a” · Open: Terminal, Files(2 windows)"},
      {"three titles and no ellipsis",
       {Win("Code", "a", true)},
       {TabOf("Chrome", "A"), TabOf("Chrome", "B"), TabOf("Chrome", "C")},
       "Foreground: Code → “a” · Open: Chrome(3 tabs: A, B, C)"},
      {"four titles, three shown",
       {Win("Code", "a", true)},
       {TabOf("Chrome", "A"), TabOf("Chrome", "B"), TabOf("Chrome", "C"), TabOf("Chrome", "D")},
       "Foreground: Code → “a” · Open: Chrome(4 tabs: A, B, C, …)"},
      {"untitled tabs neither counted nor listed",
       {Win("Code", "a", true)},
       {TabOf("Chrome", ""), TabOf("Chrome", "A"), TabOf("Chrome", ""), TabOf("Chrome", "B")},
       "Foreground: Code → “a” · Open: Chrome(2 tabs: A, B)"},
      {"only untitled tabs give nothing to list",
       {Win("Code", "a", true)},
       {TabOf("Chrome", "")},
       "Foreground: Code → “a”"},
      {"focused application listed once as its group",
       {Win("Code", "a", true), Win("Code", "b"), Win("Code", "c")},
       {},
       "Foreground: Code → “a” · Open: Code(2 windows)"},
      {"foreground application's tabs first, its group not repeated",
       {Win("Chrome", "A", true, "browser"), Win("Code", "x"), Win("Chrome", "B")},
       {TabOf("Chrome", "A", true, "t1", "https://a.example/")},
       "Foreground: Chrome → “A” (https://a.example/) · Open: Chrome(1 tabs: A), Code"},
      {"tab-only application after the window groups",
       {Win("Code", "a", true), Win("Terminal", "t")},
       {TabOf("Firefox", "X")},
       "Foreground: Code → “a” · Open: Terminal, Firefox(1 tabs: X)"},
      {"window group with tabs lists the tabs",
       {Win("Code", "a", true), Win("Chrome", "x"), Win("Chrome", "y")},
       {TabOf("Chrome", "X")},
       "Foreground: Code → “a” · Open: Chrome(1 tabs: X)"},
      {"no focused window",
       {Win("Code", "a"), Win("Code", "b")},
       {},
       "Foreground: unknown · Open: Code(2 windows)"},
  };
  for (const Case& c : kCases) {
    // Names the failing case in the assertion output, since all cases share one EXPECT_EQ.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SummaryOf(c.windows, c.tabs), c.want);
  }
}

TEST(Summarize, NullListsBeforeTheFirstFetch) {
  // A default-constructed snapshot, never filled by a fetch, gives the same text as an empty
  // desktop.
  core::Snapshot s;
  EXPECT_EQ(Summarize(s), "Foreground: unknown");
}

TEST(IsSelf, MatchesTheAssistantsOwnApplications) {
  struct Case {
    const char* app;
    bool want;
  };
  // The name part matches without regard to case, as the Kelvin-sign case shows beyond ASCII. A
  // trailing .exe must be lower case and may appear only once, as "vesk-ui.EXE" and the doubled
  // suffixes show. A trailing space or an empty name never matches.
  const Case kCases[] = {
      {"vesk", true},          {"Vesk-UI.exe", true},
      {"VESKMAC", true},       {"vesk.winui.exe", true},
      {"Vesk.WinUI", true},    {"vesk-ui.EXE", false},
      {"vesk.exe.exe", false}, {"vesk-ui.exe.exe", false},
      {"Code", false},         {"", false},
      {"vesk ", false},        {"VES\u212a", true},  // Kelvin sign
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.app);
    // Only the app field varies; title and focus are the same for every case.
    EXPECT_EQ(IsSelf(Win(c.app, "panel", true)), c.want);
  }
}

TEST(ForegroundOf, ChoosesTheAddressOfTheMatchingTab) {
  const std::string kTitle = "Inbox - Mail - Browser";
  struct Case {
    const char* name;
    std::string kind;
    std::vector<core::Tab> tabs;
    std::string want_url;
  };
  // An address comes only from a tab of the same application that is active and has an id, and
  // only when the window kind is exactly "browser". Among such tabs, one whose non-empty title
  // equals the window title or is a prefix of it beats an earlier active tab. Otherwise the first
  // qualifying active tab is taken.
  const Case kCases[] = {
      {"equal title",
       "browser",
       {TabOf("Chrome", "Other", true, "t1", "u1"), TabOf("Chrome", kTitle, true, "t2", "u2")},
       "u2"},
      {"title prefix beats an earlier active tab",
       "browser",
       {TabOf("Chrome", "Other", true, "t1", "u1"),
        TabOf("Chrome", "Inbox - Mail", true, "t2", "u2")},
       "u2"},
      {"empty title never matches by prefix",
       "browser",
       {TabOf("Chrome", "", true, "t0", "u0"), TabOf("Chrome", "Inbox - Mail", true, "t2", "u2")},
       "u2"},
      {"first active tab when none matches",
       "browser",
       {TabOf("Chrome", "News", false, "t0", "u0"), TabOf("Chrome", "Docs", true, "t1", "u1"),
        TabOf("Chrome", "Maps", true, "t2", "u2")},
       "u1"},
      {"a tab without id is passed over for a later one",
       "browser",
       {TabOf("Chrome", "Docs", true, "", "u0"), TabOf("Chrome", "Maps", true, "t2", "u2")},
       "u2"},
      {"only tabs without id give no address",
       "browser",
       {TabOf("Chrome", "Docs", true, "", "u0")},
       ""},
      {"other applications and inactive tabs are ignored",
       "browser",
       {TabOf("Firefox", kTitle, true, "f1", "uf"), TabOf("Chrome", kTitle, false, "t1", "u1")},
       ""},
      {"no address for a window that is not a browser",
       "editor",
       {TabOf("Chrome", kTitle, true, "t1", "u1")},
       ""},
      {"kind must be exactly browser", "Browser", {TabOf("Chrome", kTitle, true, "t1", "u1")}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // One focused window titled kTitle, so app, title and kind always come from it and only url
    // changes from case to case.
    core::Foreground fg = ForegroundOf({Win("Chrome", kTitle, true, c.kind)}, c.tabs);
    EXPECT_EQ(fg.app, "Chrome");
    EXPECT_EQ(fg.title, kTitle);
    EXPECT_EQ(fg.kind, c.kind);
    EXPECT_EQ(fg.url, c.want_url);
  }
}

TEST(ForegroundOf, FirstFocusedWindowWinsEvenTheAssistants) {
  // The first focused window in list order wins, even the assistant's own panel and even though a
  // later window is also focused, so IsSelf plays no part in the choice.
  core::Foreground fg = ForegroundOf(
      {Win("Code", "a"), Win("Vesk-UI.exe", "panel", true), Win("Code", "b", true)}, {});
  EXPECT_EQ(fg.app, "Vesk-UI.exe");
  EXPECT_EQ(fg.title, "panel");
  EXPECT_EQ(fg.pid, 100);

  // With no focused window every field stays at its default, pid 0 included.
  core::Foreground none = ForegroundOf({Win("Code", "a")}, {});
  EXPECT_EQ(none.app, "");
  EXPECT_EQ(none.title, "");
  EXPECT_EQ(none.pid, 0);
}

}  // namespace
}  // namespace vesk::ctxsnap
