/*
 * Tests the HTTP client layer against a small in-process HTTP/1.1 server on a real socket, which
 * parses each request, records it, and lets each test's handler write exactly the bytes it wants.
 * Tests build a ClientRequest with Get, send it through the curl transport directly (RoundTrip) or
 * through Fetch and FollowRedirects, then check the response and the requests the server saw.
 * Guard bounds every wait, so a broken case fails instead of hanging. The body pipe and Response
 * are tested on their own, and POSIX builds spawn openssl to play a TLS peer.
 */
#include "base/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "testing/eventually.h"
#include "testing/matchers.h"
#include "testing/scoped_env.h"
#include "testing/socket.h"
#include "testing/temp_dir.h"
#include "testing/unix_sockets.h"

#ifndef _WIN32
// The current environment, handed unchanged to programs spawned below.
extern char** environ;
#endif

namespace base::http {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Optional;
using ::testing_vesk::ErrorContains;
using ::testing_vesk::ErrorIs;
using ::testing_vesk::Eventually;
using ::testing_vesk::HasValue;
using ::testing_vesk::IsOk;
using ::testing_vesk::ScopedEnv;
using ::testing_vesk::SocketFd;
using ::testing_vesk::TempDir;

// A context that ends after a generous time, so a broken test fails instead of hanging.
Context Guard() { return WithTimeout(Context::Background(), 20s).first; }

// One request as TestServer parsed it: headers in arrival order, and a body made only of the
// Content-Length bytes.
struct RawRequest {
  std::string method;
  std::string target;
  Headers headers;
  std::string body;
};

// One accepted connection, as a handler sees it.
class Conn {
 public:
  // Does not own the socket: Serve makes a fresh Conn for every request and closes the socket
  // itself, so CloseAfter affects only the request being handled.
  explicit Conn(SocketFd fd) : fd_(fd) {}

  // Sends all of `bytes`; false when the peer is gone.
  bool Write(std::string_view bytes) { return testing_vesk::SendAll(fd_, bytes); }

  // Blocks until the client closes the connection (true) or 10 s pass (false).
  bool WaitForHangUp() {
    // Polls in 100 ms steps; any byte the client still sends is read and dropped, and only end of
    // stream or a failed read counts as a hang-up.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      if (!testing_vesk::WaitReadable(fd_, 100ms)) continue;
      char byte;
      if (testing_vesk::Recv(fd_, &byte, 1) <= 0) return true;
    }
    return false;
  }

  // Closes the connection once the handler returns.
  void CloseAfter() { close_ = true; }
  bool closing() const { return close_; }

 private:
  SocketFd fd_;
  bool close_ = false;
};

