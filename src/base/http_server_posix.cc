// The POSIX side of the HTTP server: listening sockets (Unix-domain and TCP), the accept loop,
// one thread per connection, hang-up watching with epoll, and socket reads and writes.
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
#include <utility>
#include <vector>

#include "base/errno_text.h"
#include "base/http_server.h"
#include "base/http_server_internal.h"

namespace base::http {
namespace {

using server_internal::ConnSocket;
using server_internal::ParseLength;
using server_internal::SteadyTime;

// ---- Sockets ---------------------------------------------------------------------------------

// Waits until `fd` is ready for `events`: 1 when ready (or hung up), 0 past `deadline`, -1 on
// a poll failure.
int WaitFd(int fd, short events, SteadyTime deadline) {
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    pollfd p{fd, events, 0};
    int timeout =
        static_cast<int>(std::min<int64_t>(left.count(), std::numeric_limits<int>::max()));
    int r = poll(&p, 1, timeout);
    if (r < 0 && errno == EINTR) continue;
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
    if (epfd_ < 0 || evfd_ < 0 || epoll_ctl(epfd_, EPOLL_CTL_ADD, evfd_, &ev) != 0) {
      CloseFdsLocked();
      return;
    }
    stop_ = false;
    try {
      thread_ = std::thread([this] { Loop(); });
    } catch (const std::system_error&) {
      CloseFdsLocked();  // no thread to be had: requests are served without hang-up watching
    }
  }

  // Ends the watching thread and drops every watch.
  void Stop() {
    std::thread thread;
    {
      std::lock_guard lock(mu_);
      if (!thread_.joinable()) return;
      stop_ = true;
      uint64_t one = 1;
      (void)!write(evfd_, &one, sizeof one);
      thread = std::move(thread_);
    }
    thread.join();
    std::lock_guard lock(mu_);
    watches_.clear();
    CloseFdsLocked();
  }

  // Calls `cancel` once when the peer of `fd` hangs up, until `Unwatch(fd, id)` with the id
  // returned; 0 when nothing is watched (the watcher is not running, or epoll refused).
  uint64_t Watch(int fd, CancelFunc cancel) {
    std::lock_guard lock(mu_);
    if (epfd_ < 0) return 0;
    uint64_t id = next_id_++;
    auto it = watches_.emplace(id, std::move(cancel)).first;
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLONESHOT;  // hang-ups and errors only, not arriving data
    ev.data.u64 = id;
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      watches_.erase(it);
      return 0;
    }
    return id;
  }

  void Unwatch(int fd, uint64_t id) {
    std::lock_guard lock(mu_);
    if (watches_.erase(id) == 0) return;
    epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  }

 private:
  void Loop() {
    epoll_event events[64];
    for (;;) {
      int n = epoll_wait(epfd_, events, 64, -1);
      if (n < 0 && errno != EINTR) return;
      for (int i = 0; i < n; ++i) {
        CancelFunc cancel;
        {
          std::lock_guard lock(mu_);
          if (events[i].data.u64 == 0) {
            if (stop_) return;
            continue;
          }
          auto it = watches_.find(events[i].data.u64);
          if (it == watches_.end()) continue;
          cancel = it->second;  // the entry stays until Unwatch removes the registration
        }
        cancel();
      }
    }
  }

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
  ~PosixConnSocket() override { UnwatchHangup(); }
  PosixConnSocket(const PosixConnSocket&) = delete;
  PosixConnSocket& operator=(const PosixConnSocket&) = delete;

