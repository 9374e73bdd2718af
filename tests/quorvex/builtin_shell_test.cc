/*
 * Exercises the bash, bash_output and kill_shell builtins end to end through real child processes.
 * There is one branch for Windows, using cmd and a fake program whose child outlives it, and one
 * for POSIX shells. Each test builds a Fixture whose tools share one BackgroundShells object, so
 * ids handed out by a background bash run are found by bash_output and kill_shell. Tool failures
 * come back as results with is_error set, not as failed calls, so Run insists that the call itself
 * succeeds and the tests compare output text and metadata. Ending a process tree takes time, so
 * cleanup is checked with Eventually.
 */
#include <algorithm>
#include <csignal>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/strings.h"
#include "quorvex/builtins.h"
#include "testing/eventually.h"
#include "testing/fake_programs.h"
#include "testing/matchers.h"
#include "testing/procs.h"
#include "testing/temp_dir.h"

namespace quorvex {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing_vesk::Eventually;
using testing_vesk::IsOk;
using testing_vesk::TempDir;

struct Fixture {
  TempDir tmp;
  // The same object is given to every tool through the config, which is what lets bash_output and
  // kill_shell see shells started by bash; in each fresh Fixture the ids start at bg1.
  std::shared_ptr<BackgroundShells> bg = std::make_shared<BackgroundShells>();
  std::map<std::string, Tool> tools;

  // kill_grace_ms is the wait between the first stop signal and the forced kill of a timed-out or
  // cancelled tree; 300 ms keeps the timeout tests short.
  explicit Fixture(int64_t grace_ms = 300) {
    for (Tool& t : CreateBuiltinToolsWith(BuiltinsConfig{.base_dir = tmp.path(),
                   .confine_to_base_dir = true,
                   .kill_grace_ms = grace_ms,
                   .background = bg})) {
      // Tools are keyed by name so Run can look them up with at(), which throws for a name that
      // was not built.
      tools[t.name] = std::move(t);
    }
  }
  ToolResult Run(const std::string& name, const Json& args,
                 const base::Context& ctx = base::Context::Background()) {
    ToolContext tc{.ctx = ctx};
    auto r = tools.at(name).execute(args, tc);
    EXPECT_THAT(r, IsOk());
    // A failed call yields an empty ToolResult, so the later expectations fail instead of
    // dereferencing an error.
    return r.ok() ? *r : ToolResult{};
  }
};

#ifdef _WIN32
// The shell here is cmd: its echo ends lines with "\r\n", and the fake hux in mode "hang-child"
// stands for a command whose child outlives it (it writes both process ids to hang.pids).

// Whether none of the processes listed in `pids` (ids separated by blanks) runs any more.
bool AllEnded(const std::string& pids) {
  for (const std::string& pid : base::Fields(pids)) {
    // std::stol throws on a field that is not a number.
    if (testing_vesk::Running(static_cast<pid_t>(std::stol(pid)))) return false;
  }
  return true;
}

struct HungTree {
  testing_vesk::FakeProgram hux{"hux"};
  HungTree() { hux.Write("mode", "hang-child"); }
  // The path is quoted so that cmd accepts a temporary directory whose path contains spaces.
  std::string command() const { return "\"" + hux.path() + "\" battery status"; }
  std::string pids() const { return hux.Read("hang.pids"); }
};

TEST(BashTool, ForegroundResults) {
  Fixture f;
  // There is no blank before "&" because cmd's echo would keep it as a trailing space; stdout and
  // stderr come back together in the one output.
  ToolResult ok = f.Run("bash", {{"command", "echo out& echo err>&2"}});
  EXPECT_FALSE(ok.is_error);
  EXPECT_EQ(ok.output, "out\r\nerr\r\n");
  EXPECT_EQ(ok.metadata.at("exitCode"), 0);
  EXPECT_FALSE(ok.metadata.at("shell").get<std::string>().empty());
  ToolResult three = f.Run("bash", {{"command", "echo partial& exit 3"}});
  EXPECT_TRUE(three.is_error);
  // A nonzero exit keeps the partial output, appends a blank line and the exit message, and is
  // flagged as an error.
  EXPECT_EQ(three.output, "partial\r\n\nbash: command exited with code 3");
  EXPECT_EQ(three.metadata.at("exitCode"), 3);
  ASSERT_THAT(base::MakeDirs(f.tmp.Join("sub")), IsOk());
  std::string sub = f.tmp.Join("sub");
  // cd prints the directory with backslashes, so the expected path is converted to match.
  std::replace(sub.begin(), sub.end(), '/', '\\');
  EXPECT_EQ(f.Run("bash", {{"command", "cd"}, {"workdir", "sub"}}).output, sub + "\r\n");
  EXPECT_EQ(f.Run("bash", {{"command", "cd"}, {"workdir", "../"}}).output,
            "bash: ../ resolves outside baseDir " + f.tmp.path());
  // Both separators are refused, since cmd takes "\\" as well as "/" in a path.
  EXPECT_EQ(f.Run("bash", {{"command", "cd"}, {"workdir", "..\\"}}).output,
            "bash: ..\\ resolves outside baseDir " + f.tmp.path());
  EXPECT_EQ(f.Run("bash", Json::object()).output, "bash: command is required");
  // A string timeout is ignored.
  EXPECT_FALSE(f.Run("bash", {{"command", "exit 0"}, {"timeout", "1"}}).is_error);
}

TEST(BashTool, TimeLimitStopsTheWholeTree) {
  Fixture f;
  HungTree hung;
  ToolResult r = f.Run("bash", {{"command", hung.command()}, {"timeout", 500}});
  EXPECT_TRUE(r.is_error);
  EXPECT_THAT(r.output, StartsWith("bash: command timed out after 500ms\n"));
  EXPECT_EQ(r.metadata.at("timedOut"), true);
  EXPECT_EQ(r.metadata.at("killedTree"), true);
  // Without two ids, AllEnded below would pass with nothing to check.
  ASSERT_EQ(base::Fields(hung.pids()).size(), 2u) << "the fake did not start its child";
  EXPECT_TRUE(Eventually([&] { return AllEnded(hung.pids()); })) << hung.pids();
  // No process started by the tool is left as a child of the test process.
  EXPECT_TRUE(Eventually([] { return testing_vesk::ChildrenOf(testing_vesk::OwnPid()).empty(); }));
}

TEST(BashTool, CancellingTheRunStopsTheCommand) {
  Fixture f;
  HungTree hung;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&, c = cancel] {
    // Cancelling only once the fake has written its pids makes sure the whole tree exists when the
    // cancel arrives.
    EXPECT_TRUE(Eventually([&] { return !hung.pids().empty(); }));
    c(base::Error("run cancelled"));
  });
  // Run blocks until the cancel stops the command, and the thread is joined only after that.
  ToolResult r = f.Run("bash", {{"command", hung.command()}}, ctx);
  canceller.join();
  EXPECT_THAT(r.output, StartsWith("bash: command cancelled\n"));
  EXPECT_EQ(r.metadata.at("timedOut"), false);
  EXPECT_TRUE(Eventually([&] { return AllEnded(hung.pids()); })) << hung.pids();
}

