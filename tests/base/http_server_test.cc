/*
 * Tests an HTTP/1.1 server and its router by exchanging raw bytes over a Unix-domain or loopback
 * TCP socket, so every status line, header field and framing choice is checked exactly as sent.
 * The parameterized fixture HttpServer starts one Server per test on the transport under test.
 * RawClient keeps the bytes left over after each response in a buffer, so pipelined and keep-alive
 * responses are read in order from one connection. Notification objects pass control between
 * handler threads and the test thread to fix the order of flushes, hang-ups and shutdowns. The
 * lifecycle, query and router tests call Serve, ParseQuery and Router directly, without the
 * fixture.
 */
#include "base/http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "testing/matchers.h"
#include "testing/socket.h"
#include "testing/temp_dir.h"
#include "testing/unix_sockets.h"

namespace {

using base::http::Handler;
using base::http::Headers;
using base::http::Request;
using base::http::ResponseWriter;
using base::http::Router;
using base::http::Server;
using base::http::ServerOptions;
using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;
using testing_vesk::ErrorIs;
using testing_vesk::IsOk;

// Generous limit for anything a test waits for; only there to turn a hang into a failure.
constexpr auto kPatience = 10s;

// One-shot latch with no reset: after Notify, every later WaitFor returns true at once, so a
// Notify that runs before the wait is never lost.
class Notification {
 public:
  void Notify() {
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds limit = kPatience) {
    std::unique_lock lock(mu_);
    // The predicate covers spurious wakeups and a Notify that came first; false means `limit` ran
    // out with no Notify.
    return cv_.wait_for(lock, limit, [&] { return done_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

using testing_vesk::SocketFd;
using testing_vesk::TempDir;

enum class Transport { kUnix, kTcp };

// gtest calls this to print the parameter in failure messages, so they show "unix" or "tcp"
// instead of a raw enum value.
void PrintTo(Transport t, std::ostream* os) { *os << (t == Transport::kUnix ? "unix" : "tcp"); }

struct Endpoint {
  Transport transport;
  std::string address;  // socket path or "127.0.0.1:port"
};

// A connected socket, or kNoSocket.
SocketFd DialFd(const Endpoint& e) {
  if (e.transport == Transport::kUnix) return testing_vesk::DialUnix(e.address);
  const size_t colon = e.address.rfind(':');
  return testing_vesk::DialTcp(static_cast<uint16_t>(std::stoi(e.address.substr(colon + 1))));
}

struct RawResponse {
  int status = 0;
  // Keeps the CRLF that ends the last field, so the field loop in ReadResponse can find every
  // field by its terminating CRLF.
  std::string head;  // status line and header fields as received
  Headers headers;
  std::string body;  // decoded when chunked
};

// An HTTP client on a raw socket, reading exactly what the server sends.
class RawClient {
 public:
  explicit RawClient(SocketFd fd) : fd_(fd) {}
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Send(std::string_view data) { return testing_vesk::SendAll(fd_, data); }

  // Reads until `needle` is among the bytes not yet taken by `ReadResponse`.
  bool ReadUntil(std::string_view needle) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (buf_.find(needle) == std::string::npos) {
      if (!Fill(deadline)) return false;
    }
    return true;
  }

  // Bytes already received but not yet parsed into a response; used to prove that a later frame
  // has not arrived yet.
  const std::string& Unread() const { return buf_; }

  // Reads one response; nothing when the connection ends first. A HEAD answer has no body.
  std::optional<RawResponse> ReadResponse(bool head_request = false) {
    // A single deadline covers the head and the body, so a slow response cannot take more than one
    // patience in total.
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (buf_.find("\r\n\r\n") == std::string::npos) {
      if (!Fill(deadline)) return std::nullopt;
    }
    RawResponse r;
    size_t end = buf_.find("\r\n\r\n");
    // For "HTTP/1.1 200 OK\r\nA: b\r\n\r\nhi", head becomes "HTTP/1.1 200 OK\r\nA: b\r\n" and "hi"
    // stays in buf_ for the body or the next response.
    r.head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    // The three status digits begin at offset 9, just after "HTTP/1.1 ".
    r.status = std::atoi(r.head.substr(9, 3).c_str());
    // Skips the status line; each pass then takes one field, up to its CRLF.
    size_t line = r.head.find("\r\n") + 2;
    while (line < r.head.size()) {
      size_t next = r.head.find("\r\n", line);
      std::string field = r.head.substr(line, next - line);
      size_t colon = field.find(':');
      // Leading spaces of the value are dropped, but trailing ones are kept.
      r.headers.Add(field.substr(0, colon), field.substr(field.find_first_not_of(' ', colon + 1)));
      line = next + 2;
    }
    // 1xx, 204, 304 and HEAD answers end at the blank line. This lets a 100 Continue be read as a
    // response of its own, and stops a HEAD reply from waiting for bytes that never come.
    if (head_request || r.status < 200 || r.status == 204 || r.status == 304) return r;
    if (r.headers.GetOr("Transfer-Encoding") == "chunked") {
      for (;;) {
        while (buf_.find("\r\n") == std::string::npos) {
          if (!Fill(deadline)) return std::nullopt;
        }
        // The size is hex, read up to the first character that is not a hex digit. For
        // "3\r\nabc\r\n": size 3, start 3, so the loop below waits for 3+3+2 = 8 bytes, the data
        // plus its closing CRLF.
        size_t size = std::stoul(buf_.substr(0, buf_.find("\r\n")), nullptr, 16);
        size_t start = buf_.find("\r\n") + 2;
        while (buf_.size() < start + size + 2) {
          if (!Fill(deadline)) return std::nullopt;
        }
        r.body += buf_.substr(start, size);
        buf_.erase(0, start + size + 2);
        // The erase above has already removed "0\r\n\r\n", so anything after it belongs to the
        // next response.
        if (size == 0) return r;
      }
    }
    if (auto cl = r.headers.Get("Content-Length")) {
      size_t n = std::stoul(*cl);
      // Takes exactly n bytes and leaves the rest for the next pipelined response.
      while (buf_.size() < n) {
        if (!Fill(deadline)) return std::nullopt;
      }
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
      return r;
    }
    // With no length and no chunking, the body runs until the connection ends. A timeout also
    // stops this loop, and the body is then whatever had arrived.
    while (Fill(deadline)) {
    }
    r.body = std::move(buf_);
    buf_.clear();
    return r;
  }

  // True when the server ends the connection (end of stream or reset) within the patience.
  bool WaitClosed() {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (Fill(deadline)) {
    }
    return closed_;
  }

  void Close() {
    testing_vesk::CloseSocket(fd_);
    fd_ = testing_vesk::kNoSocket;
  }

 private:
  // Reads more bytes; false at end of stream, on an error or past `deadline`.
  bool Fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The remaining time is worked out on each call, so repeated calls share the one deadline
    // their caller set.
    if (left.count() <= 0 || !testing_vesk::WaitReadable(fd_, left)) return false;
    char chunk[65536];
    const long n = testing_vesk::Recv(fd_, chunk, sizeof chunk);
    // Zero means the peer ended the stream and a negative value means an error or reset; both
    // count as closed for WaitClosed.
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  SocketFd fd_;
  std::string buf_;
  bool closed_ = false;
};

std::string Get(std::string_view target, std::string_view extra_headers = "") {
  // Host is always sent because the server rejects requests without it. Each line in
  // `extra_headers` must end in CRLF, because only the blank line is added here.
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra_headers) +
         "\r\n";
}

std::string Post(std::string_view target, std::string_view body) {
  // Content-Length is taken from the body, so an empty body sends "Content-Length: 0".
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// A server on the transport under test, serving in the background from a temporary folder.
class HttpServer : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    // Unix-socket cases are skipped where the platform lacks them; TCP cases always run.
    if (GetParam() == Transport::kUnix) SKIP_WITHOUT_UNIX_SOCKETS();
  }

  // A failed ASSERT here returns only from this helper; gtest still records the failure, so the
  // test body goes on.
  void StartServer(Handler handler, ServerOptions options = {}) {
    server_ = std::make_unique<Server>(std::move(handler), options);
    if (GetParam() == Transport::kUnix) {
      endpoint_ = {Transport::kUnix, dir_.path() + "/api.sock"};
      ASSERT_THAT(server_->ListenUnix(endpoint_.address), IsOk());
    } else {
      // Port 0 lets the system pick a free port; the returned address names the real port, and
      // Dial uses it.
      auto bound = server_->ListenTcp("127.0.0.1:0");
      ASSERT_THAT(bound, IsOk());
      endpoint_ = {Transport::kTcp, *bound};
    }
    ASSERT_THAT(server_->Start(), IsOk());
  }

  std::unique_ptr<RawClient> Dial() {
    SocketFd fd = DialFd(endpoint_);
    // EXPECT rather than ASSERT, so a failed dial still returns a client whose sends then fail
    // inside the test.
    EXPECT_NE(fd, testing_vesk::kNoSocket) << "dial " << endpoint_.address;
    return std::make_unique<RawClient>(fd);
  }

  // Members are destroyed in reverse order, so server_ goes before dir_ and the socket file is
  // never removed while the server still holds it.
  TempDir dir_;
  Endpoint endpoint_;
  std::unique_ptr<Server> server_;
};

INSTANTIATE_TEST_SUITE_P(Transports, HttpServer,
                         ::testing::Values(Transport::kUnix, Transport::kTcp),
                         [](const auto& test_info) {
                           // Gives readable test names such as
                           // "Transports/HttpServer.RoutesByMethodAndPattern/Tcp".
                           return test_info.param == Transport::kUnix ? "Unix" : "Tcp";
                         });

// Answers with the matched pattern and its path values: "GET /a/{x}|x=1".
Handler Echo() {
  return [](ResponseWriter& w, Request& r) {
    std::string out = r.pattern + "|";
    // Each path value ends with ";", so "POST /approvals/{id}" matched by "/approvals/ab12"
    // answers "POST /approvals/{id}|id=ab12;".
    for (const auto& [k, v] : r.path_values) out += k + "=" + v + ";";
    (void)w.Write(out);
  };
}

TEST_P(HttpServer, RoutesByMethodAndPattern) {
  Router router;
  for (const char* pattern :
       {"GET /context", "POST /approvals/{id}", "GET /agents", "POST /agents/{name}/run", "/v1/",
        "GET /v1/models", "GET /files/{rest...}", "GET /{$}", "GET /a/{x}", "GET /a/b", "/{y}/c"}) {
    router.Handle(pattern, Echo());
  }
  StartServer(router);

  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
    std::string allow;
  };
  // Cases where more than one pattern matches show which one wins: for GET /a/c both "GET /a/{x}"
  // and "/{y}/c" match, and the pattern whose first segment is literal is expected to win. POST
  // /v1/models falls to the methodless "/v1/" because "GET /v1/models" does not accept POST. A GET
  // route is expected to list "GET, HEAD" in Allow.
  const Case kCases[] = {
      {"literal", Get("/context"), 200, "GET /context|", ""},
      {"query ignored", Get("/context?x=1"), 200, "GET /context|", ""},
      {"unknown path", Get("/nope"), 404, "404 page not found\n", ""},
      {"other method", Post("/context", ""), 405, "Method Not Allowed\n", "GET, HEAD"},
      {"param", Post("/approvals/ab12", "{}"), 200, "POST /approvals/{id}|id=ab12;", ""},
      {"param decoded", Post("/approvals/a%20b", ""), 200, "POST /approvals/{id}|id=a b;", ""},
      {"param never empty", Post("/approvals/", ""), 404, "404 page not found\n", ""},
      {"param wrong method", Get("/approvals/x"), 405, "Method Not Allowed\n", "POST"},
      {"inner param", Post("/agents/daily/run", ""), 200, "POST /agents/{name}/run|name=daily;",
       ""},
      {"exact beats subtree", Get("/v1/models"), 200, "GET /v1/models|", ""},
      {"methodless subtree", Post("/v1/models", ""), 200, "/v1/|", ""},
      {"subtree deep", Get("/v1/chat/completions"), 200, "/v1/|", ""},
      {"subtree needs slash", Get("/v1"), 404, "404 page not found\n", ""},
      {"rest", Get("/files/a/b%2Fc"), 200, "GET /files/{rest...}|rest=a/b/c;", ""},
      {"rest empty", Get("/files/"), 200, "GET /files/{rest...}|rest=;", ""},
      {"root only", Get("/"), 200, "GET /{$}|", ""},
      {"literal beats param", Get("/a/b"), 200, "GET /a/b|", ""},
      {"param beside literal", Get("/a/z"), 200, "GET /a/{x}|x=z;", ""},
      {"leftmost literal wins", Get("/a/c"), 200, "GET /a/{x}|x=c;", ""},
      {"methodless param", Post("/q/c", ""), 200, "/{y}/c|y=q;", ""},
  };
  // The whole table uses one connection, so a badly framed answer would throw off how every later
  // case is read.
  auto client = Dial();  // one keep-alive connection for the whole table
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client->Send(c.request));
    auto r = client->ReadResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->headers.GetOr("Allow"), c.allow);
    if (c.status >= 400) {
      EXPECT_EQ(r->headers.GetOr("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

// The handler runs on a server thread, so it copies the Request under the mutex and the test reads
// the copy after the response. The request sends a chunked body in two chunks, 3 and 4 bytes, with
// a percent-escaped path and a query string.
TEST_P(HttpServer, FillsRequestFields) {
  std::mutex mu;
  Request seen;
  StartServer([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lock(mu);
      seen = r;
    }
    (void)w.Write("ok");
  });
  auto client = Dial();
  ASSERT_TRUE(
      client->Send("POST /a%20b/c?x=1&y=two+words HTTP/1.1\r\nHost: test\r\nX-Thing: one\r\n"
                   "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n"));
  auto r = client->ReadResponse();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/a%20b/c?x=1&y=two+words");
  // The path is percent-decoded while the target stays raw, and "+" becomes a space only when the
  // query is parsed.
  EXPECT_EQ(seen.path, "/a b/c");
  EXPECT_EQ(seen.raw_query, "x=1&y=two+words");
  EXPECT_EQ(seen.Query().Get("y"), "two words");
  // Asked for in lower case although it was sent as "X-Thing", so header lookup is expected to
  // ignore case.
  EXPECT_EQ(seen.headers.GetOr("x-thing"), "one");
  EXPECT_EQ(seen.body, "abcdefg");
  if (GetParam() == Transport::kUnix) {
    EXPECT_EQ(seen.remote_addr, "@");
  } else {
    EXPECT_THAT(seen.remote_addr, ::testing::StartsWith("127.0.0.1:"));
  }
  EXPECT_TRUE(seen.ctx.Done()) << "the request context ends when the handler returns";
}

// Four requests share one connection: one plain GET, one POST with a body, then two pipelined in
// one write. The last carries Connection: close, so the server is expected to echo it and end the
// connection.
TEST_P(HttpServer, KeepsConnectionAliveForRequestsInTurn) {
  std::atomic<int> calls = 0;
  StartServer([&](ResponseWriter& w, Request& r) {
    ++calls;
    (void)w.Write(r.method + " " + r.path + " " + r.body);
  });
  auto client = Dial();
  ASSERT_TRUE(client->Send(Get("/one")));
  auto first = client->ReadResponse();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->body, "GET /one ");
  // Ordinary keep-alive answers are expected to carry no Connection field at all.
  EXPECT_FALSE(first->headers.Has("Connection"));

  // A body on the second request, and two more pipelined in one write.
  ASSERT_TRUE(client->Send(Post("/two", "payload")));
  auto second = client->ReadResponse();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->body, "POST /two payload");
  ASSERT_TRUE(client->Send(Get("/three") + Get("/four", "Connection: close\r\n")));
  // Both responses are already in or coming into one buffer; ReadResponse splits them by their
  // Content-Length.
  auto third = client->ReadResponse();
  auto fourth = client->ReadResponse();
  ASSERT_TRUE(third.has_value() && fourth.has_value());
  EXPECT_EQ(third->body, "GET /three ");
  EXPECT_EQ(fourth->body, "GET /four ");
  EXPECT_EQ(fourth->headers.GetOr("Connection"), "close");
  EXPECT_TRUE(client->WaitClosed());
  EXPECT_EQ(calls, 4);
}

