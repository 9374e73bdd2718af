// A small WebSocket client (RFC 6455) for peers on this machine, such as a browser's DevTools
// endpoint: plain ws:// over TCP, text and binary messages, no extensions, no TLS.
//
// The frame codec and the handshake key are separate functions so that they can be checked
// without a peer. Errors name the URL: `websocket ws://127.0.0.1:9222/devtools/page/AB: bad
// handshake: HTTP/1.1 404 Not Found`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/net.h"

namespace base::websocket {

enum class Opcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

struct Frame {
  bool fin = true;
  Opcode opcode = Opcode::kText;
  std::string payload;  // unmasked
};

// One frame on the wire. Frames a client sends carry a mask (RFC 6455 section 5.3); a server's
// frames carry none.
std::string EncodeFrame(Opcode opcode, std::string_view payload, bool fin,
                        std::optional<std::array<uint8_t, 4>> mask);

// The first frame at the start of `buf`, or nothing while `buf` holds only part of one; sets
// `*consumed` to the frame's length on the wire. Fails on reserved bits, an unknown opcode, a
// control frame that is fragmented or longer than 125 bytes, and a payload longer than
// `max_payload` ("websocket: frame of N bytes exceeds the limit of M").
Result<std::optional<Frame>> DecodeFrame(std::string_view buf, size_t max_payload,
                                         size_t* consumed);

// The Sec-WebSocket-Accept value a server answers to the key `key`.
std::string AcceptKey(std::string_view key);

// The parts of a ws:// URL.
struct Endpoint {
  std::string host;  // without brackets for IPv6
  uint16_t port = 80;
  std::string target;  // path and query, "/" when empty
};

// Parses "ws://host[:port][/path][?query]". Fails for other schemes (wss:// included), a missing
// host and a bad port.
Result<Endpoint> ParseURL(std::string_view url);

// The largest message `Client` accepts unless told otherwise.
inline constexpr size_t kDefaultMaxMessage = size_t{16} << 20;

// One client connection.
//
// Thread safety: one thread at a time.
class Client {
 public:
  // Connects and performs the opening handshake (no Origin header is sent). Blocks until done,
  // a failure, or the end of `ctx`. Messages longer than `max_message` fail `Receive`.
  static Result<Client> Dial(const Context& ctx, std::string_view url,
                             size_t max_message = kDefaultMaxMessage);

  // Sends one text message.
  Result<void> SendText(const Context& ctx, std::string_view text);

  // The next text or binary message, whole (fragments joined). Pings are answered and pongs
  // dropped on the way. Nothing when the peer closed the connection (a close frame or the end
  // of the stream). Fails on a protocol error, a read error or the end of `ctx`.
  Result<std::optional<std::string>> Receive(const Context& ctx);

  // Sends a close frame (best effort, bounded by `ctx`) and closes the connection.
  void Close(const Context& ctx);

 private:
  Client(TcpConn conn, std::string url, size_t max_message)
      : conn_(std::move(conn)), url_(std::move(url)), max_message_(max_message) {}
  Result<void> SendFrame(const Context& ctx, Opcode opcode, std::string_view payload);
  Result<std::optional<Frame>> NextFrame(const Context& ctx);
  Error Fail(std::string_view what) const;

  TcpConn conn_;
  std::string url_;
  size_t max_message_;
  std::string buf_;  // bytes read but not yet decoded
  bool closed_ = false;
};

}  // namespace base::websocket
