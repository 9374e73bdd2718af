/*
 * Tests OpenURL, which waits for the URL handler under a context, and StartOpenURL, which starts
 * the handler and returns. On Windows, only the refusal of text without a scheme is checked.
 * Elsewhere, OpenURLTest writes a fake xdg-open into a fresh directory and sets PATH to that
 * directory alone. The fake records each argument on its own line in "args" and then runs the
 * given body, and the tests read back what it recorded.
 */
#include "base/open_url.h"

#include <signal.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/eventually.h"
#include "testing/matchers.h"
#include "testing/scoped_env.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using testing_vesk::ErrorIs;
using testing_vesk::IsOk;

#ifdef _WIN32
// Windows hands addresses to the system's own rundll32, which also runs local paths it is given:
// anything but an address with a scheme of its own is refused before anything starts.
TEST(OpenURLWin, OnlyAddressesWithASchemeReachTheHandler) {
  // The refused list covers drive paths, the file scheme in either case, UNC paths, bare names, a
  // scheme starting with a digit and the empty string. Both entry points must refuse each one with
  // the same text.
  for (const char* refused :
       {"C:\\Windows\\notepad.exe", "c:/x.exe", "file:///C:/x.exe", "FILE://server/share/x",
        "notepad", "\\\\server\\share\\x.exe", ":no-scheme", "1http://x", ""}) {
    // The input ends the message verbatim, so the empty string leaves a trailing space.
    const std::string want = "open url: not an address with a scheme: " + std::string(refused);
    EXPECT_THAT(OpenURL(Context::Background(), refused), ErrorIs(want)) << refused;
    EXPECT_THAT(StartOpenURL(refused), ErrorIs(want)) << refused;
  }
}

TEST(OpenURLWin, HandsTheAddressToTheHandler) {
  GTEST_SKIP() << "waits for a stand-in URL handler: Windows opens addresses with the system's "
                  "rundll32, which would start a browser";
}
#else
// Puts a fake `xdg-open` first on PATH: it records its arguments, one per line, in `args` and
// then runs `body`.
class OpenURLTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in place, which is why it gets the string's own buffer. With PATH
  // set to this directory alone, no real handler can run.
  OpenURLTest() {
    std::string pattern = "/tmp/vesk_open_url_test_XXXXXX";
    dir_ = ::mkdtemp(pattern.data());
    path_.Set("PATH", dir_);
  }
  ~OpenURLTest() override { std::filesystem::remove_all(dir_); }

  // printf '%s\n' writes one line per argument. An address holding spaces or quotes therefore
  // comes back as a single line only if it was passed as a single argument.
  void FakeHandler(const std::string& body) {
    std::string file = dir_ + "/xdg-open";
    std::ofstream(file) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << dir_
                        << "/args\n"
                        << body << "\n";
    ::chmod(file.c_str(), 0755);
  }

  // A file that does not exist yet reads as empty, which the Eventually loops below treat as "not
  // yet".
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string dir_;
  testing_vesk::ScopedEnv path_;
};

TEST_F(OpenURLTest, PassesTheAddressAsOneArgument) {
  FakeHandler("exit 0");
  // The space, ampersand and quotes would split or be interpreted if the address went through a
  // shell.
  const std::string url = "https://example.com/a b?x=1&y='2'";
  EXPECT_THAT(OpenURL(Context::Background(), url), IsOk());
  EXPECT_EQ(Read("args"), url + "\n");
}

TEST_F(OpenURLTest, HandlerFailuresAreErrors) {
  FakeHandler("exit 3");
  // The handler's nonzero exit becomes the error text.
  EXPECT_THAT(OpenURL(Context::Background(), "https://example.com"), ErrorIs("exit status 3"));
}

// No fake handler is written, so the search of PATH finds nothing.
TEST_F(OpenURLTest, MissingHandler) {
  EXPECT_THAT(OpenURL(Context::Background(), "https://example.com"),
              ErrorIs(R"(exec: "xdg-open": executable file not found in $PATH)"));
}

TEST_F(OpenURLTest, EndedContextStopsWaitingButKillsNothing) {
  // The pid is written to pid.tmp and then renamed, so a reader never sees a half-written number.
  // exec keeps that same pid for the sleeping process.
  FakeHandler("echo $$ > " + dir_ + "/pid.tmp; mv " + dir_ + "/pid.tmp " + dir_ +
              "/pid; exec /bin/sleep 30");
  path_.Set("PATH", dir_ + ":/usr/bin:/bin");  // for mv
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  // When the 200 ms deadline passes, OpenURL stops waiting and returns the context error.
  EXPECT_THAT(OpenURL(ctx, "https://example.com"), ErrorIs("context deadline exceeded"));

  std::string pid_text;
  ASSERT_TRUE(testing_vesk::Eventually([&] {
    pid_text = Read("pid");
    return !pid_text.empty();
  }));
  pid_t handler = static_cast<pid_t>(std::stol(pid_text));
  // Signal 0 only checks that the process exists, so the handler outlived the ended context.
  // SIGKILL then cleans up.
  EXPECT_EQ(::kill(handler, 0), 0);  // still running the "browser"
  ::kill(handler, SIGKILL);
}

TEST_F(OpenURLTest, StartReturnsWhileTheHandlerRunsAndLeavesItRunning) {
  FakeHandler("echo $$ > " + dir_ + "/pid.tmp; mv " + dir_ + "/pid.tmp " + dir_ +
              "/pid; exec /bin/sleep 30");
  path_.Set("PATH", dir_ + ":/usr/bin:/bin");  // for mv
  ASSERT_THAT(StartOpenURL("http://127.0.0.1:7878/settings#token=t"), IsOk());
  std::string pid_text;
  ASSERT_TRUE(testing_vesk::Eventually([&] {
    pid_text = Read("pid");
    return !pid_text.empty();
  }));
  EXPECT_EQ(Read("args"), "http://127.0.0.1:7878/settings#token=t\n");
  pid_t handler = static_cast<pid_t>(std::stol(pid_text));
  EXPECT_EQ(::kill(handler, 0), 0);
  ::kill(handler, SIGKILL);

  // dir_/none does not exist, so StartOpenURL reports the failed search at once instead of
  // returning success.
  path_.Set("PATH", dir_ + "/none");
  EXPECT_THAT(StartOpenURL("https://example.com"),
              ErrorIs(R"(exec: "xdg-open": executable file not found in $PATH)"));
}

#endif

}  // namespace
}  // namespace base
