// The hux program's command line and the parsers under it: bad input ends with exit status 1
// and one line on standard error, never a hang; the facts every machine has come out whole.
#include <gtest/gtest.h>

#include <algorithm>

#include "hux/browser.h"
#include "hux/cli.h"
#include "hux/desktop_entry.h"
#include "hux/desktop_session.h"
#include "hux/procfs.h"
#include "testing/matchers.h"
#include "vesk/programs/programs.h"

namespace hux {
namespace {

using testing_hux::Hux;
using testing_vesk::ErrorContains;
using testing_vesk::IsOk;

TEST(HuxCommandLine, BadInputIsOneLineAndExitStatusOne) {
  // Every case must fail with nothing on stdout and exactly one line on stderr. An empty want
  // leaves the wording unchecked and tests only the failure and the one-line shape.
  struct Case {
    std::vector<std::string> argv;
    std::string want;  // the whole standard error
  };
  // The -x flag is reported without the command prefix, unlike --jsn. --max-chars allows 1 to
  // 10000000, and the --interval and --timeout ranges differ in their lower bound.
  const Case kCases[] = {
      {{"frobnicate", "now"},
       "hux: unknown command \"frobnicate now\"; run \"hux help\" for the list\n"},
      {{"window", "list", "--jsn"}, "hux: window list: unknown flag --jsn\n"},
      {{"window", "list", "-x"}, "hux: unknown flag \"-x\"\n"},
      {{"window", "list", "extra"}, "hux: window list: takes no argument, got \"extra\"\n"},
      {{"window", "text", "--id=0x1", "--max-chars=-1"},
       "hux: window text: --max-chars takes a whole number from 1 to 10000000, not \"-1\"\n"},
      {{"window", "text", "--plain"},
       "hux: window text: needs --id=<window id from window list>\n"},
      {{"window", "text", "--id=abc"},
       "hux: window text: bad window id \"abc\" (want an id from window list, such as "
       "0x1c00003)\n"},
      {{"tab", "read", "--id=../../etc", "--md"},
       "hux: tab read: bad tab id \"../../etc\" (want an id from tab list, such as "
       "9222:4F2A...)\n"},
      {{"tab", "list", "--kind=mail"},
       "hux: tab list: --kind takes browser, terminal or all, not \"mail\"\n"},
      {{"watch", "window", "--interval=soon"},
       "hux: watch window: --interval takes a duration from 0s to 1m0s such as 300ms, not "
       "\"soon\"\n"},
      {{"version", "--timeout=0"},
       "hux: version: --timeout takes a duration from 1ms to 10m0s such as 300ms, not \"0\"\n"},
      {{"process", "find"}, "hux: process find: takes 1 argument, got 0\n"},
      {{"notify", "title"}, "hux: notify: takes 2 arguments, got 1\n"},
      {{"audio", "volume", "1", "2"}, "hux: audio volume: takes 0 to 1 arguments, got 2\n"},
      {{"media", "now"},
       "hux: media: not available on Linux: media players are not controlled "
       "or read by hux here\n"},
      {{"open", "relative/path"}, "hux: open: open takes an http(s) URL or an absolute path\n"},
      {{"open", "/bin/sh"}, "hux: open: no such document (programs are not opened): /bin/sh\n"},
      {{"open", "/usr/share/applications/chromium.desktop"}, ""},
      {{"open", "/no/such/file"}, "hux: open: stat /no/such/file: no such file or directory\n"},
      {{"launch", "no-such-app-anywhere"}, ""},  // names the folders it looked in
      {{"window", "list"}, "hux: window list: no X11 display (DISPLAY is not set)\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(base::Join(c.argv, " "));
    // DISPLAY and WAYLAND_DISPLAY are emptied so the window commands fail the same way on any
    // desktop. The 30-second limit turns a hang into a failure.
    auto out = Hux(c.argv, {"DISPLAY=", "WAYLAND_DISPLAY="}, std::chrono::seconds(30));
    EXPECT_FALSE(out.status.ok());
    EXPECT_EQ(out.stdout_text, "");
    if (!c.want.empty()) {
      EXPECT_EQ(out.stderr_text, c.want);
    }
    EXPECT_EQ(std::count(out.stderr_text.begin(), out.stderr_text.end(), '\n'), 1)
        << out.stderr_text;
  }
  // Setting only WAYLAND_DISPLAY changes the message to name XWayland. Only stderr is compared
  // here.
  auto wayland = Hux({"watch", "window"}, {"DISPLAY=", "WAYLAND_DISPLAY=wayland-0"});
  EXPECT_EQ(wayland.stderr_text,
            "hux: watch window: a Wayland session without X11 access: window commands need "
            "XWayland (DISPLAY is not set)\n");
}

TEST(HuxCommandLine, FactsOfThisMachine) {
  struct Case {
    std::vector<std::string> argv;
    std::string contains;
  };
  // Each command only has to succeed and print its marker. find of an empty marker always returns
  // 0, so the cases with "" need only succeed.
  const Case kCases[] = {
      {vesk::programs::hux::Version(), "hux "},
      {{"system", "memory"}, "RAM: "},
      {{"system", "uptime"}, "up "},
      {{"system", "load"}, "Load averages: "},
      {{"system", "info"}, "Kernel: Linux "},
      {{"disk", "list"}, " total, "},
      {{"power", "status"}, "ac"},
      {{"battery", "status"}, ""},
      {{"process", "list", "--sort=cpu", "--top=3"}, "PID"},
      {{"network", "ports"}, ""},
      {{"trash", "size"}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(base::Join(c.argv, " "));
    auto out = Hux(c.argv);
    EXPECT_THAT(out.status, IsOk()) << out.stderr_text;
    EXPECT_NE(out.stdout_text.find(c.contains), std::string::npos) << out.stdout_text;
  }
  // The settings page reads every permission as granted.
  auto perms = vesk::programs::hux::ParsePermissions(
      Hux(vesk::programs::hux::PermissionCheck()).stdout_text);
  // Exactly two permissions are listed and each must read as granted. Requesting screen must then
  // succeed too.
  ASSERT_EQ(perms.size(), 2u);
  for (const auto& p : perms) EXPECT_TRUE(p.granted) << p.name;
  EXPECT_THAT(Hux(vesk::programs::hux::PermissionRequest("screen")).status, IsOk());
}

TEST(HuxCommandLine, ParsesWordsAndFlags) {
  // -10 stays a word rather than a flag, and -- ends the flags, so --literal is kept as a word.
  auto args = ParseArgs({"audio", "volume", "-10", "--json", "--id=0x2a", "--", "--literal"});
  ASSERT_THAT(args, IsOk());
  EXPECT_EQ(args->words, (std::vector<std::string>{"audio", "volume", "-10", "--literal"}));
  EXPECT_TRUE(args->Has("json"));
  EXPECT_EQ(args->Get("id"), "0x2a");
  // A flag with an empty name before the = is rejected.
  EXPECT_THAT(ParseArgs({"--=x"}), ErrorContains("bad flag"));

  Args timeout;
  // A bare number is read as milliseconds, and a unit suffix is honoured: 1.5s gives 1500.
  timeout.flags["timeout"] = "2000";
  EXPECT_EQ(*DurationFlag(timeout, "timeout", Millis(1), Millis(1), Millis(60000)), Millis(2000));
  timeout.flags["timeout"] = "1.5s";
  EXPECT_EQ(*DurationFlag(timeout, "timeout", Millis(1), Millis(1), Millis(60000)), Millis(1500));
}

TEST(DesktopEntries, ReadTheMainGroupAndSplitExec) {
  // Only the [Desktop Entry] group counts, so the action group's Name and Exec are ignored. The
  // [de] translation is skipped, and \s becomes a space.
  DesktopEntry e = ParseDesktopEntry(
      "# comment\n[Desktop Entry]\nType=Application\nName=Web\\sBrowser\nName[de]=Netz\n"
      "Exec=/usr/bin/web --flag \"two words\" %U\nCategories=Network;WebBrowser;\n"
      "StartupWMClass=Web\n[Desktop Action new]\nName=New Window\nExec=web --new\n");
  EXPECT_EQ(e.name, "Web Browser");
  EXPECT_EQ(e.wm_class, "Web");
  EXPECT_EQ(e.Kind(), "browser");
  // exec is kept as written; ExecArgv does the splitting.
  EXPECT_EQ(e.exec, "/usr/bin/web --flag \"two words\" %U");

  struct Case {
    std::string exec;
    std::vector<std::string> want;
  };
  // Field codes such as %f, %U and %i are dropped and %% becomes a literal %. Backslashes escape
  // characters inside double quotes, and an empty quoted argument is kept as an empty word.
  const Case kCases[] = {
      {"xterm", {"xterm"}},
      {"app %f --x=%%d", {"app", "--x=%d"}},
      {R"(sh "a \"quoted\" \$word" %i)", {"sh", R"(a "quoted" $word)"}},
      {"\"\" tail", {"", "tail"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.exec);
    auto argv = ExecArgv(c.exec);
    ASSERT_THAT(argv, IsOk());
    EXPECT_EQ(*argv, c.want);
  }
  // An unclosed quote fails, and so does a line that is empty once its field codes are removed.
  EXPECT_THAT(ExecArgv("app \"open"), ErrorContains("unclosed quote"));
  EXPECT_THAT(ExecArgv(" %U "), ErrorContains("Exec= is empty"));
}

TEST(ProcFiles, ReadTheKernelsTables) {
  // Values keep the kB numbers as written, with no scaling.
  auto mem = ParseMeminfo("MemTotal:       16303412 kB\nMemAvailable:    8151706 kB\n");
  EXPECT_EQ(mem["MemTotal"], 16303412);
  EXPECT_EQ(mem["MemAvailable"], 8151706);

  // Only the aggregate cpu line counts, and the cpu0 line is not added in. total 137 is the sum of
  // its fields, and busy 32 is that total minus idle 100 and iowait 5.
  auto cpu = ParseCpuTimes("cpu  10 0 20 100 5 1 1 0 0 0\ncpu0 1 2 3 4\n");
  EXPECT_EQ(cpu.total, 137u);
  EXPECT_EQ(cpu.busy, 32u);

  // The name runs to the last ')', so parentheses inside it survive. ticks 10 is utime 7 plus
  // stime 3, and rss_pages is the 24th field, 250.
  auto stat = ParseProcStat(
      "42 (my (odd) prog) S 1 42 42 0 -1 4194560 100 0 0 0 7 3 0 0 20 0 1 0 100 1000 250 "
      "18446744073709551615");
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->name, "my (odd) prog");
  EXPECT_EQ(stat->ppid, 1);
  EXPECT_EQ(stat->ticks, 10u);
  EXPECT_EQ(stat->rss_pages, 250);
  EXPECT_FALSE(ParseProcStat("garbage").has_value());

  // \040 is the octal escape the mounts table uses for a space.
  auto mounts = ParseMounts("/dev/sda1 /media/my\\040disk ext4 rw 0 0\n");
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0].dir, "/media/my disk");

  // Only rows in the listen state 0A count, so the established row with state 01 is skipped. Ports
  // are hex: 1F90 is 8080 and 0277 is 631. The IPv6 row reads back as ::1.
  auto sockets = ParseTcpListeners(
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 "
      "4242 1 0 100 0 0 10 0\n"
      "   1: 0100007F:0016 0200007F:9C40 01 00000000:00000000 00:00000000 00000000  1000 0 "
      "4243 1 0 100 0 0 10 0\n"
      "   2: 00000000000000000000000001000000:0277 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000 0 0 99 1\n");
  ASSERT_EQ(sockets.size(), 2u);
  EXPECT_EQ(sockets[0].address, "127.0.0.1");
  EXPECT_EQ(sockets[0].port, 8080);
  EXPECT_EQ(sockets[0].inode, 4242u);
  EXPECT_EQ(sockets[1].address, "::1");
  EXPECT_EQ(sockets[1].port, 631);

  // Sizes step by 1024, so 1536 bytes is 1.5 KB.
  EXPECT_EQ(HumanBytes(512), "512 B");
  EXPECT_EQ(HumanBytes(1536), "1.5 KB");
  // Zero minutes are still printed, and each unit takes its singular or plural form.
  EXPECT_EQ(HumanDuration(3 * 86400 + 4 * 3600 + 5 * 60), "3 days, 4 hours, 5 minutes");
  EXPECT_EQ(HumanDuration(3600), "1 hour, 0 minutes");
}

TEST(BrowserTabs, TheSelectedTabIsTheOneItsWindowShows) {
  // Tabs sharing a pid belong to one browser process.
  std::vector<TabInfo> tabs = {
      {.id = "9222:A", .app = "Chromium", .title = "Mail", .pid = 7},
      {.id = "9222:B", .app = "Chromium", .title = "News - front page", .pid = 7},
      {.id = "9333:C", .app = "Brave", .title = "Docs", .pid = 8},
      {.id = "9333:D", .app = "Brave", .title = "Wiki", .pid = 8},
  };
  std::vector<WindowInfo> windows = {
      {.id = "0x10",
       .title = "News - front page - Chromium",
       .app = "Chromium",
       .kind = "browser",
       .pid = 7},
  };
  // The window of pid 7 shows B's title, so B is marked active and takes that window's id. Pid 8
  // has no window, so its first listed tab, C, is marked instead.
  MarkActiveTabs(tabs, windows);
  EXPECT_FALSE(tabs[0].active);
  EXPECT_TRUE(tabs[1].active);
  EXPECT_EQ(tabs[1].window, "0x10");
  // A browser without a window showing a tab: its most recently used page.
  EXPECT_TRUE(tabs[2].active);
  EXPECT_FALSE(tabs[3].active);

  auto ref = ParseTabId("9222:4F2A");
  ASSERT_THAT(ref, IsOk());
  EXPECT_EQ(ref->port, 9222);
  EXPECT_EQ(ref->target, "4F2A");
  // These ids lack a colon, have a port of 0 or above 65535, have an empty target or one with path
  // characters, or have a port that is not a number.
  for (std::string_view bad : {"9222", "0:AB", "70000:AB", "9222:", "9222:../x", "x:AB"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(ParseTabId(bad), ErrorContains("bad tab id"));
  }
}

}  // namespace
}  // namespace hux
