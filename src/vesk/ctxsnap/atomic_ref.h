// An atomically swapped reference to an immutable value: readers load the current value without
// taking a lock of ours and keep it as long as they like; a writer builds a new value and swaps
// it in whole.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace vesk::ctxsnap::internal {

// Thread safety: `Load` and `Store` may be called from any thread at any time; the value behind
// the reference is never changed after it is stored.
template <typename T>
class AtomicRef {
 public:
  AtomicRef() = default;
  explicit AtomicRef(std::shared_ptr<const T> value) : ref_(std::move(value)) {}
  AtomicRef(const AtomicRef&) = delete;
  AtomicRef& operator=(const AtomicRef&) = delete;

  std::shared_ptr<const T> Load() const {
    std::shared_ptr<const T> value = ref_.load(std::memory_order_acquire);
#if defined(__SANITIZE_THREAD__)
    // The standard library ends a load by releasing its internal lock bit with relaxed order, so
    // the thread sanitizer cannot tell that the load's read comes before the next store's write.
    // These two annotations state that order.
    __tsan_release(const_cast<AtomicRef*>(this));
#endif
    return value;
  }

  void Store(std::shared_ptr<const T> value) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(this);
#endif
    ref_.store(std::move(value), std::memory_order_release);
  }

 private:
  std::atomic<std::shared_ptr<const T>> ref_;
};

}  // namespace vesk::ctxsnap::internal
