// The server: listeners, the accept loop, one thread per connection, and closing and shutting
// down. The sockets beneath are the platform's (http_server_posix.cc, http_server_win.cc).
#include "base/http_server.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/errno_text.h"
#include "base/http_server_internal.h"

namespace base::http {
namespace {

using server_internal::Accepted;
using server_internal::CloseSocket;
using server_internal::kNoSocket;
using server_internal::Listener;
using server_internal::Socket;

// Shared by the server's table and the connection's own thread, which holds a copy of this pointer
// until it has removed itself from `conns`.
struct Conn {
  uint64_t id = 0;
  Socket s = kNoSocket;
  std::string remote;
  // Switched by the connection through `set_busy` under `mu`; `Shutdown` aborts only connections
  // that are idle at that moment.
  bool idle = true;                  // waiting for a request; shut at once by Shutdown
  bool closed = false;               // socket closed by the connection's thread
  // `NewConnSocket` gets a pointer to this flag, so the socket can tell an outside abort from a
  // client that hung up.
  std::atomic<bool> aborted{false};  // ended from outside its thread
  std::thread thread;
};

}  // namespace

// Thread safety: `mu` guards the listeners, the connection table, the finished threads and the
// state flags; `cv` signals changes to them. `close_mu` serialises Close and Start. Handlers run
// without any lock held.
struct Server::Impl {
  // `base_ctx` is a cancellable child of the background context; `Close` cancels it, which ends
  // every request context derived from it.
  Impl(Handler h, ServerOptions o) : handler(std::move(h)), opts(o) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    base_ctx = ctx;
    base_cancel = cancel;
  }

  void Wake() { platform.Wake(); }

  Result<void> BeginServing();
  std::optional<Error> AcceptLoop();
  Result<void> RunServing(const Context& ctx);
  void Accept(Listener& l, std::optional<Error>* failure, bool* back_off);
  void StartConn(Socket s, std::string remote);
  void ServeConn(const std::shared_ptr<Conn>& c);
  void CloseListenersLocked();
  void AbortConnLocked(Conn& c);
  void Close();
  Result<void> Shutdown(const Context& ctx);

  const Handler handler;
  const ServerOptions opts;
  Context base_ctx = Context::Background();  // ends on Close; parent of request contexts
  CancelFunc base_cancel;
  server_internal::ServerPlatform platform;
  // Read by connections through `ConnEnv`, so a busy connection can close after its current
  // response once `Shutdown` began.
  std::atomic<bool> shutting_down{false};

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Listener> listeners;
  std::map<uint64_t, std::shared_ptr<Conn>> conns;
  // Threads of ended connections. A thread cannot join itself, so `AcceptLoop` or `Close` joins
  // them later.
  std::vector<std::thread> finished;
  uint64_t next_conn = 1;
  bool serving = false;
  bool closing = false;
  // Set when the context given to `Serve` ends; tells `RunServing` to close the whole server once
  // accepting stops.
  bool ctx_ended = false;

  std::mutex close_mu;
  std::thread serve_thread;
};

Result<void> Server::Impl::BeginServing() {
  std::lock_guard lock(mu);
  // Checks run in this order, so a platform error is reported even for a closed server.
  // `ctx_ended` is reset so a flag left by an earlier run cannot close the server.
  if (int err = platform.error(); err != 0) return Error("http: serve: " + ErrnoText(err));
  if (closing) return Error("http: Server closed");
  if (serving) return Error("http: server is already serving");
  if (listeners.empty()) return Error("http: no listener to serve on");
  serving = true;
  ctx_ended = false;
  return Ok();
}

Result<void> Server::Impl::RunServing(const Context& ctx) {
  platform.StartWatching();
  // The callback only records the end and wakes the loop; the actual `Close` happens on this
  // thread after the loop returns.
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
    // Wakes `Close` and `Shutdown`, which wait for `serving` to turn false.
    cv.notify_all();
  }
  // When `Start` launched this thread, `Close` recognises it as the serve thread and skips joining
  // itself.
  if (close_now) Close();
  if (failure) return *failure;
  return Ok();
}