// With a limit of 1024 bytes, a body of exactly 1024 is served. A declared 1025 or a chunked total
// of 2048 is expected to get 413 and a close before any handler runs, so calls stays at 1.
TEST_P(HttpServer, RefusesBodiesOverTheLimit) {
  std::atomic<int> calls = 0;
  ServerOptions options;
  options.max_body_bytes = 1024;
  StartServer(
      [&](ResponseWriter& w, Request& r) {
        ++calls;
        (void)w.Write(std::to_string(r.body.size()));
      },
      options);

  auto at_limit = Dial();
  ASSERT_TRUE(at_limit->Send(Post("/", std::string(1024, 'x'))));
  auto ok = at_limit->ReadResponse();
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "1024");

  struct Case {
    const char* name;
    std::string request;
  };
  // Hex 400 is 1024, matching the 1024-byte payload; two such chunks are 2048 bytes.
  std::string chunk = "400\r\n" + std::string(1024, 'y') + "\r\n";
  const Case kCases[] = {
      {"declared length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1025\r\n\r\n"},
      {"chunked", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk +
                      chunk + "0\r\n\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, since the server is expected to close after refusing.
    auto client = Dial();
    ASSERT_TRUE(client->Send(c.request));
    auto r = client->ReadResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->headers.GetOr("Connection"), "close");
    EXPECT_TRUE(client->WaitClosed());
  }
  EXPECT_EQ(calls, 1);
}

