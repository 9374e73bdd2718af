// The Windows side of the HTTP server, on Winsock: listening sockets (AF_UNIX as Windows 10 and
// later have it, and TCP), accepting, the accept loop's wait with WSAPoll, hang-up watching, and
// socket reads and writes.
//
// WSAPoll cannot wait on an event, so the accept loop's wake-up is a UDP socket on the loopback
// address that sends itself a datagram. A connection waiting for its client also checks, every
// 50 ms, whether the server has been closed: shutting a socket down from another thread does
// not wake a WSAPoll on it.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <afunix.h>
#include <windows.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/errno_text.h"
#include "base/http_server.h"
#include "base/http_server_internal.h"
#include "base/win_internal.h"

namespace base::http {
namespace {

using server_internal::ConnSocket;
using server_internal::SteadyTime;

// The longest single wait of a connection, so that a closed server is noticed.
constexpr std::chrono::milliseconds kSlice{50};

std::string SocketErrorText() { return ErrnoText(win::LastSocketErrno()); }

bool SetNonblocking(SOCKET s) {
  u_long on = 1;
  return ioctlsocket(s, static_cast<long>(FIONBIO), &on) == 0;
}

// Waits until `s` is ready for `events`, `deadline` passes or `aborted` is set: 1 when ready
// (or hung up), 0 past the deadline or when aborted, -1 on a poll failure.
int WaitSocket(SOCKET s, short events, SteadyTime deadline, const std::atomic<bool>* aborted) {
  for (;;) {
    if (aborted != nullptr && aborted->load()) return 0;
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    WSAPOLLFD p{s, events, 0};
    const int timeout = static_cast<int>(std::min<int64_t>(left.count(), kSlice.count()));
    const int r = WSAPoll(&p, 1, timeout);
    if (r != 0) return r < 0 ? -1 : 1;
  }
}

std::string FormatAddress(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  return "@";
}

// ---- Wake-ups ------------------------------------------------------------------------------

// A UDP socket on the loopback address that wakes a WSAPoll on it by sending itself a byte.
class WakeSocket {
 public:
  WakeSocket() {
    s_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s_ == INVALID_SOCKET) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr_;
    if (bind(s_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(s_, reinterpret_cast<sockaddr*>(&addr_), &len) != 0 || !SetNonblocking(s_)) {
      closesocket(s_);
      s_ = INVALID_SOCKET;
    }
  }
  ~WakeSocket() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
  }
  WakeSocket(const WakeSocket&) = delete;
  WakeSocket& operator=(const WakeSocket&) = delete;

  bool valid() const { return s_ != INVALID_SOCKET; }
  SOCKET get() const { return s_; }

  void Wake() {
    const char byte = 1;
    sendto(s_, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_);
  }

  void Drain() {
    char buf[64];
    while (recv(s_, buf, sizeof buf, 0) > 0) {
    }
  }

 private:
  SOCKET s_ = INVALID_SOCKET;
  sockaddr_in addr_{};
};

// ---- Hang-up watching ----------------------------------------------------------------------

// Cancels request contexts when their clients hang up: one thread polls the socket of every
// request whose handler is running. A socket that turns readable is peeked at: no data means
// the client has gone. One with data waiting (a client that sends its next request early) is
// not watched further for that request, as its hang-up could not be told from the data.
//
// Thread safety: every method may be called from any thread; `mu_` guards the table of watches,
// so an event for a watch already removed is ignored.
class HangupWatcher {
 public:
  ~HangupWatcher() { Stop(); }

  void Start() {
    std::lock_guard lock(mu_);
    if (thread_.joinable()) return;
    stop_ = false;
    try {
      thread_ = std::thread([this] { Loop(); });
    } catch (const std::system_error&) {
      // No thread to be had: requests are served without hang-up watching.
    }
  }

  void Stop() {
    std::thread thread;
    {
      std::lock_guard lock(mu_);
      if (!thread_.joinable()) return;
      stop_ = true;
      cv_.notify_all();
      thread = std::move(thread_);
    }
    thread.join();
    std::lock_guard lock(mu_);
    watches_.clear();
  }

