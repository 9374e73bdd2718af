// A one-connection TCP server on 127.0.0.1 for tests of clients that speak to a peer over a
// plain socket: `script` runs on the accepted connection in a thread of its own and plays
// whatever the case needs (a proper answer, a wrong one, silence), then the connection closes.
//   testing_vesk::TcpPeer peer([](int fd) { testing_vesk::WriteAll(fd, "HTTP/1.1 200 OK\r\n"); });
//   Dial("127.0.0.1", peer.port());
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace testing_vesk {

class TcpPeer {
 public:
  explicit TcpPeer(std::function<void(int fd)> script) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_, 4), 0);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, script = std::move(script)] {
      int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      script(fd);
      ::close(fd);
    });
  }
  // Unblocks a script still waiting to accept, and waits for the script to end.
  ~TcpPeer() {
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    thread_.join();
  }
  TcpPeer(const TcpPeer&) = delete;
  TcpPeer& operator=(const TcpPeer&) = delete;

  uint16_t port() const { return port_; }

 private:
  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Writes all of `data` to `fd`; stops quietly when the other side has gone.
inline void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads from `fd` up to and including the blank line that ends a request's head; the head.
inline std::string ReadRequestHead(int fd) {
  std::string text;
  char c;
  while (text.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) text += c;
  return text;
}

}  // namespace testing_vesk
