// Interrupt and termination requests as context cancellation on Windows: a console control
// handler (Ctrl+C, Ctrl+Break, the console window closing, log-off and shut-down) cancels every
// registered context. The system runs the handler on a thread of its own, so it may take locks.
#include <winsock2.h>

#include <windows.h>

#include <cstdint>
#include <map>
#include <mutex>

#include "base/signals.h"

namespace base {
namespace {

BOOL WINAPI OnConsoleControl(DWORD event);

// Thread safety: `mu_` guards the registry and the installed handler. Contexts are cancelled,
// and registrations dropped, outside it, since their callbacks take it.
class SignalWatcher {
 public:
  static SignalWatcher& Get() {
    static SignalWatcher* watcher = new SignalWatcher();  // never destroyed: the handler uses it
    return *watcher;
  }

  std::pair<Context, CancelFunc> Notify(const Context& parent) {
    auto [ctx, cancel] = WithCancel(parent);
    uint64_t id = 0;
    {
      std::lock_guard lock(mu_);
      id = next_id_++;
      entries_[id].cancel = cancel;
      if (!installed_) installed_ = SetConsoleCtrlHandler(OnConsoleControl, TRUE) != FALSE;
    }
    CancelRegistration reg = ctx.OnCancel([this, id] { Remove(id); });
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(id);
      if (it != entries_.end()) it->second.reg = std::move(reg);
    }
    return {ctx, cancel};
  }

  // Cancels every registered context and hands the events back to the default handling, so
  // that a second Ctrl+C ends the program at once. False when nothing was watching.
  bool Fire() {
    std::map<uint64_t, Entry> fired;
    {
      std::lock_guard lock(mu_);
      fired.swap(entries_);
      RestoreLocked();
    }
    for (auto& [id, entry] : fired) entry.cancel();
    return !fired.empty();
  }

 private:
  struct Entry {
    CancelFunc cancel;
    CancelRegistration reg;
  };

  void Remove(uint64_t id) {
    Entry removed;
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    removed = std::move(it->second);
    entries_.erase(it);
    if (entries_.empty()) RestoreLocked();
  }

  void RestoreLocked() {
    if (!installed_) return;
    SetConsoleCtrlHandler(OnConsoleControl, FALSE);
    installed_ = false;
  }

  std::mutex mu_;
  std::map<uint64_t, Entry> entries_;
  uint64_t next_id_ = 1;
  bool installed_ = false;
};

BOOL WINAPI OnConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return SignalWatcher::Get().Fire() ? TRUE : FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

std::pair<Context, CancelFunc> NotifyContext(const Context& parent) {
  return SignalWatcher::Get().Notify(parent);
}

}  // namespace base
