// An HTTP/1.1 server for local APIs and front ends: listeners on Unix-domain sockets and TCP, a
// router of "METHOD /path/{param}" patterns, responses that can be streamed and flushed (event
// streams), and request contexts that end when the client hangs up.
//
// Every connection is served on a thread of its own, and requests on one connection are
// answered in turn (keep-alive). A request's body is read whole, within a size limit, before its
// handler runs. A handler answers through a `ResponseWriter`:
//
//   base::http::Router router;
//   router.Handle("GET /items/{id}", [](base::http::ResponseWriter& w, base::http::Request& r) {
//     w.Header().Set("Content-Type", "text/plain; charset=utf-8");
//     (void)w.Write("item " + r.PathValue("id") + "\n");
//   });
//   base::http::Server server(router);
//   RETURN_IF_ERROR(server.ListenUnix(socket_path));
//   return server.Serve(ctx);  // until ctx ends
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"

namespace base::http {

// The fields of a URL query ("a=1&b=x+y") in their order, decoded.
class QueryValues {
 public:
  // The first value of `key`, or "".
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  // Every value of `key`, in order.
  std::vector<std::string> All(std::string_view key) const;
  void Add(std::string_view key, std::string_view value);

  const std::vector<std::pair<std::string, std::string>>& Pairs() const { return pairs_; }
  bool empty() const { return pairs_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Decodes a query string: pairs split on '&', '+' read as a blank, %XX escapes decoded. A pair
// with a bad escape or a ';' in it is skipped; a key without '=' has the value "".
QueryValues ParseQuery(std::string_view raw_query);

// One request as a handler sees it. The server fills every field; tests may build one by hand.
struct Request {
  std::string method;     // "GET", "POST", ... as sent
  std::string target;     // the request target as sent: "/items/a%20b?x=1"
  std::string path;       // the target's path, %XX-decoded: "/items/a b"
  std::string raw_query;  // the text after '?', undecoded: "x=1"
  Headers headers;
  std::string body;
  std::string remote_addr;  // "127.0.0.1:53144", "[::1]:53144", or "@" on a Unix socket

  // Ends when the client hangs up (even while the handler writes nothing), when the handler
  // returns, or when the server is closed. Cancelled with "context canceled".
  Context ctx = Context::Background();

  // Set by the router: the pattern that matched and the values of its `{name}` segments.
  std::string pattern;
  std::vector<std::pair<std::string, std::string>> path_values;

  // The decoded value of the pattern segment `{name}`, or "" when there is none.
  std::string PathValue(std::string_view name) const;
  // The decoded query.
  QueryValues Query() const { return ParseQuery(raw_query); }
};

// What a handler writes its response through. It is valid only while the handler runs; calls
// from several threads are allowed (each call is atomic) but none after the handler returns.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The response's header fields. Changes made after `WriteHeader` (or the first `Write`) are
  // not sent. Content-Length may be set to send a body of known length; the server chooses the
  // framing otherwise.
  virtual Headers& Header() = 0;

  // Sets the status code (200 when never called). Only the first call counts; nothing is sent
  // before the first `Flush`, a full buffer, or the end of the handler.
  virtual void WriteHeader(int status) = 0;

  // Appends body bytes, writing status 200 first when no status was set. Bytes are buffered and
  // sent when the buffer fills, on `Flush`, or when the handler returns. Fails once the client
  // has gone, the server closed the connection, a send stalled past the write timeout, or the
  // status (204, 304) allows no body. Blocks while the client does not take data.
  virtual Result<void> Write(std::string_view data) = 0;

  // Sends the status, the header fields (once) and every buffered byte now. A response without
  // Content-Length then goes out chunked, so each flush reaches the client as it happens.
  // Fails as `Write` does.
  virtual Result<void> Flush() = 0;
};

// Answers one request. Runs on the connection's thread; may block (an event stream stays inside
// its handler) and should return once `r.ctx` ends. An exception escaping it is caught: the
// client gets status 500 if nothing was sent yet, and the connection is closed.
using Handler = std::function<void(ResponseWriter& w, Request& r)>;

// Writes a plain-text error: Content-Type "text/plain; charset=utf-8", X-Content-Type-Options
// "nosniff", the status, then `message` and a line feed. Write errors are ignored.
void WriteError(ResponseWriter& w, int status, std::string_view message);

// Routes requests to handlers by method and path pattern.
//
// A pattern is "[METHOD ]PATH". Without a method it matches every method; "GET" also matches
// HEAD. PATH is made of segments separated by '/':
//   - a literal segment matches itself (compared after %XX-decoding the request's segment);
//   - "{name}" matches any one non-empty segment, read back with `r.PathValue("name")`;
//   - a last segment "{name...}" matches the rest of the path, possibly empty;
//   - a PATH ending in "/" matches every path below it: "/v1/" matches "/v1/" and
//     "/v1/models", and "/" matches every path; "/{$}" matches only "/" itself.
// When several patterns match, the most specific wins: segments are compared from the left, a
// literal beating "{name}" beating the rest of a path; an exact pattern beats a subtree; a
// pattern with a method beats one without. A path no pattern matches answers 404 "404 page
// not found"; a path matched only with other methods answers 405 "Method Not Allowed" with an
// Allow header listing them.
//
// Copies share one routing table, so a Router can be given where a `Handler` is expected and
// still take routes afterwards.
//
// Thread safety: `Handle` and dispatching may be called from any thread at any time.
class Router {
 public:
  Router();

