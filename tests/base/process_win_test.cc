// Child processes on Windows, where the shell scripts of process_test.cc cannot run: the test
// program starts copies of itself that play the child's part, chosen by VESK_TEST_CHILD (read
// before main, so the copy never reaches the test runner).
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/process.h"
#include "testing/eventually.h"
#include "testing/matchers.h"
#include "testing/procs.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace {

// Starts another copy of this program as `mode`'s child; its process id.
DWORD startCopy(const char* mode) {
  // The copy inherits this process's environment, since the environment argument to CreateProcessW
  // is null, so the variable picks its part before main. The variable also stays set in the
  // calling process afterwards.
  SetEnvironmentVariableA("VESK_TEST_CHILD", mode);
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  // The command line holds only the quoted program path as argument zero, so the copy sees no
  // further arguments.
  std::wstring line = L"\"" + std::wstring(self) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // On failure this returns 0, which the tree tests reject with `ASSERT_GT(grandchild, 0)`.
  if (!CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return 0;
  }
  // Only the id is kept. Closing both handles leaves the process running, and the tests later
  // check on it by id alone.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return pi.dwProcessId;
}

// The child's part, when this copy is one.
[[noreturn]] void beChild(const std::string& mode) {
  // Binary mode stops the C runtime from writing "\r\n" for "\n", so the parent can compare output
  // byte for byte, for example "hello\nworld\n".
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  if (mode == "cat") {
    // Each line is written back with "\n", so the output equals the input whenever the input ends
    // in a newline.
    for (std::string line; std::getline(std::cin, line);) std::cout << line << "\n";
    // Flushing before the stderr write fixes the order in merged mode, so the parent gets
    // "one\noops\n" and never "oops\none\n".
    std::cout.flush();
    std::fputs("oops\n", stderr);
  } else if (mode.starts_with("exit")) {
    // `std::_Exit` skips flushing streams, so "partial\n" is flushed first. Otherwise the parent
    // could not check output kept past a failing exit.
    std::fputs("partial\n", stdout);
    std::fflush(stdout);
    // The digits after "exit" become the code, so "exit3" exits with 3 and "exit0" with 0.
    std::_Exit(std::atoi(mode.c_str() + 4));
  } else if (mode == "echo") {
    for (std::string line; std::getline(std::cin, line);) {
      // `std::endl` flushes each reply, so the parent's ReadLine sees it while the child is still
      // waiting for its next line.
      std::cout << "got " << line << std::endl;
    }
  } else if (mode == "where") {
    char cwd[MAX_PATH];
    GetCurrentDirectoryA(MAX_PATH, cwd);
    const char* value = std::getenv("VESK_TEST_VALUE");
    // Prints two lines, the working folder and then the value. The second line is "(unset)" when
    // the variable is absent.
    std::printf("%s\n%s\n", cwd, value != nullptr ? value : "(unset)");
  } else if (mode == "tree") {
    // A grandchild that would outlive us, then wait to be killed.
    std::printf("%lu\n", static_cast<unsigned long>(startCopy("hang")));
    // The id must reach the pipe before the endless sleep, or the parent would never read it.
    std::fflush(stdout);
    // Never returns, so only a kill from outside ends this copy.
    Sleep(INFINITE);
  } else if (mode == "hang") {
    Sleep(INFINITE);
  } else if (mode == "args") {
    // Prints each argument on its own line, as the C runtime split the command line. The cmd test
    // reads this to see how cmd passed its text on.
    for (int i = 1; i < __argc; ++i) std::printf("%s\n", __argv[i]);
  }
  // Ends here without returning to the caller, so no static destructors run and the test runner
  // never starts in a child copy.
  std::fflush(stdout);
  std::_Exit(0);
}

// Runs during static initialisation, before main. A copy whose variable is set and non-empty goes
// into beChild, which never returns, so the value false is only ever kept by the test program
// itself.
const bool kIsChild = [] {
  const char* mode = std::getenv("VESK_TEST_CHILD");
  if (mode != nullptr && *mode != '\0') beChild(mode);
  return false;
}();

using base::Context;
using base::ExitInfo;
using base::Process;
using base::ProcessOptions;
using base::ProcessOutput;
using base::Stdio;
using namespace std::chrono_literals;
using testing_vesk::ErrorContains;
using testing_vesk::ErrorIs;
using testing_vesk::Eventually;
using testing_vesk::HasValue;
using testing_vesk::IsOk;

