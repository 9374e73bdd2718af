// The POSIX side of the HTTP server: listening sockets (Unix-domain and TCP), accepting, the
// accept loop's wake-up, hang-up watching with epoll, and socket reads and writes.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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
#include <utility>
#include <vector>

#include "base/errno_text.h"
#include "base/http_server.h"
#include "base/http_server_internal.h"

namespace base::http {
namespace {

using server_internal::ConnSocket;
using server_internal::SteadyTime;

// ---- Sockets ---------------------------------------------------------------------------------

// Waits until `fd` is ready for `events`: 1 when ready (or hung up), 0 past `deadline`, -1 on
// a poll failure.
int WaitFd(int fd, short events, SteadyTime deadline) {
  // Recomputes the time left on every pass, so a poll interrupted by a signal (EINTR) does not
  // restart the full wait. Rounding up keeps a deadline 0.3 ms away from becoming a 0 ms poll that
  // would return at once; it waits 1 ms instead.
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    pollfd p{fd, events, 0};
    // poll takes an int count of milliseconds, so a longer wait is capped at INT_MAX (about 24.8
    // days) and the loop polls again once that passes.
    int timeout =
        static_cast<int>(std::min<int64_t>(left.count(), std::numeric_limits<int>::max()));
    int r = poll(&p, 1, timeout);
    if (r < 0 && errno == EINTR) continue;
    // Any revents counts as ready, including POLLHUP and POLLERR; the caller's next recv or
    // sendmsg reports what actually happened.
    if (r != 0) return r < 0 ? -1 : 1;
  }
}

std::string FormatAddress(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "@";
}

// ---- Hang-up watching ----------------------------------------------------------------------

// Cancels request contexts when their clients hang up: one epoll thread watches the socket of
// every request whose handler is running.
//
// Thread safety: every method may be called from any thread; `mu_` guards the table of watches
// and the epoll registrations, so an event for a watch already removed is ignored.
class HangupWatcher {
 public:
  // Joins the thread before the members it reads are destroyed.
  ~HangupWatcher() { Stop(); }

  // Starts the watching thread unless it runs. Without it, nothing is watched.
  void Start() {
    std::lock_guard lock(mu_);
    if (thread_.joinable()) return;
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    evfd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    // The eventfd is registered with data 0, which no watch id uses. On any failure both
    // descriptors are closed and epfd_ stays -1, so Watch returns 0 and nothing is watched.
    if (epfd_ < 0 || evfd_ < 0 || epoll_ctl(epfd_, EPOLL_CTL_ADD, evfd_, &ev) != 0) {
      CloseFdsLocked();
      return;
    }
    // Reset so that a Start after a Stop runs a new loop.
    stop_ = false;
    try {
      thread_ = std::thread([this] { Loop(); });
    } catch (const std::system_error&) {
      CloseFdsLocked();  // no thread to be had: requests are served without hang-up watching
    }
  }

  // Ends the watching thread and drops every watch.
  void Stop() {
    // The thread is moved out under the lock and joined after the lock is released, because Loop
    // takes mu_ for each event and joining while holding it would deadlock.
    std::thread thread;
    {
      std::lock_guard lock(mu_);
      if (!thread_.joinable()) return;
      stop_ = true;
      // Makes the eventfd readable, which ends epoll_wait; Loop sees data 0 with stop_ set and
      // returns.
      uint64_t one = 1;
      (void)!write(evfd_, &one, sizeof one);
      thread = std::move(thread_);
    }
    thread.join();
    std::lock_guard lock(mu_);
    // Cleared only after the join, so no cancel taken from the table runs after Stop returns.
    watches_.clear();
    CloseFdsLocked();
  }

