/*
 * Exercises the cancellation tree: WithCancel, WithTimeout, WithDeadline and WithValue each derive
 * a child Context from a parent, and a cancel or a passed deadline flows from a node to all its
 * descendants but never upward. The tests check the Done, Err, Check, Wait and Sleep observers,
 * how a cancel cause is passed down, typed value lookup with shadowing, detaching through
 * WithoutCancel, and OnCancel registrations that run once and can be dropped. Later cases stress
 * the tree from several threads and with thousands of short-lived children. The final group covers
 * the bounded Chan, whose Send and Receive block until there is space, data, a close or an ended
 * Context.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/chan.h"
#include "testing/eventually.h"
#include "testing/matchers.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using testing_vesk::ErrorIs;
using testing_vesk::IsOk;

// Background is the root: it has no deadline and no error, and a one-millisecond WaitFor returns
// false because nothing can end it.
TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(1ms));
  EXPECT_THAT(bg.Check(), IsOk());
}

// Builds a four-level chain so that cancelling the middle node can be checked in both directions;
// the one-hour timeout means the grandchild can only end through its parent here.
TEST(Context, CancelReachesDescendantsButNotAncestors) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);
  Context valued = WithValue(grandchild, ContextKey<int>{}, 1);

  cancel_child();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(valued.Done());
  EXPECT_THAT(grandchild.Check(), ErrorIs("context canceled"));
  EXPECT_TRUE(grandchild.Err()->Is(ContextCanceled()));

  cancel_child();  // a second call changes nothing
  cancel_parent();
  EXPECT_TRUE(child.Err()->Is(ContextCanceled()));
}

// A child made after its parent ended must take the parent's state at creation instead of waiting
// for a later signal.
TEST(Context, ChildOfCancelledParentStartsCancelled) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, unused] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
}

// The cause passed to cancel becomes the Err of every descendant, so Is matches that same Error
// object rather than the generic canceled error.
TEST(Context, CancelWithCauseKeepsTheCause) {
  Error shutdown("server closed");
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto [child, unused] = WithCancel(ctx);
  cancel(shutdown);
  EXPECT_TRUE(child.Err()->Is(shutdown));
}

// The inner context asks for one hour but takes the outer 20ms deadline, because a child keeps the
// earlier of its own and its parent's deadline.
TEST(Context, DeadlinePassesAndTakesTheEarliest) {
  auto [outer, c1] = WithTimeout(Context::Background(), 20ms);
  auto [inner, c2] = WithTimeout(outer, 1h);
  ASSERT_TRUE(inner.Deadline().has_value());
  EXPECT_EQ(*inner.Deadline(), *outer.Deadline());
  // Wait blocks until the outer deadline fires.
  inner.Wait();
  EXPECT_THAT(inner.Check(), ErrorIs("context deadline exceeded"));
  EXPECT_TRUE(outer.Err()->Is(DeadlineExceeded()));

  // A deadline already in the past gives a context that is done at creation.
  auto [past, c3] = WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(past.Done());
  EXPECT_THAT(past.Check(), ErrorIs("context deadline exceeded"));
}

// Sleep returns early with the cancel error instead of sleeping the full hour; on Background it
// sleeps the whole duration and returns Ok.
TEST(Context, SleepStopsEarlyWhenCancelled) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The init-capture copies the cancel function into the thread, since a structured binding cannot
  // be captured directly before C++20.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_THAT(ctx.Sleep(1h), ErrorIs("context canceled"));
  t.join();
  EXPECT_THAT(Context::Background().Sleep(1ms), IsOk());
}

// Keys are told apart as objects, so two keys of the same type, kName and kOther, do not collide;
// lookup returns the nearest match on the way from the context toward the root.
TEST(Context, ValuesAreTypedAndInherited) {
  static const ContextKey<std::string> kName;
  static const ContextKey<std::string> kOther;
  static const ContextKey<int> kCount;
  Context a = WithValue(Context::Background(), kName, std::string("vesk"));
  Context b = WithValue(a, kCount, 3);
  auto [c, cancel] = WithCancel(b);
  // shadow overrides kName only for itself and anything derived from it, while c still sees the
  // outer value.
  Context shadow = WithValue(c, kName, std::string("inner"));
  ASSERT_NE(c.Value(kName), nullptr);
  EXPECT_EQ(*c.Value(kName), "vesk");
  EXPECT_EQ(*c.Value(kCount), 3);
  EXPECT_EQ(c.Value(kOther), nullptr);
  EXPECT_EQ(*shadow.Value(kName), "inner");
  // A value set on a child is invisible to its ancestors.
  EXPECT_EQ(a.Value(kCount), nullptr);
}

// WithoutCancel keeps the parent's values but drops its cancellation, so the detached context
// stays live after cancel.
TEST(Context, WithoutCancelKeepsValuesButOutlivesParent) {
  static const ContextKey<int> kKey;
  auto [parent, cancel] = WithCancel(WithValue(Context::Background(), kKey, 7));
  Context detached = WithoutCancel(parent);
  cancel();
  EXPECT_FALSE(detached.Done());
  EXPECT_EQ(*detached.Value(kKey), 7);
}

// Of two registrations, one is dropped by Reset before the cancel; the second cancel call must not
// run the remaining callback again, so runs ends at 1.
TEST(Context, OnCancelRunsOnceAndAtOnceWhenAlreadyDone) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> runs{0};
  auto reg = ctx.OnCancel([&] { runs++; });
  auto dropped = ctx.OnCancel([&] { runs += 100; });
  dropped.Reset();
  cancel();
  cancel();
  EXPECT_EQ(runs.load(), 1);

  bool ran_now = false;
  // Registering on a context that has already ended runs the callback before OnCancel returns.
  auto late = ctx.OnCancel([&] { ran_now = true; });
  EXPECT_TRUE(ran_now);

  // On Background the callback can never run, so the count stays at 1.
  auto never = Context::Background().OnCancel([&] { runs += 1000; });
  EXPECT_EQ(runs.load(), 1);
}

// Destroying a registration while its callback runs must block until the callback finishes, so
// state the callback uses can be freed right after the registration goes away.
TEST(Context, DeregisteringWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  // The registration is kept on the heap so it can be destroyed at a chosen moment with reset.
  auto reg = std::make_unique<CancelRegistration>(ctx.OnCancel([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  }));
  std::thread canceller([c = cancel] { c(); });
  // Waits until the canceller thread has entered the callback before dropping the registration.
  EXPECT_TRUE(testing_vesk::Eventually([&] { return started.load(); }));
  reg.reset();  // must not return while the callback still runs
  EXPECT_TRUE(finished.load());
  canceller.join();
}

// Half of the 10000 children are cancelled and half are simply destroyed; afterwards the parent
// still cancels normally and runs its one callback exactly once.
TEST(Context, ManyShortLivedChildrenDoNotAccumulateOnTheParent) {
  auto [parent, cancel] = WithCancel(Context::Background());
  for (int i = 0; i < 10000; ++i) {
    auto [child, cancel_child] = WithTimeout(parent, 1h);
    if (i % 2 == 0) cancel_child();  // the odd ones are simply dropped
  }
  std::atomic<int> runs{0};
  auto reg = parent.OnCancel([&] { runs++; });
  cancel();
  EXPECT_EQ(runs.load(), 1);
}

// Races child creation on another thread against the parent's cancel for 50 rounds; every child,
// whether it was made before or after the cancel, must end up done.
TEST(Context, ChildrenMadeWhileTheParentIsCancelledAllEnd) {
  for (int round = 0; round < 50; ++round) {
    auto [parent, cancel] = WithCancel(Context::Background());
    std::vector<Context> children;
    std::thread maker([&children, p = parent] {
      for (int i = 0; i < 200; ++i) children.push_back(WithCancel(p).first);
    });
    cancel();
    maker.join();
    for (const Context& c : children) EXPECT_TRUE(c.Done());
  }
}

// With capacity 4, Close makes later sends fail, but values already buffered still drain in order
// before Receive returns nullopt.
TEST(Chan, DeliversInOrderAndDrainsAfterClose) {
  Chan<int> ch(4);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.Send(Context::Background(), 2));
  ch.Close();
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_FALSE(ch.Send(Context::Background(), 3));
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.Receive(), std::nullopt);
}

// A one-slot channel used as a wake-up signal: only the first of ten TrySend calls fills the slot,
// so repeated signals collapse into one.
TEST(Chan, OneSlotSignalCoalesces) {
  Chan<bool> wake(1);
  int offered = 0;
  for (int i = 0; i < 10; ++i) offered += wake.TrySend(true) ? 1 : 0;
  EXPECT_EQ(offered, 1);
  EXPECT_TRUE(wake.TryReceive().has_value());
  EXPECT_FALSE(wake.TryReceive().has_value());
}

// Send on a full channel blocks until the 30ms deadline and returns false; Receive on an empty
// channel returns nullopt once its context is cancelled.
TEST(Chan, BlockedCallsGiveUpWhenTheContextEnds) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  EXPECT_FALSE(ch.Send(ctx, 2));  // full until the deadline
  EXPECT_EQ(ch.Receive(), 1);
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  std::thread t([c = cancel2] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_EQ(ch.Receive(ctx2), std::nullopt);  // empty until cancelled
  t.join();
}

// Three producers each send 1 to 5000 through a 16-slot buffer to two consumers; the total 3 *
// 5000 * 5001 / 2 = 37507500 shows that no value was lost or delivered twice.
TEST(Chan, ProducersAndConsumersAcrossThreadsLoseNothing) {
  Chan<int> ch(16);
  constexpr int kPerProducer = 5000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&] {
      for (int i = 1; i <= kPerProducer; ++i) ch.Send(Context::Background(), i);
    });
  }
  std::atomic<long> sum{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < 2; ++c) {
    consumers.emplace_back([&] {
      while (auto v = ch.Receive()) sum += *v;
    });
  }
  for (auto& t : producers) t.join();
  // Close comes only after every producer has finished, so the consumers drain what is left and
  // leave their loops on nullopt.
  ch.Close();
  for (auto& t : consumers) t.join();
  EXPECT_EQ(sum.load(), 3L * kPerProducer * (kPerProducer + 1) / 2);
}

}  // namespace
}  // namespace base