// Content-Length is written first, from the body size, then the extra headers in the given order;
// RawResponse(200, {{"X-Trace","abc"}}, "hello") gives the status line, "Content-Length: 5",
// "X-Trace: abc", a blank line and "hello". Answers that must not carry a length (chunked,
// close-delimited) are written as raw strings instead.
std::string RawResponse(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                        std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

// A minimal HTTP/1.1 server on a real socket: it parses each request (Content-Length bodies
// only), records it, and lets the test's handler write whatever bytes it wants. Connections
// stay open for further requests unless the handler closes them.
class TestServer {
 public:
  using Handler = std::function<void(Conn&, const RawRequest&)>;

  // Listens on 127.0.0.1 with a free port.
  explicit TestServer(Handler handler) : handler_(std::move(handler)) {
    // ListenTcp gets 0 and leaves the bound port in `port`, which Url and port() then report.
    uint16_t port = 0;
    listen_fd_ = testing_vesk::ListenTcp(port);
    port_ = port;
    Start();
  }

  // Listens on the Unix-domain socket `path`.
  TestServer(const std::string& path, Handler handler) : handler_(std::move(handler)) {
    // port_ stays 0 here, so Url has no meaning for a Unix-socket server.
    listen_fd_ = testing_vesk::ListenUnix(path);
    Start();
  }

  // Order matters: the acceptor is joined before the listening socket closes, so no new connection
  // thread appears; the open sockets are then shut down and the thread list taken under mu_.
  ~TestServer() {
    // The accept loop and the connections poll `stopping_`: Wine wakes neither a blocked accept
    // nor a blocked recv when another thread shuts the socket down.
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    testing_vesk::CloseSocket(listen_fd_);
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      for (SocketFd fd : open_) testing_vesk::ShutdownSocket(fd);
      threads.swap(threads_);
    }
    // Joined outside mu_, since each Serve thread locks mu_ on its way out to drop its socket.
    for (auto& t : threads) t.join();
  }

  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int port() const { return port_; }

  // Returns a copy under the lock, since Serve threads append concurrently.
  std::vector<RawRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int Connections() const {
    std::lock_guard lock(mu_);
    return connections_;
  }

 private:
  void Start() {
    // A failed listen is reported with errno's text, and no acceptor thread starts.
    if (listen_fd_ == testing_vesk::kNoSocket) {
      ADD_FAILURE() << "test server cannot listen: " << std::strerror(errno);
      return;
    }
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  void AcceptLoop() {
    while (!stopping_) {
      // The 20 ms poll keeps stopping_ checked, so the destructor's join returns promptly.
      if (!testing_vesk::WaitReadable(listen_fd_, 20ms)) continue;
      SocketFd fd = testing_vesk::Accept(listen_fd_);
      std::lock_guard lock(mu_);
      // The lock is taken before the check, and a failed accept is just skipped.
      if (fd == testing_vesk::kNoSocket) continue;
      ++connections_;
      open_.insert(fd);
      // Each connection gets its own thread, kept in threads_ for the destructor to join.
      threads_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  // `buf` lives across requests, so bytes of a following request that arrive with the current one
  // are kept. A request is recorded before its handler runs, so Requests() shows it even while the
  // handler blocks. The loop ends at end of stream, on stop, or after CloseAfter; the socket then
  // leaves open_ under the lock, so the destructor never shuts down a closed socket.
  void Serve(SocketFd fd) {
    std::string buf;
    for (;;) {
      std::optional<RawRequest> req = ReadRequest(fd, buf);
      if (!req) break;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(*req);
      }
      Conn conn(fd);
      handler_(conn, *req);
      if (conn.closing()) break;
    }
    std::lock_guard lock(mu_);
    open_.erase(fd);
    testing_vesk::CloseSocket(fd);
  }

  // Appends what arrives next to `buf`; false at the end of the stream or once the server stops.
  bool Fill(SocketFd fd, std::string& buf) {
    // Waits in 20 ms steps so a stopping server ends a connection that is waiting for data.
    while (!testing_vesk::WaitReadable(fd, 20ms)) {
      if (stopping_) return false;
    }
    char chunk[8192];
    const long n = testing_vesk::Recv(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }

  // Example: "POST /e HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\ndata" gives method POST,
  // target /e, headers Host=h and Content-Length=4, and body "data"; anything after those four
  // bytes stays in buf for the next call.
  std::optional<RawRequest> ReadRequest(SocketFd fd, std::string& buf) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(fd, buf)) return std::nullopt;
    }
    std::string head = buf.substr(0, end);
    // The + 4 also drops the blank line that ends the head.
    buf.erase(0, end + 4);
    RawRequest req;
    size_t line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    size_t sp1 = line.find(' ');
    size_t sp2 = line.find(' ', sp1 + 1);
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    // Each pass takes the text between one CRLF and the next; the last header line ends at npos,
    // so substr takes the rest of the head. Leading blanks of a value are stripped, trailing ones
    // kept.
    while (line_end != std::string::npos) {
      size_t next = head.find("\r\n", line_end + 2);
      std::string field = head.substr(line_end + 2, next - line_end - 2);
      size_t colon = field.find(':');
      std::string value = field.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      req.headers.Add(field.substr(0, colon), value);
      line_end = next;
    }
    // With no Content-Length the default "0" gives an empty body.
    size_t length = std::stoul(req.headers.GetOr("Content-Length", "0"));
    while (buf.size() < length) {
      if (!Fill(fd, buf)) return std::nullopt;
    }
    req.body = buf.substr(0, length);
    buf.erase(0, length);
    return req;
  }

  Handler handler_;
  SocketFd listen_fd_ = testing_vesk::kNoSocket;
  int port_ = 0;
  std::thread acceptor_;
  // Guards open_, threads_, requests_ and connections_; stopping_ is atomic because the loops read
  // it without the lock.
  mutable std::mutex mu_;
  std::atomic<bool> stopping_{false};
  std::set<SocketFd> open_;
  std::vector<std::thread> threads_;
  std::vector<RawRequest> requests_;
  int connections_ = 0;
};

// A port on 127.0.0.1 that nothing listens on.
int UnusedPort() {
  // ListenTcp picks a free port and reports it; closing the socket at once leaves nothing
  // listening there.
  uint16_t port = 0;
  testing_vesk::CloseSocket(testing_vesk::ListenTcp(port));
  return port;
}

// The body of a fetched response.
Result<std::string> BodyOf(Result<FetchResult> got) {
  // Passes the error through unchanged, or moves the body out of a successful result.
  if (!got.ok()) return got.error();
  return std::move(got->body);
}

// Only the URL is set; tests change method, headers and body on the returned request as needed.
ClientRequest Get(std::string url) {
  ClientRequest req;
  req.url = std::move(url);
  return req;
}

class HttpClientTest : public ::testing::Test {
 protected:
  // One transport per test, shared by all its requests, which lets connection reuse show up in
  // ReusesIdleConnections.
  std::shared_ptr<Transport> transport_ = NewCurlTransport();
};

