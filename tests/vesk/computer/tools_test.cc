// The computer tools against the stand-in hux and zum programs, with the argument vectors they
// received read back from the fakes' logs.
#include "vesk/computer/tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "base/chan.h"
#include "base/fs.h"
#include "base/http_server.h"
#include "base/strings.h"
#include "testing/eventually.h"
#include "testing/fake_programs.h"
#include "testing/matchers.h"
#include "testing/procs.h"
#include "testing/temp_dir.h"
#include "vesk/approvals/store.h"
#include "vesk/computer/rules.h"
#include "vesk/runtime/agent.h"
#include "vesk/runtime/runtime.h"

namespace vesk::computer {
namespace {

using namespace std::chrono_literals;
using base::Json;
using quorvex::ToolResult;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing_vesk::Eventually;
using testing_vesk::FakeProgram;
using testing_vesk::IsOk;
using testing_vesk::TempDir;
using Calls = std::vector<std::vector<std::string>>;

// The events of one answer, collected from any thread.
class Events {
 public:
  // Each emitter captures this, so the Events object must outlive every emitter it hands out;
  // appends take the mutex, so tools and pipelines may report from any thread.
  core::Emit emit() {
    return [this](const core::Event& ev) {
      std::lock_guard lock(mu_);
      events_.push_back(ev);
    };
  }
  // "status title" of each "tool" event.
  std::vector<std::string> steps() const {
    // The lock is held while the list is scanned, so steps can be read while emitters are still
    // running.
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const core::Event& ev : events_) {
      if (ev.type == "tool") out.push_back(ev.status + " " + ev.title);
    }
    return out;
  }
  // Returns a copy made under the lock.
  std::vector<core::Event> all() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<core::Event> events_;
};

// An approver that answers with `choice` and records every title it was asked.
struct Approver {
  std::string choice = "Allow";
  std::vector<std::string> titles;
  // The returned function holds this Approver, which must outlive it; every title is recorded
  // before answering, and an empty choice answers as if the question had been cancelled.
  runtime::Approver fn() {
    return [this](const std::string& title,
                  const std::vector<std::string>& options) -> base::Result<std::string> {
      titles.push_back(title);
      // Every approval must offer exactly Allow and Deny.
      EXPECT_THAT(options, ElementsAre("Allow", "Deny"));
      if (choice.empty()) return base::ContextCanceled();
      return choice;
    };
  }
};

class ComputerTest : public ::testing::Test {
 protected:
  // Points the tools at the FakeProgram binaries and at folders inside the temporary directory, so
  // the tests never touch the real home or notes folders.
  void SetUp() override {
    options_.hux = hux_.path();
    options_.zum = zum_.path();
    options_.notes_dir = dir_.Join("notes");
    options_.home = dir_.Join("home");
  }

  // Runs a tool directly, as a model client would, with only the context set in the ToolContext.
  base::Result<ToolResult> Call(const quorvex::Tool& tool, const Json& args,
                                const base::Context& ctx = base::Context::Background()) {
    quorvex::ToolContext tc{.ctx = ctx};
    return tool.execute(args, tc);
  }

  // Runs `tool` with the approver in the context; the result (never an error value).
  ToolResult CallApproved(const quorvex::Tool& tool, const Json& args, Approver& approver) {
    // WithHooks is given an empty emitter, so only the approver is installed.
    auto got = Call(tool, args, runtime::WithHooks(base::Context::Background(), {}, approver.fn()));
    EXPECT_THAT(got, IsOk());
    // Tool failures must arrive as is_error results; an error value fails the expectation and
    // yields an empty result.
    return got.ok() ? *got : ToolResult{};
  }

  // Clears the fakes' call logs, so each case sees only its own invocations.
  void ForgetCalls() {
    hux_.Remove("calls.jsonl");
    zum_.Remove("calls.jsonl");
  }

