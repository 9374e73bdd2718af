// A bounded queue shared between threads, with close: what the system calls "a queue with room
// for N" (streamed events) or "a wake-up signal with room for one" (a coalescing signal, fed with
// `TrySend`).
//
// Thread safety: every method may be called from any thread. Blocking calls give up when the
// given `Context` ends.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace base {

template <typename T>
class Chan {
 public:
  // `capacity` values fit before `Send` blocks; 0 is taken as 1.
  explicit Chan(size_t capacity = 1) : capacity_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks until there is room. False, with `value` dropped, when the queue is closed or `ctx`
  // ends first.
  bool Send(const Context& ctx, T value) {
    auto reg = ctx.OnCancel([this] { Wake(); });
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_ || ctx.Done(); });
    if (closed_ || ctx.Done()) return false;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  // Adds `value` only if there is room right now and the queue is open.
  bool TrySend(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  // Blocks until a value arrives. Nothing when the queue is closed and drained, or `ctx` ends
  // first. Values sent before `Close` are still delivered.
  std::optional<T> Receive(const Context& ctx) {
    auto reg = ctx.OnCancel([this] { Wake(); });
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty() || ctx.Done(); });
    if (items_.empty() || ctx.Done()) return std::nullopt;
    return PopLocked();
  }

  // Blocks until a value arrives or the queue is closed and drained.
  std::optional<T> Receive() { return Receive(Context::Background()); }

  // A value if one is waiting.
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    return PopLocked();
  }

  // No more sends; receivers drain what is queued, then get nothing. Idempotent.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  T PopLocked() {
    T value = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return value;
  }

  void Wake() {
    std::lock_guard lock(mu_);
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace base