  ReadResult ReadSome(std::string& buf, SteadyTime deadline) override {
    char chunk[16384];
    for (;;) {
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        buf.append(chunk, static_cast<size_t>(n));
        return ReadResult::kData;
      }
      if (n == 0) return ReadResult::kEof;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return ReadResult::kError;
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
      if (!piece.empty()) iov.push_back(iovec{const_cast<char*>(piece.data()), piece.size()});
    }
    size_t at = 0;
    while (at < iov.size()) {
      msghdr msg{};
      msg.msg_iov = &iov[at];
      msg.msg_iovlen = iov.size() - at;
      ssize_t n = sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          return Error("http: write response: " + ErrnoText(errno));
        }
        int w = WaitFd(fd_, POLLOUT, std::chrono::steady_clock::now() + stall_limit);
        if (w == 0) return Error("http: write response: i/o timeout");
        if (w < 0) return Error("http: write response: " + ErrnoText(errno));
        continue;
      }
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

  void CloseWrite() override { shutdown(fd_, SHUT_WR); }

  void WatchHangup(CancelFunc cancel) override {
    if (watcher_ == nullptr) return;
    UnwatchHangup();
    watch_id_ = watcher_->Watch(fd_, std::move(cancel));
  }

  void UnwatchHangup() override {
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

// ---- Server --------------------------------------------------------------------------------

namespace {

struct Listener {
  int fd = -1;
  std::string name;       // "listen unix /x.sock", for errors
  std::string unix_path;  // removed on close when it is still our socket
  dev_t dev = 0;
  ino_t ino = 0;
};

struct Conn {
  uint64_t id = 0;
  int fd = -1;
  std::string remote;
  bool idle = true;     // waiting for a request; shut at once by Shutdown
  bool closed = false;  // fd closed by the connection's thread
  std::thread thread;
};

}  // namespace

// Thread safety: `mu` guards the listeners, the connection table, the finished threads and the
// state flags; `cv` signals changes to them. `close_mu` serialises Close and Start. Handlers run
// without any lock held.
struct Server::Impl {
  Impl(Handler h, ServerOptions o) : handler(std::move(h)), opts(o) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    base_ctx = ctx;
    base_cancel = cancel;
    wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }

  ~Impl() {
    if (wake_fd >= 0) close(wake_fd);
  }

  void Wake() {
    uint64_t one = 1;
    (void)!write(wake_fd, &one, sizeof one);
  }

  Result<void> BeginServing();
  std::optional<Error> AcceptLoop();
  Result<void> RunServing(const Context& ctx);
  void Accept(Listener& l, std::optional<Error>* failure, bool* back_off);
  void StartConn(int fd, std::string remote);
  void ServeConn(const std::shared_ptr<Conn>& c);
  void CloseListenersLocked();
  void Close();
  Result<void> Shutdown(const Context& ctx);

  const Handler handler;
  const ServerOptions opts;
  Context base_ctx = Context::Background();  // ends on Close; parent of request contexts
  CancelFunc base_cancel;
  HangupWatcher watcher;
  int wake_fd = -1;
  std::atomic<bool> shutting_down{false};

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Listener> listeners;
  std::map<uint64_t, std::shared_ptr<Conn>> conns;
  std::vector<std::thread> finished;
  uint64_t next_conn = 1;
  bool serving = false;
  bool closing = false;
  bool ctx_ended = false;

  std::mutex close_mu;
  std::thread serve_thread;
};

Result<void> Server::Impl::BeginServing() {
  std::lock_guard lock(mu);
  if (wake_fd < 0) return Error("http: serve: " + ErrnoText(EMFILE));
  if (closing) return Error("http: Server closed");
  if (serving) return Error("http: server is already serving");
  if (listeners.empty()) return Error("http: no listener to serve on");
  serving = true;
  ctx_ended = false;
  return Ok();
}

Result<void> Server::Impl::RunServing(const Context& ctx) {
  watcher.Start();
  auto reg = ctx.OnCancel([this] {
    {
      std::lock_guard lock(mu);
      ctx_ended = true;
    }
    Wake();
  });
  std::optional<Error> failure = AcceptLoop();
  reg.Reset();
  bool close_now = false;
  {
    std::lock_guard lock(mu);
    serving = false;
    close_now = ctx_ended;
    cv.notify_all();
  }
  if (close_now) Close();
  if (failure) return *failure;
  return Ok();
}

