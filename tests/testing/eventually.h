// Waits in tests: polls a condition every 2 ms until it holds or a bound runs out, so a test
// never sleeps for a guessed time and then asserts.
//   ASSERT_TRUE(testing_vesk::Eventually([&] { return store.Pending() == 1; }));
//   EXPECT_TRUE(Eventually([&] { return Exists(path); }, std::chrono::seconds(30)));
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace testing_vesk {

// How long `Eventually` waits unless told otherwise. It only keeps a broken test from hanging:
// far beyond what a healthy run needs, even under sanitizers on a busy machine, and never a
// measure of speed.
inline constexpr std::chrono::seconds kPatience{30};

// Success as soon as `condition()` is true (checked at once, then every 2 ms); failure, naming
// the bound, when it is still false after `timeout`. Blocks the calling thread meanwhile.
template <typename Condition>
::testing::AssertionResult Eventually(Condition&& condition,
                                      std::chrono::milliseconds timeout = kPatience) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() >= end) {
      return ::testing::AssertionFailure()
             << "condition still false after " << timeout.count() << " ms";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace testing_vesk