  TempDir dir_;
  FakeProgram hux_{"hux"};
  FakeProgram zum_{"zum"};
  Options options_;
};

// Row type shared by the machine and act tests; empty calls means the program must not have run at
// all.
struct Case {
  const char* name;
  Json args;
  Calls calls;         // what the program received, in order
  std::string output;  // the result's text
  bool is_error = false;
};

TEST_F(ComputerTest, MachineRunsTheListedReadOnlyCommandsAndRefusesTheRest) {
  // Files from which the FakeProgram hux answers window text for id 42 and tab read for t1; the
  // padding around them shows that output is trimmed.
  hux_.Write("window-42.txt", "  Inbox (3)\n");
  hux_.Write("tab-t1.md", "# Paris\n");
  // Copied before the table, so the downloads row can compute the error expected for the missing
  // folder.
  const std::string home = options_.home;
  // Every refusal row expects no calls, so argument checks must finish before hux is started; a
  // command of the wrong type and a non-object argument both read as an empty command name.
  const Case kCases[] = {
      {"window text takes the id as a flag",
       {{"command", "window text"}, {"arg", "42"}},
       {{"window", "text", "--id=42", "--plain", "--max-chars=6000"}},
       "Inbox (3)"},
      {"tab read",
       {{"command", "tab read"}, {"arg", " t1 "}},
       {{"tab", "read", "--id=t1", "--md"}},
       "# Paris"},
      {"plain command",
       {{"command", "battery status"}},
       {{"battery", "status"}},
       "87% charging, 0:45 until full"},
      {"extra flags",
       {{"command", "process list"}},
       {{"process", "list", "--sort=cpu", "--top=15"}},
       "PID   CPU  NAME\n4120  7.5  chrome.exe\n2210  3.1  Code.exe"},
      {"argument",
       {{"command", "process find"}, {"arg", "chrome"}},
       {{"process", "find", "chrome"}},
       "4120 chrome"},
      {"downloads newest is answered here",
       {{"command", "downloads newest"}, {"arg", "pdf"}},
       {},
       base::ReadDir(home + "/Downloads").error().Text()},
      {"no argument allowed",
       {{"command", "battery status"}, {"arg", "x"}},
       {},
       "battery status takes no argument",
       true},
      {"argument needed",
       {{"command", "file search"}},
       {},
       "file search needs an argument: name or part of it",
       true},
      {"flag smuggled as the argument",
       {{"command", "file search"}, {"arg", "--all"}},
       {},
       "argument may not be a flag",
       true},
      {"flag smuggled as an id",
       {{"command", "tab read"}, {"arg", "-rf"}},
       {},
       "argument may not be a flag",
       true},
      {"unknown command",
       {{"command", "rm -rf"}},
       {},
       "unknown command \"rm -rf\"; use one of the listed read-only commands",
       true},
      {"command of the wrong type",
       {{"command", 5}},
       {},
       "unknown command \"\"; use one of the listed read-only commands",
       true},
      {"arguments not an object",
       Json::array({"battery status"}),
       {},
       "unknown command \"\"; use one of the listed read-only commands",
       true},
      {"argument of 1 MB",
       {{"command", "file search"}, {"arg", std::string(1 << 20, 'a')}},
       {},
       "argument is too long",
       true},
      {"NUL byte",
       {{"command", "file search"}, {"arg", std::string("a\0--all", 7)}},
       {},
       "argument may not contain NUL bytes",
       true},
  };
  const quorvex::Tool machine = HUXTool(options_);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ForgetCalls();
    auto got = Call(machine, c.args);
    // Refusals come back as successful calls with is_error set, never as error values.
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->output, c.output);
    EXPECT_EQ(got->is_error, c.is_error);
    // The full argument vectors hux received are compared, including flags the tool adds itself,
    // such as --id=42 or --sort=cpu.
    EXPECT_EQ(hux_.Calls(), c.calls);
  }
}

TEST_F(ComputerTest, ProgramFailuresReachTheModelAsErrorResults) {
  const quorvex::Tool machine = HUXTool(options_);
  const Json battery = {{"command", "battery status"}};

  // A per-command mode file makes the FakeProgram hux fail; the result prefixes the command to its
  // message.
  hux_.Write("battery-status.mode", "fail");
  EXPECT_EQ(Call(machine, battery)->output,
            "hux battery status failed: hux: battery status: failing as told");

  hux_.Write("battery-status.mode", "huge");  // 10 MB on standard output
  auto huge = Call(machine, battery);
  EXPECT_TRUE(huge->is_error);
  // Output past 1048576 bytes is an error, not a clipped result.
  EXPECT_EQ(huge->output, "hux battery status failed: process output exceeds 1048576 bytes");

  hux_.Write("battery-status.mode", "ok");
  std::string long_text;
  // 9000 two-byte characters: after the leading line feed is trimmed, clipping keeps 8000 of them,
  // which is 16000 bytes, and drops the trailing invalid byte.
  for (int i = 0; i < 9000; ++i) long_text += "\u00fc";
  hux_.Write("battery-status.out", "\n" + long_text + "\xff\n");
  auto clipped = Call(machine, battery);
  EXPECT_FALSE(clipped->is_error);
  EXPECT_EQ(clipped->output, long_text.substr(0, 16000) + "\n\u2026(truncated)");
  // Here both invalid bytes come back as a single U+FFFD.
  hux_.Write("battery-status.out", "50% \xff\xfe");
  EXPECT_EQ(Call(machine, battery)->output, "50% \uFFFD");

  Options missing = options_;
  // A hux path that does not exist still gives an is_error result, and its text names the path.
  missing.hux = dir_.Join("no-such-hux");
  auto gone = Call(HUXTool(missing), battery);
  EXPECT_TRUE(gone->is_error);
  EXPECT_THAT(gone->output, StartsWith("hux battery status failed: "));
  EXPECT_THAT(gone->output, HasSubstr("no-such-hux"));

  // zum failures are reported the same way, after the full argument list.
  zum_.Write("call.mode", "fail");
  auto failed = Call(ZumTool(options_), {{"args", {"call", "google:halvane", "GET", "https://x"}}});
  EXPECT_TRUE(failed->is_error);
  EXPECT_EQ(failed->output,
            "zum call google:halvane GET https://x failed: zum: call: failing as told");
}

