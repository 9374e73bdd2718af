/*
 * Checks the random helpers by the shape of their results and by how their values spread over many
 * draws. The tests cover byte counts and fill, lower-case hex two characters per byte, the version
 * 4 UUID layout, the half-open unit interval, integer range limits, and independent sequences per
 * thread. Most tests draw thousands of values and require them all distinct, or require full
 * coverage of the possible values, which a working source meets with near certainty.
 */
#include "base/random.h"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/matchers.h"

namespace base {
namespace {

TEST(RandomBytes, GivesTheRequestedLengthAndDiffersBetweenDraws) {
  // A length of zero must also succeed, with an empty result.
  for (size_t n : {size_t{0}, size_t{1}, size_t{32}, size_t{1000}}) {
    auto b = RandomBytes(n);
    ASSERT_TRUE(b.ok()) << b.error().Text();
    EXPECT_EQ(b->size(), n);
  }
  // 1000 random bytes that are all zero would mean the buffer was never filled.
  auto b = RandomBytes(1000);
  ASSERT_TRUE(b.ok());
  EXPECT_NE(*b, std::string(1000, '\0'));
}

TEST(RandomHex, MakesDistinctLowerCaseIdsAndTokens) {
  const std::regex kId("[0-9a-f]{16}");
  std::set<std::string> ids;
  std::set<char> digits;
  for (int i = 0; i < 2000; ++i) {
    // Eight bytes give 16 hex characters.
    auto id = RandomHex(8);
    ASSERT_TRUE(id.ok()) << id.error().Text();
    ASSERT_TRUE(std::regex_match(*id, kId)) << *id;
    ids.insert(*id);
    digits.insert(id->begin(), id->end());
  }
  // A repeat among 2000 draws of 64 bits each would be practically impossible from a working
  // source.
  EXPECT_EQ(ids.size(), 2000u);
  EXPECT_EQ(digits.size(), 16u);  // every hexadecimal digit shows up

  auto token = RandomHex(32);
  ASSERT_TRUE(token.ok());
  EXPECT_TRUE(std::regex_match(*token, std::regex("[0-9a-f]{64}"))) << *token;
}

TEST(NewUUID, IsCanonicalVersion4WithRfc4122Variant) {
  const std::regex kUUID("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  std::set<char> variants;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = NewUUID();
    ASSERT_TRUE(std::regex_match(id, kUUID)) << id;
    seen.insert(id);
    // Index 19 is the first character of the fourth group, the variant digit, which must be 8, 9,
    // a or b.
    variants.insert(id[19]);
  }
  EXPECT_EQ(seen.size(), 2000u);
  EXPECT_EQ(variants.size(), 4u);  // all of 8, 9, a and b appear
}

TEST(RandomUnit, StaysInTheHalfOpenUnitIntervalAndSpreadsOut) {
  int buckets[10] = {};
  for (int i = 0; i < 20000; ++i) {
    const double u = RandomUnit();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    // Since u < 1, u * 10 stays below 10, so the index runs from 0 to 9. For example, 0.37 falls
    // in bucket 3.
    ++buckets[static_cast<int>(u * 10)];
  }
  // Each tenth expects 2000 draws; 1500 is more than ten standard deviations away.
  for (int count : buckets) EXPECT_GT(count, 1500);
}

TEST(RandomInt, CoversExactlyTheRange) {
  std::set<int64_t> seen;
  for (int i = 0; i < 5000; ++i) {
    const int64_t v = RandomInt(100);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 100);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 100u);
  // A bound of one or less, including zero and negative values, gives 0.
  EXPECT_EQ(RandomInt(1), 0);
  EXPECT_EQ(RandomInt(0), 0);
  EXPECT_EQ(RandomInt(-5), 0);
  // The largest bound must still give a value in range.
  const int64_t big = RandomInt(std::numeric_limits<int64_t>::max());
  EXPECT_GE(big, 0);
}

TEST(RandomInt, ThreadsDrawIndependentSequences) {
  // Each thread has its own engine; if they were seeded alike they would draw alike.
  constexpr int kThreads = 8;
  std::mutex mu;
  std::set<std::vector<int64_t>> sequences;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<int64_t> seq;
      // With a range of 2^40 and eight draws per thread, two equal sequences would mean two
      // engines seeded alike.
      for (int i = 0; i < 8; ++i) seq.push_back(RandomInt(int64_t{1} << 40));
      std::lock_guard lock(mu);
      sequences.insert(seq);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(sequences.size(), static_cast<size_t>(kThreads));
}

}  // namespace
}  // namespace base
