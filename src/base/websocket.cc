#include "base/websocket.h"

#include <charconv>
#include <cstring>
#include <vector>

#include "base/http.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/unicode.h"

namespace base::websocket {

namespace {

// A fixed string that is appended to the client's key before hashing, as the WebSocket handshake
// requires.
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// The most a handshake answer may take before its blank line.
constexpr size_t kMaxHandshake = 16 * 1024;

// n must be in 1..31, since a shift by 32 is undefined; the callers use 1, 5 and 30.
uint32_t RotateLeft(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// SHA-1 of `data` (RFC 3174); the handshake needs nothing stronger.
std::string Sha1(std::string_view data) {
  // The standard SHA-1 starting state.
  uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::string msg(data);
  const uint64_t bits = uint64_t{data.size()} * 8;
  // Padding is a 0x80 byte, then zeros until the length is 56 mod 64, then the bit length as 8
  // big-endian bytes. A 60-byte input grows to 61, pads to 120 and ends at 128 bytes, which is two
  // blocks.
  msg.push_back('\x80');
  while (msg.size() % 64 != 56) msg.push_back('\0');
  for (int i = 7; i >= 0; --i) msg.push_back(static_cast<char>((bits >> (i * 8)) & 0xFF));
  for (size_t off = 0; off < msg.size(); off += 64) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
      const auto* p = reinterpret_cast<const unsigned char*>(msg.data() + off + size_t(i) * 4);
      w[i] = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    }
    // The message schedule extends the block's 16 big-endian words to 80.
    for (int i = 16; i < 80; ++i) w[i] = RotateLeft(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      uint32_t f, k;
      // Four rounds of 20 steps, each round with its own mixing function and constant.
      if (i < 20) {
        f = (b & c) | (~b & d), k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d, k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d, k = 0xCA62C1D6;
      }
      uint32_t t = RotateLeft(a, 5) + f + e + k + w[i];
      e = d, d = c, c = RotateLeft(b, 30), b = a, a = t;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
  }
  // The digest is the five state words in big-endian order, 20 bytes in all.
  std::string out;
  for (uint32_t v : h) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (i * 8)) & 0xFF));
  }
  return out;
}

// Accepts continuation, text and binary (0 to 2) and close, ping and pong (8 to A); every other
// opcode is reserved.
bool KnownOpcode(uint8_t op) { return op <= 0x2 || (op >= 0x8 && op <= 0xA); }

}  // namespace

// The 20-byte SHA-1 digest of the key plus the GUID, in Base64 (28 characters); Dial compares it
// with the server's Sec-WebSocket-Accept.
std::string AcceptKey(std::string_view key) {
  return Base64Encode(Sha1(std::string(key) + std::string(kGuid)));
}

std::string EncodeFrame(Opcode opcode, std::string_view payload, bool fin,
                        std::optional<std::array<uint8_t, 4>> mask) {
  std::string out;
  // First byte: FIN in the top bit and the opcode in the low four bits; the reserved bits stay
  // zero.
  out.push_back(static_cast<char>((fin ? 0x80 : 0x00) | static_cast<uint8_t>(opcode)));
  const uint8_t mask_bit = mask ? 0x80 : 0x00;
  const size_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(mask_bit | n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>((n >> 8) & 0xFF));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((uint64_t{n} >> (i * 8)) & 0xFF));
  }
  if (!mask) return out.append(payload);
  // With a mask, its four bytes follow the length, and each payload byte i is XORed with mask[i %
  // 4].
  for (uint8_t m : *mask) out.push_back(static_cast<char>(m));
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(payload[i] ^ (*mask)[i % 4]));
  return out;
}