TEST(BackgroundShellsTest, StartReadAndKill) {
  Fixture f;
  HungTree hung;
  ToolResult one = f.Run("bash", {{"command", "echo first& exit 0"}, {"run_in_background", true}});
  EXPECT_EQ(one.output,
            "Started background shell bg1. Read its output with bash_output, stop it with "
            "kill_shell.");
  EXPECT_EQ(one.metadata.at("backgroundId"), "bg1");
  ToolResult two = f.Run("bash", {{"command", hung.command()}, {"run_in_background", true}});
  EXPECT_EQ(two.metadata.at("backgroundId"), "bg2");

  std::string first;
  ASSERT_TRUE(Eventually([&] {
    ToolResult read = f.Run("bash_output", {{"id", "bg1"}});
    // Each bash_output call returns only output not read before, followed by a status line, so the
    // text before the last "\n[status: " is collected piece by piece. If the marker were missing,
    // rfind would give npos and the whole output would be kept.
    first += read.output.substr(0, read.output.rfind("\n[status: "));
    return read.metadata.at("status") == "exited";
  }));
  EXPECT_EQ(first, "first\r\n");
  ToolResult again = f.Run("bash_output", {{"id", "bg1"}});
  // With nothing left to read, only the status line remains.
  EXPECT_EQ(again.output, "\n[status: exited with code 0]");
  EXPECT_EQ(again.metadata, (Json{{"id", "bg1"}, {"status", "exited"}, {"exitCode", 0}}));
  ToolResult ended = f.Run("kill_shell", {{"id", "bg1"}});
  EXPECT_EQ(ended.output, "Background shell bg1 had already exited with code 0");
  EXPECT_EQ(ended.metadata.at("killed"), false);

  // Killing before the fake has started its child would not prove that the child, and not just the
  // parent, was stopped.
  ASSERT_TRUE(Eventually([&] { return base::Fields(hung.pids()).size() == 2; }));
  ToolResult killed = f.Run("kill_shell", {{"id", "bg2"}});
  EXPECT_EQ(killed.output, "Killed background shell bg2");
  EXPECT_EQ(killed.metadata, (Json{{"id", "bg2"}, {"killed", true}}));
  EXPECT_TRUE(Eventually([&] { return AllEnded(hung.pids()); })) << hung.pids();
  // A second kill reports the earlier one instead of failing.
  EXPECT_EQ(f.Run("kill_shell", {{"id", "bg2"}}).output, "Background shell bg2 had already killed");
  EXPECT_THAT(f.Run("bash_output", {{"id", "bg2"}}).output, HasSubstr("[status: killed]"));
  EXPECT_EQ(f.Run("bash_output", {{"id", "bg9"}}).output,
            "bash_output: no background shell \"bg9\"");
  // A non-string id counts as empty, so the message shows "".
  EXPECT_EQ(f.Run("kill_shell", {{"id", 1}}).output, "kill_shell: no background shell \"\"");
}

