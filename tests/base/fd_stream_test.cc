#include "base/fd_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "testing/matchers.h"
#include "testing/pipe.h"

namespace {

using namespace std::chrono_literals;
using testing_vesk::ErrorContains;
using testing_vesk::ErrorIs;
using testing_vesk::HasValue;
using testing_vesk::IsOk;

using testing_vesk::Pipe;

std::optional<std::string> Line(std::string s) { return s; }

TEST(FdReader, ReadsLinesAcrossPiecesAndALastLineWithoutLineFeed) {
  Pipe p;
  base::FdReader reader(p.read);
  const auto ctx = base::Context::Background();
  std::thread writer([&] {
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

TEST(WriteFd, AGoneReaderIsAnErrorNotTheEndOfTheProgram) {
  Pipe p;
  p.CloseRead();
  EXPECT_THAT(base::WriteFd(base::Context::Background(), p.write, "hello\n"),
              ErrorContains("write: broken pipe"));
}

}  // namespace