  // Calls `cancel` once when the peer of `s` hangs up, until `Unwatch(id)` with the id
  // returned; 0 when nothing is watched (the watcher is not running).
  uint64_t Watch(SOCKET s, CancelFunc cancel) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) return 0;
    const uint64_t id = next_id_++;
    watches_.emplace(id, Watched{s, std::move(cancel), true});
    cv_.notify_all();
    return id;
  }

  void Unwatch(uint64_t id) {
    std::lock_guard lock(mu_);
    watches_.erase(id);
  }

 private:
  struct Watched {
    SOCKET s;
    CancelFunc cancel;
    bool active;  // false once fired or once data arrived
  };

  void Loop() {
    for (;;) {
      std::vector<WSAPOLLFD> fds;
      std::vector<uint64_t> ids;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] {
          return stop_ || std::any_of(watches_.begin(), watches_.end(),
                                      [](const auto& w) { return w.second.active; });
        });
        if (stop_) return;
        for (const auto& [id, w] : watches_) {
          if (!w.active) continue;
          fds.push_back(WSAPOLLFD{w.s, POLLRDNORM, 0});
          ids.push_back(id);
        }
      }
      if (WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), static_cast<INT>(kSlice.count())) <=
          0) {
        continue;
      }
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        CancelFunc cancel;
        bool fire = false;
        {
          std::lock_guard lock(mu_);
          auto it = watches_.find(ids[i]);
          if (it == watches_.end() || !it->second.active) continue;
          it->second.active = false;
          char byte = 0;
          const int n = recv(fds[i].fd, &byte, 1, MSG_PEEK);
          const bool gone = (fds[i].revents & (POLLHUP | POLLERR)) != 0 || n == 0 ||
                            (n < 0 && WSAGetLastError() != WSAEWOULDBLOCK);
          if (gone) {
            cancel = it->second.cancel;
            fire = true;
          }
        }
        if (fire) cancel();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
  std::map<uint64_t, Watched> watches_;
  uint64_t next_id_ = 1;
};

// ---- Connection sockets ----------------------------------------------------------------------

// A connected, non-blocking socket as a connection's socket, its hang-ups watched by `watcher`.
// Waits end early once `aborted` is set. It does not close the socket.
class WinConnSocket final : public ConnSocket {
 public:
  WinConnSocket(SOCKET s, HangupWatcher* watcher, const std::atomic<bool>* aborted)
      : s_(s), watcher_(watcher), aborted_(aborted) {}
  ~WinConnSocket() override { UnwatchHangup(); }
  WinConnSocket(const WinConnSocket&) = delete;
  WinConnSocket& operator=(const WinConnSocket&) = delete;

  ReadResult ReadSome(std::string& buf, SteadyTime deadline) override {
    char chunk[16384];
    for (;;) {
      if (aborted_->load()) return ReadResult::kError;
      const int n = recv(s_, chunk, sizeof chunk, 0);
      if (n > 0) {
        buf.append(chunk, static_cast<size_t>(n));
        return ReadResult::kData;
      }
      if (n == 0) return ReadResult::kEof;
      const int err = WSAGetLastError();
      if (err == WSAEINTR) continue;
      if (err != WSAEWOULDBLOCK) return ReadResult::kError;
      const int w = WaitSocket(s_, POLLRDNORM, deadline, aborted_);
      if (aborted_->load()) return ReadResult::kError;
      if (w == 0) return ReadResult::kTimeout;
      if (w < 0) return ReadResult::kError;
    }
  }