// Each round reaps finished threads and snapshots the open listener sockets under `mu`. It waits
// without the lock, then accepts under `mu`. It returns nullopt when closed or cancelled, and an
// error when waiting fails or no listener is left.
std::optional<Error> Server::Impl::AcceptLoop() {
  std::optional<Error> last_failure;
  for (;;) {
    std::vector<std::thread> reaped;
    std::vector<Socket> open;
    bool stop = false;
    {
      std::lock_guard lock(mu);
      reaped.swap(finished);
      stop = closing || ctx_ended;
      for (const Listener& l : listeners) {
        if (l.s != kNoSocket) open.push_back(l.s);
      }
    }
    for (auto& t : reaped) t.join();
    if (stop) break;
    // If a TCP listener's accept failed last round, its socket is now `kNoSocket`. With no other
    // listener, `open` is empty and that accept failure is returned.
    if (open.empty()) return last_failure ? *last_failure : Error("http: no listener to serve on");
    auto ready = platform.WaitForConnections(open);
    if (!ready.ok()) return ready.error();
    bool back_off = false;
    for (size_t i = 0; i < open.size(); ++i) {
      if (!(*ready)[i]) continue;
      // Listeners are matched by socket value rather than index, because the list may have changed
      // while waiting unlocked.
      std::lock_guard lock(mu);
      for (Listener& l : listeners) {
        if (l.s == open[i]) Accept(l, &last_failure, &back_off);
      }
    }
    // Out of descriptors or memory: wait a little (or until woken) before trying again.
    if (back_off) platform.Pause(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

// Accepts every pending connection of `l`. Called with `mu` held.
void Server::Impl::Accept(Listener& l, std::optional<Error>* failure, bool* back_off) {
  // Drains the backlog: keeps accepting until nothing is pending, a transient shortage, or a hard
  // failure.
  for (;;) {
    Accepted a = server_internal::AcceptConn(l.s);
    switch (a.kind) {
      case Accepted::Kind::kConn:
        StartConn(a.s, std::move(a.remote));
        continue;
      case Accepted::Kind::kNone:
        return;
      case Accepted::Kind::kBackOff:
        *back_off = true;
        return;
      case Accepted::Kind::kFailed:
        *failure = Error("http: accept on " + l.name.substr(7) + ": " + ErrnoText(a.err));
        // The failed listener is closed and left as `kNoSocket`, so later rounds skip it.
        CloseSocket(l.s);
        l.s = kNoSocket;
        return;
    }
  }
}

// Starts the thread of a new connection. Called with `mu` held, so the thread cannot finish
// before its handle is stored.
void Server::Impl::StartConn(Socket s, std::string remote) {
  // A connection accepted after closing began is dropped at once.
  if (closing) {
    CloseSocket(s);
    return;
  }
  auto c = std::make_shared<Conn>();
  c->id = next_conn++;
  c->s = s;
  c->remote = std::move(remote);
  // `std::thread` throws `std::system_error` when no thread can be created.
  try {
    c->thread = std::thread([this, c] { ServeConn(c); });
  } catch (const std::system_error&) {
    CloseSocket(s);  // no thread to be had: drop the connection
    return;
  }
  conns.emplace(c->id, c);
}

void Server::Impl::ServeConn(const std::shared_ptr<Conn>& c) {
  // The boundary of the connection's thread: nothing thrown while serving leaves it.
  try {
    std::unique_ptr<server_internal::ConnSocket> socket = platform.NewConnSocket(c->s, &c->aborted);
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
    server_internal::ServeConnection(*socket, c->remote, env);
  } catch (...) {
  }
  std::lock_guard lock(mu);
  // `closed` is set before the socket is closed, so `AbortConnLocked` never shuts down a handle
  // this thread already released.
  c->closed = true;
  CloseSocket(c->s);
  // The thread moves its own handle into `finished` for another thread to join.
  finished.push_back(std::move(c->thread));
  conns.erase(c->id);
  cv.notify_all();
  // Wakes `Close`/`Shutdown` waiting for an empty table, and the accept loop so it reaps this
  // thread.
  Wake();
}

// Closes every listener, removing Unix socket files that are still ours. Called with `mu` held.
void Server::Impl::CloseListenersLocked() {
  for (Listener& l : listeners) {
    if (l.s != kNoSocket) CloseSocket(l.s);
    l.s = kNoSocket;
    // Removes the socket file only if its identity still matches the one recorded when listening,
    // so a file since replaced at that path stays.
    if (!l.unix_path.empty() && l.file && server_internal::SocketFileId(l.unix_path) == l.file) {
      server_internal::RemoveSocketFile(l.unix_path);
    }
  }
  listeners.clear();
}

// Ends a connection from outside its thread. Called with `mu` held.
void Server::Impl::AbortConnLocked(Conn& c) {
  if (c.closed) return;
  c.aborted = true;
  // Shuts the socket down instead of closing it, so the connection's thread still owns the handle
  // and closes it itself.
  server_internal::ShutdownSocket(c.s);
}

// Holding `close_mu` keeps `Start` from launching a serve thread mid-close. The steps run in
// order: stop the loop, join the serve thread, close listeners, abort connections, cancel request
// contexts, wait for every connection thread, join them.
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
    for (auto& [id, c] : conns) AbortConnLocked(*c);
  }
  // Cancelled after sockets are aborted, so handlers see both their writes fail and their contexts
  // end.
  base_cancel();
  std::vector<std::thread> reaped;
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return conns.empty(); });
    reaped.swap(finished);
  }
  for (auto& t : reaped) t.join();
  platform.StopWatching();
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
      if (c->idle) AbortConnLocked(*c);
    }
  }
  // Notifies `cv` when `ctx` ends, so the wait below re-checks `ctx.Done()` instead of sleeping
  // until a connection finishes.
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
  // Runs in every case; after a drain it only joins threads, otherwise it aborts the connections
  // still busy.
  Close();
  if (drained) return Ok();
  // Falls back to `ContextCanceled()` when the context reports no error.
  return Wrap(ctx.Err().value_or(ContextCanceled()), "http: shutdown");
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {}