  // Calls `cancel` once when the peer of `fd` hangs up, until `Unwatch(fd, id)` with the id
  // returned; 0 when nothing is watched (the watcher is not running, or epoll refused).
  uint64_t Watch(int fd, CancelFunc cancel) {
    std::lock_guard lock(mu_);
    if (epfd_ < 0) return 0;
    // Ids start at 1 and only grow, so a late event for a removed watch finds no entry.
    uint64_t id = next_id_++;
    auto it = watches_.emplace(id, std::move(cancel)).first;
    epoll_event ev{};
    // EPOLLONESHOT disables the registration after its first event, so `cancel` runs at most once
    // per watch even though epoll also reports EPOLLHUP and EPOLLERR without being asked.
    ev.events = EPOLLRDHUP | EPOLLONESHOT;  // hang-ups and errors only, not arriving data
    ev.data.u64 = id;
    // On failure the entry is removed again, so the table holds only registered descriptors.
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      watches_.erase(it);
      return 0;
    }
    return id;
  }

  void Unwatch(int fd, uint64_t id) {
    std::lock_guard lock(mu_);
    // Nothing to remove when the watch is already gone, for example after Stop cleared the table
    // and closed epfd_.
    if (watches_.erase(id) == 0) return;
    epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  }

 private:
  void Loop() {
    epoll_event events[64];
    for (;;) {
      // Blocks without a timeout; at most 64 events per pass. An EINTR leaves n negative, so the
      // inner loop runs zero times and the wait starts again.
      int n = epoll_wait(epfd_, events, 64, -1);
      if (n < 0 && errno != EINTR) return;
      for (int i = 0; i < n; ++i) {
        CancelFunc cancel;
        {
          std::lock_guard lock(mu_);
          // Only Stop writes the eventfd, after setting stop_, so the counter is never drained.
          if (events[i].data.u64 == 0) {
            if (stop_) return;
            continue;
          }
          auto it = watches_.find(events[i].data.u64);
          if (it == watches_.end()) continue;
          // Copied under the lock and called after it is released, so mu_ is not held while the
          // request's cancellation runs.
          cancel = it->second;  // the entry stays until Unwatch removes the registration
        }
        cancel();
      }
    }
  }

  // Expects mu_ held. Setting -1 makes Watch refuse and keeps a second call from closing the
  // descriptors again.
  void CloseFdsLocked() {
    if (epfd_ >= 0) close(epfd_);
    if (evfd_ >= 0) close(evfd_);
    epfd_ = -1;
    evfd_ = -1;
  }

  std::mutex mu_;
  int epfd_ = -1;
  int evfd_ = -1;
  bool stop_ = false;
  std::thread thread_;
  std::map<uint64_t, CancelFunc> watches_;
  uint64_t next_id_ = 1;  // 0 marks the wake-up descriptor
};

// ---- Connection sockets ----------------------------------------------------------------------

// A connected, non-blocking socket as a connection's socket, its hang-ups watched by `watcher`
// when there is one. It does not close the descriptor.
class PosixConnSocket final : public ConnSocket {
 public:
  PosixConnSocket(int fd, HangupWatcher* watcher) : fd_(fd), watcher_(watcher) {}
  // Drops any watch, so its registration does not outlive this socket.
  ~PosixConnSocket() override { UnwatchHangup(); }
  PosixConnSocket(const PosixConnSocket&) = delete;
  PosixConnSocket& operator=(const PosixConnSocket&) = delete;