#else
// The process group a command printed as its first line ("$$" of the shell).
pid_t GroupOf(const std::string& output) {
  // Starting at the first digit skips any text in front, and stol stops at the line break after
  // the number.
  return static_cast<pid_t>(std::stol(output.substr(output.find_first_of("0123456789"))));
}

TEST(BashTool, ForegroundResults) {
  Fixture f;
  ToolResult ok = f.Run("bash", {{"command", "echo out; echo err >&2"}});
  EXPECT_FALSE(ok.is_error);
  EXPECT_EQ(ok.output, "out\nerr\n");
  EXPECT_EQ(ok.metadata.at("exitCode"), 0);
  EXPECT_FALSE(ok.metadata.at("shell").get<std::string>().empty());
  ToolResult three = f.Run("bash", {{"command", "echo partial; exit 3"}});
  EXPECT_TRUE(three.is_error);
  EXPECT_EQ(three.output, "partial\n\nbash: command exited with code 3");
  EXPECT_EQ(three.metadata.at("exitCode"), 3);
  ASSERT_THAT(base::MakeDirs(f.tmp.Join("sub")), IsOk());
  EXPECT_EQ(f.Run("bash", {{"command", "pwd"}, {"workdir", "sub"}}).output,
            f.tmp.Join("sub") + "\n");
  EXPECT_EQ(f.Run("bash", {{"command", "pwd"}, {"workdir", "../"}}).output,
            "bash: ../ resolves outside baseDir " + f.tmp.path());
  EXPECT_EQ(f.Run("bash", Json::object()).output, "bash: command is required");
  // A string timeout is ignored.
  EXPECT_FALSE(f.Run("bash", {{"command", "true"}, {"timeout", "1"}}).is_error);
  // Output past the end of the command (left running in the group) does not hold the call.
  ToolResult left = f.Run("bash", {{"command", "echo $$; (sleep 30 &) ; echo done"}});
  EXPECT_THAT(left.output, HasSubstr("done"));
  ::kill(-GroupOf(left.output), SIGKILL);  // the sleep it left behind
}

TEST(BashTool, TimeLimitStopsTheWholeTree) {
  Fixture f;
  // One command that obeys SIGTERM, one whose children ignore it until SIGKILL after the grace.
  for (const char* command : {"echo $$; sleep 100 & sleep 100 & wait",
                              "echo $$; trap '' TERM; sh -c 'trap \"\" TERM; sleep 100' & "
                              "sleep 100 & wait"}) {
    ToolResult r = f.Run("bash", {{"command", command}, {"timeout", 500}});
    EXPECT_TRUE(r.is_error);
    EXPECT_THAT(r.output, StartsWith("bash: command timed out after 500ms\n"));
    EXPECT_EQ(r.metadata.at("timedOut"), true);
    EXPECT_EQ(r.metadata.at("killedTree"), true);
    // The message line "bash: command timed out after 500ms" has digits of its own, so the search
    // for the group id starts at the first line break, where the command's output begins.
    pid_t group = GroupOf(r.output.substr(r.output.find('\n')));
    // Both trees must empty their group; the TERM-ignoring one only empties once the grace ends in
    // SIGKILL.
    EXPECT_TRUE(Eventually([&] { return testing_vesk::GroupMembers(group).empty(); })) << command;
  }
  // No shell started by the tool is left as a child of the test process.
  EXPECT_THAT(testing_vesk::ChildrenOf(::getpid()), IsEmpty());
}

