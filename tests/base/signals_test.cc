/*
 * Checks that NotifyContext replaces the handling of SIGINT and SIGTERM and ends its contexts when
 * one of them arrives. The earlier handlers must come back once no watcher remains, whether the
 * last watcher ended by signal, by its stop function or by its parent. The death test checks that
 * after the first signal has been used up, a second one gets the earlier handling and stops the
 * program.
 */
#include "base/signals.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using testing_vesk::ErrorIs;

// Only keeps a broken test from hanging.
constexpr auto kPatience = 10s;

// The handler currently set for `sig`.
void (*HandlerOf(int sig))(int) {
  // With a null new action, sigaction only reads the current handling.
  struct sigaction action = {};
  ::sigaction(sig, nullptr, &action);
  return action.sa_handler;
}

TEST(NotifyContext, SignalEndsTheContextAndRestoresTheHandling) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    auto before = HandlerOf(sig);
    auto [ctx, stop] = NotifyContext(Context::Background());
    EXPECT_NE(HandlerOf(sig), before);
    // The signal is sent to this process itself. WaitFor is bounded by kPatience, so a lost signal
    // fails the test instead of hanging it.
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    ASSERT_TRUE(ctx.WaitFor(kPatience));
    EXPECT_THAT(ctx.Check(), ErrorIs("context canceled"));
    // The earlier handler is back already after the signal, before stop is called.
    EXPECT_EQ(HandlerOf(sig), before);
    stop();
  }
}

TEST(NotifyContext, OneSignalEndsEveryWatcher) {
  auto before = HandlerOf(SIGTERM);
  auto [first, stop_first] = NotifyContext(Context::Background());
  auto [second, stop_second] = NotifyContext(Context::Background());
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_TRUE(first.WaitFor(kPatience));
  EXPECT_TRUE(second.WaitFor(kPatience));
  EXPECT_EQ(HandlerOf(SIGTERM), before);
}

TEST(NotifyContext, HandlingIsRestoredWhenTheLastWatcherEnds) {
  auto before_term = HandlerOf(SIGTERM);
  auto before_int = HandlerOf(SIGINT);
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [by_parent, stop_by_parent] = NotifyContext(parent);
  auto [by_stop, stop] = NotifyContext(Context::Background());

  // Stopping one watcher ends only its own context, and the handler stays replaced while
  // `by_parent` still watches.
  stop();
  EXPECT_TRUE(by_stop.Done());
  EXPECT_NE(HandlerOf(SIGTERM), before_term);  // still watched through `by_parent`
  EXPECT_FALSE(by_parent.Done());

  // Ending the parent ends the last watcher, which brings back both earlier handlers.
  cancel_parent();
  EXPECT_TRUE(by_parent.Done());
  EXPECT_EQ(HandlerOf(SIGTERM), before_term);
  EXPECT_EQ(HandlerOf(SIGINT), before_int);

  // A parent that has already ended gives an ended context and catches nothing.
  auto [late, stop_late] = NotifyContext(parent);
  EXPECT_TRUE(late.Done());
  EXPECT_EQ(HandlerOf(SIGTERM), before_term);
}

// Catches one SIGTERM through a context, says so, then raises a second one.
void SignalTwice() {
  auto [ctx, stop] = NotifyContext(Context::Background());
  ::kill(::getpid(), SIGTERM);
  // Exit codes 1 and 2 mark the wrong outcomes, since neither matches death by SIGTERM.
  if (!ctx.WaitFor(kPatience)) std::_Exit(1);
  std::fputs("first signal ended the context\n", stderr);
  ::kill(::getpid(), SIGTERM);
  ::pause();
  std::_Exit(2);
}

TEST(NotifyContextDeathTest, SecondSignalStopsTheProgram) {
  // In the threadsafe style the death test runs in a freshly started copy of the test program.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The stderr message proves the first signal was caught, and the death by SIGTERM proves the
  // second one was not.
  EXPECT_EXIT(SignalTwice(), ::testing::KilledBySignal(SIGTERM), "first signal ended the context");
}

}  // namespace
}  // namespace base
