/*
 * Tests FdReader, which splits a byte stream from a file descriptor or from a function that yields
 * chunks into lines, and WriteFd. A line may span pieces, both CRLF and LF end a line, a last line
 * without a line feed is still returned, and the end of input reads as an empty optional. A line
 * over the length limit is reported once as a LineTooLong error and skipped, after which reading
 * goes on; a read blocks until data arrives or the Context ends.
 */
#include "base/fd_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "testing/matchers.h"
#include "testing/pipe.h"

namespace {

using namespace std::chrono_literals;
using testing_vesk::ErrorContains;
using testing_vesk::ErrorIs;
using testing_vesk::HasValue;
using testing_vesk::IsOk;

using testing_vesk::Pipe;

// Wraps a string as the optional that a successful ReadLine holds, to keep the expectations short.
std::optional<std::string> Line(std::string s) { return s; }

TEST(FdReader, ReadsLinesAcrossPiecesAndALastLineWithoutLineFeed) {
  Pipe p;
  base::FdReader reader(p.read);
  const auto ctx = base::Context::Background();
  std::thread writer([&] {
    // The pieces break "two" and "three" mid-word and the writer pauses between them, so the
    // reader must join partial reads; the CR before LF is stripped too.
    for (std::string_view piece : {"one\r\ntw", "o\n\nthr", "ee"}) {
      ASSERT_THAT(base::WriteFd(ctx, p.write, piece), IsOk());
      std::this_thread::sleep_for(5ms);
    }
    p.CloseWrite();
  });
  EXPECT_THAT(reader.ReadLine(ctx), HasValue(Line("one")));
  EXPECT_THAT(reader.ReadLine(ctx), HasValue(Line("two")));
  EXPECT_THAT(reader.ReadLine(ctx), HasValue(Line("")));
  EXPECT_THAT(reader.ReadLine(ctx), HasValue(Line("three")));
  EXPECT_THAT(reader.ReadLine(ctx), HasValue(std::optional<std::string>()));
  writer.join();
}

TEST(FdReader, SkipsAnOverlongLineAndReadsOn) {
  Pipe p;
  // The 8-byte limit makes the 100000-byte line too long; the reader drops it up to the next line
  // feed and then reads "after".
  base::FdReader reader(p.read, 8);
  const auto ctx = base::Context::Background();
  std::thread writer([&] {
    ASSERT_THAT(
        base::WriteFd(ctx, p.write,
                      "short\n" + std::string(100000, 'x') + "\nafter\n" + std::string(20, 'y')),
        IsOk());
    p.CloseWrite();
  });
  EXPECT_THAT(reader.ReadLine(ctx), HasValue(Line("short")));
  auto overlong = reader.ReadLine(ctx);
  EXPECT_THAT(overlong, ErrorIs("line longer than 8 bytes"));
  ASSERT_FALSE(overlong.ok());
  EXPECT_NE(overlong.error().As<base::LineTooLong>(), nullptr);
  EXPECT_THAT(reader.ReadLine(ctx), HasValue(Line("after")));
  EXPECT_THAT(reader.ReadLine(ctx), ErrorIs("line longer than 8 bytes"));  // unterminated
  EXPECT_THAT(reader.ReadLine(ctx), HasValue(std::optional<std::string>()));
  writer.join();
}

TEST(FdReader, ReadsLinesFromAChunkSourceAndSkipsAnOverlongOne) {
  // The pieces a child's output arrives in: lines split across pieces, an over-long line spread
  // over several, then the end of input.
  std::vector<std::string> pieces = {
      "a\nb", "c\n" + std::string(6, 'x'), std::string(6, 'x'), "xx\nd", "\n", "tail"};
  // Hands out one piece per call and an empty optional once they run out, which ReadLine takes as
  // the end of input.
  size_t next = 0;
  base::FdReader reader(
      [&](const base::Context&) -> base::Result<std::optional<std::string>> {
        if (next == pieces.size()) return std::optional<std::string>();
        return std::optional<std::string>(pieces[next++]);
      },
      8);
  const auto ctx = base::Context::Background();
  EXPECT_THAT(reader.ReadLine(ctx), HasValue(Line("a")));
  EXPECT_THAT(reader.ReadLine(ctx), HasValue(Line("bc")));
  // The x run is 6 + 6 + 2 = 14 bytes over three pieces, past the limit of 8, so one error covers
  // all of it and "d" follows.
  EXPECT_THAT(reader.ReadLine(ctx), ErrorIs("line longer than 8 bytes"));
  EXPECT_THAT(reader.ReadLine(ctx), HasValue(Line("d")));
  EXPECT_THAT(reader.ReadLine(ctx), HasValue(Line("tail")));
  EXPECT_THAT(reader.ReadLine(ctx), HasValue(std::optional<std::string>()));

  // An error from the source comes back unchanged from ReadLine.
  base::FdReader failing([](const base::Context&) -> base::Result<std::optional<std::string>> {
    return base::Error("read: broken");
  });
  EXPECT_THAT(failing.ReadLine(ctx), ErrorIs("read: broken"));
}

// Nothing is ever written, so ReadLine blocks until the cancel after 20ms.
TEST(FdReader, GivesUpWhenTheContextEnds) {
  Pipe p;
  base::FdReader reader(p.read);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  EXPECT_THAT(reader.ReadLine(ctx), ErrorIs("context canceled"));
  canceller.join();
}

// With the read end closed a write fails with EPIPE; WriteFd returns it as an error and the test
// process keeps running.
TEST(WriteFd, AGoneReaderIsAnErrorNotTheEndOfTheProgram) {
  Pipe p;
  p.CloseRead();
  EXPECT_THAT(base::WriteFd(base::Context::Background(), p.write, "hello\n"),
              ErrorContains("write: broken pipe"));
}

}  // namespace