Result<std::optional<Frame>> DecodeFrame(std::string_view buf, size_t max_payload,
                                         size_t* consumed) {
  *consumed = 0;
  // An empty optional means more bytes are needed, which is distinct from an error.
  if (buf.size() < 2) return std::optional<Frame>();
  const auto b0 = static_cast<uint8_t>(buf[0]);
  const auto b1 = static_cast<uint8_t>(buf[1]);
  // Reserved bits are rejected because the handshake in Dial asks for no extension.
  if ((b0 & 0x70) != 0) return Error("websocket: reserved bits set in a frame");
  const uint8_t op = b0 & 0x0F;
  if (!KnownOpcode(op)) return Error("websocket: unknown opcode " + std::to_string(op));
  const bool fin = (b0 & 0x80) != 0;
  const bool masked = (b1 & 0x80) != 0;
  uint64_t len = b1 & 0x7F;
  size_t pos = 2;
  // The value 126 announces a 2-byte length and 127 an 8-byte one, both big-endian.
  if (len >= 126) {
    const size_t width = len == 126 ? 2 : 8;
    if (buf.size() < pos + width) return std::optional<Frame>();
    len = 0;
    for (size_t i = 0; i < width; ++i) len = (len << 8) | static_cast<uint8_t>(buf[pos + i]);
    pos += width;
  }
  // Control opcodes (8 and up) must be unfragmented and carry at most 125 bytes.
  if (op >= 0x8 && (!fin || len > 125)) {
    return Error("websocket: control frame fragmented or longer than 125 bytes");
  }
  // This is checked before waiting for the payload, so an oversized frame fails at once instead of
  // being buffered; it also keeps the size_t cast below exact.
  if (len > max_payload) {
    return Error("websocket: frame of " + std::to_string(len) + " bytes exceeds the limit of " +
                 std::to_string(max_payload));
  }
  std::array<uint8_t, 4> mask{};
  if (masked) {
    if (buf.size() < pos + 4) return std::optional<Frame>();
    for (size_t i = 0; i < 4; ++i) mask[i] = static_cast<uint8_t>(buf[pos + i]);
    pos += 4;
  }
  const auto n = static_cast<size_t>(len);
  // Written as a subtraction so that pos + n cannot overflow; pos is never past buf.size() at this
  // point.
  if (buf.size() - pos < n) return std::optional<Frame>();
  Frame frame{
      .fin = fin, .opcode = static_cast<Opcode>(op), .payload = std::string(buf.substr(pos, n))};
  if (masked) {
    // Unmasking repeats the same XOR that EncodeFrame applied.
    for (size_t i = 0; i < n; ++i)
      frame.payload[i] = static_cast<char>(frame.payload[i] ^ mask[i % 4]);
  }
  *consumed = pos + n;
  return std::optional<Frame>(std::move(frame));
}

Result<Endpoint> ParseURL(std::string_view url) {
  auto bad = [&](std::string_view why) {
    return Error("websocket: bad URL \"" + std::string(url) + "\": " + std::string(why));
  };
  constexpr std::string_view kScheme = "ws://";
  if (url.size() < kScheme.size() || !EqualFoldASCII(url.substr(0, kScheme.size()), kScheme)) {
    return bad("only ws:// is supported");
  }
  std::string_view rest = url.substr(kScheme.size());
  // The target starts at the first "/" or "?"; without either it is "/", and a bare query such as
  // "?a=1" becomes "/?a=1".
  const size_t slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  Endpoint ep;
  ep.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (ep.target.front() == '?') ep.target.insert(0, "/");
  std::string_view port;
  // A bracketed host (an IPv6 literal) is taken without its brackets, and only ":port" may follow
  // it.
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("unclosed [");
    ep.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("junk after ]");
      port = after.substr(1);
    }
  } else {
    // Otherwise the last colon splits host from port; with no colon, substr(0, npos) keeps the
    // whole authority as the host.
    const size_t colon = authority.rfind(':');
    ep.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (ep.host.empty()) return bad("no host");
  // An empty port, as in "host:" or with no colon at all, leaves ep.port at its default.
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole port must be decimal digits with a value in 1..65535; from_chars refuses signs and
    // leading blanks.
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return bad("bad port");
    }
    ep.port = static_cast<uint16_t>(value);
  }
  return ep;
}

// Prefixes every client error with the URL given to Dial.
Error Client::Fail(std::string_view what) const {
  return Error("websocket " + url_ + ": " + std::string(what));
}

Result<Client> Client::Dial(const Context& ctx, std::string_view url, size_t max_message) {
  ASSIGN_OR_RETURN(Endpoint ep, ParseURL(url));
  ASSIGN_OR_RETURN(TcpConn conn, TcpConn::Dial(ctx, ep.host, ep.port));
  Client client(std::move(conn), std::string(url), max_message);
  // 16 random bytes in Base64 form the Sec-WebSocket-Key; the same key later checks the answer.
  ASSIGN_OR_RETURN(std::string nonce, RandomBytes(16));
  const std::string key = Base64Encode(nonce);
  // A host containing a colon is an IPv6 literal, so it goes back into brackets in the Host
  // header.
  const std::string host = ep.host.find(':') != std::string::npos ? "[" + ep.host + "]" : ep.host;
  const std::string request = "GET " + ep.target + " HTTP/1.1\r\nHost: " + host + ":" +
                              std::to_string(ep.port) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: " +
                              key + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  RETURN_IF_ERROR(client.conn_.Write(ctx, request));

  size_t end = std::string::npos;
  // Reads until the blank line that ends the headers. The size limit is checked before each read,
  // so buf_ can pass kMaxHandshake by at most one chunk before this fails.
  while ((end = client.buf_.find("\r\n\r\n")) == std::string::npos) {
    if (client.buf_.size() > kMaxHandshake) return client.Fail("handshake answer too long");
    char chunk[4096];
    ASSIGN_OR_RETURN(size_t got, client.conn_.Read(ctx, chunk, sizeof chunk));
    if (got == 0) return client.Fail("connection closed during the handshake");
    client.buf_.append(chunk, got);
  }
  std::vector<std::string> lines = Split(std::string_view(client.buf_).substr(0, end), "\r\n");
  // Bytes after the blank line may already be frames, so they stay in buf_ for NextFrame.
  client.buf_.erase(0, end + 4);
  const std::string& status = lines.front();
  // Only a 101 status upgrades; the status line is clipped to 200 bytes and made valid UTF-8
  // before it goes into the error.
  if (status.rfind("HTTP/1.1 101", 0) != 0) {
    return client.Fail("bad handshake: " + ToValidUTF8(status.substr(0, 200)));
  }
  http::Headers headers;
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    // Header lines without a colon are skipped.
    if (colon == std::string::npos) continue;
    headers.Add(TrimSpace(std::string_view(lines[i]).substr(0, colon)),
                TrimSpace(std::string_view(lines[i]).substr(colon + 1)));
  }
  // Upgrade must be "websocket" in any case, and Connection must contain "upgrade" anywhere in its
  // lower-cased value.
  if (!EqualFoldASCII(headers.GetOr("Upgrade"), "websocket") ||
      ToLowerASCII(headers.GetOr("Connection")).find("upgrade") == std::string::npos) {
    return client.Fail("bad handshake: the answer does not upgrade to websocket");
  }
  if (headers.GetOr("Sec-WebSocket-Accept") != AcceptKey(key)) {
    return client.Fail("bad handshake: wrong Sec-WebSocket-Accept");
  }
  return client;
}