TEST_F(HttpClientTest, ReturnsStatusHeadersAndBodyOfEveryAnswer) {
  struct Case {
    const char* name;
    std::string method;
    std::string raw;  // what the server writes
    int status;
    std::vector<std::pair<std::string, std::string>> headers;  // expected, among others
    std::string body;
  };
  const Case kCases[] = {
      {"ok with length",
       "GET",
       RawResponse(200, {{"X-Trace", "abc"}}, "hello"),
       200,
       {{"x-trace", "abc"}, {"Content-Length", "5"}},
       "hello"},
      {"error status is not an error",
       "GET",
       RawResponse(404, {}, "missing\n"),
       404,
       {},
       "missing\n"},
      {"no content", "DELETE", "HTTP/1.1 204 No Content\r\n\r\n", 204, {}, ""},
      {"head has no body",
       "HEAD",
       "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n",
       200,
       {{"Content-Length", "9"}},
       ""},
      {"body until close",
       "GET",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it",
       200,
       {},
       "all of it"},
      {"interim answer skipped",
       "GET",
       "HTTP/1.1 100 Continue\r\nX-Early: 1\r\n\r\n" + RawResponse(201, {{"X-Late", "2"}}, "made"),
       201,
       {{"X-Late", "2"}},
       "made"},
      {"folded header joined",
       "GET",
       "HTTP/1.1 200 OK\r\nX-Long: one\r\n two\r\nContent-Length: 0\r\n\r\n",
       200,
       {{"X-Long", "one two"}},
       ""},
      {"chunked",
       "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       200,
       {},
       "abcde"},
  };
  // Case i is served at "/i": the handler looks up the raw answer by request target.
  std::map<std::string, std::string> raw_by_path;
  for (size_t i = 0; i < std::size(kCases); ++i)
    raw_by_path["/" + std::to_string(i)] = kCases[i].raw;
  TestServer server([&](Conn& conn, const RawRequest& req) {
    conn.Write(raw_by_path.at(req.target));
    // Index 4 is "body until close", whose answer has no length, so only closing the connection
    // ends that body.
    if (req.target == "/4") conn.CloseAfter();
  });

  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.name);
    ClientRequest req = Get(server.Url("/" + std::to_string(i)));
    req.method = c.method;
    auto resp = transport_->RoundTrip(Guard(), req);
    ASSERT_THAT(resp, IsOk());
    EXPECT_EQ(resp->status, c.status);
    // No case redirects, so the response URL equals the one requested.
    EXPECT_EQ(resp->url, req.url);
    for (const auto& [name, value] : c.headers) {
      EXPECT_THAT(resp->headers.Get(name), Optional(value)) << name;
    }
    // Only the 201 case is preceded by a 100 answer carrying X-Early, which must not leak into the
    // final headers.
    if (c.status == 201) {
      EXPECT_FALSE(resp->headers.Has("X-Early"));
    }
    // 1 << 20 is a 1,048,576-byte limit, far above every body here.
    EXPECT_THAT(resp->ReadAll(Guard(), 1 << 20), HasValue(c.body));
  }
}

TEST_F(HttpClientTest, SendsMethodHeadersAndBodyAsGiven) {
  TestServer server([](Conn& conn, const RawRequest&) { conn.Write(RawResponse(200, {}, "")); });
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  // 3 << 20 is 3,145,728 bytes; even that body must arrive with no Expect header, checked after
  // each case.
  const Case kCases[] = {
      {"get", "GET", {{"Accept-Language", "en"}}, ""},
      {"post json",
       "POST",
       {{"Content-Type", "application/json"}, {"Authorization", "Bearer t0k"}},
       R"({"model":"m","stream":true})"},
      {"post empty", "POST", {}, ""},
      {"put", "PUT", {{"X-Empty", ""}}, "data"},
      {"delete", "DELETE", {}, ""},
      {"large body without Expect", "POST", {}, std::string(3 << 20, 'b')},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ClientRequest req = Get(server.Url("/echo?q=1"));
    req.method = c.method;
    for (const auto& [name, value] : c.headers) req.headers.Add(name, value);
    req.body = c.body;
    ASSERT_THAT(Fetch(Guard(), *transport_, req, 1024), IsOk());
    // Requests go one at a time, so the last recorded request is the one just sent.
    RawRequest seen = server.Requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, "/echo?q=1");
    EXPECT_EQ(seen.body, c.body);
    for (const auto& [name, value] : c.headers) {
      EXPECT_THAT(seen.headers.Get(name), Optional(value)) << name;
    }
    // Nothing the caller did not ask for beyond the basics.
    EXPECT_FALSE(seen.headers.Has("Expect"));
    if (c.headers.empty()) {
      EXPECT_FALSE(seen.headers.Has("Content-Type"));
    }
    EXPECT_THAT(seen.headers.Get("Host"), Optional("127.0.0.1:" + std::to_string(server.port())));
  }
}