TEST_F(ComputerTest, HungProgramsAreKilledWithTheirChildrenAtTheTimeLimit) {
  // Short limits keep the test quick; each limit appears in its program's timeout message.
  options_.hux_limit = 1s;
  options_.zum_limit = 2s;
  struct Program {
    const char* name;
    FakeProgram* fake;
    quorvex::Tool tool;
    Json args;
    const char* output;
  } programs[] = {
      {"hux",
       &hux_,
       HUXTool(options_),
       {{"command", "battery status"}},
       "hux battery status failed: timed out after 1s"},
      {"zum",
       &zum_,
       ZumTool(options_),
       {{"args", {"doctor"}}},
       "zum doctor failed: timed out after 2s"},
  };
  for (Program& p : programs) {
    SCOPED_TRACE(p.name);
    // In hang-child mode the fake starts a child and both hang; their two pids are written to
    // hang.pids.
    p.fake->Write("mode", "hang-child");
    auto got = Call(p.tool, p.args);
    ASSERT_THAT(got, IsOk());
    EXPECT_TRUE(got->is_error);
    EXPECT_EQ(got->output, p.output);
    const std::vector<std::string> pids = base::Fields(p.fake->Read("hang.pids"));
    ASSERT_EQ(pids.size(), 2u) << "the fake did not start its child";
    for (const std::string& pid : pids) {
      // Eventually polls, since killed processes can take a moment to exit; both the program and
      // its child must be gone.
      EXPECT_TRUE(Eventually([&] { return !testing_vesk::Running(std::stoi(pid)); }))
          << "left running: " << pid;
    }
  }

  // The end of the question ends the call as well.
  options_.hux_limit = kHUXLimit;
  // The default limit is back in place, so only the cancellation can end this call.
  hux_.Write("mode", "hang-child");
  // Removed so that the thread below waits for this run's pids, not those left by the loop.
  hux_.Remove("hang.pids");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancels only after the hung program has written its pids, so the cancel lands while the call
  // is running.
  std::thread stop([&, cancel = cancel] {
    EXPECT_TRUE(Eventually([&] { return !hux_.Read("hang.pids").empty(); }));
    cancel();
  });
  auto got = Call(HUXTool(options_), {{"command", "battery status"}}, ctx);
  // Joined before the checks, so the thread's captured references are still valid while it runs.
  stop.join();
  EXPECT_TRUE(got->is_error);
  EXPECT_THAT(got->output, StartsWith("hux battery status failed: "));
  for (const std::string& pid : base::Fields(hux_.Read("hang.pids"))) {
    EXPECT_TRUE(Eventually([&] { return !testing_vesk::Running(std::stoi(pid)); }))
        << "left running: " << pid;
  }
}

TEST_F(ComputerTest, ActRunsCheckedActionsThroughHux) {
  // Successful actions answer done followed by the hux command line; a bubble first asks hux for
  // the active display and passes it on as --monitor.
  const Case kCases[] = {
      {"notify",
       {{"action", "notify"}, {"value", "hello"}},
       {{"notify", "Vesk", "hello"}},
       "done: hux notify Vesk hello"},
      {"set_volume",
       {{"action", "set_volume"}, {"value", "30"}},
       {{"audio", "volume", "30"}},
       "done: hux audio volume 30"},
      {"bubble on the active display",
       {{"action", "bubble"}, {"value", "Tea!"}},
       {{"display", "active"},
        {"draw", "text", "Tea!", "--position=center", "--size=XL", "--weight=bold", "--duration=5",
         "--detach", "--monitor=0"}},
       "done: hux draw text Tea! --position=center --size=XL --weight=bold --duration=5 --detach "
       "--monitor=0"},
      {"open_url",
       {{"action", "open_url"}, {"value", "https://example.com/?q=a b"}},
       {{"open", "https://example.com/?q=a%20b"}},
       "done: hux open https://example.com/?q=a%20b"},
      {"output is passed on",
       {{"action", "mute"}, {"value", "off"}},
       {{"audio", "mute", "off"}},
       "done: hux audio mute off"},
      {"flag as a value",
       {{"action", "launch_app"}, {"value", "--all"}},
       {},
       "launch_app takes an application name",
       true},
      {"word as a level",
       {{"action", "set_volume"}, {"value", "loud"}},
       {},
       "set_volume takes 0-100, +n or -n",
       true},
      {"action of the wrong type",
       {{"action", 7}, {"value", "x"}},
       {},
       "unknown action \"\"",
       true},
      {"no arguments", Json(), {}, "unknown action \"\"", true},
      {"value of 1 MB",
       {{"action", "notify"}, {"value", std::string(1 << 20, 'a')}},
       {},
       "value is too long",
       true},
  };
  const quorvex::Tool act = ActTool(options_);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ForgetCalls();
    auto got = Call(act, c.args);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->output, c.output);
    EXPECT_EQ(got->is_error, c.is_error);
    EXPECT_EQ(hux_.Calls(), c.calls);
  }

  // A bubble still shows when the active display is unknown.
  ForgetCalls();
  // An unreadable answer to display active drops --monitor instead of failing the bubble.
  hux_.Write("display-active.mode", "garbage");
  EXPECT_EQ(Call(act, {{"action", "bubble"}, {"value", "hi"}})->output,
            "done: hux draw text hi --position=center --size=XL --weight=bold --duration=5 "
            "--detach");
}