  // Registers `handler` for `pattern`. A malformed pattern, or a pattern registered twice, is a
  // programming error: the process stops with a message naming the pattern, as a failed
  // assertion would.
  void Handle(std::string_view pattern, Handler handler);

  // Dispatches `r` to the matching handler, setting `r.pattern` and `r.path_values`.
  void operator()(ResponseWriter& w, Request& r) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

struct ServerOptions {
  // Largest request body; a larger one answers 413 and closes the connection.
  size_t max_body_bytes = size_t{32} << 20;
  // Largest request line plus header fields, and largest chunk-size line or trailer section of
  // a chunked body; more answers 431 and closes the connection. So does a single field name or
  // value of 64 KiB or more, whatever this limit.
  size_t max_header_bytes = size_t{1} << 20;
  // Time allowed from a request's first byte to the end of its header fields.
  std::chrono::milliseconds read_header_timeout = std::chrono::seconds(10);
  // Time allowed from a request's first byte to the end of its body.
  std::chrono::milliseconds read_timeout = std::chrono::seconds(60);
  // How long a connection may wait for its next request before it is closed.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
  // How long one send may wait for a client that takes no data before the write fails and the
  // connection is closed.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(60);
};

// Serves HTTP/1.1 on the listeners it is given, one thread per connection.
//
// Lifecycle: construct, add listeners, then `Serve` (blocking) or `Start` (background thread).
// `Close` ends everything at once; `Shutdown` lets running requests finish first. A closed
// server does not serve again. After `Close` or `Shutdown` returns, none of the server's threads
// runs any more; the destructor closes the server too.
//
// Thread safety: every method may be called from any thread, except that `Close`, `Shutdown`
// and the destructor must not be called from inside a handler of this server (they wait for
// handlers to return).
class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on a new Unix-domain stream socket at `path`, made owner-only (0600) before it
  // accepts anything. An existing file at `path` is left alone and the call fails, e.g.
  // "listen unix /x/veskd.sock: address already in use". The file is removed when the server
  // closes.
  Result<void> ListenUnix(const std::string& path);

  // Listens on TCP at "host:port" ("127.0.0.1:7878", "[::1]:0", "localhost:0"); port 0 picks a
  // free port. Returns the bound address as "ip:port". Fails e.g. "listen tcp
  // 127.0.0.1:7878: address already in use".
  Result<std::string> ListenTcp(const std::string& address);

  // Accepts connections on every listener until the server is closed or shut down, or `ctx`
  // ends (which closes the server at once). Blocks. Ok when serving ended that way; an error
  // when there is no listener, the server is already serving or closed, or every listener
  // failed. Returns as soon as accepting stops: when another thread runs `Shutdown`, let that
  // call return before destroying the server.
  Result<void> Serve(const Context& ctx);

  // `Serve` on a background thread, until `Close` or `Shutdown`. Fails as `Serve` does for a
  // missing listener or a closed server; a later failure of every listener is not reported.
  Result<void> Start();

  // Closes the listeners and every connection at once: running requests see their contexts
  // end and their writes fail. Blocks until every handler has returned.
  void Close();

  // Stops accepting, closes idle connections, and lets running requests finish (their
  // connections close after the response) until `ctx` ends; then closes the rest as `Close`
  // does. Blocks until every handler has returned. Fails with "http: shutdown: " and the
  // context's error when requests were still running as `ctx` ended.
  Result<void> Shutdown(const Context& ctx);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A `ResponseWriter` that keeps the response in memory, for testing handlers without sockets.
//
// Thread safety: calls are serialised with a lock; read the results after the handler returned.
class ResponseRecorder : public ResponseWriter {
 public:
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  Result<void> Write(std::string_view data) override;
  Result<void> Flush() override;

  // The status written, or 200 when none was (what the server would send).
  int status() const { return status_ == 0 ? 200 : status_; }
  // The header fields as they were when the status was written (the current ones before).
  const Headers& headers() const { return status_ == 0 ? header_ : sent_header_; }
  const std::string& body() const { return body_; }
  int flushes() const { return flushes_; }

 private:
  std::mutex mu_;
  Headers header_;
  Headers sent_header_;
  int status_ = 0;
  std::string body_;
  int flushes_ = 0;
};

}  // namespace base::http