TEST_F(HttpClientTest, StreamsTheBodyAsItArrives) {
  // Capacity 1 keeps the handler in lockstep with the test: it writes each piece only after the
  // test's Send, so each Read below can return only what was already sent.
  Chan<int> step(1);
  TestServer server([&](Conn& conn, const RawRequest&) {
    conn.Write(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
        "Transfer-Encoding: chunked\r\n\r\n");
    if (!step.Receive(Guard())) return;  // the client has the headers
    // Chunk sizes are hex: 6 covers "first\n" and 7 covers "second\n"; the 0 chunk ends the body.
    conn.Write("6\r\nfirst\n\r\n");
    if (!step.Receive(Guard())) return;  // the client has the first piece
    conn.Write("7\r\nsecond\n\r\n0\r\n\r\n");
  });

  auto resp = transport_->RoundTrip(Guard(), Get(server.Url("/events")));
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->headers.GetOr("Content-Type"), "text/event-stream");
  step.Send(Guard(), 1);
  EXPECT_THAT(resp->Read(Guard()), HasValue(std::string("first\n")));
  step.Send(Guard(), 2);
  EXPECT_THAT(resp->ReadAll(Guard(), 100), HasValue(std::string("second\n")));
  // An empty read marks the end of the body.
  EXPECT_THAT(resp->Read(Guard()), HasValue(std::string()));
}

TEST_F(HttpClientTest, DialsUnixSockets) {
  SKIP_WITHOUT_UNIX_SOCKETS();
  TempDir dir;
  std::string path = dir.path() + "/daemon.sock";
  TestServer server(path, [](Conn& conn, const RawRequest& req) {
    conn.Write(
        RawResponse(200, {}, req.method + " " + req.target + " " + req.headers.GetOr("Host")));
  });

  // The host veskd appears only in the URL and Host header; the connection goes to the socket
  // path, set per request here and for the whole transport below.
  ClientRequest req = Get("http://veskd/context");
  req.unix_socket = path;
  EXPECT_THAT(BodyOf(Fetch(Guard(), *transport_, req, 100)),
              HasValue(std::string("GET /context veskd")));

  auto bound = NewCurlTransport(CurlOptions{.unix_socket = path});
  req.unix_socket.clear();
  req.method = "POST";
  EXPECT_THAT(BodyOf(Fetch(Guard(), *bound, req, 100)),
              HasValue(std::string("POST /context veskd")));
}

TEST_F(HttpClientTest, FollowsRedirectsOnlyWhenAsked) {
  TestServer other([](Conn& conn, const RawRequest& req) {
    conn.Write(RawResponse(200, {}, "other auth=" + req.headers.GetOr("Authorization", "-")));
  });
  TestServer server([&](Conn& conn, const RawRequest& req) {
    if (req.target == "/final") {
      conn.Write(RawResponse(
          200, {},
          req.method + " body=" + req.body + " auth=" + req.headers.GetOr("Authorization", "-")));
    } else if (req.target == "/302") {
      conn.Write(RawResponse(302, {{"Location", "/final"}}, "moved"));
    } else if (req.target == "/303") {
      // "final" without a slash, resolved against /303, also lands on /final.
      conn.Write(RawResponse(303, {{"Location", "final"}}, ""));
    } else if (req.target == "/307") {
      conn.Write(RawResponse(307, {{"Location", "/final"}}, ""));
    } else if (req.target == "/away") {
      conn.Write(RawResponse(302, {{"Location", other.Url("/x")}}, ""));
    } else if (req.target == "/loop") {
      conn.Write(RawResponse(302, {{"Location", "/loop"}}, ""));
    } else if (req.target == "/nolocation") {
      conn.Write(RawResponse(302, {}, "stay"));
    }
  });

  struct Case {
    const char* name;
    std::string method;
    std::string path;
    Redirects redirects;
    int status;
    std::string body;
    std::string final_path;
  };
  // Same-origin redirects keep Authorization (auth=secret); 303 drops the POST body and turns the
  // method into GET, while 307 keeps both.
  const Case kCases[] = {
      {"not followed by default", "GET", "/302", Redirects::kReturn, 302, "moved", "/302"},
      {"followed when asked", "GET", "/302", Redirects::kFollow, 200, "GET body= auth=secret",
       "/final"},
      {"303 turns POST into GET", "POST", "/303", Redirects::kFollow, 200, "GET body= auth=secret",
       "/final"},
      {"307 keeps method and body", "POST", "/307", Redirects::kFollow, 200,
       "POST body=payload auth=secret", "/final"},
      {"no Location is final", "GET", "/nolocation", Redirects::kFollow, 302, "stay",
       "/nolocation"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ClientRequest req = Get(server.Url(c.path));
    req.method = c.method;
    req.body = c.method == "POST" ? "payload" : "";
    req.headers.Set("Authorization", "secret");
    req.redirects = c.redirects;
    auto got = Fetch(Guard(), *transport_, req, 1024);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->body, c.body);
    EXPECT_EQ(got->url, server.Url(c.final_path));
    if (c.redirects == Redirects::kReturn) {
      // Only the kReturn case gets here, and its raw 302 still shows Location.
      EXPECT_THAT(got->headers.Get("Location"), Optional(std::string("/final")));
    }
  }

  // Credentials stay with the origin they were meant for.
  ClientRequest away = Get(server.Url("/away"));
  away.headers.Set("Authorization", "secret");
  away.redirects = Redirects::kFollow;
  EXPECT_THAT(BodyOf(Fetch(Guard(), *transport_, away, 1024)),
              HasValue(std::string("other auth=-")));

  ClientRequest loop = Get(server.Url("/loop"));
  loop.redirects = Redirects::kFollow;
  size_t before = server.Requests().size();
  EXPECT_THAT(Fetch(Guard(), *transport_, loop, 1024),
              ErrorIs("Get \"" + server.Url("/loop") + "\": stopped after 10 redirects"));
  // 11 requests: the first plus 10 follow-ups before giving up.
  EXPECT_EQ(server.Requests().size() - before, 11u);
}