  ReadResult ReadSome(std::string& buf, SteadyTime deadline) override {
    // One call reads at most 16 KiB and returns as soon as any bytes arrive.
    char chunk[16384];
    for (;;) {
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        buf.append(chunk, static_cast<size_t>(n));
        return ReadResult::kData;
      }
      // A zero-byte recv means the peer ended its side of the stream.
      if (n == 0) return ReadResult::kEof;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return ReadResult::kError;
      // The socket is non-blocking: EAGAIN means nothing has arrived yet, so it waits for
      // readability until `deadline` and tries recv again.
      int w = WaitFd(fd_, POLLIN, deadline);
      if (w == 0) return ReadResult::kTimeout;
      if (w < 0) return ReadResult::kError;
    }
  }

  Result<void> Send(std::span<const std::string_view> pieces,
                    std::chrono::milliseconds stall_limit) override {
    std::vector<iovec> iov;
    iov.reserve(pieces.size());
    for (std::string_view piece : pieces) {
      // Empty pieces are skipped, so every entry has a nonzero length and the advance loop below
      // steps `at` past each finished entry.
      if (!piece.empty()) iov.push_back(iovec{const_cast<char*>(piece.data()), piece.size()});
    }
    size_t at = 0;
    while (at < iov.size()) {
      msghdr msg{};
      msg.msg_iov = &iov[at];
      msg.msg_iovlen = iov.size() - at;
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
      ssize_t n = sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          return Error("http: write response: " + ErrnoText(errno));
        }
        // The stall limit starts over at each wait, so a slow reader that keeps taking bytes may
        // take longer than `stall_limit` in total.
        int w = WaitFd(fd_, POLLOUT, std::chrono::steady_clock::now() + stall_limit);
        if (w == 0) return Error("http: write response: i/o timeout");
        if (w < 0) return Error("http: write response: " + ErrnoText(errno));
        continue;
      }
      // Consumes a partial send across the entries. Pieces of 10 and 20 bytes with 15 sent: the
      // first entry is finished (at = 1) and the second moves on 5 bytes, leaving 15.
      auto sent = static_cast<size_t>(n);
      while (sent > 0 && at < iov.size()) {
        size_t take = std::min(sent, iov[at].iov_len);
        iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + take;
        iov[at].iov_len -= take;
        sent -= take;
        if (iov[at].iov_len == 0) ++at;
      }
    }
    return Ok();
  }

  // Sends the end of the stream while the read side stays open for draining.
  void CloseWrite() override { shutdown(fd_, SHUT_WR); }

  void WatchHangup(CancelFunc cancel) override {
    if (watcher_ == nullptr) return;
    // One watch at a time: any earlier watch is dropped first.
    UnwatchHangup();
    watch_id_ = watcher_->Watch(fd_, std::move(cancel));
  }

  void UnwatchHangup() override {
    // An id of 0 means no watch is held, because none was set or the watcher refused it.
    if (watcher_ == nullptr || watch_id_ == 0) return;
    watcher_->Unwatch(fd_, watch_id_);
    watch_id_ = 0;
  }

 private:
  const int fd_;
  HangupWatcher* const watcher_;
  uint64_t watch_id_ = 0;
};

}  // namespace

// ---- Platform layer --------------------------------------------------------------------------

namespace server_internal {

std::optional<FileId> SocketFileId(const std::string& path) {
  struct stat st {};
  // stat follows the path; device and inode let a later check tell whether the path still names
  // the socket made here.
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

Result<Listener> ListenUnixSocket(const std::string& path) {
  std::string name = "listen unix " + path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL that addr{} zeroed, so a path of sizeof sun_path
  // bytes is refused, as is an empty one.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return Error(name + ": invalid socket path length");
  }
  memcpy(addr.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(name + ": " + ErrnoText(errno));
  // Keeps errno before close and unlink can change it; `bound` also removes the socket file that
  // bind created.
  auto fail = [&](bool bound) {
    int err = errno;
    close(fd);
    if (bound) unlink(path.c_str());
    return Error(name + ": " + ErrnoText(err));
  };
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail(false);
  // Owner-only before listen(): nobody can connect until then.
  if (chmod(path.c_str(), 0600) != 0) return fail(true);
  std::optional<FileId> id = SocketFileId(path);
  if (!id) return fail(true);
  if (listen(fd, SOMAXCONN) != 0) return fail(true);
  return Listener{fd, name, path, id};
}

Result<Socket> ListenTcpSocket(const std::string& name, const std::string& host,
                               const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_PASSIVE with no host gives the wildcard address; AI_NUMERICSERV takes the port as digits
  // only, with no service-name lookup.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int gai = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (gai != 0) return Error(name + ": lookup " + host + ": " + gai_strerror(gai));
  if (found == nullptr) return Error(name + ": lookup " + host + ": no address");
  const addrinfo* pick = found;
  // The first IPv4 result wins; with none, the first result of any family is used.
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  int fd = socket(pick->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // Saved right away for the error message in case socket() failed.
  int err = errno;
  if (fd >= 0) {
    int one = 1;
    // Lets a restarted server bind a port whose old connections are still in TIME_WAIT; the result
    // is not checked.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, pick->ai_addr, pick->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
      err = errno;
      close(fd);
      fd = -1;
    }
  }
  // Freed on both paths, and only after `pick`, which points into this list, is no longer used.
  freeaddrinfo(found);
  if (fd < 0) return Error(name + ": " + ErrnoText(err));
  return fd;
}

std::string LocalAddress(Socket s) {
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  // The result is not checked; if it fails, `bound` stays zeroed with family 0 and the address
  // reads "@".
  getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len);
  return FormatAddress(bound);
}

Accepted AcceptConn(Socket listener) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd =
        accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      // Only TCP peers get TCP_NODELAY, which sends small response pieces without waiting to
      // coalesce them.
      if (peer.ss_family == AF_INET || peer.ss_family == AF_INET6) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      return Accepted{.kind = Accepted::Kind::kConn, .s = fd, .remote = FormatAddress(peer)};
    }
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return Accepted{.kind = Accepted::Kind::kNone};
    // Retried at once: a signal, or a connection that went away before it was taken.
    if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
    // Out of descriptors or memory: the caller backs off instead of failing the listener.
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      return Accepted{.kind = Accepted::Kind::kBackOff};
    }
    return Accepted{.kind = Accepted::Kind::kFailed, .err = err};
  }
}

