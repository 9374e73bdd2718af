// `vesk settings` as the real program: the page address with the token goes to the system's URL
// handler (a stand-in xdg-open that records its argument), the token never reaches the terminal,
// and the address "off", a missing handler and a missing token fail with their messages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/process.h"
#include "testing/eventually.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"
#include "testing/vesk_daemon.h"

namespace {

using ::testing::HasSubstr;
using testing_vesk::Eventually;
using testing_vesk::IsOk;

// The token the test writes into the home. The checks below look for it only in what the URL
// handler received.
constexpr char kToken[] = "feedfacefeedfacefeedfacefeedface";

class SettingsCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_THAT(base::MakeDirs(home_), IsOk());
    // The token file is written with owner-only permissions and a trailing newline.
    ASSERT_THAT(base::WriteFileAtomic(home_ + "/token", std::string(kToken) + "\n", 0600), IsOk());
    ASSERT_THAT(base::MakeDirs(bin_), IsOk());
    ASSERT_THAT(
        base::WriteFileAtomic(bin_ + "/xdg-open",
                              "#!/bin/sh\nPATH=/usr/bin:/bin\nprintf '%s\\n' \"$@\" > '" +
                                  dir_.Join("opened") + ".tmp'\nmv '" + dir_.Join("opened") +
                                  ".tmp' '" + dir_.Join("opened") + "'\n",
                              0755),
        IsOk());
  }

  // Runs `vesk settings` with the test's home, with bin_ as the whole PATH, and with the given
  // variables after those. The run is capped at 30 seconds.
  base::ProcessOutput Run(std::vector<std::string> env) const {
    base::ProcessOptions opts(testing_vesk::BuildDir() + "/vesk", {"settings"});
    // Only the stand-in handler on PATH: the real one must never run here.
    opts.extra_env = {"VESK_HOME=" + home_, "PATH=" + bin_};
    opts.extra_env.insert(opts.extra_env.end(), env.begin(), env.end());
    opts.stdout_mode = base::Stdio::kPipe;
    opts.stderr_mode = base::Stdio::kPipe;
    opts.time_limit = std::chrono::seconds(30);
    return base::Process::Run(base::Context::Background(), opts);
  }

  // Declared before home_ and bin_ so that it is constructed first, because their initializers
  // call dir_.Join.
  testing_vesk::TempDir dir_;
  std::string home_ = dir_.Join("home");
  std::string bin_ = dir_.Join("bin");
};

TEST_F(SettingsCommand, OpensThePageWithTheTokenInTheFragment) {
#ifdef _WIN32
  GTEST_SKIP() << "waits for a stand-in URL handler on Windows, where the system's rundll32 opens "
                  "pages";
#endif
  struct Case {
    const char* addr;
    const char* page;
  } cases[] = {
      {"", "http://127.0.0.1:7878/settings"},
      {"127.0.0.1:4567", "http://127.0.0.1:4567/settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    (void)base::Remove(dir_.Join("opened"));
    auto out = Run({std::string("VESK_SERVE_ADDR=") + c.addr});
    ASSERT_THAT(out.status, IsOk()) << out.stderr_text;
    // Stdout names the page without the token. The token travels only in the fragment passed to
    // the handler.
    EXPECT_EQ(out.stdout_text, std::string("opened ") + c.page + "\n");
    EXPECT_EQ(out.stderr_text, "");
    // vesk may return before the handler has finished writing, so the test polls for the file.
    ASSERT_TRUE(Eventually([&] { return base::Exists(dir_.Join("opened")); }));
    EXPECT_EQ(*base::ReadFile(dir_.Join("opened")),
              std::string(c.page) + "#token=" + kToken + "\n");
  }
}

TEST_F(SettingsCommand, FailsWithoutAHandler) {
#ifdef _WIN32
  GTEST_SKIP() << "waits for a stand-in URL handler on Windows, where the system's rundll32 opens "
                  "pages and is always there";
#else
  // With the script gone, bin_ holds no handler, so the lookup fails and nothing is opened.
  ASSERT_THAT(base::Remove(bin_ + "/xdg-open"), IsOk());
  auto no_handler = Run({"VESK_SERVE_ADDR=127.0.0.1:4567"});
  EXPECT_FALSE(no_handler.status.ok());
  EXPECT_EQ(no_handler.stderr_text,
            "vesk: could not open a browser for http://127.0.0.1:4567/settings: exec: "
            "\"xdg-open\": executable file not found in $PATH\n");
  EXPECT_FALSE(base::Exists(dir_.Join("opened")));
#endif
}

TEST_F(SettingsCommand, FailsWithoutAnAddressOrAToken) {
  auto off = Run({"VESK_SERVE_ADDR=off"});
  EXPECT_FALSE(off.status.ok());
  EXPECT_EQ(off.stderr_text, "vesk: settings need the serve address; VESK_SERVE_ADDR is off\n");
  EXPECT_EQ(off.stdout_text, "");

  // Removing the token leaves the default address in use, so this run fails only for the missing
  // token.
  ASSERT_THAT(base::Remove(home_ + "/token"), IsOk());
  auto no_token = Run({});
  EXPECT_FALSE(no_token.status.ok());
  EXPECT_THAT(no_token.stderr_text, ::testing::StartsWith("vesk: no token (is veskd running?)"));
  EXPECT_FALSE(base::Exists(dir_.Join("opened")));
}

}  // namespace
