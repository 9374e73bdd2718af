// Request round trips over a Unix-domain socket: a keep-alive client on a raw socket sends small
// POST requests (a JSON body like a local API call) and reads each answer whole before sending
// the next. Reports round trips per second through the server's parser, router and writer.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/http_server.h"

namespace {

// Reads one response with a Content-Length body from `fd`, keeping extra bytes in `buf`.
bool ReadResponse(int fd, std::string& buf) {
  char chunk[16384];
  for (;;) {
    size_t head_end = buf.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      size_t at = buf.find("Content-Length: ");
      if (at == std::string::npos || at > head_end) return false;
      size_t length = std::strtoul(buf.c_str() + at + 16, nullptr, 10);
      if (buf.size() >= head_end + 4 + length) {
        buf.erase(0, head_end + 4 + length);
        return true;
      }
    }
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

void BM_UnixRoundTrip(benchmark::State& state) {
  char tmpl[] = "/tmp/http_server_bench.XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string path = dir + "/bench.sock";
  {
    base::http::Router router;
    router.Handle("POST /approvals/{id}",
                  [](base::http::ResponseWriter& w, base::http::Request& r) {
                    w.Header().Set("Content-Type", "application/json");
                    (void)w.Write("{\"id\":\"" + r.PathValue("id") + "\",\"ok\":true}\n");
                  });
    base::http::Server server(router);
    if (!server.ListenUnix(path).ok() || !server.Start().ok()) {
      state.SkipWithError("cannot listen");
      return;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      state.SkipWithError("cannot connect");
      close(fd);
      return;
    }
    const std::string body = R"({"option":"allow","actor":"bench"})";
    const std::string request =
        "POST /approvals/0123456789abcdef HTTP/1.1\r\nHost: veskd\r\nAuthorization: Bearer "
        "x\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string buf;
    for (auto _ : state) {
      if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
              static_cast<ssize_t>(request.size()) ||
          !ReadResponse(fd, buf)) {
        state.SkipWithError("round trip failed");
        break;
      }
    }
    close(fd);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_UnixRoundTrip)->UseRealTime();

}  // namespace