TEST(BashTool, CancellingTheRunStopsTheCommand) {
  Fixture f;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&, c = cancel] {
    (void)base::Context::Background().Sleep(std::chrono::milliseconds(300));
    c(base::Error("run cancelled"));
  });
  ToolResult r = f.Run("bash", {{"command", "echo $$; sleep 100 & wait"}}, ctx);
  canceller.join();
  EXPECT_THAT(r.output, StartsWith("bash: command cancelled\n"));
  EXPECT_EQ(r.metadata.at("timedOut"), false);
  // This skips the "bash: command cancelled" line, as in the timeout test.
  pid_t group = GroupOf(r.output.substr(r.output.find('\n')));
  EXPECT_TRUE(Eventually([&] { return testing_vesk::GroupMembers(group).empty(); }));
}

TEST(BackgroundShellsTest, StartReadAndKill) {
  Fixture f;
  ToolResult one = f.Run("bash", {{"command", "echo first; exit 0"}, {"run_in_background", true}});
  EXPECT_EQ(one.output,
            "Started background shell bg1. Read its output with bash_output, stop it with "
            "kill_shell.");
  EXPECT_EQ(one.metadata.at("backgroundId"), "bg1");
  // This shell keeps running, so kill_shell has a live tree to stop.
  ToolResult two = f.Run(
      "bash", {{"command", "echo $$; sleep 100 & sleep 100 & wait"}, {"run_in_background", true}});
  EXPECT_EQ(two.metadata.at("backgroundId"), "bg2");

  ASSERT_TRUE(Eventually([&] {
    return f.Run("bash_output", {{"id", "bg1"}}).metadata.at("status") == "exited";
  }));
  // Everything was returned by the reads above; what is left is only the status.
  ToolResult again = f.Run("bash_output", {{"id", "bg1"}});
  EXPECT_EQ(again.output, "\n[status: exited with code 0]");
  EXPECT_EQ(again.metadata, (Json{{"id", "bg1"}, {"status", "exited"}, {"exitCode", 0}}));
  ToolResult ended = f.Run("kill_shell", {{"id", "bg1"}});
  EXPECT_EQ(ended.output, "Background shell bg1 had already exited with code 0");
  EXPECT_EQ(ended.metadata.at("killed"), false);

  std::string printed;
  ASSERT_TRUE(Eventually([&] {
    std::string out = f.Run("bash_output", {{"id", "bg2"}}).output;
    printed += out.substr(0, out.rfind("\n[status: "));
    // Reads repeat until the first line, the shell's pid, has arrived whole, which GroupOf needs;
    // the status suffix is cut off each time, as in the Windows test.
    return printed.find('\n') != std::string::npos && printed.find_first_of("0123456789") == 0;
  }));
  pid_t group = GroupOf(printed);
  ToolResult killed = f.Run("kill_shell", {{"id", "bg2"}});
  EXPECT_EQ(killed.output, "Killed background shell bg2");
  EXPECT_EQ(killed.metadata, (Json{{"id", "bg2"}, {"killed", true}}));
  // Killing a background shell empties its whole process group, not only the shell.
  EXPECT_TRUE(Eventually([&] { return testing_vesk::GroupMembers(group).empty(); }));
  EXPECT_EQ(f.Run("kill_shell", {{"id", "bg2"}}).output, "Background shell bg2 had already killed");
  EXPECT_THAT(f.Run("bash_output", {{"id", "bg2"}}).output, HasSubstr("[status: killed]"));
  EXPECT_EQ(f.Run("bash_output", {{"id", "bg9"}}).output,
            "bash_output: no background shell \"bg9\"");
  EXPECT_EQ(f.Run("kill_shell", {{"id", 1}}).output, "kill_shell: no background shell \"\"");
}

#endif

}  // namespace
}  // namespace quorvex