// Only the head is sent at first; the server must answer 100 before the client sends the five body
// bytes, or the first ReadResponse would time out.
TEST_P(HttpServer, AnswersExpectContinueBeforeTheBody) {
  StartServer([](ResponseWriter& w, Request& r) { (void)w.Write("got " + r.body); });
  auto client = Dial();
  ASSERT_TRUE(client->Send(
      "PUT /x HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  auto interim = client->ReadResponse();
  ASSERT_TRUE(interim.has_value());
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(client->Send("hello"));
  auto r = client->ReadResponse();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "got hello");
}

// No case may reach the handler, and each one must get an error status, Connection: close and a
// closed socket.
TEST_P(HttpServer, RejectsMalformedRequestsAndCloses) {
  std::atomic<int> calls = 0;
  ServerOptions options;
  options.max_header_bytes = 1024;
  StartServer([&](ResponseWriter&, Request&) { ++calls; }, options);
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case kCases[] = {
      {"garbage", "garbage\r\n\r\n", 400},
      {"field without colon", "GET / HTTP/1.1\r\nHost: t\r\nBad Field\r\n\r\n", 400},
      {"missing host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"bad escape in path", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"relative target", "GET relative HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"bad length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: abc\r\n\r\n", 400},
      {"bad chunk", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"header too large",
       "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(2000, 'b') + "\r\n\r\n", 431},
      // The parser itself never ends a chunk-size line or a trailer; the header limit does.
      {"endless chunk extension",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
           std::string(4000, 'e'),
       431},
      {"endless trailer",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: " +
           std::string(4000, 't'),
       431},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto client = Dial();
    ASSERT_TRUE(client->Send(c.request));
    auto r = client->ReadResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->headers.GetOr("Connection"), "close");
    EXPECT_TRUE(client->WaitClosed());
  }
  EXPECT_EQ(calls, 0);
}

// A single field name or value longer than 64 KiB fits the default header limit but not the
// parser's own field storage, which throws; the connection answers 431 instead of the process
// stopping, and the server goes on serving.
TEST_P(HttpServer, FieldsTooLongToStoreAnswer431AndServerKeepsServing) {
  std::atomic<int> calls = 0;
  StartServer([&](ResponseWriter& w, Request&) {
    ++calls;
    (void)w.Write("ok");
  });
  struct Case {
    const char* name;
    std::string request;
  };
  const Case kCases[] = {
      {"200 KB value", Get("/", "X-Token: " + std::string(200 << 10, 'v') + "\r\n")},
      {"70 KB name", Get("/", std::string(70 << 10, 'n') + ": 1\r\n")},
      {"long value in a trailer",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n"
       "X-After: " +
           std::string(100 << 10, 't') + "\r\n\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto client = Dial();
    ASSERT_TRUE(client->Send(c.request));
    auto r = client->ReadResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 431);
    EXPECT_EQ(r->headers.GetOr("Connection"), "close");
    EXPECT_TRUE(client->WaitClosed());

    auto next = Dial();
    ASSERT_TRUE(next->Send(Get("/")));
    auto answered = next->ReadResponse();
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(answered->status, 200);
    EXPECT_EQ(answered->body, "ok");
  }
  EXPECT_EQ(calls, 3);
}

// The handler writes frame 1, flushes, then blocks until the client confirms it read that frame.
// So frame 1 can only have arrived through the flush, and frame 2 must not be buffered yet.
TEST_P(HttpServer, FlushSendsEachFrameAsItIsWritten) {
  Notification client_saw_first;
  std::optional<base::Error> wait_failed;
  StartServer([&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    w.Header().Set("Cache-Control", "no-cache");
    w.WriteHeader(200);
    (void)w.Write("event: token\ndata: {\"n\":1}\n\n");
    (void)w.Flush();
    if (!client_saw_first.WaitFor()) wait_failed = base::Error("client never saw frame 1");
    (void)w.Write("event: done\ndata: {\"n\":2}\n\n");
    (void)w.Flush();
  });
  auto client = Dial();
  ASSERT_TRUE(client->Send(Get("/query")));
  // The handler is blocked until we confirm, so this frame can only come from the flush.
  ASSERT_TRUE(client->ReadUntil("data: {\"n\":1}\n\n"));
  // ReadUntil keeps what it read unparsed, so ReadResponse below parses the response again from
  // its status line.
  EXPECT_EQ(client->Unread().find("n\":2"), std::string::npos);
  client_saw_first.Notify();
  auto r = client->ReadResponse();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.GetOr("Content-Type"), "text/event-stream");
  // The handler set no length and flushed before it finished, so chunked framing is expected.
  EXPECT_EQ(r->headers.GetOr("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r->body, "event: token\ndata: {\"n\":1}\n\nevent: done\ndata: {\"n\":2}\n\n");
  EXPECT_FALSE(wait_failed.has_value());

  // The chunked stream ended cleanly: the connection serves the next request.
  ASSERT_TRUE(client->Send(Get("/again")));
  auto again = client->ReadResponse();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 200);
}

// Each route produces a different framing. /declared sets its own Content-Length and flushes
// halfway, and the length must still be kept. /large is expected to be chunked. /nocontent must
// refuse a body after 204. The HTML body, 15 + 9 = 24 bytes, should be sniffed as text/html.
TEST_P(HttpServer, ChoosesFramingFromWhatTheHandlerDid) {
  Router router;
  router.Handle("GET /small", [](ResponseWriter& w, Request&) { (void)w.Write("hello"); });
  router.Handle("GET /empty", [](ResponseWriter&, Request&) {});
  router.Handle("GET /declared", [](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Length", "6");
    (void)w.Write("abc");
    (void)w.Flush();
    (void)w.Write("def");
  });
  router.Handle("GET /large",
                [](ResponseWriter& w, Request&) { (void)w.Write(std::string(100000, 'z')); });
  router.Handle("GET /nocontent", [](ResponseWriter& w, Request&) {
    w.WriteHeader(204);
    EXPECT_FALSE(w.Write("x").ok());
  });
  router.Handle("GET /html",
                [](ResponseWriter& w, Request&) { (void)w.Write("<!DOCTYPE html><p>hi</p>"); });
  StartServer(router);
  struct Case {
    const char* name;
    std::string request;
    bool head;
    int status;
    std::string content_length;  // "" when absent
    bool chunked;
    std::string body;
    std::string content_type;
  };
  const Case kCases[] = {
      {"small body gets a length", Get("/small"), false, 200, "5", false, "hello",
       "text/plain; charset=utf-8"},
      {"no body", Get("/empty"), false, 200, "0", false, "", ""},
      {"declared length kept over a flush", Get("/declared"), false, 200, "6", false, "abcdef",
       "text/plain; charset=utf-8"},
      {"large body", Get("/large"), false, 200, "", true, std::string(100000, 'z'),
       "text/plain; charset=utf-8"},
      {"no content", Get("/nocontent"), false, 204, "", false, "", ""},
      {"head", "HEAD /small HTTP/1.1\r\nHost: t\r\n\r\n", true, 200, "5", false, "",
       "text/plain; charset=utf-8"},
      {"html sniffed", Get("/html"), false, 200, "24", false, "<!DOCTYPE html><p>hi</p>",
       "text/html; charset=utf-8"},
  };
  auto client = Dial();  // every answer must leave the connection usable
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client->Send(c.request));
    // HEAD answers carry Content-Length 5 but no body, so the parser must not wait for those 5
    // bytes.
    auto r = client->ReadResponse(c.head);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->headers.GetOr("Content-Length"), c.content_length);
    EXPECT_EQ(r->headers.Has("Transfer-Encoding"), c.chunked);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->headers.GetOr("Content-Type"), c.content_type);
    EXPECT_TRUE(r->headers.Has("Date"));
  }
}