void CloseSocket(Socket s) { close(s); }

void ShutdownSocket(Socket s) { shutdown(s, SHUT_RDWR); }

void RemoveSocketFile(const std::string& path) { unlink(path.c_str()); }

// The accept loop's wake-up is an eventfd; hang-ups are watched with epoll.
struct ServerPlatform::Impl {
  // Negative when eventfd fails; error() then reports EMFILE.
  int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  HangupWatcher watcher;

  ~Impl() {
    if (wake_fd >= 0) close(wake_fd);
  }
};

ServerPlatform::ServerPlatform() : impl_(std::make_unique<Impl>()) {}
ServerPlatform::~ServerPlatform() = default;

int ServerPlatform::error() const { return impl_->wake_fd < 0 ? EMFILE : 0; }

// Adds 1 to the eventfd's counter; several Wakes before a wait leave one readable state.
void ServerPlatform::Wake() {
  uint64_t one = 1;
  (void)!write(impl_->wake_fd, &one, sizeof one);
}

Result<std::vector<bool>> ServerPlatform::WaitForConnections(std::span<const Socket> listeners) {
  std::vector<pollfd> fds;
  fds.reserve(listeners.size() + 1);
  fds.push_back(pollfd{impl_->wake_fd, POLLIN, 0});
  for (Socket s : listeners) fds.push_back(pollfd{s, POLLIN, 0});
  // EINTR counts as a normal return; revents start at 0, so every listener reads as not ready and
  // the caller waits again.
  if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
    return Error("http: serve: " + ErrnoText(errno));
  }
  uint64_t drained = 0;
  // Reading resets the eventfd's counter to 0, so a wake already taken does not end the next wait.
  if (fds[0].revents != 0) (void)!read(impl_->wake_fd, &drained, sizeof drained);
  std::vector<bool> ready(listeners.size());
  for (size_t i = 0; i < listeners.size(); ++i) ready[i] = fds[i + 1].revents != 0;
  return ready;
}

// Does not read the eventfd, so a pending wake stays and also ends the next WaitForConnections.
void ServerPlatform::Pause(std::chrono::milliseconds d) {
  pollfd wake{impl_->wake_fd, POLLIN, 0};
  poll(&wake, 1, static_cast<int>(d.count()));
}

void ServerPlatform::StartWatching() { impl_->watcher.Start(); }

void ServerPlatform::StopWatching() { impl_->watcher.Stop(); }

std::unique_ptr<ConnSocket> ServerPlatform::NewConnSocket(Socket s,
                                                          const std::atomic<bool>* /*aborted*/) {
  // Shutting a socket down wakes a poll on it here: `aborted` is not needed.
  return std::make_unique<PosixConnSocket>(s, &impl_->watcher);
}

// With no watcher, WatchHangup and UnwatchHangup do nothing.
std::unique_ptr<ConnSocket> NewConnSocket(int fd) {
  return std::make_unique<PosixConnSocket>(fd, nullptr);
}

}  // namespace server_internal

}  // namespace base::http
