/*
 * Tests the builders and readers for two programs, hux and zum. Builders return an Argv holding
 * the exact words of a command line. MachineArgv checks a command route and an argument against
 * the table that MachineCommands returns. The decoders and parsers turn hux's JSON or text output
 * into windows, tabs, a volume and permission lines. zum's builders also render a calendar request
 * address from two times.
 */
#include "vesk/programs/programs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "testing/matchers.h"

namespace vesk::programs {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_vesk::ErrorContains;
using testing_vesk::ErrorIs;
using testing_vesk::HasValue;

TEST(HuxProgram, EmptyPathMeansTheBareName) {
  // An empty path gives the bare name; any other path is returned as given.
  EXPECT_EQ(hux::Program(""), "hux");
  EXPECT_EQ(hux::Program("/opt/hux/bin/hux"), "/opt/hux/bin/hux");
}

TEST(HuxArgv, CommandLines) {
  struct Case {
    const char* name;
    Argv got;
    Argv want;
  };
  // Each case compares a builder's Argv with its exact words, fixed flags included. An id is glued
  // into "--id=" as one word, so an id that begins with dashes cannot become a flag of its own.
  const Case kCases[] = {
      {"window list", hux::WindowList(), {"window", "list", "--json"}},
      {"tab list", hux::TabList(), {"tab", "list", "--kind=browser", "--json"}},
      {"tab read", hux::TabRead("7:3"), {"tab", "read", "--id=7:3", "--md"}},
      {"window text",
       hux::WindowText("0x1a2b"),
       {"window", "text", "--id=0x1a2b", "--plain", "--max-chars=6000", "--timeout=2000"}},
      {"an id that looks like a flag stays inside --id",
       hux::TabRead("--all"),
       {"tab", "read", "--id=--all", "--md"}},
      {"watch", hux::WatchWindow(), {"watch", "window", "--interval=300ms"}},
      {"volume read", hux::AudioVolume(), {"audio", "volume"}},
      {"volume set", hux::SetAudioVolume("30"), {"audio", "volume", "30"}},
      {"mute", hux::AudioMute("toggle"), {"audio", "mute", "toggle"}},
      {"media", hux::Media("next"), {"media", "next"}},
      {"notify", hux::Notify("hello"), {"notify", "Vesk", "hello"}},
      {"bubble",
       hux::Bubble("hi there"),
       {"draw", "text", "hi there", "--position=center", "--size=XL", "--weight=bold",
        "--duration=5", "--detach"}},
      {"open", hux::Open("https://example.com/"), {"open", "https://example.com/"}},
      {"dark mode", hux::AppearanceDark("on"), {"appearance", "dark", "on"}},
      {"brightness", hux::DisplayBrightness("+5"), {"display", "brightness", "+5"}},
      {"launch", hux::Launch("Calculator"), {"launch", "Calculator"}},
      {"kill", hux::ProcessKill("firefox"), {"process", "kill", "firefox"}},
      {"active display", hux::DisplayActive(), {"display", "active"}},
      {"version", hux::Version(), {"version"}},
      {"permission check", hux::PermissionCheck(), {"permission", "check"}},
      {"permission request all", hux::PermissionRequest(), {"permission", "request"}},
      {"permission request one",
       hux::PermissionRequest("screen"),
       {"permission", "request", "screen"}},
  };
  for (const Case& c : kCases) {
    // Names the failing case, since every case runs through the one EXPECT_EQ below.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  // MonitorFlag returns a single flag word, not a whole Argv.
  EXPECT_EQ(hux::MonitorFlag("2"), "--monitor=2");
}

TEST(HuxMachineArgv, BuildsTheReadOnlyCommands) {
  struct Case {
    const char* command;
    const char* arg;
    Argv want;
  };
  // MachineArgv trims the argument, including a tab and a non-breaking space, and adds each
  // command's fixed flags. Its "window text" has no --timeout, unlike hux::WindowText. Commands
  // that take no argument are given "".
  const Case kCases[] = {
      {"window text", "42", {"window", "text", "--id=42", "--plain", "--max-chars=6000"}},
      {"tab read", " 9 ", {"tab", "read", "--id=9", "--md"}},
      {"battery status", "", {"battery", "status"}},
      {"network vpn status", "", {"network", "vpn", "status"}},
      {"app list", "", {"app", "list", "--running"}},
      {"process list", "", {"process", "list", "--sort=cpu", "--top=15"}},
      {"file search", "\u00a0report 2026\t", {"file", "search", "report 2026"}},
      {"process find", "chrome", {"process", "find", "chrome"}},
      {"version", "", {"version"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.command);
    EXPECT_THAT(hux::MachineArgv(c.command, c.arg), HasValue(c.want));
  }
}

// Each refusal returns an error carrying its message rather than an Argv.
TEST(HuxMachineArgv, RefusesWhatTheTableDoesNotAllow) {
  EXPECT_THAT(
      hux::MachineArgv("window close", ""),
      ErrorIs("unknown command \"window close\"; use one of the listed read-only commands"));
  EXPECT_THAT(hux::MachineArgv("battery status", "now"),
              ErrorIs("battery status takes no argument"));
  // An argument that is only whitespace counts as missing.
  EXPECT_THAT(hux::MachineArgv("file search", "  "),
              ErrorIs("file search needs an argument: name or part of it"));
  EXPECT_THAT(hux::MachineArgv("process find", "-9"), ErrorIs("argument may not be a flag"));
  // Trimming comes before the flag check, so the leading space does not hide the dashes.
  EXPECT_THAT(hux::MachineArgv("window text", " --all"), ErrorIs("argument may not be a flag"));
}

TEST(HuxMachineCommands, RoutesAreUniqueAndDescribed) {
  std::set<std::string_view> routes;
  // Every route in the table must be unique and carry a description.
  for (const hux::Command& c : hux::MachineCommands()) {
    SCOPED_TRACE(c.route);
    // The insert returns false in .second when the route is already in the set.
    EXPECT_TRUE(routes.insert(c.route).second);
    EXPECT_FALSE(c.description.empty());
  }
  // The table holds exactly 40 routes, with these entries at its two ends.
  EXPECT_EQ(routes.size(), 40u);
  EXPECT_EQ(hux::MachineCommands().front().route, "battery status");
  EXPECT_EQ(hux::MachineCommands().back().route, "version");
}

// The window decoder matches keys regardless of case ("ID", "APP", "Focused") and skips unknown
// keys, even ones with nested values. Fields missing from an entry keep their defaults, so the
// second window is not focused.
TEST(HuxDecode, WindowListIsLenient) {
  auto windows = hux::DecodeWindowList(
      R"([{"ID":"w1","Title":"notes.md","APP":"Code","pid":4120,"Monitor":1,"Focused":true,)"
      R"("kind":"editor","extra":{"x":[1,2]}},{"id":"w2","app":"Chrome"}])");
  ASSERT_TRUE(windows.ok()) << windows.error().Text();
  ASSERT_EQ(windows->size(), 2u);
  const core::Window& w = (*windows)[0];
  EXPECT_EQ(w.id, "w1");
  EXPECT_EQ(w.title, "notes.md");
  EXPECT_EQ(w.app, "Code");
  EXPECT_EQ(w.pid, 4120);
  EXPECT_EQ(w.monitor, 1);
  EXPECT_TRUE(w.focused);
  EXPECT_EQ(w.kind, "editor");
  EXPECT_EQ((*windows)[1].app, "Chrome");
  EXPECT_FALSE((*windows)[1].focused);
}

TEST(HuxDecode, EmptyAndNullGiveEmptyLists) {
  // A JSON null, with or without surrounding whitespace, decodes to an empty list just as "[]"
  // does.
  for (const char* text : {"[]", "null", " null\n", "[]\n"}) {
    SCOPED_TRACE(text);
    EXPECT_THAT(hux::DecodeWindowList(text), HasValue(IsEmpty()));
    EXPECT_THAT(hux::DecodeTabList(text), HasValue(IsEmpty()));
  }
}

TEST(HuxDecode, TabListDropsUnknownKeys) {
  // "pinned" and the null "favicon" are not tab fields and are ignored without error.
  auto tabs = hux::DecodeTabList(
      R"([{"id":"t1","app":"Chrome","window":"w1","title":"Inbox","url":"https://mail/",)"
      R"("active":true,"pinned":true,"favicon":null}])");
  ASSERT_TRUE(tabs.ok()) << tabs.error().Text();
  ASSERT_EQ(tabs->size(), 1u);
  EXPECT_EQ((*tabs)[0].id, "t1");
  EXPECT_EQ((*tabs)[0].window, "w1");
  EXPECT_EQ((*tabs)[0].url, "https://mail/");
  EXPECT_TRUE((*tabs)[0].active);
}

// Failures pass on the JSON decoder's message. Empty input is invalid JSON, an object where an
// array is expected is refused, and a string pid names the field.
TEST(HuxDecode, BadOutputIsTheDecodersError) {
  EXPECT_THAT(hux::DecodeWindowList("this is not JSON {"), ErrorContains("invalid JSON"));
  EXPECT_THAT(hux::DecodeWindowList(""), ErrorContains("invalid JSON"));
  EXPECT_THAT(hux::DecodeWindowList(R"({"windows":[]})"), ErrorContains("cannot unmarshal object"));
  EXPECT_THAT(hux::DecodeWindowList(R"([{"pid":"12"}])"), ErrorContains("pid"));
  EXPECT_THAT(hux::DecodeTabList("[1]"), ErrorContains("cannot unmarshal number"));
}

TEST(HuxParse, VolumeLevel) {
  struct Case {
    const char* output;
    int want;
  };
  // ParseVolume trims whitespace and accepts a leading sign. Anything else gives 0: empty text, a
  // trailing "%", an inner space, or a number too large for an int.
  const Case kCases[] = {{"42\n", 42}, {"  0 ", 0}, {"100", 100}, {"+7", 7},  {"-3", -3},
                         {"", 0},      {"loud", 0}, {"42%", 0},   {"4 2", 0}, {"99999999999", 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(hux::ParseVolume(c.output), c.want);
  }
}

TEST(HuxParse, PermissionLines) {
  // Each non-blank line splits into a name and its last word as the state, and whitespace runs
  // inside the name collapse to one space. A one-word line such as "lonely" is dropped, and the
  // trailing CR is trimmed.
  auto perms = hux::ParsePermissions(
      "Accessibility granted\nScreen   Recording\tdenied\n\nlonely\nAutomation n/a\r\n");
  ASSERT_EQ(perms.size(), 3u);
  EXPECT_EQ(perms[0].name, "Accessibility");
  EXPECT_EQ(perms[0].state, "granted");
  EXPECT_TRUE(perms[0].granted);
  EXPECT_EQ(perms[1].name, "Screen Recording");
  EXPECT_EQ(perms[1].state, "denied");
  EXPECT_FALSE(perms[1].granted);
  EXPECT_EQ(perms[2].name, "Automation");
  EXPECT_EQ(perms[2].state, "n/a");
  // Here only "denied" clears granted, while "n/a" counts as granted.
  EXPECT_TRUE(perms[2].granted);
}

TEST(ZumArgv, Find) {
  // An empty query is left out. "--json" follows the query, and filters appear in the order from,
  // only, limit, each only when set.
  EXPECT_THAT(zum::Find("", {.only = "gmail", .limit = 20}),
              ElementsAre("find", "--json", "--only", "gmail", "--limit", "20"));
  EXPECT_THAT(zum::Find("invoice", {.from = "ana@example.com", .only = "gmail", .limit = 5}),
              ElementsAre("find", "invoice", "--json", "--from", "ana@example.com", "--only",
                          "gmail", "--limit", "5"));
  // A negative limit drops the --limit pair.
  EXPECT_THAT(zum::Find("invoice", {.limit = -1}), ElementsAre("find", "invoice", "--json"));
}

TEST(ZumArgv, CallsAndOthers) {
  EXPECT_THAT(zum::Call("google:halvane", "POST", "https://x.example/"),
              ElementsAre("call", "google:halvane", "POST", "https://x.example/"));
  EXPECT_THAT(zum::BodyFromStdinFlags(),
              ElementsAre("--body-file", "-", "--content-type", "application/json"));
  EXPECT_THAT(zum::AccountsCheck(), ElementsAre("accounts", "--check"));
  // The "--" ends zum's own options, so the words after it go to the inner command.
  EXPECT_THAT(zum::With("whatsapp:biz", "wacli", {"chats", "list"}),
              ElementsAre("with", "whatsapp:biz", "--", "wacli", "chats", "list"));
}

// The address gives both bounds in UTC with a Z suffix. Midnight at +01:00 becomes 23:00 of the
// previous day, the .75 fraction is dropped, colons become %3A, and the query parameters come in
// alphabetical order.
TEST(ZumArgv, CalendarEvents) {
  auto from = base::ParseRFC3339("2026-01-05T00:00:00+01:00");
  auto to = base::ParseRFC3339("2026-01-06T00:00:00.75+01:00");
  ASSERT_TRUE(from.ok() && to.ok());
  const std::string address =
      "https://www.googleapis.com/calendar/v3/calendars/primary/events?orderBy=startTime&"
      "singleEvents=true&timeMax=2026-01-05T23%3A00%3A00Z&timeMin=2026-01-04T23%3A00%3A00Z";
  EXPECT_EQ(zum::CalendarEventsAddress(*from, *to), address);
  EXPECT_THAT(zum::CalendarEvents("google:halvane", *from, *to),
              ElementsAre("call", "google:halvane", "GET", address));
}

}  // namespace
}  // namespace vesk::programs