// The handler waits up to kPatience for its context. The test waits kPatience+5s, so if
// cancellation never comes the handler times out first, and the test fails on `cancelled` instead
// of hanging.
TEST_P(HttpServer, ClientHangUpCancelsWaitingHandler) {
  Notification started;
  Notification finished;
  std::atomic<bool> cancelled = false;
  std::atomic<bool> canceled_error = false;
  StartServer([&](ResponseWriter&, Request& r) {
    started.Notify();
    cancelled = r.ctx.WaitFor(kPatience);  // writes nothing while it waits
    // Checks that the context ended through cancellation and not through its deadline.
    canceled_error = r.ctx.Err().has_value() && r.ctx.Err()->Is(base::ContextCanceled());
    finished.Notify();
  });
  auto client = Dial();
  ASSERT_TRUE(client->Send(Post("/query", "{\"text\":\"hi\"}")));
  ASSERT_TRUE(started.WaitFor());
  client->Close();
  ASSERT_TRUE(finished.WaitFor(kPatience + 5s));
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(canceled_error);
}

// The handler first waits for its context to end, so its writes come after the server saw the
// hang-up. At most 1000 frames of 64 KiB are tried, stopping at the first error, which must name
// the response write.
TEST_P(HttpServer, WriteAfterHangUpFailsWithoutKillingTheProcess) {
  Notification done;
  std::optional<base::Error> write_error;
  StartServer([&](ResponseWriter& w, Request& r) {
    w.WriteHeader(200);
    (void)w.Flush();
    r.ctx.WaitFor(kPatience);
    // A few writes may still fit in the socket's buffer; then the hang-up shows.
    std::string frame(65536, 'f');
    for (int i = 0; i < 1000 && !write_error; ++i) {
      auto written = w.Write(frame);
      if (written.ok()) written = w.Flush();
      if (!written.ok()) write_error = written.error();
    }
    done.Notify();
  });
  auto client = Dial();
  ASSERT_TRUE(client->Send(Get("/stream")));
  ASSERT_TRUE(client->ReadUntil("\r\n\r\n"));
  client->Close();
  ASSERT_TRUE(done.WaitFor(kPatience + 5s));
  ASSERT_TRUE(write_error.has_value());
  EXPECT_THAT(write_error->Text(), ::testing::StartsWith("http: write response: "));
}