  Result<void> Send(std::span<const std::string_view> pieces,
                    std::chrono::milliseconds stall_limit) override {
    std::vector<WSABUF> bufs;
    bufs.reserve(pieces.size());
    for (std::string_view piece : pieces) {
      // WSABUF lengths are 32 bits: split larger pieces.
      while (!piece.empty()) {
        const auto take = static_cast<ULONG>(std::min<size_t>(piece.size(), 1u << 30));
        bufs.push_back(WSABUF{take, const_cast<char*>(piece.data())});
        piece.remove_prefix(take);
      }
    }
    size_t at = 0;
    while (at < bufs.size()) {
      if (aborted_->load()) return Error("http: write response: " + ErrnoText(ECONNABORTED));
      DWORD sent = 0;
      if (WSASend(s_, &bufs[at], static_cast<DWORD>(bufs.size() - at), &sent, 0, nullptr,
                  nullptr) != 0) {
        const int err = WSAGetLastError();
        if (err == WSAEINTR) continue;
        if (err != WSAEWOULDBLOCK) return Error("http: write response: " + SocketErrorText());
        const int w =
            WaitSocket(s_, POLLWRNORM, std::chrono::steady_clock::now() + stall_limit, aborted_);
        if (aborted_->load()) return Error("http: write response: " + ErrnoText(ECONNABORTED));
        if (w == 0) return Error("http: write response: i/o timeout");
        if (w < 0) return Error("http: write response: " + SocketErrorText());
        continue;
      }
      size_t left = sent;
      while (left > 0 && at < bufs.size()) {
        const size_t take = std::min<size_t>(left, bufs[at].len);
        bufs[at].buf += take;
        bufs[at].len -= static_cast<ULONG>(take);
        left -= take;
        if (bufs[at].len == 0) ++at;
      }
    }
    return Ok();
  }

  void CloseWrite() override { shutdown(s_, SD_SEND); }

  void WatchHangup(CancelFunc cancel) override {
    if (watcher_ == nullptr) return;
    UnwatchHangup();
    watch_id_ = watcher_->Watch(s_, std::move(cancel));
  }

  void UnwatchHangup() override {
    if (watcher_ == nullptr || watch_id_ == 0) return;
    watcher_->Unwatch(watch_id_);
    watch_id_ = 0;
  }

 private:
  const SOCKET s_;
  HangupWatcher* const watcher_;
  const std::atomic<bool>* const aborted_;
  uint64_t watch_id_ = 0;
};

}  // namespace

// ---- Platform layer --------------------------------------------------------------------------

