/*
 * Checks the stable sorting and partitioning helpers on vectors: equal keys must keep their input
 * order, move-only elements must sort, and a partition must keep the order inside both groups.
 */
#include "base/sort.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace base {
namespace {

using Pair = std::pair<int, std::string>;

TEST(SortTest, StableSortKeepsTiesInPlace) {
  struct Case {
    std::vector<Pair> in;
    std::vector<Pair> want;
  };
  // In the third case keys 1 and 2 each appear twice, and b before d and a before c must survive
  // the sort, which an unstable sort need not keep.
  const std::vector<Case> cases = {
      {{}, {}},
      {{{1, "a"}}, {{1, "a"}}},
      {{{2, "a"}, {1, "b"}, {2, "c"}, {1, "d"}, {0, "e"}},
       {{0, "e"}, {1, "b"}, {1, "d"}, {2, "a"}, {2, "c"}}},
      {{{5, "a"}, {5, "b"}, {5, "c"}}, {{5, "a"}, {5, "b"}, {5, "c"}}},
  };
  for (const Case& c : cases) {
    std::vector<Pair> v = c.in;
    StableSort(v, [](const Pair& a, const Pair& b) { return a.first < b.first; });
    EXPECT_EQ(v, c.want);
  }
}

TEST(SortTest, StableSortMovesOnlyElements) {
  std::vector<std::unique_ptr<int>> v;
  for (int x : {3, 1, 2}) v.push_back(std::make_unique<int>(x));
  // unique_ptr cannot be copied, so this compiles and passes only if StableSort moves elements.
  StableSort(v, [](const auto& a, const auto& b) { return *a < *b; });
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(*v[0], 1);
  EXPECT_EQ(*v[1], 2);
  EXPECT_EQ(*v[2], 3);
}

TEST(SortTest, StablePartitionKeepsBothGroupsInOrder) {
  std::vector<int> v = {1, 2, 3, 4, 5, 6, 7};
  StablePartition(v, [](int x) { return x % 3 == 0; });
  EXPECT_EQ(v, (std::vector<int>{3, 6, 1, 2, 4, 5, 7}));
  std::vector<int> none = {1, 2};
  StablePartition(none, [](int) { return false; });
  EXPECT_EQ(none, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace base
