// Cancellation contexts, in the manner of Go's context package.
//
// A `Context` is a cheap, copyable handle on a node in a tree: cancelling a node cancels every
// context derived from it. Contexts carry an optional deadline and typed values. Every blocking
// call in the system takes a `const Context&` first and gives up when it ends; blocking
// primitives wake themselves through `OnCancel` registrations.
//
// Thread safety: every method may be called from any thread. Cancellation callbacks run on the
// thread that cancels (or, for deadlines, on the shared timer thread), never under a lock of
// ours, so they may take their own locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace base {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// The sentinel errors of an ended context: "context canceled" and "context deadline exceeded".
const Error& ContextCanceled();
const Error& DeadlineExceeded();

// A typed key for `WithValue`. Keys compare by address: declare one per value kind, e.g.
// `inline const base::ContextKey<Emitter> kEmitterKey;`.
template <typename T>
struct ContextKey {};

namespace internal {
struct CancelState;
struct ContextNode;
}  // namespace internal

// Keeps an `OnCancel` callback registered; dropping it deregisters the callback and, if the
// callback is running on another thread right now, waits for it to finish.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();

  // Deregisters now.
  void Reset();

 private:
  friend class Context;
  CancelRegistration(std::shared_ptr<internal::CancelState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  std::shared_ptr<internal::CancelState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // A context that never ends and carries no values; the root of every tree.
  static Context Background();

  // True once the context is cancelled or past its deadline.
  bool Done() const;

  // Nothing while the context is live; afterwards `ContextCanceled()` or `DeadlineExceeded()`
  // (or the cause given to the cancel function).
  std::optional<Error> Err() const;

  // `Err()` as a status, for `RETURN_IF_ERROR(ctx.Check())`.
  Result<void> Check() const;

  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends. Never returns for `Background()`.
  void Wait() const;

  // Blocks until the context ends or `timeout` passes; true when the context ended.
  bool WaitFor(Duration timeout) const;

  // Sleeps for `d` unless the context ends first; the context's error in that case.
  Result<void> Sleep(Duration d) const;

  // The value stored under `key` by this context or an ancestor, or nullptr.
  template <typename T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }

  // Runs `fn` once when the context ends; at once, on this thread, if it already has. The
  // callback stays registered while the returned registration lives.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

 private:
  friend struct ContextAccess;
  explicit Context(std::shared_ptr<const internal::ContextNode> node) : node_(std::move(node)) {}
  const void* FindValue(const void* key) const;

  std::shared_ptr<const internal::ContextNode> node_;
};

// Cancels the context it came with (and its descendants) with "context canceled", or with a
// given cause. Calling it again does nothing. Copyable; safe from any thread.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  void operator()(const Error& cause) const;

 private:
  friend struct ContextAccess;
  explicit CancelFunc(std::shared_ptr<internal::CancelState> state) : state_(std::move(state)) {}
  std::shared_ptr<internal::CancelState> state_;
};

// A child of `parent` that ends when `cancel` is called or the parent ends.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);

// A child that also ends at `deadline` (or the parent's earlier one).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);

// A child that also ends after `timeout`.
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

// A child that carries `value` under `key`; it ends with its parent.
template <typename T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value);

// A context that carries the parent's values but is never cancelled by it, for work that must
// finish after the request that started it (recording an answer, say).
Context WithoutCancel(const Context& parent);

// Implementation details below.
struct ContextAccess {
  static Context MakeValue(const Context& parent, const void* key,
                           std::shared_ptr<const void> value);
  static std::pair<Context, CancelFunc> MakeCancel(const Context& parent,
                                                   std::optional<Clock::time_point> deadline);
  static Context Detach(const Context& parent);
};

template <typename T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return ContextAccess::MakeValue(parent, &key, std::make_shared<const T>(std::move(value)));
}

}  // namespace base
