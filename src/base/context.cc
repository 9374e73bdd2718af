/*
 * Implements cancellation contexts as chains of immutable nodes: each `Context` points at a
 * `ContextNode` linked to its parent, values are found by walking toward the root, and
 * cancellation goes to the nearest shared `CancelState`. Cancelling a state marks it done, records
 * the error, runs its registered callbacks outside its lock, then deregisters it from its parent.
 * A child hooks onto its parent by registering a callback that holds only a weak pointer to it, so
 * the parent does not keep the child alive. Deadlines go to one process-wide timer thread that
 * cancels the state with `DeadlineExceeded` when due.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace base {
namespace {

// One thread for every context deadline in the process.
class TimerThread {
 public:
  static TimerThread& Get() {
    static TimerThread* timers = new TimerThread();  // never destroyed: outlives every context
    return *timers;
  }

  // Entries sit in a multimap ordered by time, so equal deadlines coexist, and `index_` maps each
  // id to its entry so `Cancel` can erase it directly. Ids start at 1, which leaves 0 free to mean
  // "no timer" in `CancelState`. The notify wakes the loop so that an entry earlier than the one
  // it sleeps toward is seen.
  uint64_t Schedule(Clock::time_point when, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    uint64_t id = next_id_++;
    auto it = queue_.emplace(when, Entry{id, std::move(fn)});
    index_.emplace(id, it);
    cv_.notify_one();
    return id;
  }

  // An id that has already fired or been cancelled is no longer indexed, so this returns without
  // waiting for a callback that may be running.
  void Cancel(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return;
    queue_.erase(it->second);
    index_.erase(it);
  }

 private:
  struct Entry {
    uint64_t id;
    std::function<void()> fn;
  };

  // The detached thread keeps `this`; the object is never destroyed, so the pointer stays valid
  // for the thread's whole life.
  TimerThread() {
    std::thread([this] { Loop(); }).detach();
  }

  // Every wake, spurious or from `Schedule`, goes back to the top and looks at the earliest entry
  // again. Callbacks run with the lock released because they call `CancelState::Cancel`, which
  // calls back into `Cancel` here and takes `mu_`.
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      const Clock::time_point when = first->first;  // a copy: the entry may go while we wait
      if (when > Clock::now()) {
        cv_.wait_until(lock, when);
        continue;
      }
      // Both maps drop the entry before unlocking, so a `Cancel` of this id from now on finds
      // nothing.
      std::function<void()> fn = std::move(first->second.fn);
      index_.erase(first->second.id);
      queue_.erase(first);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, Entry> queue_;
  std::map<uint64_t, std::multimap<Clock::time_point, Entry>::iterator> index_;
  uint64_t next_id_ = 1;
};

}  // namespace

namespace internal {

// `done` and `err` are set together once, by the first `Cancel`. `running` and `runner` mark the
// thread running the callbacks so `Deregister` can wait for it. `parent` and `parent_registration`
// name this state's callback in its parent's list, and `timer` is its scheduled deadline, 0 for
// none.
struct CancelState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  bool running = false;
  std::thread::id runner;
  std::shared_ptr<CancelState> parent;
  uint64_t parent_registration = 0;
  uint64_t timer = 0;

  ~CancelState() {
    if (timer != 0) TimerThread::Get().Cancel(timer);
    if (parent) parent->Deregister(parent_registration);  // nobody else holds this state now
  }

  std::optional<Error> Err() {
    std::lock_guard lock(mu);
    return err;
  }

  // 0 when already cancelled: the caller then runs `fn` itself.
  uint64_t Register(std::function<void()> fn) {
    std::lock_guard lock(mu);
    if (done) return 0;
    // Ids start at 1, so a returned 0 can only mean "already cancelled".
    uint64_t id = next_id++;
    callbacks.emplace(id, std::move(fn));
    return id;
  }

  // A successful erase means the callback will never run. Otherwise it has run or sits in
  // `Cancel`'s batch, and this waits for that batch to finish, unless this thread is the one
  // running it, where waiting would block forever.
  void Deregister(uint64_t id) {
    std::unique_lock lock(mu);
    if (callbacks.erase(id) > 0) return;
    // The callback may be running on another thread; its owner is about to go away.
    cv.wait(lock, [&] { return !running || runner == std::this_thread::get_id(); });
  }

  // The first call wins. Setting `done` and taking the callbacks in one locked step means a later
  // `Register` sees `done` and runs its callback itself, so none is lost or run twice.
  void Cancel(const Error& cause) {
    std::map<uint64_t, std::function<void()>> to_run;
    uint64_t timer_id = 0;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      err = cause;
      to_run.swap(callbacks);
      running = true;
      runner = std::this_thread::get_id();
      timer_id = timer;
      timer = 0;
    }
    cv.notify_all();
    if (timer_id != 0) TimerThread::Get().Cancel(timer_id);
    // Callbacks run in id order, that is, in registration order; a child's callback cancels that
    // child here, on this thread.
    for (auto& [id, fn] : to_run) fn();
    {
      std::lock_guard lock(mu);
      running = false;
    }
    cv.notify_all();
    // The parent link is moved out under the lock, so the destructor later finds it null and does
    // not deregister a second time.
    std::shared_ptr<CancelState> from;
    uint64_t registration = 0;
    {
      std::lock_guard lock(mu);
      from = std::move(parent);
      registration = std::exchange(parent_registration, 0);
    }
    if (from) from->Deregister(registration);
  }
};

struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  std::shared_ptr<CancelState> cancel;  // nearest cancellation scope; null: never ends
  const void* key = nullptr;
  std::shared_ptr<const void> value;
};

}  // namespace internal

using internal::CancelState;
using internal::ContextNode;

// Allocated and never freed, so the references stay valid even during static destruction.
const Error& ContextCanceled() {
  static const Error* err = new Error("context canceled");
  return *err;
}

const Error& DeadlineExceeded() {
  static const Error* err = new Error("context deadline exceeded");
  return *err;
}

// CancelRegistration

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { Reset(); }

// An id of 0 means nothing is registered, which is also what `OnCancel` returns when the context
// had already ended. `Deregister` may block while the callback runs on another thread.
void CancelRegistration::Reset() {
  if (state_ && id_ != 0) state_->Deregister(id_);
  state_.reset();
  id_ = 0;
}

// Context

Context Context::Background() {
  // The root node has no cancel state, so `Done` is false, `Err` empty, and `OnCancel` never runs
  // its callback.
  static const auto* root = new std::shared_ptr<const ContextNode>(std::make_shared<ContextNode>());
  return Context(*root);
}

bool Context::Done() const {
  if (!node_->cancel) return false;
  std::lock_guard lock(node_->cancel->mu);
  return node_->cancel->done;
}

std::optional<Error> Context::Err() const {
  if (!node_->cancel) return std::nullopt;
  return node_->cancel->Err();
}

Result<void> Context::Check() const {
  if (auto err = Err()) return *err;
  return Ok();
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!node_->cancel) return std::nullopt;
  return node_->cancel->deadline;  // fixed at creation
}

// With no cancel state the context can never end, so this sleeps for ever in 24-hour steps.
void Context::Wait() const {
  if (!node_->cancel) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(node_->cancel->mu);
  node_->cancel->cv.wait(lock, [&] { return node_->cancel->done; });
}

bool Context::WaitFor(Duration timeout) const {
  if (!node_->cancel) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  std::unique_lock lock(node_->cancel->mu);
  // The predicate's result is returned, so a context that ends just as the timeout passes still
  // counts as ended.
  return node_->cancel->cv.wait_for(lock, timeout, [&] { return node_->cancel->done; });
}

Result<void> Context::Sleep(Duration d) const {
  // `done` and `err` are set in one locked step, so a true `WaitFor` guarantees `Err()` holds a
  // value.
  if (WaitFor(d)) return *Err();
  return Ok();
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  if (!node_->cancel) return {};
  // `fn` is copied into `Register`, so the local copy is still there to run when the context has
  // already ended.
  uint64_t id = node_->cancel->Register(fn);
  if (id == 0) {
    fn();
    return {};
  }
  return CancelRegistration(node_->cancel, id);
}

const void* Context::FindValue(const void* key) const {
  // The nearest node with the key wins, so a value set lower in the tree shadows one set above it.
  for (const ContextNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

// CancelFunc

void CancelFunc::operator()() const {
  if (state_) state_->Cancel(ContextCanceled());
}

void CancelFunc::operator()(const Error& cause) const {
  if (state_) state_->Cancel(cause);
}

// Derivation

namespace {

// The child starts with the parent's deadline. The parent's callback reads the parent's error
// through a raw pointer; it runs only inside the parent's `Cancel`, after `err` is set and while
// the parent is alive.
std::shared_ptr<CancelState> NewChildState(const std::shared_ptr<CancelState>& parent) {
  auto state = std::make_shared<CancelState>();
  if (!parent) return state;
  state->deadline = parent->deadline;
  std::weak_ptr<CancelState> weak = state;
  CancelState* parent_raw = parent.get();
  uint64_t id = parent->Register([weak, parent_raw] {
    if (auto child = weak.lock()) child->Cancel(*parent_raw->Err());
  });
  if (id == 0) {
    state->Cancel(*parent->Err());
    return state;
  }
  // The parent may be cancelling this child on another thread already; then its callback is
  // out of the parent's list and there is nothing to deregister later.
  std::lock_guard lock(state->mu);
  if (!state->done) {
    state->parent = parent;
    state->parent_registration = id;
  }
  return state;
}

}  // namespace

std::pair<Context, CancelFunc> ContextAccess::MakeCancel(
    const Context& parent, std::optional<Clock::time_point> deadline) {
  auto state = NewChildState(parent.node_->cancel);
  // A timer is scheduled only when the new deadline comes before the inherited one. For example, a
  // parent ending at now+5s and `WithTimeout(10s)` give now+10s, which is later, so the child
  // keeps now+5s with no timer and ends through its parent.
  if (deadline && (!state->deadline || *deadline < *state->deadline)) {
    state->deadline = *deadline;
    if (*deadline <= Clock::now()) {
      state->Cancel(DeadlineExceeded());
    } else {
      std::weak_ptr<CancelState> weak = state;
      // The timer holds only a weak pointer, so it never keeps the state alive; the destructor
      // removes it.
      uint64_t timer = TimerThread::Get().Schedule(*deadline, [weak] {
        if (auto s = weak.lock()) s->Cancel(DeadlineExceeded());
      });
      // The parent or the timer may cancel the state between `Schedule` and this lock. `Cancel`
      // would then already have read `timer` as 0, so the timer is removed here instead.
      std::lock_guard lock(state->mu);
      if (state->done) {
        TimerThread::Get().Cancel(timer);
      } else {
        state->timer = timer;
      }
    }
  }
  auto node = std::make_shared<ContextNode>();
  node->parent = parent.node_;
  node->cancel = state;
  return {Context(std::move(node)), CancelFunc(state)};
}

// With no cancel state the detached context never ends, yet the parent link keeps the parent's
// values reachable.
Context ContextAccess::Detach(const Context& parent) {
  auto node = std::make_shared<ContextNode>();
  node->parent = parent.node_;
  return Context(std::move(node));
}

Context ContextAccess::MakeValue(const Context& parent, const void* key,
                                 std::shared_ptr<const void> value) {
  auto node = std::make_shared<ContextNode>();
  node->parent = parent.node_;
  // Sharing the parent's state makes a value context end exactly when its parent does.
  node->cancel = parent.node_->cancel;
  node->key = key;
  node->value = std::move(value);
  return Context(std::move(node));
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return ContextAccess::MakeCancel(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  return ContextAccess::MakeCancel(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  // A timeout of zero or less gives a deadline not after now, so `MakeCancel` cancels the child at
  // once.
  return ContextAccess::MakeCancel(parent, Clock::now() + timeout);
}

Context WithoutCancel(const Context& parent) { return ContextAccess::Detach(parent); }

}  // namespace base
