/*
 * Tests child processes on POSIX: Process::Run, which collects status, standard output and error
 * output, and Process::Start, whose handle reads, writes, waits and signals under contexts.
 * LookPath is tested too. Many scripts start a background sleep and echo its pid ($!), so a test
 * can learn a grandchild's pid and check that killing the group reached it. NoChildren confirms
 * that every child was reaped, and CountEntries over /proc checks that descriptors and threads
 * return to their starting counts. The TempDir here writes files with chosen modes for the
 * start-failure and search tests.
 */
#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "testing/eventually.h"
#include "testing/matchers.h"
#include "testing/procs.h"
#include "testing/scoped_env.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using testing_vesk::ErrorContains;
using testing_vesk::ErrorIs;
using testing_vesk::HasValue;
using testing_vesk::IsOk;

// Only keeps a broken test from hanging; never a measure of speed.
constexpr auto kPatience = 60s;

// What the line and chunk readers give: a line, or the end of the output.
std::optional<std::string> Line(const std::string& text) { return text; }
// An empty optional is what the readers return once the stream has ended.
const std::optional<std::string> kEnd;

// The whole script is the single argument after -c, so $$ inside it names that shell.
ProcessOptions Sh(const std::string& script) { return ProcessOptions("/bin/sh", {"-c", script}); }

// Waits (with patience) until `pid` no longer runs.
::testing::AssertionResult EventuallyGone(pid_t pid) {
  // Eventually retries until the predicate holds or patience runs out, since a killed grandchild
  // takes a moment to disappear.
  return testing_vesk::Eventually([pid] { return !testing_vesk::Running(pid); });
}