namespace server_internal {

static_assert(std::is_same_v<Socket, SOCKET>);
static_assert(kNoSocket == INVALID_SOCKET);

// A socket file is a reparse point: it is not followed.
std::optional<FileId> SocketFileId(const std::string& path) {
  win::Handle h(CreateFileW(
      win::Widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!h.valid() || !GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
  return FileId{info.dwVolumeSerialNumber,
                (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

Result<Listener> ListenUnixSocket(const std::string& path) {
  std::string name = "listen unix " + path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return Error(name + ": invalid socket path length");
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (int err = win::StartWinsock(); err != 0) return Error(name + ": " + ErrnoText(err));
  SOCKET s = socket(AF_UNIX, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return Error(name + ": " + SocketErrorText());
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  auto fail = [&](bool bound, int err) {
    closesocket(s);
    if (bound) DeleteFileW(win::Widen(path).c_str());
    return Error(name + ": " + ErrnoText(err));
  };
  if (bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(false, win::LastSocketErrno());
  }
  // Owner-only before listen(): nobody can connect until then, and connecting needs write
  // access to the socket file.
  if (int err = win::SetOwnerOnly(path, true); err != 0) return fail(true, err);
  std::optional<FileId> id = SocketFileId(path);
  if (listen(s, SOMAXCONN) != 0 || !SetNonblocking(s)) return fail(true, win::LastSocketErrno());
  return Listener{s, name, path, id};
}

Result<Socket> ListenTcpSocket(const std::string& name, const std::string& host,
                               const std::string& port) {
  if (int err = win::StartWinsock(); err != 0) return Error(name + ": " + ErrnoText(err));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int gai = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (gai != 0) {
    return Error(name + ": lookup " + host + ": " +
                 ErrnoText(win::ErrnoFromSystem(static_cast<DWORD>(gai))));
  }
  if (found == nullptr) return Error(name + ": lookup " + host + ": no address");
  const addrinfo* pick = found;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  SOCKET s = socket(pick->ai_family, SOCK_STREAM, IPPROTO_TCP);
  int err = s == INVALID_SOCKET ? win::LastSocketErrno() : 0;
  if (s != INVALID_SOCKET) {
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    // Nobody else may bind the same port while we listen (SO_REUSEADDR means that on Windows).
    BOOL one = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
    if (bind(s, pick->ai_addr, static_cast<int>(pick->ai_addrlen)) != 0 ||
        listen(s, SOMAXCONN) != 0 || !SetNonblocking(s)) {
      err = win::LastSocketErrno();
      closesocket(s);
      s = INVALID_SOCKET;
    }
  }
  freeaddrinfo(found);
  if (s == INVALID_SOCKET) return Error(name + ": " + ErrnoText(err));
  return s;
}

std::string LocalAddress(Socket s) {
  sockaddr_storage bound{};
  int len = sizeof bound;
  getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len);
  return FormatAddress(bound);
}

Accepted AcceptConn(Socket listener) {
  for (;;) {
    sockaddr_storage peer{};
    int len = sizeof peer;
    SOCKET s = accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
    if (s != INVALID_SOCKET) {
      SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
      if (!SetNonblocking(s)) {
        closesocket(s);
        continue;
      }
      if (peer.ss_family == AF_INET || peer.ss_family == AF_INET6) {
        BOOL one = TRUE;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
      }
      return Accepted{.kind = Accepted::Kind::kConn, .s = s, .remote = FormatAddress(peer)};
    }
    const int err = WSAGetLastError();
    if (err == WSAEWOULDBLOCK) return Accepted{.kind = Accepted::Kind::kNone};
    if (err == WSAEINTR || err == WSAECONNRESET || err == WSAECONNABORTED) continue;
    if (err == WSAEMFILE || err == WSAENOBUFS) return Accepted{.kind = Accepted::Kind::kBackOff};
    return Accepted{.kind = Accepted::Kind::kFailed,
                    .err = win::ErrnoFromSystem(static_cast<DWORD>(err))};
  }
}

void CloseSocket(Socket s) { closesocket(s); }

void ShutdownSocket(Socket s) { shutdown(s, SD_BOTH); }

void RemoveSocketFile(const std::string& path) { DeleteFileW(win::Widen(path).c_str()); }

// Winsock is started first; the accept loop's wake-up is a WakeSocket.
struct ServerPlatform::Impl {
  int winsock_error = win::StartWinsock();
  std::unique_ptr<WakeSocket> wake = winsock_error == 0 ? std::make_unique<WakeSocket>() : nullptr;
  HangupWatcher watcher;
};

ServerPlatform::ServerPlatform() : impl_(std::make_unique<Impl>()) {}
ServerPlatform::~ServerPlatform() = default;

int ServerPlatform::error() const {
  if (impl_->winsock_error != 0) return impl_->winsock_error;
  if (!impl_->wake || !impl_->wake->valid()) return EMFILE;
  return 0;
}

void ServerPlatform::Wake() {
  if (impl_->wake && impl_->wake->valid()) impl_->wake->Wake();
}

Result<std::vector<bool>> ServerPlatform::WaitForConnections(std::span<const Socket> listeners) {
  std::vector<WSAPOLLFD> fds;
  fds.reserve(listeners.size() + 1);
  fds.push_back(WSAPOLLFD{impl_->wake->get(), POLLRDNORM, 0});
  for (Socket s : listeners) fds.push_back(WSAPOLLFD{s, POLLRDNORM, 0});
  if (WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), -1) < 0) {
    return Error("http: serve: " + SocketErrorText());
  }
  if (fds[0].revents != 0) impl_->wake->Drain();
  std::vector<bool> ready(listeners.size());
  for (size_t i = 0; i < listeners.size(); ++i) ready[i] = fds[i + 1].revents != 0;
  return ready;
}

void ServerPlatform::Pause(std::chrono::milliseconds d) {
  WSAPOLLFD w{impl_->wake->get(), POLLRDNORM, 0};
  WSAPoll(&w, 1, static_cast<INT>(d.count()));
}

void ServerPlatform::StartWatching() { impl_->watcher.Start(); }

void ServerPlatform::StopWatching() { impl_->watcher.Stop(); }

std::unique_ptr<ConnSocket> ServerPlatform::NewConnSocket(Socket s,
                                                          const std::atomic<bool>* aborted) {
  return std::make_unique<WinConnSocket>(s, &impl_->watcher, aborted);
}

}  // namespace server_internal

}  // namespace base::http
