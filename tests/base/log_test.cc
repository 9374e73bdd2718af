/*
 * Tests that Log and Logf write one line per call to standard error, each starting with the local
 * date and time as "YYYY/MM/DD HH:MM:SS " (20 characters) followed by the message. StderrToFile
 * points descriptor 2 at a temporary file for a scope, and Lines() puts it back and reads the
 * captured text as lines. The tests check several things: how placeholders and a trailing line
 * feed are handled, that lines from eight threads arrive whole, and that SetLogSinkForTesting
 * diverts messages away from standard error until it is given nullptr.
 */
#include "base/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/timefmt.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace base {
namespace {

using ::testing::ElementsAre;

// Points file descriptor 2 at a file for the guard's lifetime, so the test sees exactly what
// the log wrote to standard error.
class StderrToFile {
 public:
  // Flushing first sends anything already buffered to the old target rather than into the capture
  // file. saved_ keeps a duplicate of the original descriptor 2 so Restore can put it back.
  // Truncation makes each capture start empty, and the close-on-exec or no-inherit flag keeps
  // child processes from holding the file.
  explicit StderrToFile(const std::string& path) : path_(path) {
    std::fflush(stderr);
#ifdef _WIN32
    saved_ = ::_dup(2);
    const int fd = ::_open(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                           _S_IREAD | _S_IWRITE);
    // A failed open is only recorded. The dup2 that follows then fails too, and standard error
    // keeps its old target.
    EXPECT_GE(fd, 0);
    ::_dup2(fd, 2);
    ::_close(fd);
#else
    saved_ = ::dup(2);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    ::dup2(fd, 2);
    ::close(fd);
#endif
  }
  // Restoring here covers a test that never calls Lines, or that stops early on a failed ASSERT,
  // so standard error never stays pointed at the file.
  ~StderrToFile() { Restore(); }

  // Puts standard error back and returns what was written meanwhile, split into lines.
  std::vector<std::string> Lines() {
    // Restore runs before reading, so every byte the log wrote is flushed into the file and
    // nothing written later lands in it. A second Restore, from the destructor, then does nothing.
    Restore();
    auto text = ReadFile(path_);
    EXPECT_TRUE(text.ok());
    std::vector<std::string> lines;
    // If the read fails, the failed expectation above is the report and the result is simply no
    // lines.
    std::istringstream in(text.value_or(""));
    for (std::string line; std::getline(in, line);) {
#ifdef _WIN32
      // Lines end in CR LF on Windows.
      if (!line.empty() && line.back() == '\r') line.pop_back();
#endif
      lines.push_back(line);
    }
    return lines;
  }

 private:
  void Restore() {
    // saved_ is -1 once standard error has been put back, which makes repeated calls harmless.
    if (saved_ < 0) return;
    std::fflush(stderr);
#ifdef _WIN32
    ::_dup2(saved_, 2);
    ::_close(saved_);
#else
    ::dup2(saved_, 2);
    ::close(saved_);
#endif
    saved_ = -1;
  }

  std::string path_;
  int saved_ = -1;
};

// Formats a time in the local zone with the same fixed widths as the log prefix, for example
// "2026/03/08 07:05:09" (19 characters). Because every field is zero-padded, comparing two stamps
// as strings orders them like the times they show.
std::string localStamp(TimePoint t) {
  const CivilTime c = ToCivil(t, Zone::kLocal);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                c.minute, c.second);
  return buf;
}

TEST(Log, WritesOneLinePerEventWithTheLocalDateAndTime) {
  // A zone far from UTC, so a prefix in UTC would show.
  testing_vesk::ScopedEnv tz("TZ", "XST-13");
  // tzset makes the C library read TZ again. In POSIX rules "XST-13" lies 13 hours east of UTC.
  tzset();

  testing_vesk::TempDir dir;
  StderrToFile capture(dir.Join("stderr"));
  // The stamps have one-second resolution, so each logged stamp must fall between before and
  // after, inclusive at both ends.
  const std::string before = localStamp(std::chrono::system_clock::now());
  Log("daemon listening");
  Logf("memory record: {} ({})", "disk full", 28);
  // A trailing line feed is dropped rather than producing an extra empty line, while an empty
  // message still yields a line holding only the prefix.
  Log("trailing line feed\n");
  Log("");
  Log("braces {} are text");
  const std::string after = localStamp(std::chrono::system_clock::now());
  const std::vector<std::string> lines = capture.Lines();

  // The zone is put back and tzset called before any ASSERT can end the test early, so later tests
  // do not run under XST-13.
  tz.Restore();
  tzset();

  ASSERT_EQ(lines.size(), 5u);
  const std::regex kPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  const char* kMessages[] = {"daemon listening", "memory record: disk full (28)",
                             "trailing line feed", "", "braces {} are text"};
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    ASSERT_TRUE(std::regex_search(lines[i], kPrefix));
    // Offset 20 skips the 19-character stamp and the single space after it.
    EXPECT_EQ(lines[i].substr(20), kMessages[i]);
    // The fixed-width stamp orders like the time it shows.
    const std::string stamp = lines[i].substr(0, 19);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
  }
}

// Eight threads each write 200 lines carrying a 300-byte filler. regex_match requires every line
// to be complete and unmixed, and the set of (thread, line) pairs must reach 1600, so no line is
// lost or repeated.
TEST(Log, LinesFromManyThreadsNeverInterleave) {
  testing_vesk::TempDir dir;
  StderrToFile capture(dir.Join("stderr"));
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  const std::string filler(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &filler] {
      for (int i = 0; i < kLines; ++i) Logf("thread {} line {} {}", t, i, filler);
    });
  }
  for (auto& th : threads) th.join();
  const std::vector<std::string> lines = capture.Lines();

  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  const std::regex kLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread (\d+) line (\d+) x{300}$)");
  std::set<std::pair<int, int>> seen;
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
    seen.insert({std::stoi(m[1]), std::stoi(m[2])});
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST(Log, TestSinkCapturesMessagesUntilReset) {
  std::mutex mu;
  std::vector<std::string> got;
  // The sink receives only the message, without stamp or trailing line feed: "captured\n" arrives
  // as "captured". The mutex guards got because the sink may be called from any thread that logs.
  SetLogSinkForTesting([&](std::string_view line) {
    std::lock_guard lock(mu);
    got.emplace_back(line);
  });
  testing_vesk::TempDir dir;
  {
    StderrToFile capture(dir.Join("stderr"));
    Log("captured\n");
    Logf("approval {} expired", "4f2a");
    // An empty list shows the sink took the place of standard error rather than adding to it.
    EXPECT_THAT(capture.Lines(), ElementsAre());  // nothing reached standard error
  }
  // nullptr removes the sink, and later lines go to standard error again.
  SetLogSinkForTesting(nullptr);

  // A second file keeps this capture apart from the first one.
  StderrToFile capture(dir.Join("stderr2"));
  Log("to stderr again");
  const std::vector<std::string> lines = capture.Lines();
  EXPECT_THAT(got, ElementsAre("captured", "approval 4f2a expired"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(20), "to stderr again");
}

}  // namespace
}  // namespace base
