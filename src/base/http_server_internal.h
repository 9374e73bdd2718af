// Pieces shared by the parts of the HTTP server: request targets (http_server_router.cc), the
// writer of a response on a connection (http_server_response.cc), the serving of one connection
// (http_server_conn.cc), and the platform's sockets and accept loop (http_server_posix.cc).
// Not for use outside those files, except by the fuzz targets that drive them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/http_server.h"

namespace base::http::server_internal {

using SteadyTime = std::chrono::steady_clock::time_point;

// ---- Targets and fields (http_server_router.cc) ----------------------------------------------

// Decodes %XX escapes (and '+' as a blank when asked); nothing for a malformed escape.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_blank);

// The parts of a request target.
struct Target {
  std::string raw_path;  // as sent, starting with '/'
  std::string path;      // decoded
  std::string raw_query;
};

// Splits an origin-form ("/a?b") or absolute-form ("http://host/a?b") target; nothing when it
// is neither or its path has a bad escape.
std::optional<Target> ParseTarget(std::string_view target);

// True for a non-empty HTTP token (a method, a field name).
bool IsToken(std::string_view s);

// ---- Responses (http_server_response.cc) -----------------------------------------------------

// A decimal length of digits only ("0", "1024"); nothing otherwise.
std::optional<uint64_t> ParseLength(std::string_view s);

// "HTTP/1.1 404 Not Found\r\n".
std::string StatusLine(int status);

// A complete response for a request that never reached a handler: `body` as plain text, and
// "Connection: close".
std::string PlainResponse(int status, std::string_view body);

// The socket of one connection, as the platform layer provides it.
class ConnSocket {
 public:
  enum class ReadResult { kData, kEof, kTimeout, kError };

  virtual ~ConnSocket() = default;

  // Appends what the peer sent to `buf`, waiting for data until `deadline`.
  virtual ReadResult ReadSome(std::string& buf, SteadyTime deadline) = 0;

  // Sends every byte of `pieces`, in order; each wait for room in the socket may last
  // `stall_limit`. Fails with "http: write response: " and the cause ("i/o timeout", "broken
  // pipe").
  virtual Result<void> Send(std::span<const std::string_view> pieces,
                            std::chrono::milliseconds stall_limit) = 0;

  // Ends sending: the peer reads the end of the stream. Reading goes on.
  virtual void CloseWrite() = 0;

  // Calls `cancel` once when the peer hangs up, until `UnwatchHangup`. One watch at a time;
  // a socket without hang-up watching ignores both calls.
  virtual void WatchHangup(CancelFunc cancel) = 0;
  virtual void UnwatchHangup() = 0;
};

// The writer of one response on a connection: buffers the body, chooses the framing when the
// header goes out (Content-Length, chunked, or until close), and records whether the connection
// can serve another request.
//
// Thread safety: every public method takes `mu_`.
class ConnWriter final : public ResponseWriter {
 public:
  struct Setup {
    ConnSocket* socket = nullptr;
    std::chrono::milliseconds write_timeout{};
    bool head = false;       // a HEAD request: no body goes out
    unsigned version = 11;   // 10 or 11
    bool keep_alive = true;  // what the request allows
    const std::atomic<bool>* shutting_down = nullptr;
  };

  explicit ConnWriter(Setup setup) : s_(setup) {}

  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  Result<void> Write(std::string_view data) override;
  Result<void> Flush() override;

  // Completes the response once the handler has returned; true when the connection may serve
  // another request.
  bool Finish();

  // After a handler failed: a 500 answer when nothing was sent yet; the connection closes.
  void Abort();

 private:
  enum class Framing { kNone, kLength, kChunked, kUntilClose };

  void WriteHeaderLocked(int status);
  // Sends the header (once), the buffered bytes and `extra`; with `final`, ends the body.
  Result<void> Push(std::string_view extra, bool final);
  std::string BuildHead(std::string_view extra, bool final);

  const Setup s_;
  std::mutex mu_;
  Headers header_;
  Headers sent_header_;
  int status_ = 0;
  std::optional<uint64_t> declared_;
  uint64_t written_ = 0;
  std::string buf_;
  std::string sniff_;  // the first bytes of a HEAD answer's body, never sent
  bool committed_ = false;
  Framing framing_ = Framing::kNone;
  bool close_ = false;
  std::optional<Error> failed_;
};

// ---- Connections (http_server_conn.cc) -------------------------------------------------------

// What serving a connection needs from its server.
struct ConnEnv {
  const Handler* handler = nullptr;
  const ServerOptions* options = nullptr;
  Context base_ctx = Context::Background();          // the parent of request contexts
  const std::atomic<bool>* shutting_down = nullptr;  // set: answers close their connections
  // Called when a request starts to arrive (true) and once it is answered (false). Returns
  // false when the server is closing, which ends the connection.
  std::function<bool(bool busy)> set_busy;
};

// Serves requests from `socket` in turn until the client leaves or stays quiet past the idle
// timeout, a request is refused, a handler throws, a send fails, or `env.set_busy` says the
// server is closing. Blocks. Never throws; does not close the socket.
void ServeConnection(ConnSocket& socket, const std::string& remote_addr,
                     const ConnEnv& env) noexcept;

// ---- Platform (http_server_posix.cc) ---------------------------------------------------------

// A connection socket over the connected, non-blocking descriptor `fd`, without hang-up
// watching. It does not close `fd`. For fuzz targets that drive `ServeConnection`.
std::unique_ptr<ConnSocket> NewConnSocket(int fd);

}  // namespace base::http::server_internal