// Used on /proc/self/fd and /proc/self/task to count open descriptors and threads. The iterator's
// own descriptor is counted in both the baseline and the later count.
size_t CountEntries(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// True when this process has no child at all, running or zombie.
bool NoChildren() { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

class TempDir {
 public:
  // mkdtemp fills in the XXXXXX in place, giving each test its own directory.
  TempDir() {
    std::string pattern = "/tmp/vesk_process_test_XXXXXX";
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

  // Parent directories are created so names like "a/tool" work. The mode is set after writing so a
  // file can be left present but not executable (0644).
  std::string Write(const std::string& name, const std::string& text, mode_t mode) const {
    std::string file = path_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream(file) << text;
    ::chmod(file.c_str(), mode);
    return file;
  }

 private:
  std::string path_;
};

// Gives -1 for both a read error and the end of output, so one ASSERT_GT(pid, 0) catches both. The
// text is the pid the script echoed.
pid_t ParsePid(const Result<std::optional<std::string>>& line) {
  if (!line.ok() || !line->has_value()) return -1;
  return static_cast<pid_t>(std::stol(**line));
}

TEST(ProcessRun, CapturesBothOutputsAndFeedsInput) {
  // The third argument is fed to the child's standard input, which cat copies to standard output.
  ProcessOutput out = Process::Run(Context::Background(), Sh("cat; echo oops >&2"), "hello\n");
  EXPECT_THAT(out.status, IsOk());
  EXPECT_EQ(out.stdout_text, "hello\n");
  EXPECT_EQ(out.stderr_text, "oops\n");
}

TEST(ProcessRun, MergedErrorOutputInterleavesWithOutput) {
  ProcessOptions opts = Sh("echo one; echo two >&2; echo three");
  // kMerge sends error output into the standard output pipe, so the order of writes is kept and
  // stderr_text stays empty.
  opts.stderr_mode = Stdio::kMerge;
  ProcessOutput out = Process::Run(Context::Background(), opts);
  EXPECT_THAT(out.status, IsOk());
  EXPECT_EQ(out.stdout_text, "one\ntwo\nthree\n");
  EXPECT_EQ(out.stderr_text, "");
}

// A normal exit reads "exit status N" with code N and signal 0. Death by a signal reads "signal:
// <name>" with code -1 and the signal number. Both details are attached to the error as ExitInfo.
TEST(ProcessRun, ExitsReadLikeGoAndCarryExitInfo) {
  struct Case {
    const char* name;
    const char* script;
    const char* text;
    int code;
    int signal;
  };
  // ulimit -c 0 stops the abort and segfault cases from writing core files.
  const Case kCases[] = {
      {"exit code", "echo partial; exit 3", "exit status 3", 3, 0},
      {"killed", "kill -KILL $$", "signal: killed", -1, SIGKILL},
      {"terminated", "kill -TERM $$", "signal: terminated", -1, SIGTERM},
      {"hangup", "kill -HUP $$", "signal: hangup", -1, SIGHUP},
      {"aborted", "ulimit -c 0; kill -ABRT $$", "signal: aborted", -1, SIGABRT},
      {"segfault", "ulimit -c 0; kill -SEGV $$", "signal: segmentation fault", -1, SIGSEGV},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ProcessOutput out = Process::Run(Context::Background(), Sh(c.script));
    ASSERT_THAT(out.status, ErrorIs(c.text));
    // As returns nullptr when the error carries no ExitInfo, which the ASSERT below catches.
    const ExitInfo* info = out.status.error().As<ExitInfo>();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->code, c.code);
    EXPECT_EQ(info->signal, c.signal);
  }
  // The output before a failure is kept for the caller's message.
  EXPECT_EQ(Process::Run(Context::Background(), Sh("echo partial; exit 3")).stdout_text,
            "partial\n");
}

TEST(ProcessRun, StartFailuresReadLikeGo) {
  TempDir dir;
  // The file exists but has mode 0644, so starting it fails with permission denied.
  std::string plain = dir.Write("plain", "#!/bin/sh\n", 0644);
  struct Case {
    const char* name;
    ProcessOptions opts;
    std::string text;
  };
  ProcessOptions missing_dir("/bin/true");
  missing_dir.dir = "/no/such/dir";
  // The program is looked up in the PATH from the child's environment, here a directory without
  // sh, not in this process's PATH.
  ProcessOptions other_path("sh", {"-c", "true"});
  other_path.extra_env = {"PATH=" + dir.path()};
  const Case kCases[] = {
      {"not on PATH", ProcessOptions("vesk-no-such-program"),
       R"(exec: "vesk-no-such-program": executable file not found in $PATH)"},
      {"missing path", ProcessOptions("/no/such"), "fork/exec /no/such: no such file or directory"},
      {"not executable", ProcessOptions(plain), "fork/exec " + plain + ": permission denied"},
      {"missing folder", missing_dir, "chdir /no/such/dir: no such file or directory"},
      {"PATH of the child's environment", other_path,
       R"(exec: "sh": executable file not found in $PATH)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(Process::Start(Context::Background(), c.opts), ErrorIs(c.text));
    EXPECT_THAT(Process::Run(Context::Background(), c.opts).status, ErrorIs(c.text));
  }
  // ExecNotFound lets a caller recognise a failed search by identity rather than by matching text.
  EXPECT_TRUE(Process::Start(Context::Background(), ProcessOptions("vesk-no-such-program"))
                  .error()
                  .Is(ExecNotFound()));
}

// Once the context has ended, Run returns before forking, so no child is left to reap.
TEST(ProcessRun, EndedContextStartsNothing) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_THAT(Process::Run(ctx, Sh("echo ran")).status, ErrorIs("context canceled"));
  EXPECT_TRUE(NoChildren());
}

TEST(ProcessRun, EnvironmentAndWorkingFolder) {
  TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> env;
    std::vector<std::string> extra;
    std::string want;
  };
  // With env set, the list replaces the inherited environment entirely. An extra_env entry for an
  // existing key replaces that value where it stands, so K stays first, and new keys are appended.
  // An empty list gives the child no variables at all.
  const Case kCases[] = {
      {"exact list", std::vector<std::string>{"ONLY=x"}, {}, "ONLY=x\n"},
      {"later value wins in place",
       std::vector<std::string>{"K=old", "X=1"},
       {"K=new", "Y=2"},
       "K=new\nX=1\nY=2\n"},
      {"empty list", std::vector<std::string>{}, {}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ProcessOptions opts("/usr/bin/env");
    opts.env = c.env;
    opts.extra_env = c.extra;
    ProcessOutput out = Process::Run(Context::Background(), opts);
    EXPECT_THAT(out.status, IsOk());
    EXPECT_EQ(out.stdout_text, c.want);
  }

  // When env is unset, the child inherits this process's environment, and extra_env adds to it.
  testing_vesk::ScopedEnv env("VESK_PROCESS_TEST", "inherited");
  ProcessOptions inherit = Sh("echo $VESK_PROCESS_TEST $EXTRA; pwd -P");
  inherit.extra_env = {"EXTRA=added"};
  inherit.dir = dir.path();
  ProcessOutput out = Process::Run(Context::Background(), inherit);
  EXPECT_THAT(out.status, IsOk());
  // pwd -P resolves symbolic links, so the expected folder is made canonical too.
  EXPECT_EQ(out.stdout_text,
            "inherited added\n" + std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(ProcessRun, LargeOutputsOnBothStreamsWhileFeedingInput) {
  // 4 MiB of repeating letters, so any lost or reordered bytes change the comparison.
  std::string input(4 << 20, '\0');
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);
  auto [ctx, cancel] = WithTimeout(Context::Background(), kPatience);
  // The child writes its error output while it echoes the input: reading one stream at a time,
  // or writing all input before reading, would block both sides.
  ProcessOutput out = Process::Run(ctx, Sh("head -c 5000000 /dev/zero >&2 & cat; wait"), input);
  ASSERT_THAT(out.status, IsOk());
  // Comparing with == inside EXPECT_TRUE keeps a failure from printing megabytes. Only the size is
  // shown.
  EXPECT_TRUE(out.stdout_text == input) << "stdout has " << out.stdout_text.size() << " bytes";
  EXPECT_EQ(out.stderr_text.size(), 5000000u);
}

// head exits after 5 bytes and the closer shuts its input at once, so most of the 8 MiB can never
// be written. Run must count that as success and keep what was read.
TEST(ProcessRun, ChildThatStopsReadingInputEarlyIsNotAFailure) {
  std::string input(8 << 20, 'x');
  auto [ctx, cancel] = WithTimeout(Context::Background(), kPatience);
  ProcessOutput head = Process::Run(ctx, ProcessOptions("head", {"-c", "5"}), input);
  EXPECT_THAT(head.status, IsOk());
  EXPECT_EQ(head.stdout_text, "xxxxx");
  ProcessOutput closer = Process::Run(ctx, Sh("exec 0<&-; echo closed"), input);
  EXPECT_THAT(closer.status, IsOk());
  EXPECT_EQ(closer.stdout_text, "closed\n");
}

// yes writes forever. Run keeps exactly the first 1000 bytes, kills the child and reports the
// limit. The context is not done afterwards, which shows the limit ended the run rather than the
// deadline.
TEST(ProcessRun, OutputLimitKillsTheChild) {
  ProcessOptions opts("yes");
  opts.max_output = 1000;
  auto [ctx, cancel] = WithTimeout(Context::Background(), kPatience);
  ProcessOutput out = Process::Run(ctx, opts);
  EXPECT_THAT(out.status, ErrorIs("process output exceeds 1000 bytes"));
  EXPECT_EQ(out.stdout_text.size(), 1000u);
  EXPECT_FALSE(ctx.Done());
}

TEST(ProcessRun, TimeLimitKillsTheWholeGroup) {
  // The background sleep keeps standard output open: only killing the group ends the run.
  ProcessOptions opts = Sh("sleep 30 & echo $!; sleep 30");
  opts.time_limit = 200ms;
  ProcessOutput out = Process::Run(Context::Background(), opts);
  EXPECT_THAT(out.status, ErrorIs("signal: killed"));
  pid_t grandchild = static_cast<pid_t>(std::stol(out.stdout_text));
  EXPECT_TRUE(EventuallyGone(grandchild));
}

TEST(ProcessRun, ContextDeadlineKillsTheWholeGroup) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  ProcessOutput out = Process::Run(ctx, Sh("sleep 30 & echo $!; sleep 30"));
  EXPECT_THAT(out.status, ErrorIs("signal: killed"));
  // The run reports the kill, while the context reports why it ended.
  EXPECT_THAT(ctx.Check(), ErrorIs("context deadline exceeded"));
  EXPECT_TRUE(EventuallyGone(static_cast<pid_t>(std::stol(out.stdout_text))));
}

TEST(ProcessRun, OutputHeldOutsideTheGroupEndsWithTheContext) {
  // The leader exits at once, but a process in a session of its own keeps the output open.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  // setsid moves the background sleep out of the group, so no group kill reaches it and it keeps
  // the output pipe open. Run stops at the deadline instead of waiting for end of output, and the
  // test kills the stray process itself.
  ProcessOutput out = Process::Run(ctx, Sh("setsid sleep 30 & echo $!"));
  EXPECT_THAT(out.status, ErrorIs("context deadline exceeded"));
  pid_t stray = static_cast<pid_t>(std::stol(out.stdout_text));
  ::kill(stray, SIGKILL);
}

// Cancelling the context the process was started with kills the whole group. Wait, given a fresh
// context, reports the kill and reaps the child. Kill on a handle that has been reaped fails with
// "process already finished".
TEST(Process, CancelKillsTheWholeTreeAndReaps) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ProcessOptions opts = Sh("sleep 30 & echo $!; sleep 30");
  opts.stdout_mode = Stdio::kPipe;
  auto child = Process::Start(ctx, opts);
  ASSERT_THAT(child, IsOk());
  // Reading the pid line first ensures the grandchild exists before anything is cancelled.
  pid_t grandchild = ParsePid(child->ReadLine(Context::Background()));
  ASSERT_GT(grandchild, 0);
  cancel();
  EXPECT_THAT(child->Wait(Context::Background()), ErrorIs("signal: killed"));
  EXPECT_TRUE(EventuallyGone(grandchild));
  EXPECT_TRUE(NoChildren());
  EXPECT_THAT(child->Kill(), ErrorIs("process already finished"));
}

// Kill sends SIGKILL and Terminate sends SIGTERM, each to the whole group. The script's wait keeps
// the shell alive until the signal arrives.
TEST(Process, KillAndTerminateSignalTheGroup) {
  struct Case {
    const char* name;
    std::function<Result<void>(Process&)> stop;
    const char* text;
  };
  const Case kCases[] = {
      {"kill", [](Process& p) { return p.Kill(); }, "signal: killed"},
      {"terminate", [](Process& p) { return p.Terminate(); }, "signal: terminated"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ProcessOptions opts = Sh("sleep 30 & echo $!; wait");
    opts.stdout_mode = Stdio::kPipe;
    auto child = Process::Start(Context::Background(), opts);
    ASSERT_THAT(child, IsOk());
    pid_t grandchild = ParsePid(child->ReadLine(Context::Background()));
    ASSERT_GT(grandchild, 0);
    EXPECT_THAT(c.stop(*child), IsOk());
    EXPECT_THAT(child->Wait(Context::Background()), ErrorIs(c.text));
    EXPECT_TRUE(EventuallyGone(grandchild));
  }
}

// Dropping a handle whose child still runs kills the group and reaps the child, so waitpid
// afterwards finds no such child.
TEST(Process, DestroyingARunningHandleKillsItsGroupAndReaps) {
  pid_t pid = -1;
  pid_t grandchild = -1;
  {
    ProcessOptions opts = Sh("sleep 30 & echo $!; sleep 30");
    opts.stdout_mode = Stdio::kPipe;
    auto child = Process::Start(Context::Background(), opts);
    ASSERT_THAT(child, IsOk());
    pid = child->Pid();
    grandchild = ParsePid(child->ReadLine(Context::Background()));
    ASSERT_GT(grandchild, 0);
  }
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // already reaped: not our child any more
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(EventuallyGone(grandchild));
}

TEST(Process, ExitedLeaderLeavesWhatItStartedRunning) {
  // What a URL opener does: its browser must survive the opener's handle.
  pid_t grandchild = -1;
  {
    // The background sleep sends its output elsewhere so it does not hold the pipe. Once Wait has
    // seen the leader exit normally, destroying the handle kills nothing.
    ProcessOptions opts = Sh("sleep 30 >/dev/null 2>&1 & echo $!");
    opts.stdout_mode = Stdio::kPipe;
    auto child = Process::Start(Context::Background(), opts);
    ASSERT_THAT(child, IsOk());
    grandchild = ParsePid(child->ReadLine(Context::Background()));
    ASSERT_GT(grandchild, 0);
    EXPECT_THAT(child->Wait(Context::Background()), IsOk());
  }
  EXPECT_TRUE(testing_vesk::Running(grandchild));
  ::kill(grandchild, SIGKILL);
}

// The child is reaped once, and the second Wait returns the stored result.
TEST(Process, WaitCollectsOnceAndRepeatsTheResult) {
  auto child = Process::Start(Context::Background(), Sh("exit 7"));
  ASSERT_THAT(child, IsOk());
  EXPECT_THAT(child->Wait(Context::Background()), ErrorIs("exit status 7"));
  EXPECT_THAT(child->Wait(Context::Background()), ErrorIs("exit status 7"));
  EXPECT_TRUE(NoChildren());
}

// A Wait whose context ends only stops waiting. The child keeps running, and Kill and Wait still
// work on the handle afterwards.
TEST(Process, WaitGivesUpWhenItsContextEndsAndLeavesTheChild) {
  auto child = Process::Start(Context::Background(), ProcessOptions("sleep", {"30"}));
  ASSERT_THAT(child, IsOk());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  EXPECT_THAT(child->Wait(ctx), ErrorIs("context deadline exceeded"));
  EXPECT_TRUE(testing_vesk::Running(child->Pid()));
  EXPECT_THAT(child->Kill(), IsOk());
  EXPECT_THAT(child->Wait(Context::Background()), ErrorIs("signal: killed"));
}

// Lines split on '\n', and one '\r' right before it is removed. Empty lines come back as "", an
// unterminated last line is still returned, and after that every call reports the end. For
// example, "a\nb\r\n\n\nc" gives a, b, "", "", c.
TEST(Process, ReadsLinesLikeAScanner) {
  struct Case {
    const char* name;
    const char* script;
    std::vector<std::string> lines;
  };
  const Case kCases[] = {
      {"line feeds, CR LF, empty lines, last line open",
       R"(printf 'a\nb\r\n\n\nc')",
       {"a", "b", "", "", "c"}},
      {"last line closed", R"(printf 'x\n')", {"x"}},
      {"nothing", "true", {}},
      {"lines split across writes",
       R"(printf 'ab'; sleep 0.1; printf 'c\nd'; sleep 0.1; echo e)",
       {"abc", "de"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ProcessOptions opts = Sh(c.script);
    opts.stdout_mode = Stdio::kPipe;
    auto child = Process::Start(Context::Background(), opts);
    ASSERT_THAT(child, IsOk());
    for (const std::string& want : c.lines) {
      EXPECT_THAT(child->ReadLine(Context::Background()), HasValue(Line(want)));
    }
    EXPECT_THAT(child->ReadLine(Context::Background()), HasValue(kEnd));
    EXPECT_THAT(child->ReadLine(Context::Background()), HasValue(kEnd));
    EXPECT_THAT(child->Wait(Context::Background()), IsOk());
  }
}

// With max_line at 16, a 100-character line is an error whether its line feed has not arrived yet
// or came in the same read as the next line. The second call repeats the error instead of going on
// to "short".
TEST(Process, OverLongLineIsAnErrorThatStays) {
  struct Case {
    const char* name;
    const char* script;
  };
  const Case kCases[] = {
      {"no line feed yet", "printf '%0100d' 0; sleep 30"},
      {"line feed in the same read", R"(printf '%0100d\nshort\n' 0)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ProcessOptions opts = Sh(c.script);
    opts.stdout_mode = Stdio::kPipe;
    opts.max_line = 16;
    auto child = Process::Start(Context::Background(), opts);
    ASSERT_THAT(child, IsOk());
    EXPECT_THAT(child->ReadLine(Context::Background()),
                ErrorIs("process output line exceeds 16 bytes"));
    EXPECT_THAT(child->ReadLine(Context::Background()),
                ErrorIs("process output line exceeds 16 bytes"));
  }
}

// cat echoes each written line, and the empty line comes back as "". A second CloseStdin does
// nothing, and a Write after closing fails. Read returns "partial" without needing a line feed,
// then reports the end.
TEST(Process, TalksToALongLivedChild) {
  ProcessOptions opts("cat");
  opts.stdin_mode = Stdio::kPipe;
  opts.stdout_mode = Stdio::kPipe;
  auto child = Process::Start(Context::Background(), opts);
  ASSERT_THAT(child, IsOk());
  EXPECT_GT(child->Pid(), 0);
  for (const std::string line : {"first", "second", ""}) {
    ASSERT_THAT(child->Write(Context::Background(), line + "\n"), IsOk());
    EXPECT_THAT(child->ReadLine(Context::Background()), HasValue(Line(line)));
  }
  ASSERT_THAT(child->Write(Context::Background(), "partial"), IsOk());
  child->CloseStdin();
  child->CloseStdin();
  EXPECT_THAT(child->Write(Context::Background(), "late"), ErrorContains("closed"));
  EXPECT_THAT(child->Read(Context::Background()), HasValue(Line("partial")));
  EXPECT_THAT(child->Read(Context::Background()), HasValue(kEnd));
  EXPECT_THAT(child->Wait(Context::Background()), IsOk());
}

// ReadLine reads past "head", so ReadAll must return that buffered rest before anything else.
// Stream::kStderr reads the other pipe, and a ReadAll after the end returns an empty string.
TEST(Process, ReadersHandOverBufferedOutput) {
  ProcessOptions opts = Sh(R"(printf 'head\nbody one\nbody two'; echo err >&2)");
  opts.stdout_mode = Stdio::kPipe;
  opts.stderr_mode = Stdio::kPipe;
  auto child = Process::Start(Context::Background(), opts);
  ASSERT_THAT(child, IsOk());
  EXPECT_THAT(child->ReadLine(Context::Background()), HasValue(Line("head")));
  EXPECT_THAT(child->ReadAll(Context::Background()), HasValue(std::string("body one\nbody two")));
  EXPECT_THAT(child->ReadAll(Context::Background(), Stream::kStderr),
              HasValue(std::string("err\n")));
  EXPECT_THAT(child->ReadAll(Context::Background()), HasValue(std::string()));
  EXPECT_THAT(child->Wait(Context::Background()), IsOk());
}

TEST(Process, ReadAllStopsAtTheOutputLimit) {
  ProcessOptions opts("head", {"-c", "100", "/dev/zero"});
  opts.stdout_mode = Stdio::kPipe;
  opts.max_output = 10;
  auto child = Process::Start(Context::Background(), opts);
  ASSERT_THAT(child, IsOk());
  // head writes 100 bytes, so ReadAll hits the 10-byte limit and returns its error instead of the
  // bytes.
  EXPECT_THAT(child->ReadAll(Context::Background()), ErrorIs("process output exceeds 10 bytes"));
}

// An unpiped standard output reads as already ended, while a Write to an unpiped standard input is
// an error.
TEST(Process, UnpipedStreamsCannotBeRead) {
  auto child = Process::Start(Context::Background(), ProcessOptions("true"));
  ASSERT_THAT(child, IsOk());
  EXPECT_THAT(child->ReadLine(Context::Background()), HasValue(kEnd));
  EXPECT_THAT(child->Write(Context::Background(), "x"), ErrorContains("not a pipe"));
  EXPECT_THAT(child->Wait(Context::Background()), IsOk());
}

TEST(Process, ReadLineGivesUpWhenItsContextEnds) {
  ProcessOptions opts("sleep", {"30"});
  opts.stdout_mode = Stdio::kPipe;
  auto child = Process::Start(Context::Background(), opts);
  ASSERT_THAT(child, IsOk());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  // Only the read gives up. The child is left running until its handle is destroyed at the end of
  // the test.
  EXPECT_THAT(child->ReadLine(ctx), ErrorIs("context deadline exceeded"));
  EXPECT_TRUE(testing_vesk::Running(child->Pid()));
}

// The child has exited and been reaped, so writing 1 MiB gets a broken pipe error. SIGPIPE must
// not end the test process.
TEST(Process, WriteToAChildThatExitedFailsWithoutKillingUs) {
  ProcessOptions opts("true");
  opts.stdin_mode = Stdio::kPipe;
  auto child = Process::Start(Context::Background(), opts);
  ASSERT_THAT(child, IsOk());
  ASSERT_THAT(child->Wait(Context::Background()), IsOk());
  EXPECT_THAT(child->Write(Context::Background(), std::string(1 << 20, 'x')),
              ErrorIs("write to process input: broken pipe"));
}

// cat stops once its output pipe is full, so the 3 MiB input has to be written on another thread
// while this one reads. CloseStdin lets cat reach its end so that ReadAll can return.
TEST(Process, WriterReaderAndKillerOnSeparateThreads) {
  ProcessOptions opts("cat");
  opts.stdin_mode = Stdio::kPipe;
  opts.stdout_mode = Stdio::kPipe;
  auto child = Process::Start(Context::Background(), opts);
  ASSERT_THAT(child, IsOk());
  std::string input(3 << 20, 'q');
  std::thread writer([&] {
    EXPECT_THAT(child->Write(Context::Background(), input), IsOk());
    child->CloseStdin();
  });
  EXPECT_THAT(child->ReadAll(Context::Background()), HasValue(input));
  writer.join();
  EXPECT_THAT(child->Wait(Context::Background()), IsOk());

  // A kill from another thread ends a blocked line read.
  ProcessOptions silent("sleep", {"30"});
  silent.stdout_mode = Stdio::kPipe;
  auto sleeper = Process::Start(Context::Background(), silent);
  ASSERT_THAT(sleeper, IsOk());
  // The 50 ms delay lets ReadLine block first. The kill closes the child's end of the pipe, and
  // the read then reports the end.
  std::thread killer([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_THAT(sleeper->Kill(), IsOk());
  });
  EXPECT_THAT(sleeper->ReadLine(Context::Background()), HasValue(kEnd));
  killer.join();
  EXPECT_THAT(sleeper->Wait(Context::Background()), ErrorIs("signal: killed"));
}

TEST(ProcessResources, NothingLeftBehind) {
  // Warm up what lives for the whole program (the deadline timer thread, for one).
  { auto [ctx, cancel] = WithTimeout(Context::Background(), 1h); }
  // One run before the baseline so anything else started lazily on first use is already counted.
  EXPECT_THAT(Process::Run(Context::Background(), Sh("true")).status, IsOk());
  size_t fds = CountEntries("/proc/self/fd");
  size_t threads = CountEntries("/proc/self/task");

  // Twenty rounds of each outcome: success with all three streams, a failing exit, a failed
  // search, a missing path, a time limit kill, and a handle destroyed while running. Counts and
  // children must match the baseline afterwards.
  for (int i = 0; i < 20; ++i) {
    EXPECT_THAT(Process::Run(Context::Background(), Sh("echo out; echo err >&2"), "in").status,
                IsOk());
    EXPECT_THAT(Process::Run(Context::Background(), Sh("exit 1")).status, ErrorIs("exit status 1"));
    EXPECT_THAT(Process::Run(Context::Background(), ProcessOptions("vesk-no-such")).status,
                ErrorContains("not found"));
    EXPECT_THAT(Process::Run(Context::Background(), ProcessOptions("/no/such")).status,
                ErrorContains("no such file"));
    ProcessOptions limited("sleep", {"30"});
    limited.time_limit = 5ms;
    EXPECT_THAT(Process::Run(Context::Background(), limited).status, ErrorIs("signal: killed"));
    ProcessOptions piped("cat");
    piped.stdin_mode = piped.stdout_mode = piped.stderr_mode = Stdio::kPipe;
    // The handle is destroyed at the end of this statement while cat is still waiting on its
    // input.
    EXPECT_THAT(Process::Start(Context::Background(), piped), IsOk());  // destroyed running
  }
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
  EXPECT_EQ(CountEntries("/proc/self/task"), threads);
  EXPECT_TRUE(NoChildren());
}

TEST(ProcessResources, ChildGetsOnlyTheStandardDescriptors) {
  // This descriptor would be inherited through exec unless the child closes it.
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(leaked, 3);
  std::string fd = std::to_string(leaked);
  // Each number is printed only if /proc lists that descriptor in the shell. The final true keeps
  // the last failed test in the loop from becoming the exit status.
  ProcessOutput out = Process::Run(
      Context::Background(),
      Sh("for fd in 0 1 2 " + fd + "; do [ -e /proc/$$/fd/$fd ] && echo $fd; done; true"));
  ::close(leaked);
  EXPECT_THAT(out.status, IsOk());
  EXPECT_EQ(out.stdout_text, "0\n1\n2\n");
}

// The search list holds a missing directory, an empty entry, "a/" with a trailing slash, and "b".
// "tool" is found in a first. "plain" skips the non-executable copy in a. A directory is never a
// match. A name containing a slash is checked directly, without the list, and gives stat,
// permission or directory errors.
TEST(LookPath, SearchesLikeGo) {
  TempDir dir;
  const std::string& d = dir.path();
  dir.Write("a/tool", "#!/bin/sh\n", 0755);
  dir.Write("b/tool", "#!/bin/sh\n", 0755);
  dir.Write("a/plain", "", 0644);
  dir.Write("b/plain", "#!/bin/sh\n", 0755);
  std::filesystem::create_directories(d + "/a/folder");
  std::string path_list = d + "/missing::" + d + "/a/:" + d + "/b";
  // An empty entry is the current folder, which must not be searched successfully here.
  ASSERT_NE(::access("tool", F_OK), 0);

  struct Case {
    std::string name;
    std::string want;  // a path, or the error text
    bool ok;
  };
  const Case kCases[] = {
      {"tool", d + "/a/tool", true},
      {"plain", d + "/b/plain", true},
      {"folder", R"(exec: "folder": executable file not found in $PATH)", false},
      {"nothing", R"(exec: "nothing": executable file not found in $PATH)", false},
      {"", R"(exec: "": executable file not found in $PATH)", false},
      {d + "/b/tool", d + "/b/tool", true},
      {"/no/such", R"(exec: "/no/such": stat /no/such: no such file or directory)", false},
      {d + "/a/plain", "exec: \"" + d + "/a/plain\": permission denied", false},
      {d + "/a/folder", "exec: \"" + d + "/a/folder\": is a directory", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.ok) {
      EXPECT_THAT(LookPath(c.name, path_list), HasValue(c.want));
    } else {
      EXPECT_THAT(LookPath(c.name, path_list), ErrorIs(c.want));
    }
  }
  // A failed search carries ExecNotFound as well as its text.
  EXPECT_TRUE(LookPath("nothing", path_list).error().Is(ExecNotFound()));

  // Found only through a relative entry: refused, as Go does.
  auto cwd = std::filesystem::current_path();
  // From d, the relative entry "b" does find b/tool, but LookPath refuses a match found through a
  // relative entry. The working folder is put back before the check so a failure cannot leave it
  // changed.
  std::filesystem::current_path(d);
  auto relative = LookPath("tool", "b");
  std::filesystem::current_path(cwd);
  EXPECT_THAT(
      relative,
      ErrorIs(R"(exec: "tool": cannot run executable found relative to current directory)"));
}

}  // namespace
}  // namespace base