TEST_F(ComputerTest, KillProcessAsksFirstAndStopsOnlyWhenAllowed) {
  const quorvex::Tool act = ActTool(options_);
  // The padded value is trimmed for the approval title and the kill, but the refusal text quotes
  // it untrimmed.
  const Json kill = {{"action", "kill_process"}, {"value", " firefox "}};
  struct {
    const char* name;
    std::string choice;  // "" fails the approver
    bool killed;
  } cases[] = {{"allowed", "Allow", true}, {"denied", "Deny", false}, {"no answer", "", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetCalls();
    Approver approver{.choice = c.choice};
    ToolResult got = CallApproved(act, kill, approver);
    EXPECT_THAT(approver.titles, ElementsAre("Stop process firefox?"));
    if (c.killed) {
      EXPECT_EQ(got.output, "done: hux process kill firefox");
      EXPECT_EQ(hux_.Calls(), (Calls{{"process", "kill", "firefox"}}));
    } else {
      EXPECT_TRUE(got.is_error);
      EXPECT_EQ(got.output, "the person did not allow stopping  firefox ");
      EXPECT_THAT(hux_.Calls(), IsEmpty());
    }
  }

  // Without an approver in the context nothing is stopped; a value that could never be stopped
  // is refused without asking.
  ForgetCalls();
  // With no approver in the context the kill comes back as an is_error result.
  EXPECT_TRUE(Call(act, kill)->is_error);
  Approver approver;
  // The value is checked before asking, so an invalid value never reaches the approver.
  EXPECT_EQ(CallApproved(act, {{"action", "kill_process"}, {"value", "-9"}}, approver).output,
            "kill_process takes a pid or a process name");
  EXPECT_THAT(approver.titles, IsEmpty());
  EXPECT_THAT(hux_.Calls(), IsEmpty());
}

TEST_F(ComputerTest, PlayOpensTheFirstVideoOfTheSite) {
  // The local server answers every request with a fragment of a search page, from which play takes
  // the first videoId and title.
  base::http::Server site([](base::http::ResponseWriter& w, base::http::Request&) {
    (void)w.Write(
        R"("videoRenderer":{"videoId":"abcdefghijk","title":{"runs":[{"text":"Tea Song"}]}})");
  });
  // Port 0 lets the system pick a free port; the bound address is returned for the URLs below.
  auto addr = site.ListenTcp("127.0.0.1:0");
  ASSERT_THAT(addr, IsOk());
  ASSERT_THAT(site.Start(), IsOk());
  std::vector<std::string> opened;
  options_.play.video_site = "http://" + *addr;
  // Opening is replaced so the URL is recorded instead of being shown.
  options_.play.open = [&](std::string_view url) -> base::Result<void> {
    opened.emplace_back(url);
    return base::Ok();
  };
  auto got = Call(ActTool(options_), {{"action", "play"}, {"value", "play tea song on youtube"}});
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->output, "\u25b6 Playing Tea Song");
  // The watch URL is built on the configured site, not on a fixed host.
  EXPECT_THAT(opened, ElementsAre("http://" + *addr + "/watch?v=abcdefghijk"));

  // An opener error becomes the result's text, with is_error set.
  options_.play.open = [](std::string_view) -> base::Result<void> {
    return base::Error("exit status 3");
  };
  auto failed = Call(ActTool(options_), {{"action", "play"}, {"value", "tea"}});
  EXPECT_TRUE(failed->is_error);
  EXPECT_EQ(failed->output, "exit status 3");
  site.Close();
}