TEST_F(HttpClientTest, FollowRedirectsKeepsOriginHeadersAtHome) {
  // Assigned once home listens, since its port is only known then; other's handler reads it by
  // reference.
  std::string back;  // set before the first request
  TestServer other([&](Conn& conn, const RawRequest&) {
    conn.Write(RawResponse(302, {{"Location", back}}, ""));
  });
  TestServer home([&](Conn& conn, const RawRequest& req) {
    if (req.target == "/start") {
      conn.Write(RawResponse(307, {{"Location", other.Url("/to")}}, ""));
    } else if (req.target == "/loop") {
      conn.Write(RawResponse(302, {{"Location", "/loop"}}, ""));
    } else {
      conn.Write(RawResponse(200, {}, req.method + " key=" + req.headers.GetOr("X-Key", "-")));
    }
  });
  back = home.Url("/back");
  Headers own;
  own.Set("X-Key", "k1");
  ClientRequest req = Get(home.Url("/start"));
  req.method = "POST";
  req.body = "b";
  // The chain is POST /start at home, 307 to other's /to, then 302 back to home's /back. The
  // headers in `own` reach home twice but never other, and the final answer shows the method
  // turned to GET.
  auto resp = FollowRedirects(Guard(), *transport_, req, own);
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->status, 200);
  EXPECT_THAT(resp->ReadAll(Guard(), 1024), HasValue(std::string("GET key=k1")));
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_FALSE(other.Requests()[0].headers.Has("X-Key"));
  EXPECT_EQ(home.Requests().at(0).headers.GetOr("X-Key"), "k1");

  auto looped = FollowRedirects(Guard(), *transport_, Get(home.Url("/loop")), own);
  EXPECT_THAT(looped, ErrorIs("Get \"" + home.Url("/loop") + "\": stopped after 10 redirects"));
  // The error also matches the TooManyRedirects kind, not only its text.
  EXPECT_TRUE(looped.error().Is(TooManyRedirects()));

  // Scheme and host compare without case, and port 80 equals the port http implies; another scheme
  // or an unparseable URL is a different origin.
  EXPECT_TRUE(SameOrigin("HTTP://Example.com/a", "http://example.com:80/b"));
  EXPECT_FALSE(SameOrigin("http://example.com", "https://example.com"));
  EXPECT_FALSE(SameOrigin("http://example.com", "not a url"));
}

// Writes headers and one piece of body, then stalls until the client hangs up.
struct StallingServer {
  // Room for 4 results, so the handler's Send does not wait on a test that never receives.
  Chan<bool> hung_up{4};
  // Declared after hung_up, so it is destroyed first and its handler threads are joined while
  // hung_up still exists. The chunk "5\r\nhello\r\n" has no final 0 chunk, so the body never ends
  // on its own.
  TestServer server{[this](Conn& conn, const RawRequest&) {
    conn.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
    hung_up.Send(Guard(), conn.WaitForHangUp());
    conn.CloseAfter();
  }};
};

TEST_F(HttpClientTest, CancellingAbortsAStalledBody) {
  enum class Which { kRequestContext, kReadContext };
  for (Which which : {Which::kRequestContext, Which::kReadContext}) {
    SCOPED_TRACE(which == Which::kRequestContext ? "request context" : "read context");
    StallingServer stalling;
    auto [request_ctx, cancel_request] = WithCancel(Guard());
    auto [read_ctx, cancel_read] = WithCancel(Guard());
    std::string url = stalling.server.Url("/stream");

    // The response is tied to request_ctx and the read to read_ctx; cancelling either must end the
    // blocked Read.
    auto resp = transport_->RoundTrip(request_ctx, Get(url));
    ASSERT_THAT(resp, IsOk());
    ASSERT_THAT(resp->Read(read_ctx), HasValue(std::string("hello")));
    std::thread canceller([&] {
      std::this_thread::sleep_for(100ms);
      which == Which::kRequestContext ? cancel_request() : cancel_read();
    });
    // Blocks on the stalled body until the canceller fires about 100 ms later.
    auto pending = resp->Read(read_ctx);
    canceller.join();
    EXPECT_THAT(pending, ErrorIs("Get \"" + url + "\": context canceled"));
    EXPECT_TRUE(pending.error().Is(ContextCanceled()));
    // The failed transfer lets go of its connection even before the response is dropped.
    EXPECT_THAT(stalling.hung_up.Receive(Guard()), Optional(true));
    // The failure sticks: a later read with a live context still fails.
    EXPECT_THAT(resp->Read(Guard()), ErrorContains("context canceled"));
  }
}

