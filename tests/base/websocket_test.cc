// The WebSocket client against a real TCP peer on the loopback address: a small server thread
// in the test plays whatever the case needs (a proper handshake, a wrong one, silence).
#include "base/websocket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "base/strings.h"
#include "testing/matchers.h"
#include "testing/tcp_peer.h"

namespace base::websocket {
namespace {

using namespace std::chrono_literals;
using testing_vesk::ErrorContains;
using testing_vesk::IsOk;
using testing_vesk::WriteAll;

// A peer on 127.0.0.1 that plays `script`, addressed by a DevTools-style URL.
class Peer {
 public:
  // The script receives the accepted socket, and url() builds the client's address from the port
  // that the TcpPeer reports.
  explicit Peer(std::function<void(testing_vesk::SocketFd fd)> script) : peer_(std::move(script)) {}

  std::string url(std::string_view path = "/devtools/page/1") const {
    return "ws://127.0.0.1:" + std::to_string(peer_.port()) + std::string(path);
  }

 private:
  testing_vesk::TcpPeer peer_;
};

// Reads the client's handshake up to its blank line; the Sec-WebSocket-Key value.
std::string ReadHandshake(testing_vesk::SocketFd fd) {
  // Scans the request head line by line. 19 is the length of the "Sec-WebSocket-Key: " prefix, and
  // a request without that header yields an empty key.
  for (const std::string& line : Split(testing_vesk::ReadRequestHead(fd), "\r\n")) {
    if (line.rfind("Sec-WebSocket-Key: ", 0) == 0) return line.substr(19);
  }
  return "";
}

void Accept(testing_vesk::SocketFd fd) {
  std::string key = ReadHandshake(fd);
  // Answers with a 101 whose Sec-WebSocket-Accept is derived from the client's own key, so the
  // client's check of the answer passes. Scripts call this first when they need an open
  // connection.
  WriteAll(fd,
           "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
               AcceptKey(key) + "\r\n\r\n");
}

// Reads one whole client frame from the socket.
Frame ReadFrame(testing_vesk::SocketFd fd) {
  // Buffers the received bytes and retries DecodeFrame after each read, because an ok but empty
  // result means the frame is not whole yet. A decode error, the end of the stream or a failed
  // read returns a default Frame.
  std::string buf;
  char chunk[4096];
  for (;;) {
    size_t consumed = 0;
    auto frame = DecodeFrame(buf, size_t{1} << 24, &consumed);
    if (!frame.ok()) return {};
    if (*frame) return **frame;
    const long n = testing_vesk::Recv(fd, chunk, sizeof chunk);
    if (n <= 0) return {};
    buf.append(chunk, static_cast<size_t>(n));
  }
}

// AcceptKey depends only on its input, so one known pair of key and answer pins both the hashing
// and the encoding.
TEST(WebSocketCodec, AcceptKeyMatchesTheProtocolsExample) {
  EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketCodec, FramesOfEveryLengthFormRoundTrip) {
  // These sizes sit on both sides of the boundaries between the 7-bit, 16-bit and 64-bit length
  // forms, and each size is tried with and without a mask.
  for (size_t n : {size_t{0}, size_t{125}, size_t{126}, size_t{65535}, size_t{65536}}) {
    for (bool masked : {false, true}) {
      SCOPED_TRACE(std::to_string(n) + (masked ? " masked" : ""));
      std::string payload(n, 'x');
      // The bytes vary with the index, so a mask applied at the wrong offset changes the payload
      // and fails the comparison.
      for (size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(i * 7);
      std::optional<std::array<uint8_t, 4>> mask;
      if (masked) mask = std::array<uint8_t, 4>{1, 2, 3, 250};
      std::string wire = EncodeFrame(Opcode::kBinary, payload, true, mask);
      size_t consumed = 0;
      // A frame cut short is not an error, only not there yet.
      auto part =
          DecodeFrame(std::string_view(wire).substr(0, wire.size() - 1), 1 << 20, &consumed);
      ASSERT_THAT(part, IsOk());
      EXPECT_FALSE(part->has_value());
      // The trailing bytes of a next frame must be left alone, so consumed has to equal the
      // encoded frame's size exactly.
      auto whole = DecodeFrame(wire + "next", 1 << 20, &consumed);
      ASSERT_THAT(whole, IsOk());
      ASSERT_TRUE(whole->has_value());
      EXPECT_EQ((*whole)->payload, payload);
      EXPECT_EQ(consumed, wire.size());
    }
  }
}

TEST(WebSocketCodec, RefusesMalformedFrames) {
  // Each case pairs raw frame bytes with text that the error must contain; the last case is
  // refused by the 1024-byte limit passed below.
  const std::pair<std::string, std::string> kCases[] = {
      {std::string("\xC1\x00", 2), "reserved bits"},
      {std::string("\x83\x00", 2), "unknown opcode 3"},
      {std::string("\x89\x7E\x00\x80", 4), "control frame"},
      {std::string("\x09\x00", 2), "control frame"},
      {std::string("\x82\x7F\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 10), "exceeds the limit"},
  };
  for (const auto& [wire, want] : kCases) {
    SCOPED_TRACE(want);
    size_t consumed = 0;
    EXPECT_THAT(DecodeFrame(wire, 1024, &consumed), ErrorContains(want));
  }
}

TEST(WebSocketCodec, ParsesWsURLsOnly) {
  // A query stays part of the target.
  auto ep = ParseURL("ws://127.0.0.1:9222/devtools/page/AB?x=1");
  ASSERT_THAT(ep, IsOk());
  EXPECT_EQ(ep->host, "127.0.0.1");
  EXPECT_EQ(ep->port, 9222);
  EXPECT_EQ(ep->target, "/devtools/page/AB?x=1");
  // Brackets around an IPv6 host are dropped, and a missing path becomes "/".
  auto v6 = ParseURL("ws://[::1]:80");
  ASSERT_THAT(v6, IsOk());
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->target, "/");
  // Other schemes (the secure one included), an empty host, port 0 and a non-numeric port all give
  // the same "bad URL" error.
  for (std::string_view bad : {"wss://h/x", "http://h/", "ws://:80/", "ws://h:0/", "ws://h:x/"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(ParseURL(bad), ErrorContains("bad URL"));
  }
}

TEST(WebSocketClient, JoinsFragmentsAndAnswersPings) {
  std::string got_text;
  Frame pong;
  // The peer sends a text message in two fragments with a ping between them, so the client must
  // answer the ping while it is still joining the message. A close frame then ends the stream.
  Peer peer([&](testing_vesk::SocketFd fd) {
    Accept(fd);
    got_text = ReadFrame(fd).payload;
    WriteAll(fd, EncodeFrame(Opcode::kText, "hel", false, std::nullopt));
    WriteAll(fd, EncodeFrame(Opcode::kPing, "p1", true, std::nullopt));
    WriteAll(fd, EncodeFrame(Opcode::kContinuation, "lo", true, std::nullopt));
    pong = ReadFrame(fd);
    WriteAll(fd, EncodeFrame(Opcode::kClose, "\x03\xe8", true, std::nullopt));
  });
  // Every exchange is bounded by a 30-second deadline, so a stuck client fails the test instead of
  // blocking it.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  auto client = Client::Dial(ctx, peer.url());
  ASSERT_THAT(client, IsOk());
  ASSERT_THAT(client->SendText(ctx, R"({"id":1})"), IsOk());
  auto message = client->Receive(ctx);
  ASSERT_THAT(message, IsOk());
  EXPECT_EQ(message->value_or("<none>"), "hello");
  // After the close frame, Receive succeeds with no message; this is how the end of the stream is
  // told apart from an error.
  auto end = client->Receive(ctx);
  ASSERT_THAT(end, IsOk());
  EXPECT_FALSE(end->has_value());
  EXPECT_EQ(got_text, R"({"id":1})");
  EXPECT_EQ(pong.opcode, Opcode::kPong);
  EXPECT_EQ(pong.payload, "p1");
}

TEST(WebSocketClient, FailsOnAnswersThatAreNotAnUpgrade) {
  const std::pair<std::string, std::string> kCases[] = {
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "bad handshake: HTTP/1.1 404"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: AAAA\r\n\r\n",
       "wrong Sec-WebSocket-Accept"},
      {"garbage\r\n\r\n", "bad handshake: garbage"},
      {std::string(20000, 'x'), "handshake answer too long"},
      {"HTTP/1.1 101 Switching", "connection closed during the handshake"},
  };
  for (const auto& [answer, want] : kCases) {
    SCOPED_TRACE(want);
    // A fresh peer for each case reads the handshake and writes the canned answer. The 20000-byte
    // answer has no blank line, and the cut-off answer ends before the head is complete.
    Peer peer([&](testing_vesk::SocketFd fd) {
      ReadHandshake(fd);
      WriteAll(fd, answer);
    });
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
    EXPECT_THAT(Client::Dial(ctx, peer.url()), ErrorContains(want));
  }
}

TEST(WebSocketClient, ASilentPeerEndsAtTheDeadline) {
  // The peer never answers, and its Recv blocks until the client gives up. The 200 ms deadline
  // must then surface as the context's own error.
  Peer peer([](testing_vesk::SocketFd fd) {
    ReadHandshake(fd);
    char c;
    (void)testing_vesk::Recv(fd, &c, 1);  // until the client goes away
  });
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  EXPECT_THAT(Client::Dial(ctx, peer.url()), ErrorContains("context deadline exceeded"));
}

TEST(WebSocketClient, RefusesAMessageOverTheLimit) {
  Peer peer([](testing_vesk::SocketFd fd) {
    Accept(fd);
    // Each fragment alone fits the 150-byte limit given to Dial; only the joined 200 bytes exceed
    // it, so the limit applies to the whole message.
    WriteAll(fd, EncodeFrame(Opcode::kText, std::string(100, 'a'), false, std::nullopt));
    WriteAll(fd, EncodeFrame(Opcode::kContinuation, std::string(100, 'b'), true, std::nullopt));
    char c;
    (void)testing_vesk::Recv(fd, &c, 1);
  });
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  auto client = Client::Dial(ctx, peer.url(), 150);
  ASSERT_THAT(client, IsOk());
  EXPECT_THAT(client->Receive(ctx), ErrorContains("message exceeds the limit of 150 bytes"));
  client->Close(ctx);
}

TEST(WebSocketClient, ConnectionRefusedNamesTheAddress) {
  // The error must carry the dialled address and the system's refusal.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  // Port 1 on the loopback address has no listener here.
  EXPECT_THAT(Client::Dial(ctx, "ws://127.0.0.1:1/x"),
              ErrorContains("dial tcp 127.0.0.1:1: connect: connection refused"));
}

}  // namespace
}  // namespace base::websocket