std::string selfPath() {
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  return self;
}

// The part travels in `extra_env`, not on the command line, so the copy's argument list stays
// empty.
ProcessOptions Child(const std::string& mode) {
  ProcessOptions opts(selfPath());
  opts.extra_env = {"VESK_TEST_CHILD=" + mode};
  return opts;
}

// `atol` reads the leading digits, so "1234\n" gives 1234. Text with no number gives 0, which the
// callers' `ASSERT_GT` rejects.
pid_t pidFrom(const std::string& text) { return static_cast<pid_t>(std::atol(text.c_str())); }

TEST(ProcessWin, RunCapturesBothOutputsAndFeedsInput) {
  // The "cat" child echoes both lines back on stdout and adds "oops\n" on stderr.
  ProcessOutput out = Process::Run(Context::Background(), Child("cat"), "hello\nworld\n");
  EXPECT_THAT(out.status, IsOk());
  EXPECT_EQ(out.stdout_text, "hello\nworld\n");
  EXPECT_EQ(out.stderr_text, "oops\n");

  ProcessOptions merged = Child("cat");
  // kMerge sends the child's stderr into the stdout capture, so stderr_text stays empty.
  merged.stderr_mode = Stdio::kMerge;
  out = Process::Run(Context::Background(), merged, "one\n");
  EXPECT_EQ(out.stdout_text, "one\noops\n");
  EXPECT_EQ(out.stderr_text, "");
}

TEST(ProcessWin, ExitCodesReadLikeGoAndKeepTheOutput) {
  // "exit3" writes "partial\n" and then exits with code 3.
  ProcessOutput out = Process::Run(Context::Background(), Child("exit3"));
  ASSERT_THAT(out.status, ErrorIs("exit status 3"));
  // The error carries an ExitInfo. A plain exit gives signal 0 alongside its code.
  const ExitInfo* info = out.status.error().As<ExitInfo>();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->code, 3);
  EXPECT_EQ(info->signal, 0);
  EXPECT_EQ(out.stdout_text, "partial\n");
}

// cmd.exe reads the text after /c by its own rules, without backslash escapes: the text reaches
// it as written, quoted program path, quoted arguments and operators alike.
TEST(ProcessWin, CmdRunsTheTextAfterSlashCAsWritten) {
  // cmd receives the text `"<self>" "a b" c& echo done`. The copy prints "a b" and "c" on separate
  // lines, and then `&` runs cmd's own echo, whose output ends in "\r\n" because it is not the
  // binary-mode child writing.
  ProcessOptions opts("cmd", {"/c", "\"" + selfPath() + "\" \"a b\" c& echo done"});
  // cmd passes its environment on, so the copy it starts still sees its part.
  opts.extra_env = {"VESK_TEST_CHILD=args"};
  ProcessOutput out = Process::Run(Context::Background(), opts);
  ASSERT_THAT(out.status, IsOk()) << out.stdout_text << out.stderr_text;
  EXPECT_EQ(out.stdout_text, "a b\nc\ndone\r\n");
}

TEST(ProcessWin, StartFailuresNameTheProgram) {
  testing_vesk::TempDir dir;
  // A path inside a new, empty temporary folder, so no such file exists.
  const std::string missing = dir.Join("missing.exe");
  EXPECT_THAT(Process::Run(Context::Background(), ProcessOptions(missing)).status,
              ErrorContains(missing));
  // A bare name with no match on the PATH must give the ExecNotFound error, not some other start
  // failure.
  auto r = Process::Start(Context::Background(), ProcessOptions("vesk-no-such-program"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::ExecNotFound())) << r.error().Text();
  ProcessOptions bad_dir = Child("where");
  // A working folder that does not exist. The error must begin with "chdir <folder>: ".
  bad_dir.dir = dir.Join("nowhere");
  EXPECT_THAT(Process::Run(Context::Background(), bad_dir).status,
              ErrorContains("chdir " + bad_dir.dir + ": "));
}