TEST_F(HttpClientTest, DroppingAHalfReadResponseClosesTheConnection) {
  StallingServer stalling;
  {
    auto resp = transport_->RoundTrip(Guard(), Get(stalling.server.Url("/stream")));
    ASSERT_THAT(resp, IsOk());
    // Leaving this scope drops the response with its body unfinished, so the server must then see
    // the client hang up.
    ASSERT_THAT(resp->Read(Guard()), HasValue(std::string("hello")));
  }
  EXPECT_THAT(stalling.hung_up.Receive(Guard()), Optional(true));
}

TEST_F(HttpClientTest, DeadlinesEndWaitingForHeadersAndBody) {
  // Never answers, so the first request waits on headers until its timeout.
  TestServer silent([](Conn& conn, const RawRequest&) {
    conn.WaitForHangUp();
    conn.CloseAfter();
  });
  ClientRequest req = Get(silent.Url("/slow"));
  req.timeout = 200ms;
  auto headers = transport_->RoundTrip(Guard(), req);
  EXPECT_THAT(headers, ErrorIs("Get \"" + req.url + "\": context deadline exceeded"));
  EXPECT_TRUE(headers.error().Is(DeadlineExceeded()));

  StallingServer stalling;
  req = Get(stalling.server.Url("/stream"));
  // Headers arrive at once here, so the 300 ms timeout must also cover the stalled body.
  req.timeout = 300ms;
  auto resp = transport_->RoundTrip(Guard(), req);
  ASSERT_THAT(resp, IsOk());
  auto body = resp->ReadAll(Guard(), 100);
  EXPECT_THAT(body, ErrorIs("Get \"" + req.url + "\": context deadline exceeded"));
  EXPECT_TRUE(body.error().Is(DeadlineExceeded()));

  // The same deadline given through the context instead of req.timeout.
  auto [ctx, cancel] = WithTimeout(Guard(), 300ms);
  resp = transport_->RoundTrip(ctx, Get(stalling.server.Url("/stream")));
  ASSERT_THAT(resp, IsOk());
  body = resp->ReadAll(ctx, 100);
  EXPECT_TRUE(!body.ok() && body.error().Is(DeadlineExceeded()));
}

TEST_F(HttpClientTest, ConnectionFailuresNameTheRequestAndTheCause) {
  int port = UnusedPort();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
  ClientRequest post = Get(url);
  post.method = "POST";
  post.body = "{}";
  // The method is written with only its first letter upper-case, so POST appears as Post.
  EXPECT_THAT(transport_->RoundTrip(Guard(), post),
              ErrorIs("Post \"" + url + "\": dial tcp 127.0.0.1:" + std::to_string(port) +
                      ": connect: connection refused"));
}

TEST_F(HttpClientTest, UnixSocketFailuresNameTheRequestAndTheCause) {
  SKIP_WITHOUT_UNIX_SOCKETS();
  TempDir dir;
  ClientRequest unix_req = Get("http://veskd/query");
  unix_req.unix_socket = dir.path() + "/missing.sock";
  EXPECT_THAT(transport_->RoundTrip(Guard(), unix_req),
              ErrorIs("Get \"http://veskd/query\": dial unix " + unix_req.unix_socket +
                      ": connect: no such file or directory"));
}