std::optional<Error> Server::Impl::AcceptLoop() {
  std::optional<Error> last_failure;
  for (;;) {
    std::vector<std::thread> reaped;
    std::vector<pollfd> fds;
    bool stop = false;
    {
      std::lock_guard lock(mu);
      reaped.swap(finished);
      stop = closing || ctx_ended;
      fds.push_back(pollfd{wake_fd, POLLIN, 0});
      for (const Listener& l : listeners) {
        if (l.fd >= 0) fds.push_back(pollfd{l.fd, POLLIN, 0});
      }
    }
    for (auto& t : reaped) t.join();
    if (stop) break;
    if (fds.size() == 1)
      return last_failure ? *last_failure : Error("http: no listener to serve on");
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
      return Error("http: serve: " + ErrnoText(errno));
    }
    uint64_t drained = 0;
    if (fds[0].revents != 0) (void)!read(wake_fd, &drained, sizeof drained);
    bool back_off = false;
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      std::lock_guard lock(mu);
      for (Listener& l : listeners) {
        if (l.fd == fds[i].fd) Accept(l, &last_failure, &back_off);
      }
    }
    if (back_off) {
      // Out of descriptors or memory: wait a little (or until woken) before trying again.
      pollfd wake{wake_fd, POLLIN, 0};
      poll(&wake, 1, 100);
    }
  }
  return std::nullopt;
}

// Accepts every pending connection of `l`. Called with `mu` held.
void Server::Impl::Accept(Listener& l, std::optional<Error>* failure, bool* back_off) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = accept4(l.fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      if (peer.ss_family == AF_INET || peer.ss_family == AF_INET6) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      StartConn(fd, FormatAddress(peer));
      continue;
    }
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return;
    if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      *back_off = true;
      return;
    }
    *failure = Error("http: accept on " + l.name.substr(7) + ": " + ErrnoText(err));
    close(l.fd);
    l.fd = -1;
    return;
  }
}

// Starts the thread of a new connection. Called with `mu` held, so the thread cannot finish
// before its handle is stored.
void Server::Impl::StartConn(int fd, std::string remote) {
  if (closing) {
    close(fd);
    return;
  }
  auto c = std::make_shared<Conn>();
  c->id = next_conn++;
  c->fd = fd;
  c->remote = std::move(remote);
  try {
    c->thread = std::thread([this, c] { ServeConn(c); });
  } catch (const std::system_error&) {
    close(fd);  // no thread to be had: drop the connection
    return;
  }
  conns.emplace(c->id, c);
}

void Server::Impl::ServeConn(const std::shared_ptr<Conn>& c) {
  // The boundary of the connection's thread: nothing thrown while serving leaves it.
  try {
    PosixConnSocket socket(c->fd, &watcher);
    server_internal::ConnEnv env{
        .handler = &handler,
        .options = &opts,
        .base_ctx = base_ctx,
        .shutting_down = &shutting_down,
        .set_busy =
            [&](bool busy) {
              std::lock_guard lock(mu);
              if (closing) return false;
              c->idle = !busy;
              return true;
            },
    };
    server_internal::ServeConnection(socket, c->remote, env);
  } catch (...) {
  }
  std::lock_guard lock(mu);
  c->closed = true;
  close(c->fd);
  finished.push_back(std::move(c->thread));
  conns.erase(c->id);
  cv.notify_all();
  Wake();
}

// Closes every listener, removing Unix socket files that are still ours. Called with `mu` held.
void Server::Impl::CloseListenersLocked() {
  for (Listener& l : listeners) {
    if (l.fd >= 0) close(l.fd);
    l.fd = -1;
    struct stat st {};
    if (!l.unix_path.empty() && stat(l.unix_path.c_str(), &st) == 0 && st.st_dev == l.dev &&
        st.st_ino == l.ino) {
      unlink(l.unix_path.c_str());
    }
  }
  listeners.clear();
}

void Server::Impl::Close() {
  std::lock_guard close_lock(close_mu);
  {
    std::unique_lock lock(mu);
    closing = true;
    Wake();
    cv.wait(lock, [&] { return !serving; });
  }
  if (serve_thread.joinable() && serve_thread.get_id() != std::this_thread::get_id()) {
    serve_thread.join();
  }
  {
    std::lock_guard lock(mu);
    CloseListenersLocked();
    for (auto& [id, c] : conns) {
      if (!c->closed) shutdown(c->fd, SHUT_RDWR);
    }
  }
  base_cancel();
  std::vector<std::thread> reaped;
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return conns.empty(); });
    reaped.swap(finished);
  }
  for (auto& t : reaped) t.join();
  watcher.Stop();
}