TEST_F(ComputerTest, ZumRunsReadsAndAsksBeforeChanges) {
  const std::string kGmail = "https://gmail.googleapis.com/gmail/v1/users/me/messages";
  const std::string kBody = R"({"raw":"SGk="})";
  // Reads run without asking; a change asks with its command line and, when a body is given, the
  // body on the next line. The body then goes on standard input through --body-file -, unless the
  // model passed a body flag of its own, in which case nothing is added. Argument checks refuse a
  // call before any approval is asked.
  struct ZumCase {
    const char* name;
    Json args;
    std::vector<std::string> titles;  // approvals asked
    Calls calls;
    std::string output;
    bool is_error = false;
    // The approver's answer; the default lets changes go ahead.
    std::string choice = "Allow";
  } cases[] = {
      {"a read runs without asking",
       {{"args", {"call", "google:halvane", "GET", kGmail}}},
       {},
       {{"call", "google:halvane", "GET", kGmail}},
       R"({"id":"fake-1","status":"ok"})"},
      {"a change asks, then sends its body on standard input",
       {{"args", {"call", "google:halvane", "POST", kGmail + "/send"}}, {"body", kBody}},
       {"zum call google:halvane POST " + kGmail + "/send\n" + kBody},
       {{"call", "google:halvane", "POST", kGmail + "/send", "--body-file", "-", "--content-type",
         "application/json"}},
       R"({"id":"fake-1","status":"ok"})"},
      {"a body flag of the model's own is kept",
       {{"args", {"call", "google:halvane", "POST", kGmail, "--body=x"}}, {"body", kBody}},
       {"zum call google:halvane POST " + kGmail + " --body=x\n" + kBody},
       {{"call", "google:halvane", "POST", kGmail, "--body=x"}},
       R"({"id":"fake-1","status":"ok"})"},
      {"a denied change does not run",
       {{"args", {"with", "whatsapp:biz", "--", "wacli", "send", "text", "bo", "hi"}}},
       {"zum with whatsapp:biz -- wacli send text bo hi"},
       {},
       "the person did not allow this",
       true,
       "Deny"},
      {"never allowed",
       {{"args", {"login", "google"}}},
       {},
       {},
       "zum login is not allowed from Vesk",
       true},
      {"a flag before the command",
       {{"args", {"--profile=x", "login"}}},
       {},
       {},
       "args must start with a zum command, not a flag",
       true},
      {"args of the wrong type", {{"args", "find invoice"}}, {}, {}, "args is empty", true},
      {"no string args", {{"args", {1, true}}}, {}, {}, "args is empty", true},
      {"NUL byte",
       {{"args", {"find", std::string("x\0y", 3)}}},
       {},
       {},
       "args may not contain NUL bytes",
       true},
      {"arg of 1 MB",
       {{"args", {"find", std::string(1 << 20, 'a')}}},
       {},
       {},
       "args may not be longer than 65536 bytes each",
       true},
  };
  const quorvex::Tool zum = ZumTool(options_);
  for (const ZumCase& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetCalls();
    // Removed so that a row cannot see a body left by an earlier row.
    zum_.Remove("body");
    Approver approver{.choice = c.choice};
    ToolResult got = CallApproved(zum, c.args, approver);
    EXPECT_EQ(got.output, c.output);
    EXPECT_EQ(got.is_error, c.is_error);
    EXPECT_EQ(approver.titles, c.titles);
    EXPECT_EQ(zum_.Calls(), c.calls);
  }
  // Each row removes body first and the last row runs nothing, so it is empty here; the PATCH call
  // below must then write it.
  EXPECT_EQ(zum_.Read("body"), "");
  Approver approver;
  CallApproved(zum, {{"args", {"call", "google:halvane", "PATCH", kGmail}}, {"body", kBody}},
               approver);
  EXPECT_EQ(zum_.Read("body"), kBody);
}

TEST_F(ComputerTest, RememberWritesANoteIntoTheNotesFolder) {
  // A fixed clock keeps the note's file name reproducible.
  options_.now = [] { return core::Time(std::chrono::seconds(1767366000)); };
  const quorvex::Tool remember = RememberTool(options_);
  auto got = Call(remember, {{"value", "My favourite tea is genmaicha."}});
  ASSERT_THAT(got, IsOk());
  ASSERT_FALSE(got->is_error) << got->output;
  ASSERT_THAT(got->output, StartsWith("remembered in " + options_.notes_dir + "/"));
  // The path is everything after the fixed prefix.
  const std::string path = got->output.substr(std::string("remembered in ").size());
  // The name ends with the text lower-cased, hyphen-joined and stripped of its final full stop.
  EXPECT_THAT(path, testing::EndsWith("-my-favourite-tea-is-genmaicha.md"));
  auto text = base::ReadFile(path);
  ASSERT_THAT(text, IsOk());
  // The text follows a blank line, so it is not the start of the file.
  EXPECT_THAT(*text, HasSubstr("\n\nMy favourite tea is genmaicha.\n"));

  // Blank, non-string, missing and 2001-character values all get the same refusal.
  for (const Json& bad : {Json{{"value", "   "}}, Json{{"value", 42}}, Json(),
                          Json{{"value", std::string(2001, 'a')}}}) {
    SCOPED_TRACE(bad.dump().substr(0, 40));
    auto refused = Call(remember, bad);
    EXPECT_TRUE(refused->is_error);
    EXPECT_EQ(refused->output, "remember takes a short text");
  }
}