TEST_F(HttpClientTest, RejectsRequestsItCannotSend) {
  struct Case {
    const char* name;
    ClientRequest req;
    std::string error;
  };
  ClientRequest bad_header = Get("http://127.0.0.1:1/");
  bad_header.headers.Add("X-Injected", "a\r\nEvil: 1");
  ClientRequest bad_method = Get("http://127.0.0.1:1/");
  bad_method.method = "GE T";
  // Expected texts are matched as prefixes, so the not-a-URL error may carry further detail after
  // "invalid URL: ".
  const Case kCases[] = {
      {"other scheme", Get("ftp://example.com/file"),
       "Get \"ftp://example.com/file\": unsupported protocol scheme \"ftp\""},
      {"header with line break", bad_header,
       "Get \"http://127.0.0.1:1/\": invalid header field \"X-Injected\""},
      {"method with blank", bad_method, "Ge t \"http://127.0.0.1:1/\": invalid method \"GE T\""},
      {"not a URL", Get("no url at all"), "Get \"no url at all\": invalid URL: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = transport_->RoundTrip(Guard(), c.req);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().Text(), ::testing::StartsWith(c.error));
  }
}

TEST_F(HttpClientTest, BodyCutShortIsAnError) {
  struct Case {
    const char* name;
    std::string raw;
  };
  // Each answer promises more than it sends: 100 bytes with 10 sent; a chunk of hex 10, that is 16
  // bytes, with 5 sent; or no final 0 chunk. The headers are complete, so RoundTrip succeeds and
  // the error shows on ReadAll.
  const Case kCases[] = {
      {"fewer bytes than the length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b"},
      {"chunk cut off", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nshort"},
      {"no final chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new server per case, torn down at the end of each pass.
    TestServer server([&](Conn& conn, const RawRequest&) {
      conn.Write(c.raw);
      conn.CloseAfter();
    });
    std::string url = server.Url("/cut");
    auto resp = transport_->RoundTrip(Guard(), Get(url));
    ASSERT_THAT(resp, IsOk());
    auto body = resp->ReadAll(Guard(), 1000);
    EXPECT_THAT(body, ErrorContains("Get \"" + url + "\": "));
  }

  // Closes without any answer, so RoundTrip itself must fail.
  TestServer mute([](Conn& conn, const RawRequest&) { conn.CloseAfter(); });
  EXPECT_THAT(transport_->RoundTrip(Guard(), Get(mute.Url("/"))),
              ErrorContains("Get \"" + mute.Url("/") + "\": "));
}

TEST_F(HttpClientTest, BodyLimits) {
  const std::string body(100, 'x');
  TestServer server([&](Conn& conn, const RawRequest&) { conn.Write(RawResponse(200, {}, body)); });
  std::string url = server.Url("/big");
  // A limit equal to the 100-byte body is allowed; one byte less is an error.
  EXPECT_THAT(BodyOf(Fetch(Guard(), *transport_, Get(url), 100)), HasValue(body));
  EXPECT_THAT(Fetch(Guard(), *transport_, Get(url), 99),
              ErrorIs("Get \"" + url + "\": response body larger than 99 bytes"));
  auto resp = transport_->RoundTrip(Guard(), Get(url));
  ASSERT_THAT(resp, IsOk());
  // ReadUpTo returns the first 10 bytes without failing on the rest.
  EXPECT_THAT(resp->ReadUpTo(Guard(), 10), HasValue(std::string(10, 'x')));
}

TEST_F(HttpClientTest, ReusesIdleConnections) {
  TestServer server([](Conn& conn, const RawRequest&) { conn.Write(RawResponse(200, {}, "ok")); });
  for (int i = 0; i < 3; ++i) {
    ASSERT_THAT(Fetch(Guard(), *transport_, Get(server.Url("/")), 10), IsOk());
  }
  // Connections counts accepted sockets, so 1 means all three requests shared one connection.
  EXPECT_EQ(server.Connections(), 1);
}

TEST_F(HttpClientTest, ServesManyThreadsAtOnce) {
  TestServer server([](Conn& conn, const RawRequest& req) {
    conn.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    std::string echo = req.target + "|" + req.body;
    // Each echoed character goes out as its own 1-byte chunk, splitting every body into many small
    // writes.
    for (char c : echo) conn.Write(std::string("1\r\n") + c + "\r\n");
    conn.Write("0\r\n\r\n");
  });
  constexpr int kThreads = 8;
  constexpr int kRequests = 20;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        ClientRequest req = Get(server.Url(path));
        req.method = "POST";
        req.body = std::to_string(t * 1000 + i);
        auto got = Fetch(Guard(), *transport_, req, 1024);
        // Thread 3's request 7, for example, must get back "/t3/7|3007".
        if (!got.ok() || got->body != path + "|" + req.body) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(HttpClientTest, UsesProxiesFromTheEnvironmentButNotForLocalTraffic) {
  TestServer proxy([](Conn& conn, const RawRequest& req) {
    conn.Write(RawResponse(200, {}, "proxied " + req.target));
  });
  TestServer direct(
      [](Conn& conn, const RawRequest&) { conn.Write(RawResponse(200, {}, "direct")); });
  // example.invalid uses a reserved name that does not resolve, so only the proxy can answer it,
  // and the proxy sees the absolute URL as the target.
  ScopedEnv env("http_proxy", proxy.Url(""));
  EXPECT_THAT(BodyOf(Fetch(Guard(), *transport_, Get("http://example.invalid/p?q=1"), 100)),
              HasValue(std::string("proxied http://example.invalid/p?q=1")));
  EXPECT_THAT(BodyOf(Fetch(Guard(), *transport_, Get(direct.Url("/")), 100)),
              HasValue(std::string("direct")));
  std::string localhost = "http://localhost:" + std::to_string(direct.port()) + "/";
  EXPECT_THAT(BodyOf(Fetch(Guard(), *transport_, Get(localhost), 100)),
              HasValue(std::string("direct")));
}

#ifndef _WIN32
// Starts `argv` with its output discarded; false when it could not start.
bool StartProgram(const std::vector<std::string>& argv, pid_t* pid) {
  std::vector<char*> args;
  // posix_spawnp takes char*; the pointers stay valid while argv lives.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptors 1 and 2, standard output and standard error, are redirected to /dev/null in the
  // child.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawnp(pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0;
}

// Runs `argv` to completion; its exit status, or -1 when it could not start.
int RunProgram(const std::vector<std::string>& argv) {
  pid_t pid;
  if (!StartProgram(argv, &pid)) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // -1 also covers a program ended by a signal rather than by exit.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#endif

TEST_F(HttpClientTest, SpeaksTlsAndChecksCertificates) {
#ifdef _WIN32
  GTEST_SKIP() << "runs openssl s_server as the peer, a POSIX program here";
#else
  TempDir dir;
  std::string cert = dir.path() + "/cert.pem";
  std::string key = dir.path() + "/key.pem";
  if (RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                  "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert, "-days",
                  "1", "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1",
                  "-batch"}) != 0) {
    GTEST_SKIP() << "the openssl program is needed to make a test certificate";
  }
  int port = UnusedPort();
  std::string accept = "127.0.0.1:" + std::to_string(port);
  std::vector<std::string> argv = {"openssl", "s_server", "-accept", accept, "-cert",
                                   cert,      "-key",     key,       "-www", "-quiet"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  // No file actions here, so the server's output goes to the test's own streams.
  ASSERT_EQ(posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
  // A scope guard: on any exit, failed ASSERTs included, the server gets SIGTERM and is reaped.
  auto stop = std::unique_ptr<pid_t, void (*)(pid_t*)>(&pid, [](pid_t* p) {
    ::kill(*p, SIGTERM);
    ::waitpid(*p, nullptr, 0);
  });

  std::string url = "https://" + accept + "/";
  auto trusting = NewCurlTransport(CurlOptions{.ca_file = cert});
  Result<FetchResult> got = Error("not tried");
  EXPECT_TRUE(Eventually([&] {  // until the server listens
    got = Fetch(Guard(), *trusting, Get(url), 1 << 20);
    // Retries only while the connection is refused; success or any other error ends the wait.
    return got.ok() || got.error().Text().find("connection refused") == std::string::npos;
  }));
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->status, 200);
  EXPECT_THAT(got->body, HasSubstr("s_server"));

  // The default transport was not given the certificate, so it must reject the server.
  EXPECT_THAT(Fetch(Guard(), *transport_, Get(url), 1 << 20),
              ErrorContains("Get \"" + url + "\": SSL certificate problem"));
#endif
}

TEST(BodyPipe, HandsPiecesOverOneAtATime) {
  // Each Write reaches the reader as one Read, and after Close an empty read marks the end.
  auto [writer, reader] = MakeBodyPipe();
  std::thread producer([w = writer] {
    for (const char* piece : {"data: a\n\n", "data: b\n\n"}) {
      if (!w->Write(Guard(), piece).ok()) return;
    }
    w->Close();
  });
  EXPECT_THAT(reader->Read(Guard()), HasValue(std::string("data: a\n\n")));
  EXPECT_THAT(reader->Read(Guard()), HasValue(std::string("data: b\n\n")));
  EXPECT_THAT(reader->Read(Guard()), HasValue(std::string()));
  producer.join();
}

// Four ways a pipe ends: the writer closes with an error, the writer is dropped without Close, the
// reader goes away, or the context is cancelled.
TEST(BodyPipe, EndsWithErrorsFromEitherSide) {
  {
    auto [writer, reader] = MakeBodyPipe();
    writer->Close(Error("model failed"));
    EXPECT_THAT(reader->Read(Guard()), ErrorIs("model failed"));
  }
  {
    auto [writer, reader] = MakeBodyPipe();
    writer.reset();
    EXPECT_THAT(reader->Read(Guard()), ErrorIs("body writer dropped"));
  }
  {
    auto [writer, reader] = MakeBodyPipe();
    std::thread consumer([r = std::move(reader)]() mutable {
      (void)r->Read(Guard());
      r.reset();  // the client stops reading early
    });
    // "one" is taken by the consumer's single read; once the reader is gone, the next write fails.
    EXPECT_THAT(writer->Write(Guard(), "one"), IsOk());
    EXPECT_THAT(writer->Write(Guard(), "two"), ErrorIs("body reader closed"));
    consumer.join();
  }
  {
    auto [writer, reader] = MakeBodyPipe();
    auto [ctx, cancel] = WithCancel(Guard());
    std::thread canceller([c = cancel] {
      std::this_thread::sleep_for(50ms);
      c();
    });
    // Nobody reads, so the write waits until the cancel about 50 ms later, and the read then fails
    // the same way.
    EXPECT_THAT(writer->Write(ctx, "never read"), ErrorIs("context canceled"));
    EXPECT_THAT(reader->Read(ctx), ErrorIs("context canceled"));
    canceller.join();
  }
}

TEST(Response, NullBodyAndStringBody) {
  Response empty;
  // A response with no body reads as empty, even with a limit of 0.
  EXPECT_THAT(empty.ReadAll(Guard(), 0), HasValue(std::string()));
  Response fixed;
  fixed.body = StringBody("abc");
  // StringBody hands over its whole string in one read, then an empty read ends it.
  EXPECT_THAT(fixed.Read(Guard()), HasValue(std::string("abc")));
  EXPECT_THAT(fixed.Read(Guard()), HasValue(std::string()));
}

}  // namespace
}  // namespace base::http
