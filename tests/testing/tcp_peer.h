// A one-connection TCP server on 127.0.0.1 for tests of clients that speak to a peer over a
// plain socket: `script` runs on the accepted connection in a thread of its own and plays
// whatever the case needs (a proper answer, a wrong one, silence), then the connection closes.
//   testing_vesk::TcpPeer peer([](testing_vesk::SocketFd fd) {
//     testing_vesk::WriteAll(fd, "HTTP/1.1 200 OK\r\n");
//   });
//   Dial("127.0.0.1", peer.port());
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "testing/socket.h"

namespace testing_vesk {

class TcpPeer {
 public:
  explicit TcpPeer(std::function<void(SocketFd fd)> script) {
    listen_ = ListenTcp(port_);
    EXPECT_NE(listen_, kNoSocket) << "listen on 127.0.0.1";
    thread_ = std::thread([this, script = std::move(script)] {
      SocketFd fd = Accept(listen_);
      if (fd == kNoSocket) return;
      script(fd);
      CloseSocket(fd);
    });
  }
  // Unblocks a script still waiting to accept, and waits for the script to end.
  ~TcpPeer() {
    ShutdownSocket(listen_);
#ifdef _WIN32
    // Winsock wakes a blocked accept only when the listener closes.
    CloseSocket(listen_);
    thread_.join();
#else
    thread_.join();
    CloseSocket(listen_);
#endif
  }
  TcpPeer(const TcpPeer&) = delete;
  TcpPeer& operator=(const TcpPeer&) = delete;

  uint16_t port() const { return port_; }

 private:
  SocketFd listen_ = kNoSocket;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Writes all of `data` to `fd`; stops quietly when the other side has gone.
inline void WriteAll(SocketFd fd, std::string_view data) { (void)SendAll(fd, data); }

// Reads from `fd` up to and including the blank line that ends a request's head; the head.
inline std::string ReadRequestHead(SocketFd fd) {
  std::string text;
  char c;
  while (text.find("\r\n\r\n") == std::string::npos && Recv(fd, &c, 1) == 1) text += c;
  return text;
}

}  // namespace testing_vesk