TEST_F(ComputerTest, ToolsAreOfferedInOrderWithTheirSchemas) {
  const std::vector<quorvex::Tool> tools = Tools(options_);
  std::vector<std::string> names;
  for (const auto& t : tools) {
    names.push_back(t.name);
    EXPECT_EQ(t.source, "native");
    // Only machine carries hints, and they mark it read-only.
    EXPECT_EQ(t.hints.has_value(), t.name == "machine") << t.name;
  }
  EXPECT_THAT(names, ElementsAre("machine", "act", "zum", "remember"));
  EXPECT_TRUE(tools[0].hints->read_only);

  const Json& machine = tools[0].input_schema;
  EXPECT_EQ(machine["required"], Json::array({"command"}));
  const auto routes = machine["properties"]["command"]["enum"].get<std::vector<std::string>>();
  // The machine command enum lists 40 commands in sorted order, starting with app list.
  EXPECT_EQ(routes.size(), 40u);
  EXPECT_TRUE(std::is_sorted(routes.begin(), routes.end()));
  EXPECT_EQ(routes.front(), "app list");
  EXPECT_EQ(machine["properties"]["arg"]["description"],
            "the one argument, only for commands that take one");
  EXPECT_THAT(tools[0].description,
              StartsWith("Read the state of this computer through hux (read-only; it cannot "
                         "change anything). Commands:\n- battery status: battery charge and "
                         "whether it is charging\n- power status: "));
  EXPECT_THAT(tools[0].description,
              HasSubstr("\n- window text: all the text of one window (accessibility, OCR "
                        "fallback) (arg: window id from window list)\n- tab list: "));
  EXPECT_THAT(tools[0].description, testing::EndsWith("\n- version: hux version\n"));

  // act offers its actions in this fixed order.
  EXPECT_EQ(tools[1].input_schema["properties"]["action"]["enum"],
            Json::array({"play", "open_url", "launch_app", "set_volume", "mute", "dark_mode",
                         "brightness", "media", "notify", "bubble", "open_file", "kill_process"}));
  EXPECT_EQ(tools[1].input_schema["required"], Json::array({"action", "value"}));
  EXPECT_EQ(tools[2].input_schema["properties"]["args"],
            (Json{{"type", "array"}, {"items", {{"type", "string"}}}}));
  EXPECT_EQ(tools[2].input_schema["required"], Json::array({"args"}));
  EXPECT_EQ(tools[2].description,
            "Run the zum CLI: email and calendar (Google/Microsoft), WhatsApp (wacli) and GitHub "
            "(gh) through the person's stored logins. args is the argv after `zum`, e.g. "
            "[\"find\",\"invoice\"], [\"call\",\"google:halvane\",\"GET\",\"https://"
            "gmail.googleapis.com/gmail/v1/users/me/messages?q=is:unread\"], "
            "[\"with\",\"whatsapp:biz\",\"--\",\"wacli\",\"chats\",\"list\"], "
            "[\"with\",\"github:tarnwick\",\"--\",\"gh\",\"api\",\"...\"]. Read the zum-skill "
            "skill first for exact recipes. Sends, new events and other changes ask the person "
            "first. No shell: no $VARS, pipes or quotes.");
  EXPECT_EQ(tools[3].input_schema, (Json{{"type", "object"},
                                         {"properties", {{"value", {{"type", "string"}}}}},
                                         {"required", {"value"}}}));
}

// A tool that records its calls and answers by its "fail" argument.
quorvex::Tool recordingTool(const std::string& name, std::atomic<int>& runs) {
  // runs is captured by reference, so it must outlive the tool.
  return quorvex::Tool{
      .name = name,
      .execute = [&runs](const Json& args, quorvex::ToolContext&) -> base::Result<ToolResult> {
        runs++;
        const std::string fail = args.value("fail", "");
        // fail set to value returns an error value, fail set to result an is_error result, and
        // anything else succeeds.
        if (fail == "value") return base::Error("broken");
        return ToolResult{.output = "ok", .is_error = fail == "result"};
      }};
}

TEST(Stepped, ReportsEachCallAsRunningThenItsOutcome) {
  std::atomic<int> runs{0};
  const quorvex::Tool act = Stepped(recordingTool("act", runs));
  Events events;
  // Only an emitter is installed, with no approver.
  quorvex::ToolContext tc{.ctx =
                              runtime::WithHooks(base::Context::Background(), events.emit(), {})};

  EXPECT_EQ(act.execute({{"action", "set_volume"}, {"value", "30"}}, tc)->output, "ok");
  EXPECT_TRUE(act.execute({{"action", "mute"}, {"fail", "result"}}, tc)->is_error);
  EXPECT_THAT(act.execute({{"action", "media"}, {"fail", "value"}}, tc),
              testing_vesk::ErrorIs("broken"));
  // Each call reports running first, then done or error; an error value and an is_error result
  // both count as error.
  EXPECT_THAT(events.steps(),
              ElementsAre("running act set_volume 30", "done act set_volume 30", "running act mute",
                          "error act mute", "running act media", "error act media"));
  for (const core::Event& ev : events.all()) EXPECT_EQ(ev.name, "act");

  // Without an emitter the call simply runs.
  quorvex::ToolContext quiet;
  // A default ToolContext has no emitter; the call still runs, making four runs in all.
  EXPECT_EQ(act.execute(Json::object(), quiet)->output, "ok");
  EXPECT_EQ(runs.load(), 4);
}