Server::~Server() { impl_->Close(); }

Result<void> Server::ListenUnix(const std::string& path) {
  ASSIGN_OR_RETURN(Listener l, server_internal::ListenUnixSocket(path));
  std::lock_guard lock(impl_->mu);
  // The socket was made before taking the lock; if closing started meanwhile, the socket is closed
  // and its file removed.
  if (impl_->closing) {
    CloseSocket(l.s);
    server_internal::RemoveSocketFile(path);
    return Error(l.name + ": http: Server closed");
  }
  impl_->listeners.push_back(std::move(l));
  // Wakes a running accept loop, so its next round includes the new listener.
  impl_->Wake();
  return Ok();
}

Result<std::string> Server::ListenTcp(const std::string& address) {
  std::string name = "listen tcp " + address;
  std::string host;
  std::string port;
  // Splits at the last colon: "[::1]:0" gives host "::1" and port "0"; "::1:80" fails with too
  // many colons.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Error(name + ": missing port in address");
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Error(name + ": too many colons in address");
  }
  auto port_number = server_internal::ParseLength(port);
  if (!port_number || *port_number > 65535) return Error(name + ": invalid port");

  ASSIGN_OR_RETURN(Socket s, server_internal::ListenTcpSocket(name, host, port));
  std::string bound_address = server_internal::LocalAddress(s);
  std::lock_guard lock(impl_->mu);
  if (impl_->closing) {
    CloseSocket(s);
    return Error(name + ": http: Server closed");
  }
  // Named after the bound address, so a request for port 0 shows the real port in accept errors.
  impl_->listeners.push_back(Listener{s, "listen tcp " + bound_address, "", std::nullopt});
  impl_->Wake();
  return bound_address;
}

Result<void> Server::Serve(const Context& ctx) {
  RETURN_IF_ERROR(impl_->BeginServing());
  return impl_->RunServing(ctx);
}

Result<void> Server::Start() {
  // `close_mu` keeps `Close` from running between `BeginServing` and storing `serve_thread`.
  std::lock_guard close_lock(impl_->close_mu);
  RETURN_IF_ERROR(impl_->BeginServing());
  try {
    impl_->serve_thread =
        std::thread([impl = impl_.get()] { (void)impl->RunServing(Context::Background()); });
  } catch (const std::system_error& e) {
    std::lock_guard lock(impl_->mu);
    // Undoes `BeginServing` and wakes waiters, so a later `Close` does not wait forever for
    // `serving` to clear.
    impl_->serving = false;
    impl_->cv.notify_all();
    return Error(std::string("http: start: ") + e.what());
  }
  return Ok();
}

void Server::Close() { impl_->Close(); }

Result<void> Server::Shutdown(const Context& ctx) { return impl_->Shutdown(ctx); }

}  // namespace base::http
