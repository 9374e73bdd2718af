// Stable ordering of vectors. std::stable_sort and std::stable_partition use a temporary
// buffer whose standard-library call clang flags as deprecated, which stops our -Werror
// builds; these order an index list with std::sort instead, ties kept by position.
#pragma once

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <utility>
#include <vector>

namespace base {

namespace sort_internal {

// Moves `v`'s elements into the order `order` gives.
template <typename T>
void Permute(std::vector<T>& v, const std::vector<size_t>& order) {
  std::vector<T> out;
  out.reserve(v.size());
  for (size_t i : order) out.push_back(std::move(v[i]));
  v.swap(out);
}

}  // namespace sort_internal

// Sorts `v` by `less`; elements that compare equal keep their relative order.
template <typename T, typename Less>
void StableSort(std::vector<T>& v, Less less) {
  std::vector<size_t> order(v.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (less(v[a], v[b])) return true;
    if (less(v[b], v[a])) return false;
    return a < b;
  });
  sort_internal::Permute(v, order);
}

// Moves the elements for which `pred` holds to the front, each group in its old order.
template <typename T, typename Pred>
void StablePartition(std::vector<T>& v, Pred pred) {
  std::vector<size_t> order;
  order.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (pred(v[i])) order.push_back(i);
  }
  for (size_t i = 0; i < v.size(); ++i) {
    if (!pred(v[i])) order.push_back(i);
  }
  sort_internal::Permute(v, order);
}

}  // namespace base