TEST(Stepped, LabelsCallsByToolAndArguments) {
  // act shows its action and value, machine only its command and zum its ZumTitle; an action of
  // the wrong type leaves just the tool name. remember plus a space is 9 characters, so 291
  // characters of text bring the label to 300 before the ellipsis.
  struct {
    const char* tool;
    Json args;
    std::string label;
  } cases[] = {
      {"act", {{"action", "set_volume"}, {"value", "30"}}, "act set_volume 30"},
      {"machine", {{"command", "window text"}, {"arg", "42"}}, "machine window text"},
      {"remember", {{"value", "I like tea"}}, "remember I like tea"},
      {"zum", {{"args", {"find", "invoice"}}}, "Search mail, WhatsApp and GitHub"},
      {"zum",
       {{"args", {"with", "whatsapp:biz", "--", "wacli", "send", "x"}}},
       "WhatsApp \u00b7 biz \u00b7 send"},
      {"act", {{"action", 3}, {"value", ""}}, "act"},
      {"remember",
       {{"value", std::string(400, 'a')}},
       "remember " + std::string(291, 'a') + "\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(StepLabel(c.tool, c.args), c.label);
  }
}

// A gate like the background agents' runner: it announces the wait, takes the decision from
// `decisions` (or gives up when the context ends) and announces it.
runtime::StepGate testGate(base::Chan<bool>& decisions, const core::Emit& emit) {
  return [&decisions, emit](const base::Context& ctx,
                            const core::Event& running) -> base::Result<void> {
    // Emitted without a title, so steps records it as awaiting_approval followed by a bare space.
    core::Event wait{.type = "tool", .name = running.name, .status = "awaiting_approval"};
    emit(wait);
    // Receive returns no value if ctx ends before any decision arrives.
    std::optional<bool> approved = decisions.Receive(ctx);
    core::Event decided{.type = "tool", .name = running.name};
    decided.status = approved.value_or(false) ? "approved" : "denied";
    // A reason is set only when a decision arrived.
    decided.reason = approved ? "tester" : "";
    emit(decided);
    // No decision returns the context's own error, falling back to cancellation if it has none.
    if (!approved) return ctx.Err().value_or(base::ContextCanceled());
    if (!*approved) return base::Error("denied by tester");
    return base::Ok();
  };
}

TEST(StepGate, HoldsTheStepUntilItMayAct) {
  struct {
    const char* name;
    std::optional<bool> decision;  // none: the question ends while the step waits
    std::vector<std::string> steps;
    std::string output;
  } cases[] = {
      {"approved", true, {"awaiting_approval ", "approved ", "done act kill_process 42"}, "ok"},
      {"denied",
       false,
       {"awaiting_approval ", "denied ", "error act kill_process 42"},
       "this step was not approved, so it did not run: denied by tester"},
      {"question ends",
       std::nullopt,
       {"awaiting_approval ", "denied ", "error act kill_process 42"},
       "this step was not approved, so it did not run: context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> runs{0};
    const quorvex::Tool act = Stepped(recordingTool("act", runs));
    Events events;
    // Capacity 1 lets the decider send without waiting for the receiver.
    base::Chan<bool> decisions(1);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // The gate and the emitter share one context, with the gate wrapped first.
    base::Context gated = runtime::WithHooks(
        runtime::WithStepGate(ctx, testGate(decisions, events.emit())), events.emit(), {});
    std::thread decide([&, cancel = cancel] {
      // Waits for the gate's awaiting_approval step; the tool must not have run by then.
      EXPECT_TRUE(Eventually([&] { return !events.steps().empty(); }));
      EXPECT_EQ(runs.load(), 0) << "ran before the decision";
      if (c.decision) {
        decisions.Send(base::Context::Background(), *c.decision);
      } else {
        cancel();
      }
    });
    quorvex::ToolContext tc{.ctx = gated};
    auto got = act.execute({{"action", "kill_process"}, {"value", "42"}}, tc);
    decide.join();
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->output, c.output);
    // Any output other than ok marks an error result, and the tool runs only when approved.
    EXPECT_EQ(got->is_error, c.output != "ok");
    EXPECT_EQ(runs.load(), c.output == "ok" ? 1 : 0);
    EXPECT_EQ(events.steps(), c.steps);
  }

  // Without a gate the step is announced and acts at once.
  Events events;
  base::Context hooked = runtime::WithHooks(base::Context::Background(), events.emit(), {});
  core::Event running{.type = "tool", .title = "act mute on", .name = "act", .status = "running"};
  // Without a gate, AwaitStep emits the running event itself and returns at once; with no hooks at
  // all it emits nothing, so only one step is recorded.
  EXPECT_THAT(runtime::AwaitStep(hooked, running), IsOk());
  EXPECT_THAT(runtime::AwaitStep(base::Context::Background(), running), IsOk());
  EXPECT_THAT(events.steps(), ElementsAre("running act mute on"));
}

// A backend that, like the model-client agent, calls one tool with the context it was given.
class ToolCallingAgent : public runtime::StreamAgent {
 public:
  ToolCallingAgent(quorvex::Tool tool, Json args)
      : tool_(std::move(tool)), args_(std::move(args)) {}
  // Both prompt paths ignore the text and call the one tool with the given context, so hooks that
  // the pipeline installs reach the tool.
  base::Result<std::string> Prompt(const base::Context& ctx, const std::string& p) override {
    return PromptStream(ctx, p, {}, {});
  }
  base::Result<std::string> PromptStream(const base::Context& ctx, const std::string&,
                                         const runtime::OnChunk&, const runtime::Permit&) override {
    quorvex::ToolContext tc{.ctx = ctx};
    // An error value from the tool fails the prompt; otherwise its output becomes the answer.
    ASSIGN_OR_RETURN(ToolResult r, tool_.execute(args_, tc));
    return r.output;
  }

 private:
  quorvex::Tool tool_;
  Json args_;
};

TEST_F(ComputerTest, KillThroughTheAskPipelineFollowsAskFirst) {
  // In ask-first mode approvals wait in this store until the test resolves them.
  approvals::Store store;
  runtime::Runtime rt;
  rt.approvals = &store;
  rt.agent = std::make_shared<ToolCallingAgent>(
      Stepped(ActTool(options_)), Json{{"action", "kill_process"}, {"value", "Slack"}});
  for (const bool ask_first : {false, true}) {
    SCOPED_TRACE(ask_first ? "ask first" : "no asking");
    ForgetCalls();
    rt.ask_first = ask_first;
    Events events;
    std::thread deny;
    core::Emit emit = [&](const core::Event& ev) {
      events.emit()(ev);
      if (ev.type == "approval") {
        // The denial is resolved from a separate thread, which is joined after Ask returns.
        deny = std::thread(
            [&store, id = ev.id] { EXPECT_THAT(store.Resolve(id, "Deny", "tester"), IsOk()); });
      }
    };
    ASSERT_THAT(rt.Ask(base::Context::Background(), {.text = "close Slack"}, nullptr, emit),
                IsOk());
    // Only the ask-first pass starts the thread.
    if (deny.joinable()) deny.join();
    std::vector<std::string> types;
    for (const core::Event& ev : events.all()) types.push_back(ev.type);
    if (ask_first) {
      // Asking first puts an approval between running and error, and the refusal text becomes the
      // answer.
      EXPECT_THAT(types, ElementsAre("tool", "approval", "tool", "token", "answer"));
      EXPECT_EQ(events.all()[1].action, "Stop process Slack?");
      EXPECT_EQ(events.all().back().text, "the person did not allow stopping Slack");
      EXPECT_THAT(hux_.Calls(), IsEmpty());
    } else {
      // Without asking, the kill goes straight through to hux.
      EXPECT_THAT(types, ElementsAre("tool", "tool", "token", "answer"));
      EXPECT_EQ(hux_.Calls(), (Calls{{"process", "kill", "Slack"}}));
    }
  }
}

TEST_F(ComputerTest, AGatePlacedBeforeTheAskPipelineHoldsItsSteps) {
  runtime::Runtime rt;
  rt.agent = std::make_shared<ToolCallingAgent>(Stepped(ActTool(options_)),
                                                Json{{"action", "set_volume"}, {"value", "30"}});
  Events events;
  base::Chan<bool> decisions(1);
  // A denial is queued ahead of time, so the gate decides at once without another thread.
  ASSERT_TRUE(decisions.TrySend(false));
  // The gate is on the context given to Ask, and the pipeline must carry it through to the tool.
  base::Context gated =
      runtime::WithStepGate(base::Context::Background(), testGate(decisions, events.emit()));
  ASSERT_THAT(rt.Ask(gated, {.text = "volume 30"}, nullptr, events.emit()), IsOk());
  EXPECT_THAT(events.steps(),
              ElementsAre("awaiting_approval ", "denied ", "error act set_volume 30"));
  EXPECT_EQ(events.all().back().text,
            "this step was not approved, so it did not run: denied by tester");
  EXPECT_THAT(hux_.Calls(), IsEmpty());
}

}  // namespace
}  // namespace vesk::computer