// Close is expected to cancel the running handler, close busy and idle connections, stop accepting
// new ones and, for Unix sockets, remove the socket file.
TEST_P(HttpServer, CloseEndsRunningRequestsAtOnce) {
  Notification started;
  std::atomic<bool> cancelled = false;
  StartServer([&](ResponseWriter&, Request& r) {
    started.Notify();
    cancelled = r.ctx.WaitFor(kPatience);
  });
  auto busy = Dial();
  auto idle = Dial();
  ASSERT_TRUE(busy->Send(Get("/wait")));
  ASSERT_TRUE(started.WaitFor());
  server_->Close();  // returns only after the handler did
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(busy->WaitClosed());
  EXPECT_TRUE(idle->WaitClosed());
  EXPECT_EQ(DialFd(endpoint_), -1);
  if (GetParam() == Transport::kUnix) {
    EXPECT_FALSE(std::filesystem::exists(endpoint_.address)) << "socket file left behind";
  }
}

// Shutdown runs on its own thread because it waits for the busy handler, which is held until
// `release`. Idle connections must close and new dials must fail while that handler is still
// running.
TEST_P(HttpServer, ShutdownLetsRunningRequestsFinish) {
  Notification started;
  Notification release;
  std::atomic<bool> cancelled_early = false;
  StartServer([&](ResponseWriter& w, Request& r) {
    started.Notify();
    release.WaitFor();
    cancelled_early = r.ctx.Done();
    (void)w.Write("finished");
  });
  auto busy = Dial();
  auto idle = Dial();
  ASSERT_TRUE(busy->Send(Get("/work")));
  ASSERT_TRUE(started.WaitFor());

  std::optional<base::Result<void>> shut;
  std::thread shutter([&] {
    // A 30-second grace, far longer than the test needs, so the handler finishes normally and its
    // context is never cancelled.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    shut = server_->Shutdown(ctx);
  });
  EXPECT_TRUE(idle->WaitClosed()) << "idle connections close at once";
  EXPECT_EQ(DialFd(endpoint_), -1) << "no new connections once shutting down";
  release.Notify();
  auto r = busy->ReadResponse();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "finished");
  // The request that was running when shutdown began is answered with Connection: close.
  EXPECT_EQ(r->headers.GetOr("Connection"), "close");
  EXPECT_TRUE(busy->WaitClosed());
  shutter.join();
  ASSERT_TRUE(shut.has_value());
  EXPECT_THAT(*shut, IsOk());
  EXPECT_FALSE(cancelled_early);
}