TEST(ProcessWin, LookPathTriesTheProgramExtensionsInEachFolder) {
  // Fixes PATHEXT so the cases do not depend on the machine. ".txt" is not listed, so "readme" is
  // never found.
  testing_vesk::ScopedEnv exts("PATHEXT", ".COM;.EXE;.BAT;.CMD");
  testing_vesk::TempDir dir;
  const std::string bin = dir.Join("bin");
  const std::string other = dir.Join("other");
  ASSERT_THAT(base::MakeDirs(bin), IsOk());
  ASSERT_THAT(base::MakeDirs(other), IsOk());
  for (const std::string& file : {bin + "/hux.exe", bin + "/tool.cmd", bin + "/readme.txt",
                                  other + "/hux.exe", other + "/zum.bat"}) {
    // Each file holds only "MZ". That is enough to be found by a lookup, but the file cannot start
    // as a program, which the end of this test relies on.
    ASSERT_THAT(base::WriteFileAtomic(file, "MZ"), IsOk());
  }
  std::string backslashed = bin;
  // The same folder written with backslashes, to check that folders given either way are searched
  // alike.
  for (char& c : backslashed) c = c == '/' ? '\\' : c;
  struct Case {
    const char* name;
    std::string program;
    std::string path_list;
    std::string want;  // "" when the lookup fails
  };
  // A name found through the path list comes back joined to its folder with a backslash. A name
  // that already contains a slash or backslash is only tried as written, with each extension
  // appended.
  const Case kCases[] = {
      {"bare name gets .exe", "hux", bin, bin + "\\hux.exe"},
      {"PATHEXT names .cmd", "tool", bin, bin + "\\tool.cmd"},
      {"folder written with backslashes", "hux", backslashed, backslashed + "\\hux.exe"},
      {"folder ending in a slash", "hux", bin + "/", bin + "/hux.exe"},
      {"empty and quoted entries", "hux", ";\"" + bin + "\";", bin + "\\hux.exe"},
      {"first folder wins", "hux", bin + ";" + other, bin + "\\hux.exe"},
      {"later folder holds it", "zum", bin + ";" + other, other + "\\zum.bat"},
      {"name with its extension", "hux.exe", bin, bin + "\\hux.exe"},
      {"name with a slash is not looked up", bin + "/hux", other, bin + "/hux.exe"},
      {"name with a backslash", backslashed + "\\tool", other, backslashed + "\\tool.cmd"},
      {"other extensions do not run", "readme", bin, ""},
      {"missing", "nope", bin + ";" + other, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto found = base::LookPath(c.program, c.path_list);
    // An empty `want` marks a case whose lookup must fail.
    if (c.want.empty()) {
      EXPECT_FALSE(found.ok()) << *found;
    } else {
      EXPECT_THAT(found, HasValue(c.want));
    }
  }

  // Process::Start looks a bare name up on the child's PATH the same way.
  ProcessOptions opts("hux");
  // Only the child's PATH names `bin`, so finding "hux" shows the lookup used that PATH.
  opts.extra_env = {"PATH=" + bin};
  auto started = Process::Start(Context::Background(), opts);
  // The lookup succeeds, but the two-byte file cannot start. The error still names the full path
  // that was found.
  ASSERT_FALSE(started.ok()) << "a two-byte file is no program";
  EXPECT_THAT(started.error().Text(), ::testing::HasSubstr(bin + "\\hux.exe"));
}

TEST(ProcessWin, EnvironmentAndWorkingFolder) {
  testing_vesk::TempDir dir;
  ProcessOptions opts = Child("where");
  opts.dir = dir.path();
  opts.extra_env.push_back("VESK_TEST_VALUE=seen");
  // The marker proves the child ran in `dir` even if it prints that folder in another form, such
  // as with backslashes.
  ASSERT_THAT(base::WriteFileAtomic(dir.Join("marker"), "x"), IsOk());
  ProcessOutput out = Process::Run(Context::Background(), opts);
  ASSERT_THAT(out.status, IsOk());
  // The first printed line is the working folder and the last is the value.
  const std::string cwd = out.stdout_text.substr(0, out.stdout_text.find('\n'));
  EXPECT_TRUE(base::Exists(cwd + "/marker")) << out.stdout_text;
  EXPECT_THAT(out.stdout_text, ::testing::EndsWith("\nseen\n"));
}

TEST(ProcessWin, TimeLimitKillsTheWholeTree) {
  ProcessOptions opts = Child("tree");
  // The "tree" child never exits on its own, so the 500 ms limit must kill it, and the status
  // reads "signal: killed".
  opts.time_limit = 500ms;
  ProcessOutput out = Process::Run(Context::Background(), opts);
  EXPECT_THAT(out.status, ErrorIs("signal: killed"));
  // stdout holds the grandchild's id, printed before the child began sleeping.
  const pid_t grandchild = pidFrom(out.stdout_text);
  ASSERT_GT(grandchild, 0) << out.stdout_text;
  // Retried, since the grandchild can disappear only shortly after Run returns.
  EXPECT_TRUE(Eventually([&] { return testing_vesk::Gone(grandchild); }))
      << "the grandchild outlived the time limit";
}

TEST(ProcessWin, CancelKillsTheTreeAndTerminateReadsAsSuch) {
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  ProcessOptions opts = Child("tree");
  // stdout is piped so the test can read the grandchild's id while the child is still alive.
  opts.stdout_mode = Stdio::kPipe;
  auto p = Process::Start(ctx, opts);
  ASSERT_THAT(p, IsOk());
  auto line = p->ReadLine(Context::Background());
  ASSERT_TRUE(line.ok() && line->has_value());
  // The first dereference unwraps the read result and the second unwraps the line, which is
  // present as asserted above.
  const pid_t grandchild = pidFrom(**line);
  const pid_t child = static_cast<pid_t>(p->Pid());
  EXPECT_TRUE(testing_vesk::Running(grandchild));
  // Cancelling the start context kills both the child and its grandchild.
  cancel();
  EXPECT_THAT(p->Wait(Context::Background()), ErrorIs("signal: killed"));
  EXPECT_TRUE(
      Eventually([&] { return testing_vesk::Gone(child) && testing_vesk::Gone(grandchild); }));
  // The process has already been waited for, so Kill reports that it finished instead of acting.
  EXPECT_THAT(p->Kill(), ErrorIs("process already finished"));

  auto hung = Process::Start(Context::Background(), Child("hang"));
  ASSERT_THAT(hung, IsOk());
  // Terminate is read back as "signal: terminated", not "signal: killed".
  ASSERT_THAT(hung->Terminate(), IsOk());
  EXPECT_THAT(hung->Wait(Context::Background()), ErrorIs("signal: terminated"));
}

TEST(ProcessWin, TalksToALongLivedChildOverPipes) {
  ProcessOptions opts = Child("echo");
  opts.stdin_mode = Stdio::kPipe;
  opts.stdout_mode = Stdio::kPipe;
  auto p = Process::Start(Context::Background(), opts);
  ASSERT_THAT(p, IsOk());
  const Context ctx = Context::Background();
  // Each word is one round trip of a write and then a read. This works because the child flushes
  // each reply.
  for (const char* word : {"one", "two"}) {
    ASSERT_THAT(p->Write(ctx, std::string(word) + "\n"), IsOk());
    EXPECT_THAT(p->ReadLine(ctx), HasValue(std::optional<std::string>("got " + std::string(word))));
  }
  // Closing stdin ends the child's read loop. ReadLine then reports end of output as an empty
  // optional, and the child exits 0.
  p->CloseStdin();
  EXPECT_THAT(p->ReadLine(ctx), HasValue(std::optional<std::string>()));
  EXPECT_THAT(p->Wait(ctx), IsOk());

  // A line read gives up when its context ends.
  auto quiet = Process::Start(Context::Background(), opts);
  ASSERT_THAT(quiet, IsOk());
  auto [short_ctx, cancel] = base::WithTimeout(Context::Background(), 100ms);
  EXPECT_THAT(quiet->ReadLine(short_ctx), ErrorIs("context deadline exceeded"));
}

TEST(ProcessWin, WriteToAChildThatExitedFailsWithoutKillingUs) {
  ProcessOptions opts = Child("exit0");
  opts.stdin_mode = Stdio::kPipe;
  auto p = Process::Start(Context::Background(), opts);
  ASSERT_THAT(p, IsOk());
  // The child has exited before anything is written, so no reader remains on the pipe.
  ASSERT_THAT(p->AwaitExit(Context::Background()), IsOk());
  // A 1 MiB write to the closed pipe must come back as an error instead of ending the test
  // program. Wait afterwards still reports exit 0.
  EXPECT_THAT(p->Write(Context::Background(), std::string(1 << 20, 'x')),
              ErrorIs("write to process input: broken pipe"));
  EXPECT_THAT(p->Wait(Context::Background()), IsOk());
}

}  // namespace
