// Serving one connection: reading requests with Beast's parser within the server's limits and
// timeouts, refusing the malformed ones, and running the handler for the others.
#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "base/http_server.h"
#include "base/http_server_internal.h"

namespace base::http::server_internal {
namespace {

namespace beast_http = boost::beast::http;
using RequestParser = beast_http::request_parser<beast_http::string_body>;

// What one pass of the parser made of the pending input.
struct Parsed {
  int refuse = 0;          // the status that refuses the request, or 0 while it reads well
  bool need_more = false;  // the parser waits for more bytes
  size_t used = 0;         // bytes taken from the input
};

// Hands `inbuf` to `parser` and drops the bytes it took.
//
// Beast reports malformed input as error codes, but throws std::length_error for a field name
// or value of 64 KiB or more (its own storage limit, well below our header limit) and
// std::bad_alloc when memory runs out. Neither may leave the connection's thread: a field too
// long refuses the request with 431, anything else with 400.
Parsed PutInput(RequestParser& parser, std::string& inbuf) noexcept {
  Parsed out;
  boost::beast::error_code ec;
  try {
    out.used = parser.put(boost::asio::const_buffer(inbuf.data(), inbuf.size()), ec);
  } catch (const std::length_error&) {
    out.refuse = 431;
    return out;
  } catch (...) {
    out.refuse = 400;
    return out;
  }
  inbuf.erase(0, out.used);
  if (ec == beast_http::error::need_more) {
    out.need_more = true;
  } else if (ec == beast_http::error::body_limit) {
    out.refuse = 413;
  } else if (ec == beast_http::error::header_limit) {
    out.refuse = 431;
  } else if (ec) {
    out.refuse = 400;
  }
  return out;
}

// The requests of one connection, answered in turn.
class Connection {
 public:
  Connection(ConnSocket& socket, const std::string& remote_addr, const ConnEnv& env)
      : socket_(socket), remote_(remote_addr), env_(env), opts_(*env.options) {}

  // Serves until the connection should end.
  void Run();

 private:
  bool ServeOne();
  void Refuse(int status, std::string_view why);
  bool RunHandler(Request& r, unsigned version, bool keep_alive);
  Result<void> SendText(std::string_view text) {
    std::string_view pieces[] = {text};
    return socket_.Send(pieces, opts_.write_timeout);
  }

  ConnSocket& socket_;
  const std::string& remote_;
  const ConnEnv& env_;
  const ServerOptions& opts_;
  std::string inbuf_;  // received bytes not parsed yet
};

void Connection::Run() {
  for (;;) {
    if (inbuf_.empty()) {
      auto deadline = std::chrono::steady_clock::now() + opts_.idle_timeout;
      if (socket_.ReadSome(inbuf_, deadline) != ConnSocket::ReadResult::kData) return;
    }
    if (!env_.set_busy(true)) return;
    if (!ServeOne()) return;
    if (!env_.set_busy(false)) return;
  }
}

// Reads one request from `inbuf_` and the socket and answers it; true when the connection may
// serve another.
bool Connection::ServeOne() {
  auto start = std::chrono::steady_clock::now();
  auto body_deadline = start + opts_.read_timeout;
  auto header_deadline = std::min(start + opts_.read_header_timeout, body_deadline);
  RequestParser parser;
  parser.header_limit(static_cast<uint32_t>(
      std::min<size_t>(opts_.max_header_bytes, std::numeric_limits<uint32_t>::max())));
  parser.body_limit(static_cast<uint64_t>(opts_.max_body_bytes));
  parser.eager(true);
  bool continue_checked = false;
  for (;;) {
    if (!inbuf_.empty()) {
      Parsed parsed = PutInput(parser, inbuf_);
      if (parsed.refuse != 0) {
        Refuse(parsed.refuse, "");
        return false;
      }
      if (!parsed.need_more && parser.is_done()) break;
      if (!parsed.need_more && parsed.used > 0 && !inbuf_.empty()) continue;
      // Beast bounds the request line and the header fields but not a chunk-size line or the
      // trailer fields, which it keeps asking more bytes for; they get the header limit too.
      if (inbuf_.size() >= opts_.max_header_bytes) {
        Refuse(431, "");
        return false;
      }
    }
    if (parser.is_header_done() && !continue_checked) {
      continue_checked = true;
      const auto& msg = parser.get();
      if (msg.version() >= 11 && EqualFold(msg[beast_http::field::expect], "100-continue")) {
        if (!SendText("HTTP/1.1 100 Continue\r\n\r\n").ok()) return false;
      }
    }
    auto deadline = parser.is_header_done() ? body_deadline : header_deadline;
    if (socket_.ReadSome(inbuf_, deadline) != ConnSocket::ReadResult::kData) return false;
  }

  auto& msg = parser.get();
  Request r;
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  std::optional<Target> target = ParseTarget(r.target);
  bool missing_host = msg.version() >= 11 && msg.find(beast_http::field::host) == msg.end();
  if (!target || missing_host) {
    Refuse(400, missing_host ? "missing required Host header" : "malformed request target");
    return false;
  }
  r.path = std::move(target->path);
  r.raw_query = std::move(target->raw_query);
  for (const auto& field : msg) {
    r.headers.Add(field.name_string(), field.value());
  }
  r.body = std::move(msg.body());
  r.remote_addr = remote_;
  return RunHandler(r, msg.version(), parser.keep_alive());
}

// Answers a request that never reaches a handler with `status` ("400 Bad Request: <why>") and
// ends the connection, reading what the client still sends for a moment so that the close
// does not reset the connection before the client has read the answer.
void Connection::Refuse(int status, std::string_view why) {
  std::string body = StatusLine(status).substr(9);  // "413 Request Entity Too Large\r\n"
  body.resize(body.size() - 2);
  if (!why.empty()) body += ": " + std::string(why);
  (void)SendText(PlainResponse(status, body));
  socket_.CloseWrite();
  std::string discard;
  auto drain_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (discard.size() < (size_t{1} << 20) &&
         socket_.ReadSome(discard, drain_until) == ConnSocket::ReadResult::kData) {
  }
}

bool Connection::RunHandler(Request& r, unsigned version, bool keep_alive) {
  auto [ctx, cancel] = WithCancel(env_.base_ctx);
  r.ctx = ctx;
  ConnWriter w(ConnWriter::Setup{
      .socket = &socket_,
      .write_timeout = opts_.write_timeout,
      .head = r.method == "HEAD",
      .version = version,
      .keep_alive = keep_alive,
      .shutting_down = env_.shutting_down,
  });
  socket_.WatchHangup(cancel);
  bool threw = false;
  try {
    (*env_.handler)(w, r);
  } catch (...) {
    threw = true;
  }
  socket_.UnwatchHangup();
  cancel();
  if (threw) {
    w.Abort();
    return false;
  }
  return w.Finish();
}

}  // namespace

void ServeConnection(ConnSocket& socket, const std::string& remote_addr,
                     const ConnEnv& env) noexcept {
  // The boundary of the connection: whatever throws while a request is read or answered
  // (memory running out while the input grows, say) ends this connection only.
  try {
    Connection(socket, remote_addr, env).Run();
  } catch (...) {
  }
}

}  // namespace base::http::server_internal