// A 200 ms grace is shorter than the handler's own wait, so Shutdown must report the deadline and
// cancel the handler's context.
TEST_P(HttpServer, ShutdownForcesRequestsThatOutlastTheGrace) {
  Notification started;
  std::atomic<bool> cancelled = false;
  StartServer([&](ResponseWriter&, Request& r) {
    started.Notify();
    cancelled = r.ctx.WaitFor(kPatience);
  });
  auto busy = Dial();
  ASSERT_TRUE(busy->Send(Get("/slow")));
  ASSERT_TRUE(started.WaitFor());
  auto [grace, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  EXPECT_THAT(server_->Shutdown(grace), ErrorIs("http: shutdown: context deadline exceeded"));
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(busy->WaitClosed());
}

// Every handler blocks on the same `release` after flushing its first frame, so all 200 must run
// at once. If the server ran fewer at a time, some ReadUntil calls would time out.
TEST_P(HttpServer, HoldsHundredsOfOpenStreams) {
  constexpr int kStreams = 200;
  Notification release;
  std::atomic<int> running = 0;
  StartServer([&](ResponseWriter& w, Request& r) {
    ++running;
    w.Header().Set("Content-Type", "text/event-stream");
    (void)w.Write("event: context\ndata: " + r.path.substr(1) + "\n\n");
    (void)w.Flush();
    release.WaitFor();
    (void)w.Write("event: done\ndata: {}\n\n");
  });
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kStreams; ++i) {
    clients.push_back(Dial());
    ASSERT_TRUE(clients.back()->Send(Get("/" + std::to_string(i))));
  }
  for (int i = 0; i < kStreams; ++i) {
    ASSERT_TRUE(clients[static_cast<size_t>(i)]->ReadUntil("data: " + std::to_string(i) + "\n\n"))
        << "stream " << i;
  }
  EXPECT_EQ(running, kStreams);
  release.Notify();
  for (auto& c : clients) {
    // The body is parsed from the buffered start, so it holds both frames; only its end is
    // checked.
    auto r = c->ReadResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_THAT(r->body, ::testing::EndsWith("event: done\ndata: {}\n\n"));
  }
}

