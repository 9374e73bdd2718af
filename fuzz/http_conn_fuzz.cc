// Feeds arbitrary bytes, cut into pieces, through a socket pair into the server's real
// connection code (the Beast parser, limits, refusals, the response writer) with a small
// router behind it. The connection must neither crash nor hang, and whatever it sends back
// must be HTTP responses.
//
// Input layout: byte 0 picks the limits, bytes 1 and 2 seed the cutting, the rest is what the
// client sends. After the last piece the client ends its side and reads until the server is
// done. The socket pair keeps packet boundaries (SOCK_SEQPACKET), so each read of the server
// gets exactly one piece, whatever the timing.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/http_server.h"
#include "base/http_server_internal.h"

namespace {

namespace http = base::http;
namespace si = base::http::server_internal;

// Longer than any honest run of one input; past it the connection counts as hung.
constexpr auto kHangLimit = std::chrono::seconds(5);

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "http_conn_fuzz: %s\n", what);
  std::abort();
}

const http::Router& TheRouter() {
  static const http::Router* router = [] {
    auto* r = new http::Router();
    r->Handle("GET /{$}", [](http::ResponseWriter& w, http::Request&) { (void)w.Write("root"); });
    r->Handle("POST /echo", [](http::ResponseWriter& w, http::Request& q) {
      w.Header().Set("Content-Type", "application/octet-stream");
      (void)w.Write(q.body);
    });
    r->Handle("GET /items/{id}", [](http::ResponseWriter& w, http::Request& q) {
      (void)w.Write(q.PathValue("id") + "|" + q.Query().Get("x"));
    });
    r->Handle("GET /stream", [](http::ResponseWriter& w, http::Request&) {
      w.Header().Set("Content-Type", "text/event-stream");
      for (int i = 0; i < 3; ++i) {
        (void)w.Write("event: n\ndata: {}\n\n");
        (void)w.Flush();
      }
    });
    r->Handle("GET /sized", [](http::ResponseWriter& w, http::Request&) {
      w.Header().Set("Content-Length", "10");
      (void)w.Write("short");  // less than declared: the connection must close
    });
    r->Handle("/empty", [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); });
    r->Handle("/throw", [](http::ResponseWriter&, http::Request&) { throw std::exception(); });
    r->Handle("/files/{rest...}", [](http::ResponseWriter& w, http::Request& q) {
      (void)w.Write(std::string(q.PathValue("rest").size() % 9000, 'f'));  // beyond one buffer
    });
    return r;
  }();
  return *router;
}

// Pieces of 1 to 64 bytes from a small generator seeded with `seed`; seed 0 gives the input
// in pieces as large as one read of the server (16 KiB).
std::vector<std::string_view> Cut(std::string_view input, uint16_t seed) {
  std::vector<std::string_view> pieces;
  uint32_t state = seed;
  while (!input.empty()) {
    state = state * 1103515245u + 12345u;
    size_t len = seed == 0 ? 16384 : 1 + (state >> 16) % 64;
    if (len > input.size()) len = input.size();
    pieces.push_back(input.substr(0, len));
    input.remove_prefix(len);
  }
  return pieces;
}

// Sends the pieces and reads everything the server answers, until it closes its end.
std::string Converse(int fd, const std::vector<std::string_view>& pieces) {
  auto give_up = std::chrono::steady_clock::now() + kHangLimit;
  std::string received;
  size_t next = 0;
  std::string_view pending = pieces.empty() ? std::string_view() : pieces[0];
  bool write_open = true;
  for (;;) {
    if (write_open && pending.empty()) {
      if (++next < pieces.size()) {
        pending = pieces[next];
      } else {
        shutdown(fd, SHUT_WR);
        write_open = false;
      }
    }
    Check(std::chrono::steady_clock::now() < give_up, "connection hung");
    pollfd p{fd, static_cast<short>(POLLIN | (write_open ? POLLOUT : 0)), 0};
    if (poll(&p, 1, 100) <= 0) continue;
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buf[65536];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        shutdown(fd, SHUT_WR);  // a refusing server drains until the client is done
        return received;
      }
      if (n > 0) received.append(buf, static_cast<size_t>(n));
    }
    if (write_open && !pending.empty() && (p.revents & POLLOUT) != 0) {
      ssize_t n = send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
      if (n > 0) pending.remove_prefix(static_cast<size_t>(n));
      if (n < 0 && errno != EAGAIN && errno != EINTR) write_open = false;  // server closed
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  http::ServerOptions options;
  // 64 bytes to 4 KiB, or the default 1 MiB, past the 64 KiB a single field can hold.
  if ((data[0] & 7) != 7) options.max_header_bytes = size_t{64} << (data[0] & 7);
  options.max_body_bytes = size_t{16} << ((data[0] >> 3) & 7);
  options.read_header_timeout = kHangLimit;
  options.read_timeout = kHangLimit;
  options.idle_timeout = kHangLimit;
  options.write_timeout = kHangLimit;
  auto seed = static_cast<uint16_t>(data[1] | data[2] << 8);
  std::string_view input(reinterpret_cast<const char*>(data + 3), size - 3);

  int fds[2];
  Check(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0,
        "socketpair failed");
  http::Handler handler = TheRouter();
  std::atomic<bool> shutting_down{false};
  std::thread server([&] {
    auto socket = si::NewConnSocket(fds[0]);
    si::ConnEnv env{
        .handler = &handler,
        .options = &options,
        .shutting_down = &shutting_down,
        .set_busy = [](bool) { return true; },
    };
    si::ServeConnection(*socket, "@", env);
    shutdown(fds[0], SHUT_RDWR);  // the client sees the end
  });
  std::string answer = Converse(fds[1], Cut(input, seed));
  server.join();
  close(fds[0]);
  close(fds[1]);
  Check(answer.empty() || answer.starts_with("HTTP/1.1 "), "the answer is not an HTTP response");
  return 0;
}
