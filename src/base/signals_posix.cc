// SIGINT and SIGTERM as context cancellation on POSIX systems: a handler writes the signal number
// into a pipe (the self-pipe technique, since a handler may do almost nothing else), and one
// watcher thread reads it and cancels every registered context.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "base/signals.h"

namespace base {
namespace {

constexpr std::array<int, 2> kSignals = {SIGINT, SIGTERM};

std::atomic<int> g_signal_pipe{-1};  // write end, for the handler

void OnSignal(int sig) {
  int saved = errno;
  auto byte = static_cast<unsigned char>(sig);
  ssize_t n = ::write(g_signal_pipe.load(std::memory_order_relaxed), &byte, 1);
  (void)n;  // a full pipe already holds a wake-up
  errno = saved;
}

// Thread safety: `mu_` guards the registry and the installed handlers. Contexts are cancelled,
// and registrations dropped, outside it, since their callbacks take it.
class SignalWatcher {
 public:
  static SignalWatcher& Get() {
    static SignalWatcher* watcher = new SignalWatcher();  // never destroyed: its thread runs on
    return *watcher;
  }

  std::pair<Context, CancelFunc> Notify(const Context& parent) {
    auto [ctx, cancel] = WithCancel(parent);
    if (read_fd_ < 0) return {ctx, cancel};  // no pipe: only the parent and `cancel` end it
    uint64_t id = 0;
    {
      std::lock_guard lock(mu_);
      id = next_id_++;
      entries_[id].cancel = cancel;
      if (!installed_) InstallLocked();
    }
    CancelRegistration reg = ctx.OnCancel([this, id] { Remove(id); });
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(id);
      if (it != entries_.end()) it->second.reg = std::move(reg);
    }
    return {ctx, cancel};  // `reg`, when its entry is already gone, is dropped unlocked
  }

 private:
  struct Entry {
    CancelFunc cancel;
    CancelRegistration reg;
  };

  SignalWatcher() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    read_fd_ = fds[0];
    g_signal_pipe.store(fds[1]);
    std::thread([this] { Loop(); }).detach();
  }

  // Runs on the cancelling thread, as the context's cancellation callback.
  void Remove(uint64_t id) {
    Entry removed;
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(id);
      if (it == entries_.end()) return;
      removed = std::move(it->second);
      entries_.erase(it);
      if (entries_.empty() && installed_) RestoreLocked();
    }
  }

  void Loop() {
    for (;;) {
      unsigned char byte = 0;
      ssize_t n = ::read(read_fd_, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::map<uint64_t, Entry> fired;
      {
        std::lock_guard lock(mu_);
        fired.swap(entries_);
        if (installed_) RestoreLocked();
      }
      for (auto& [id, entry] : fired) entry.cancel();
    }
  }

  void InstallLocked() {
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &action, &saved_[i]);
    installed_ = true;
  }

  void RestoreLocked() {
    for (size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &saved_[i], nullptr);
    installed_ = false;
  }

  int read_fd_ = -1;
  std::mutex mu_;
  std::map<uint64_t, Entry> entries_;
  uint64_t next_id_ = 1;
  bool installed_ = false;
  std::array<struct sigaction, kSignals.size()> saved_ = {};
};

}  // namespace

std::pair<Context, CancelFunc> NotifyContext(const Context& parent) {
  return SignalWatcher::Get().Notify(parent);
}

}  // namespace base