// After one answered request the connection sits idle past the 100 ms timeout and must be closed,
// well within WaitClosed's patience.
TEST_P(HttpServer, ClosesIdleConnections) {
  ServerOptions options;
  options.idle_timeout = 100ms;
  StartServer([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, options);
  auto client = Dial();
  ASSERT_TRUE(client->Send(Get("/")));
  ASSERT_TRUE(client->ReadResponse().has_value());
  EXPECT_TRUE(client->WaitClosed());
}

TEST_P(HttpServer, HandlerExceptionAnswers500AndCloses) {
  // A handler that throws is expected to get a 500 and a closed connection.
  StartServer([](ResponseWriter&, Request&) { throw std::runtime_error("boom"); });
  auto client = Dial();
  ASSERT_TRUE(client->Send(Get("/")));
  auto r = client->ReadResponse();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 500);
  EXPECT_TRUE(client->WaitClosed());
}

// Serve blocks on its own thread until the context is cancelled, then returns success, closes the
// open connection and the listener, and refuses a second Serve.
TEST(HttpServerLifecycle, ServeReturnsWhenItsContextEnds) {
  Server server([](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  auto bound = server.ListenTcp("127.0.0.1:0");
  ASSERT_THAT(bound, IsOk());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::optional<base::Result<void>> served;
  // The init-capture copies ctx into the thread, so the thread does not capture the structured
  // binding.
  std::thread serving([&, c = ctx] { served = server.Serve(c); });

  RawClient client(DialFd({Transport::kTcp, *bound}));
  ASSERT_TRUE(client.Send(Get("/")));
  ASSERT_TRUE(client.ReadResponse().has_value());
  cancel();
  serving.join();
  ASSERT_TRUE(served.has_value());
  EXPECT_THAT(*served, IsOk());
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_EQ(DialFd({Transport::kTcp, *bound}), testing_vesk::kNoSocket);
  EXPECT_THAT(server.Serve(base::Context::Background()), ErrorIs("http: Server closed"));
}

// A Unix listener is expected to create its socket file with mode 0600. A second listener on the
// same path, or on a missing folder, fails, and Serve with no listener reports that. Close removes
// the file.
TEST(HttpServerLifecycle, ReportsUnixListenFailures) {
  SKIP_WITHOUT_UNIX_SOCKETS();
  TempDir dir;
  std::string path = dir.path() + "/api.sock";
  Server first([](ResponseWriter&, Request&) {});
  ASSERT_THAT(first.ListenUnix(path), IsOk());
  auto info = base::Stat(path);
  ASSERT_THAT(info, IsOk());
  EXPECT_EQ(info->mode & 0777, 0600u);

  Server second([](ResponseWriter&, Request&) {});
  EXPECT_THAT(second.ListenUnix(path), ErrorIs("listen unix " + path + ": address already in use"));
  std::string missing = dir.path() + "/no/such/api.sock";
  EXPECT_THAT(second.ListenUnix(missing),
              ErrorIs("listen unix " + missing + ": no such file or directory"));
  EXPECT_THAT(second.Serve(base::Context::Background()), ErrorIs("http: no listener to serve on"));
  first.Close();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(HttpServerLifecycle, ReportsTcpListenFailures) {
  Server first([](ResponseWriter&, Request&) {});
  Server second([](ResponseWriter&, Request&) {});
  EXPECT_THAT(second.Serve(base::Context::Background()), ErrorIs("http: no listener to serve on"));

  auto bound = first.ListenTcp("127.0.0.1:0");
  ASSERT_THAT(bound, IsOk());
  EXPECT_THAT(*bound, ::testing::StartsWith("127.0.0.1:"));
  EXPECT_NE(*bound, "127.0.0.1:0");
  EXPECT_THAT(second.ListenTcp(*bound),
              ErrorIs("listen tcp " + *bound + ": address already in use"));
  EXPECT_THAT(second.ListenTcp("nonsense"),
              ErrorIs("listen tcp nonsense: missing port in address"));
  // 99999 is beyond the largest TCP port, 65535.
  EXPECT_THAT(second.ListenTcp("127.0.0.1:99999"),
              ErrorIs("listen tcp 127.0.0.1:99999: invalid port"));
}

TEST(HttpQuery, ParsesLikeAUrlQuery) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* raw;
    Pairs want;
  };
  // Pairs keep their order and duplicates, "+" becomes a space and "%2b" becomes "+". A bad escape
  // or a ";" drops only that pair, and empty segments between "&" are skipped.
  const Case kCases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
      {"q=two+words&e=%41%2b", {{"q", "two words"}, {"e", "A+"}}},
      {"empty=&flag", {{"empty", ""}, {"flag", ""}}},
      {"bad=%zz&ok=1", {{"ok", "1"}}},
      {"semi=1;2&ok=1&&", {{"ok", "1"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(base::http::ParseQuery(c.raw).Pairs(), c.want);
  }
  auto q = base::http::ParseQuery("k=1&k=2");
  // Get returns the first value; All returns every value in order.
  EXPECT_EQ(q.Get("k"), "1");
  EXPECT_EQ(q.All("k"), (std::vector<std::string>{"1", "2"}));
  EXPECT_FALSE(q.Has("x"));
}

TEST(HttpRouterDeathTest, StopsOnPatternsThatCannotWork) {
  // The threadsafe style runs each death statement in a freshly started copy of the test binary,
  // as gtest advises when threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Handler h = [](ResponseWriter&, Request&) {};
  struct Case {
    const char* pattern;
    const char* message;
  };
  const Case kCases[] = {
      {"GET nope", "must start with '/'"},
      {"GET /a/{x}/{x}", "bad wildcard name"},
      {"GET /a/{rest...}/b", "must end the pattern"},
      {"GET /a{x}", "whole segment"},
      {"GET /a//b", "empty segment"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pattern);
    Router router;
    EXPECT_DEATH(router.Handle(c.pattern, h), c.message);
  }
  Router router;
  router.Handle("POST /items/{id}", h);
  // Wildcard names do not tell patterns apart, so "{other}" is the same shape as "{id}" and counts
  // as a duplicate.
  EXPECT_DEATH(router.Handle("POST /items/{other}", h), "registered twice");
}

// Router is called directly with a ResponseRecorder. The first request sets only target and the
// second only path, and both are expected to route.
TEST(HttpRouter, DispatchesWithoutSockets) {
  Router router;
  router.Handle("GET /items/{id}", [](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write("item " + r.PathValue("id"));
  });
  base::http::ResponseRecorder ok;
  Request r;
  r.method = "GET";
  r.target = "/items/7?full=1";
  router(ok, r);
  EXPECT_EQ(ok.status(), 200);
  EXPECT_EQ(ok.body(), "item 7");
  EXPECT_EQ(ok.headers().GetOr("Content-Type"), "text/plain");

  base::http::ResponseRecorder missing;
  Request other;
  other.method = "GET";
  other.path = "/elsewhere";
  router(missing, other);
  EXPECT_EQ(missing.status(), 404);
  EXPECT_EQ(missing.body(), "404 page not found\n");
}

}  // namespace
