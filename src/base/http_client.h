// The HTTP client: a `Transport` takes a request and gives back a response whose body streams
// in as it arrives. The curl transport speaks HTTP/1.1 and HTTP/2 over TCP, TLS and Unix-domain
// sockets; other transports (an in-process model provider, test doubles) implement the same
// interface without touching the network, using `StringBody` or `MakeBodyPipe` for their bodies.
//
// Errors of a request read like Go's: the method, the quoted URL and the cause, for example
// `Post "http://127.0.0.1:8080/v1/chat/completions": dial tcp 127.0.0.1:8080: connect:
// connection refused`. When the request's context ends, the cause is the context's error (so
// `Is(ContextCanceled())` holds); a request timeout counts as `DeadlineExceeded()`.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"

namespace base::http {

// What a transport does with a redirect answer (301, 302, 303, 307, 308 with a Location).
enum class Redirects {
  kReturn,  // hand the redirect answer to the caller
  kFollow,  // follow up to `kMaxRedirects` hops, then fail with "stopped after 10 redirects"
};
inline constexpr int kMaxRedirects = 10;

// A request to send. (The server's view of a request is `Request` in http_server.h.)
struct ClientRequest {
  std::string method = "GET";
  std::string url;  // absolute http or https URL
  Headers headers;
  std::string body;
  // When set, the connection goes to this Unix-domain socket; the URL still gives the path and
  // the Host header (clients of a local daemon use "http://<name>/route").
  std::string unix_socket;
  Redirects redirects = Redirects::kReturn;
  // Bounds the whole exchange, reading of the body included; zero means no limit beyond the
  // context's own.
  Duration timeout{0};
};

// The body of a response, read piece by piece as it arrives. Dropping the reader abandons the
// rest of the body and releases the connection.
//
// Thread safety: one thread at a time.
class BodyReader {
 public:
  virtual ~BodyReader() = default;

  // Blocks until the next piece of the body is there: a non-empty piece, or "" at the end of
  // the body. Fails when the transfer fails (a peer that closes the connection early is a
  // failure, not a short body) or `ctx` ends; after a failure it keeps failing.
  virtual Result<std::string> Read(const Context& ctx) = 0;
};

// A response whose headers have arrived; the body follows through `body`.
struct Response {
  int status = 0;
  Headers headers;
  std::string method;                // of the request, for error texts
  std::string url;                   // the URL that answered (after followed redirects)
  std::unique_ptr<BodyReader> body;  // null reads as an empty body

  // The next piece of the body, or "" at its end (see `BodyReader::Read`).
  Result<std::string> Read(const Context& ctx);

  // The rest of the body. Fails with `<Method> "<url>": response body larger than N bytes`
  // when it holds more than `max_bytes`, or when reading fails.
  Result<std::string> ReadAll(const Context& ctx, size_t max_bytes);

  // At most the next `max_bytes` bytes of the body, for callers that only look at the start.
  // The rest is abandoned: reading on afterwards may miss bytes. Fails only when reading fails.
  Result<std::string> ReadUpTo(const Context& ctx, size_t max_bytes);
};

// Sends requests.
//
// Thread safety: `RoundTrip` may be called from any number of threads at once.
class Transport {
 public:
  virtual ~Transport() = default;

  // Sends `req` and blocks until the response's status and headers have arrived (any status is
  // a response, not an error), the transfer fails, or `ctx` or the request timeout ends. The
  // body is read from the returned response; `ctx` (and the request timeout) keep bounding
  // those reads too, so cancelling it aborts a body that is still streaming.
  virtual Result<Response> RoundTrip(const Context& ctx, const ClientRequest& req) = 0;
};

struct CurlOptions {
  // Dial this Unix-domain socket for every request that names none of its own.
  std::string unix_socket;
  // A PEM file of certificate authorities to trust instead of the system's.
  std::string ca_file;
};

// A transport on libcurl: http and https, Unix-domain sockets, proxies from the environment
// (http_proxy, https_proxy, no_proxy), no automatic decompression. Idle connections are kept
// for reuse by later requests.
std::shared_ptr<Transport> NewCurlTransport(CurlOptions options = {});

// The process-wide curl transport with default options; never destroyed.
Transport& DefaultTransport();

// A response read whole.
struct FetchResult {
  int status = 0;
  Headers headers;
  std::string url;
  std::string body;
};

// Sends `req` through `transport` and reads the whole body, at most `max_body` bytes (more is
// an error, see `Response::ReadAll`). Any status is a result, not an error.
Result<FetchResult> Fetch(const Context& ctx, Transport& transport, const ClientRequest& req,
                          size_t max_body);

// The cause of the error a request gets when it is redirected more than `kMaxRedirects` times:
// "stopped after 10 redirects" (the error reads `Get "<url>": stopped after 10 redirects`).
const Error& TooManyRedirects();

// True when both URLs parse and have the same scheme, host and port (default ports filled in,
// scheme and host compared in lower case).
bool SameOrigin(const std::string& a, const std::string& b);

// Sends `req` through `transport` and follows redirects here, whatever `req.redirects` says, as
// `Redirects::kFollow` does, and adds `origin_headers` to exactly those requests whose origin is
// that of `req.url`: a hop to another origin goes without them, a hop back carries them again.
// For credentials configured for one service that must not reach another. `req.timeout` bounds
// all hops together.
Result<Response> FollowRedirects(const Context& ctx, Transport& transport, const ClientRequest& req,
                                 const Headers& origin_headers);

// A body that yields `text` in one piece.
std::unique_ptr<BodyReader> StringBody(std::string text);

// The writing end of a body pipe.
//
// Thread safety: may be used from any thread, concurrently with the reader.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;

  // Hands `piece` to the reader and blocks until the reader has taken it. Fails with "body
  // reader closed" when the reader is gone, "body closed" after `Close`, or `ctx`'s error.
  virtual Result<void> Write(const Context& ctx, std::string piece) = 0;

  // Ends the body: the reader gets "" after the pieces already written, or `err` when given.
  // Only the first call counts.
  virtual void Close() = 0;
  virtual void Close(const Error& err) = 0;
};

// An unbuffered in-memory pipe for transports that produce a body as they go: each `Write`
// waits for the reader. Dropping the reader makes later writes fail; dropping the writer
// without `Close` ends the body with the error "body writer dropped".
std::pair<std::shared_ptr<BodyWriter>, std::unique_ptr<BodyReader>> MakeBodyPipe();

}  // namespace base::http