Result<void> Server::Impl::Shutdown(const Context& ctx) {
  {
    std::unique_lock lock(mu);
    closing = true;
    shutting_down = true;
    Wake();
    cv.wait(lock, [&] { return !serving; });
    CloseListenersLocked();
    for (auto& [id, c] : conns) {
      if (c->idle && !c->closed) shutdown(c->fd, SHUT_RDWR);
    }
  }
  auto reg = ctx.OnCancel([this] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });
  bool drained = false;
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return conns.empty() || ctx.Done(); });
    drained = conns.empty();
  }
  reg.Reset();
  Close();
  if (drained) return Ok();
  return Wrap(ctx.Err().value_or(ContextCanceled()), "http: shutdown");
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {}

Server::~Server() { impl_->Close(); }

Result<void> Server::ListenUnix(const std::string& path) {
  std::string name = "listen unix " + path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return Error(name + ": invalid socket path length");
  }
  memcpy(addr.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(name + ": " + ErrnoText(errno));
  auto fail = [&](bool bound) {
    int err = errno;
    close(fd);
    if (bound) unlink(path.c_str());
    return Error(name + ": " + ErrnoText(err));
  };
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail(false);
  // Owner-only before listen(): nobody can connect until then.
  if (chmod(path.c_str(), 0600) != 0) return fail(true);
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return fail(true);
  if (listen(fd, SOMAXCONN) != 0) return fail(true);
  std::lock_guard lock(impl_->mu);
  if (impl_->closing) {
    close(fd);
    unlink(path.c_str());
    return Error(name + ": http: Server closed");
  }
  impl_->listeners.push_back(Listener{fd, name, path, st.st_dev, st.st_ino});
  impl_->Wake();
  return Ok();
}

Result<std::string> Server::ListenTcp(const std::string& address) {
  std::string name = "listen tcp " + address;
  std::string host;
  std::string port;
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Error(name + ": missing port in address");
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Error(name + ": too many colons in address");
  }
  auto port_number = ParseLength(port);
  if (!port_number || *port_number > 65535) return Error(name + ": invalid port");

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int gai = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (gai != 0) return Error(name + ": lookup " + host + ": " + gai_strerror(gai));
  if (found == nullptr) return Error(name + ": lookup " + host + ": no address");
  const addrinfo* pick = found;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  int fd = socket(pick->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int err = errno;
  if (fd >= 0) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, pick->ai_addr, pick->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
      err = errno;
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) return Error(name + ": " + ErrnoText(err));

  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  std::string bound_address = FormatAddress(bound);
  std::lock_guard lock(impl_->mu);
  if (impl_->closing) {
    close(fd);
    return Error(name + ": http: Server closed");
  }
  impl_->listeners.push_back(Listener{fd, "listen tcp " + bound_address, "", 0, 0});
  impl_->Wake();
  return bound_address;
}

Result<void> Server::Serve(const Context& ctx) {
  RETURN_IF_ERROR(impl_->BeginServing());
  return impl_->RunServing(ctx);
}

Result<void> Server::Start() {
  std::lock_guard close_lock(impl_->close_mu);
  RETURN_IF_ERROR(impl_->BeginServing());
  try {
    impl_->serve_thread =
        std::thread([impl = impl_.get()] { (void)impl->RunServing(Context::Background()); });
  } catch (const std::system_error& e) {
    std::lock_guard lock(impl_->mu);
    impl_->serving = false;
    impl_->cv.notify_all();
    return Error(std::string("http: start: ") + e.what());
  }
  return Ok();
}

void Server::Close() { impl_->Close(); }

Result<void> Server::Shutdown(const Context& ctx) { return impl_->Shutdown(ctx); }

namespace server_internal {

std::unique_ptr<ConnSocket> NewConnSocket(int fd) {
  return std::make_unique<PosixConnSocket>(fd, nullptr);
}

}  // namespace server_internal

}  // namespace base::http
