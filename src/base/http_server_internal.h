// Pieces shared by the parts of the HTTP server: request targets (http_server_router.cc), the
// writer of a response on a connection (http_server_response.cc), the serving of one connection
// (http_server_conn.cc), listeners, the accept loop and closing (http_server.cc), and the
// platform's sockets beneath them (http_server_posix.cc, http_server_win.cc).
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
#include <vector>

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

// ---- Platform (http_server_posix.cc, http_server_win.cc) -------------------------------------

// A socket as the platform names it: a descriptor, or a Winsock SOCKET.
#ifdef _WIN32
using Socket = uintptr_t;
inline constexpr Socket kNoSocket = ~Socket{0};  // INVALID_SOCKET
#else
using Socket = int;
inline constexpr Socket kNoSocket = -1;
#endif

// Which file a path names: the device (or volume) and the file's number on it.
struct FileId {
  uint64_t device = 0;
  uint64_t index = 0;
  bool operator==(const FileId&) const = default;
};

// A listening socket of a server.
struct Listener {
  Socket s = kNoSocket;
  std::string name;            // "listen unix /x.sock", for errors
  std::string unix_path;       // removed on close when it is still our socket
  std::optional<FileId> file;  // the socket file at `unix_path` as we made it
};

// Listens on a new Unix-domain stream socket at `path`, made owner-only before it listens. An
// existing file at `path` is left alone. Errors start "listen unix <path>: ".
Result<Listener> ListenUnixSocket(const std::string& path);

// Listens on TCP at `host` (empty: every address; an IPv4 address of a name is preferred) and
// `port` (digits). Errors start with `name`.
Result<Socket> ListenTcpSocket(const std::string& name, const std::string& host,
                               const std::string& port);

// The address `s` is bound to, as "ip:port" ("[ip]:port" for IPv6).
std::string LocalAddress(Socket s);

// What taking a connection from a listener gave.
struct Accepted {
  enum class Kind {
    kConn,     // `s` and `remote` hold a new connection
    kNone,     // no connection waits
    kBackOff,  // out of descriptors or memory: try again a little later
    kFailed,   // the listener fails with the errno `err`
  };
  Kind kind = Kind::kNone;
  Socket s = kNoSocket;  // non-blocking, not inherited by child processes
  std::string remote;    // "127.0.0.1:53144", "[::1]:53144", or "@" on a Unix socket
  int err = 0;
};

// Takes the next connection waiting on the non-blocking `listener`. Tries again by itself when
// interrupted or when a connection went away before it was taken.
Accepted AcceptConn(Socket listener);

void CloseSocket(Socket s);
// Shuts both directions of `s` down.
void ShutdownSocket(Socket s);

// The id of the file at `path`, or nothing when it cannot be read.
std::optional<FileId> SocketFileId(const std::string& path);
void RemoveSocketFile(const std::string& path);

// What a server holds of the platform: the wake-up of its accept loop and the watching of its
// clients' hang-ups.
//
// Thread safety: every method may be called from any thread.
class ServerPlatform {
 public:
  ServerPlatform();
  ~ServerPlatform();
  ServerPlatform(const ServerPlatform&) = delete;
  ServerPlatform& operator=(const ServerPlatform&) = delete;

  // 0 when the server can serve; otherwise the errno that says why not.
  int error() const;

  // Ends the current or next `WaitForConnections` or `Pause` early.
  void Wake();

  // Waits until connections wait on some of `listeners` or `Wake` is called; true for each
  // listener with connections waiting. Fails with "http: serve: " and the cause.
  Result<std::vector<bool>> WaitForConnections(std::span<const Socket> listeners);

  // Waits `d`, or until woken by a `Wake` that no `WaitForConnections` has taken yet.
  void Pause(std::chrono::milliseconds d);

  // Starts watching hang-ups unless it runs; without it nothing is watched.
  void StartWatching();
  // Stops watching and drops every watch.
  void StopWatching();

  // The socket of a connection over the connected, non-blocking `s`, its hang-ups watched
  // while watching runs. Where shutting a socket down does not wake a wait on it, its waits
  // also end once `aborted` is set. It does not close `s`.
  std::unique_ptr<ConnSocket> NewConnSocket(Socket s, const std::atomic<bool>* aborted);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A connection socket over the connected, non-blocking descriptor `fd`, without hang-up
// watching. It does not close `fd`. For fuzz targets that drive `ServeConnection`; POSIX only.
std::unique_ptr<ConnSocket> NewConnSocket(int fd);

}  // namespace base::http::server_internal