Result<void> Client::SendFrame(const Context& ctx, Opcode opcode, std::string_view payload) {
  // Each frame gets a fresh 4-byte mask; client frames are always masked and never fragmented.
  ASSIGN_OR_RETURN(std::string mask_bytes, RandomBytes(4));
  std::array<uint8_t, 4> mask{};
  std::memcpy(mask.data(), mask_bytes.data(), 4);
  return conn_.Write(ctx, EncodeFrame(opcode, payload, true, mask));
}

Result<void> Client::SendText(const Context& ctx, std::string_view text) {
  if (closed_) return Fail("connection closed");
  return SendFrame(ctx, Opcode::kText, text);
}

Result<std::optional<Frame>> Client::NextFrame(const Context& ctx) {
  for (;;) {
    size_t consumed = 0;
    // Frames already in the buffer are returned before any read; a decode error ends the call
    // without touching buf_.
    ASSIGN_OR_RETURN(auto frame, DecodeFrame(buf_, max_message_, &consumed));
    if (frame) {
      buf_.erase(0, consumed);
      return frame;
    }
    char chunk[64 * 1024];
    ASSIGN_OR_RETURN(size_t got, conn_.Read(ctx, chunk, sizeof chunk));
    // End of stream between frames is a clean end and gives an empty optional; inside a partial
    // frame it is an error.
    if (got == 0) {
      if (!buf_.empty()) return Fail("connection closed inside a frame");
      return std::optional<Frame>();
    }
    buf_.append(chunk, got);
  }
}

Result<std::optional<std::string>> Client::Receive(const Context& ctx) {
  // After closing, Receive keeps returning an empty optional without reading.
  if (closed_) return std::optional<std::string>();
  std::string message;
  bool in_message = false;
  for (;;) {
    ASSIGN_OR_RETURN(auto frame, NextFrame(ctx));
    if (!frame) {
      closed_ = true;
      if (in_message) return Fail("connection closed inside a message");
      return std::optional<std::string>();
    }
    switch (frame->opcode) {
      // Control frames can arrive between fragments; they are handled here and never touch
      // message.
      case Opcode::kPing:
        RETURN_IF_ERROR(SendFrame(ctx, Opcode::kPong, frame->payload));
        continue;
      case Opcode::kPong:
        continue;
      case Opcode::kClose:
        (void)SendFrame(ctx, Opcode::kClose, frame->payload.substr(0, 2));
        closed_ = true;
        conn_.Close();
        return std::optional<std::string>();
      case Opcode::kContinuation:
        // A continuation frame only extends a message begun by a text or binary frame.
        if (!in_message) return Fail("continuation frame without a message");
        break;
      case Opcode::kText:
      case Opcode::kBinary:
        if (in_message) return Fail("new message inside a fragmented one");
        in_message = true;
        break;
    }
    // The limit applies to the whole assembled message, on top of the per-frame check in
    // DecodeFrame.
    if (message.size() + frame->payload.size() > max_message_) {
      return Fail("message exceeds the limit of " + std::to_string(max_message_) + " bytes");
    }
    message += frame->payload;
    if (frame->fin) return std::optional<std::string>(std::move(message));
  }
}

void Client::Close(const Context& ctx) {
  // The close payload is the two-byte big-endian status 1000 (0x03E8); a send error is ignored and
  // the connection is closed regardless, and a second Close sends nothing.
  if (!closed_) (void)SendFrame(ctx, Opcode::kClose, std::string("\x03\xe8", 2));
  closed_ = true;
  conn_.Close();
}

}  // namespace base::websocket
