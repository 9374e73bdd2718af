/*
 * Tests the HTTP front that serves the chat and MCP endpoints: the address check, refusals at
 * start-up, the request guards, the settings route and shutdown. Most tests start a Front from
 * fakes.h on a free loopback port with a FakeAsker and a FakeMemory, send requests with
 * Front::Send and inspect status and body. The streaming and shutdown tests instead open raw
 * sockets with Connect and ChatRequest, so they can hang up mid-answer or keep a request in flight
 * while Stop runs. The asker fn in those tests reports through atomics and waits on its context to
 * observe cancellation.
 */
#include "vesk/serve/front.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/net.h"
#include "testing/eventually.h"
#include "testing/matchers.h"
#include "testing/socket.h"
#include "vesk/serve/fakes.h"

namespace vesk::serve {
namespace {

using namespace std::chrono_literals;
using base::Json;
using testing_vesk::ErrorIs;
using testing_vesk::Eventually;
using testing_vesk::IsOk;

// Only loopback hosts pass unless allow_remote is set. Upper-case LOCALHOST is refused, and an
// empty host is refused as non-loopback. An address without a port fails parsing whatever
// allow_remote says.
TEST(CheckAddr, LoopbackOnlyUnlessAllowed) {
  struct Case {
    const char* addr;
    bool allow_remote;
    const char* error;  // "" when accepted
  } cases[] = {
      {"localhost:1", false, ""},
      {"127.0.0.2:80", false, ""},
      {"[::1]:80", false, ""},
      {"127.0.0.1:7878", false, ""},
      {"0.0.0.0:7878", false,
       R"(serve: refusing non-loopback addr "0.0.0.0:7878" (set AllowRemote to expose))"},
      {":7878", false, R"(serve: refusing non-loopback addr ":7878" (set AllowRemote to expose))"},
      {"LOCALHOST:1", false,
       R"(serve: refusing non-loopback addr "LOCALHOST:1" (set AllowRemote to expose))"},
      {"example.com:80", false,
       R"(serve: refusing non-loopback addr "example.com:80" (set AllowRemote to expose))"},
      {"0.0.0.0:7878", true, ""},
      {":7878", true, ""},
      {"7878", false, R"(serve: bad addr "7878": address 7878: missing port in address)"},
      {"7878", true, R"(serve: bad addr "7878": address 7878: missing port in address)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    auto got = CheckAddr(c.addr, c.allow_remote);
    // An empty error string marks a case expected to succeed.
    if (*c.error == '\0') {
      EXPECT_THAT(got, IsOk());
    } else {
      EXPECT_THAT(got, ErrorIs(c.error));
    }
  }
}

TEST(ListenAndServe, RefusesToStartWithoutWhatItNeeds) {
  const auto ctx = base::Context::Background();
  // An empty token is refused even on a loopback address; the second call shows the address check
  // is also enforced at start-up.
  EXPECT_THAT(ListenAndServe(ctx, {.addr = "127.0.0.1:0", .token = ""}, {}),
              ErrorIs("serve: a bearer token is required"));
  EXPECT_THAT(
      ListenAndServe(ctx, {.addr = "0.0.0.0:0", .token = "t"}, {}),
      ErrorIs(R"(serve: refusing non-loopback addr "0.0.0.0:0" (set AllowRemote to expose))"));
  // A running Front already holds this port, so binding the same address fails with the system's
  // address-in-use error.
  Front taken({});
  EXPECT_THAT(ListenAndServe(ctx, {.addr = taken.addr(), .token = "t"}, {}),
              testing_vesk::ErrorContains("address already in use"));
}

class FrontTest : public ::testing::Test {
 protected:
  FakeAsker asker_;
  FakeMemory memory_;
  // Each test gets fresh fakes. deps_ points at them, so they must outlive any Front built from
  // deps_.
  Deps deps_{.asker = &asker_, .memory = &memory_};
};

TEST_F(FrontTest, RefusesBadRequestsAndKeepsServing) {
  Front front(deps_);
  // The bound port is reused in the forged Host headers, so only the host name differs from a
  // genuine request.
  const std::string port = base::SplitHostPort(front.addr())->second;
  const std::string chat = R"({"messages":[{"role":"user","content":"hi"}]})";
  const std::string bearer = std::string("Bearer ") + Front::kToken;
  std::string wrong = bearer;
  // wrong differs from the real bearer value in its last character only, whatever that character
  // is.
  wrong.back() = wrong.back() == 'x' ? 'y' : 'x';
  const std::string unauthorized =
      R"({"error":{"message":"invalid or missing bearer token","type":"authentication_error"}})"
      "\n";
  const std::string forbidden = "forbidden: not a loopback request\n";
  auto rpc = [](std::string_view body) { return std::string(body); };
  // The guards run in order: the loopback check on Host and Origin first, so a foreign host
  // without a token still gets 403, not 401. Then come the bearer check, routing, the body limits
  // and JSON-RPC validation. A body padded with 5 MiB exceeds the 4 MiB /mcp limit, and 9 MiB of
  // spaces exceeds the front's own limit; both get 413.
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string reply;  // "" to skip the body check
  } cases[] = {
      // The loopback guard comes before everything, the bearer check included.
      {"remote host",
       "POST",
       "/v1/chat/completions",
       chat,
       {{"Host", "evil.example:" + port}},
       403,
       forbidden},
      {"remote host without token",
       "GET",
       "/v1/models",
       "",
       {{"Host", "evil.example"}, {"Authorization", ""}},
       403,
       forbidden},
      {"rebinding host",
       "POST",
       "/mcp",
       rpc(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"),
       {{"Host", "127.0.0.1.nip.io:" + port}},
       403,
       forbidden},
      {"remote origin",
       "POST",
       "/v1/chat/completions",
       chat,
       {{"Origin", "http://evil.example"}},
       403,
       forbidden},
      {"null origin", "GET", "/v1/models", "", {{"Origin", "null"}}, 403, forbidden},
      {"origin with a path",
       "GET",
       "/v1/models",
       "",
       {{"Origin", "http://localhost:3000/x"}},
       403,
       forbidden},
      {"localhost host and origin",
       "GET",
       "/v1/models",
       "",
       {{"Host", "localhost:" + port}, {"Origin", "http://localhost:3000"}},
       200,
       ""},
      {"ipv6 loopback host", "GET", "/v1/models", "", {{"Host", "[::1]:" + port}}, 200, ""},
      // The bearer token.
      {"no token", "GET", "/v1/models", "", {{"Authorization", ""}}, 401, unauthorized},
      {"lower-case scheme",
       "GET",
       "/v1/models",
       "",
       {{"Authorization", std::string("bearer ") + Front::kToken}},
       401,
       unauthorized},
      {"one character changed",
       "GET",
       "/v1/models",
       "",
       {{"Authorization", wrong}},
       401,
       unauthorized},
      {"mcp without token",
       "POST",
       "/mcp",
       rpc(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"),
       {{"Authorization", "Bearer"}},
       401,
       unauthorized},
      // Routing.
      {"unknown path", "GET", "/v2/models", "", {}, 404, "404 page not found\n"},
      {"wrong method", "GET", "/v1/chat/completions", "", {}, 405, "Method Not Allowed\n"},
      // Bodies over the limits: the endpoint's own, and the front's.
      {"mcp over 4 MiB",
       "POST",
       "/mcp",
       R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":")" + std::string(5 << 20, 'a') +
           R"("}})",
       {},
       413,
       ""},
      {"over the front's limit",
       "POST",
       "/v1/chat/completions",
       std::string(9 << 20, ' '),
       {},
       413,
       ""},
      // Malformed JSON-RPC.
      {"mcp malformed JSON",
       "POST",
       "/mcp",
       "{\"jsonrpc\":",
       {},
       400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"
       "\n"},
      {"mcp no jsonrpc",
       "POST",
       "/mcp",
       R"({"id":1,"method":"tools/list"})",
       {},
       400,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid Request: \"jsonrpc\" must be \"2.0\""}})"
       "\n"},
      {"mcp object id",
       "POST",
       "/mcp",
       R"({"jsonrpc":"2.0","id":{"x":1},"method":"ping"})",
       {},
       400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: id must be a string or an integer"}})"
       "\n"},
      {"mcp fractional id",
       "POST",
       "/mcp",
       R"({"jsonrpc":"2.0","id":0.5,"method":"ping"})",
       {},
       400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: id must be a string or an integer"}})"
       "\n"},
      {"mcp batch",
       "POST",
       "/mcp",
       R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       {},
       400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: batches are not supported"}})"
       "\n"},
      {"mcp unknown method",
       "POST",
       "/mcp",
       R"({"jsonrpc":"2.0","id":"u","method":"sampling/x"})",
       {},
       200,
       R"({"jsonrpc":"2.0","id":"u","error":{"code":-32601,"message":"method not found: sampling/x"}})"
       "\n"},
      {"mcp unknown tool",
       "POST",
       "/mcp",
       R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"rm_rf"}})",
       {},
       200,
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"unknown tool \"rm_rf\""}})"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = front.Send(c.method, c.path, c.body, c.headers);
    EXPECT_EQ(got.status, c.status);
    // JSON-RPC failures are compared exactly. A body that cannot be parsed, or an invalid id, is
    // answered with a null id and status 400, while a missing jsonrpc keeps the request's id. A
    // well-formed call to an unknown method or tool gets status 200, with the error inside the
    // JSON-RPC reply.
    if (!c.reply.empty()) {
      EXPECT_EQ(got.body, c.reply);
    }
    // Whichever check refused the request, a 401 must carry the Bearer challenge header.
    if (c.status == 401) {
      EXPECT_EQ(got.headers.GetOr("WWW-Authenticate"), "Bearer");
    }
    // Unharmed: the next good request is answered.
    EXPECT_EQ(front.Send("GET", "/v1/models").status, 200);
  }
  EXPECT_TRUE(asker_.Seen().empty());  // nothing refused reached the asker
}

TEST_F(FrontTest, SettingsHandlerGetsItsPathsWithoutTheToken) {
  std::vector<std::string> seen;
  std::mutex mu;
  FrontOptions options;
  // Records each path the handler receives; mu guards seen because requests are served on the
  // front's threads.
  options.settings = [&](base::http::ResponseWriter& w, base::http::Request& r) {
    std::lock_guard lock(mu);
    seen.push_back(r.path);
    (void)w.Write("settings page");
  };
  Front front(deps_, options);
  // Paths under /settings reach the handler without any token.
  EXPECT_EQ(front.Send("GET", "/settings", "", {{"Authorization", ""}}).body, "settings page");
  EXPECT_EQ(front.Send("GET", "/settings/api/config", "", {{"Authorization", ""}}).status, 200);
  EXPECT_EQ(front.Send("GET", "/v1/models", "", {{"Authorization", ""}}).status, 401);
  // /settingsx shares the prefix but is not under /settings, so it still needs the token.
  EXPECT_EQ(front.Send("GET", "/settingsx", "", {{"Authorization", ""}}).status, 401);
  // The token exemption does not bypass the loopback guard; a foreign Host gets 403.
  EXPECT_EQ(front.Send("GET", "/settings", "", {{"Host", "evil.example"}}).status, 403);
  // Only the two exempted requests reached the handler.
  EXPECT_EQ(seen, (std::vector<std::string>{"/settings", "/settings/api/config"}));
}

using testing_vesk::CloseSocket;
using testing_vesk::SocketFd;

// The port of a 127.0.0.1 address.
uint16_t PortOf(const std::string& addr) {
  auto split = base::SplitHostPort(addr);
  EXPECT_TRUE(split.ok() && split->first == "127.0.0.1") << addr;
  // When the address does not parse, the test fails and 0 is returned.
  return split.ok() ? static_cast<uint16_t>(std::stoi(split->second)) : 0;
}

// Sends `request` on a raw connection to `addr` and returns the socket.
SocketFd Connect(const std::string& addr, const std::string& request) {
  // Failures are recorded with EXPECT, so the caller still gets the descriptor back, possibly
  // kNoSocket.
  SocketFd fd = testing_vesk::DialTcp(PortOf(addr));
  EXPECT_NE(fd, testing_vesk::kNoSocket);
  EXPECT_TRUE(testing_vesk::SendAll(fd, request));
  return fd;
}

// Whether a connection to `addr` is accepted now.
bool Accepting(const std::string& addr) {
  // The socket is closed at once; only whether the dial succeeded matters.
  SocketFd fd = testing_vesk::DialTcp(PortOf(addr));
  CloseSocket(fd);
  return fd != testing_vesk::kNoSocket;
}

// Reads from `fd` until `marker` arrived.
bool ReadUntil(SocketFd fd, std::string_view marker) {
  std::string got;
  char buf[4096];
  // Received bytes accumulate, so a marker split across reads is still found. A return of 0 (peer
  // closed) or a negative one (error) before the marker ends with false.
  while (got.find(marker) == std::string::npos) {
    const long n = testing_vesk::Recv(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// Builds the HTTP/1.1 request by hand, with Content-Length taken from the body. Host is the bound
// loopback address, so the loopback guard passes.
std::string ChatRequest(const std::string& addr, bool stream) {
  const std::string body = std::string(R"({"stream":)") + (stream ? "true" : "false") +
                           R"(,"messages":[{"role":"user","content":"go"}]})";
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: " + addr + "\r\nAuthorization: Bearer " +
         Front::kToken +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

TEST_F(FrontTest, AClientHangingUpMidStreamCancelsTheAnswer) {
  std::atomic<bool> cancelled{false};
  asker_.fn = [&](const base::Context& ctx, const core::Query&, const core::Emit& emit) {
    emit({.type = "token", .text = "first"});
    // After the first token the fn waits up to 30 seconds on its context, then records whether the
    // wait ended by cancellation.
    ctx.WaitFor(30s);
    cancelled = ctx.Done();
    emit({.type = "token", .text = "never sent"});
    return base::Result<void>(base::Error("canceled"));
  };
  Front front(deps_);
  SocketFd fd = Connect(front.addr(), ChatRequest(front.addr(), true));
  // Receiving the chunk whose content is "first" shows the stream is open before the client hangs
  // up.
  EXPECT_TRUE(ReadUntil(fd, R"("content":"first")"));
  // Closing the socket is the only signal given; the server is expected to cancel the request's
  // context in response.
  CloseSocket(fd);
  EXPECT_TRUE(Eventually([&] { return cancelled.load(); }));
  // Restores the default answering fn, so the next request shows the front still serves after the
  // cancelled stream.
  asker_.fn = FakeAsker().fn;
  EXPECT_EQ(front
                .Send("POST", "/v1/chat/completions",
                      R"({"messages":[{"role":"user","content":"again"}]})")
                .status,
            200);
}

TEST_F(FrontTest, ShutdownLetsOpenRequestsFinishWithinTheGrace) {
  std::atomic<bool> release{false};
  std::atomic<bool> entered{false};
  asker_.fn = [&](const base::Context&, const core::Query&, const core::Emit& emit) {
    entered = true;
    // Blocks until release is set, keeping the request open while Stop runs on another thread.
    EXPECT_TRUE(Eventually([&] { return release.load(); }));
    emit({.type = "answer", .text = "finished"});
    return base::Ok();
  };
  auto front = std::make_unique<Front>(deps_);
  SocketFd fd = Connect(front->addr(), ChatRequest(front->addr(), false));
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  base::Result<void> stopped = base::Error("not stopped");
  // Stop blocks until ListenAndServe returns, so it runs on its own thread while the test watches
  // the listener and releases the request.
  std::thread stopper([&] { stopped = front->Stop(); });
  // The listener is closed while the request still runs.
  EXPECT_TRUE(Eventually([&] { return !Accepting(front->addr()); }));
  release = true;
  // The answer still arrives after shutdown has begun.
  EXPECT_TRUE(ReadUntil(fd, "finished"));
  CloseSocket(fd);
  stopper.join();
  // A request that finishes within the grace period lets Stop report success.
  EXPECT_THAT(stopped, IsOk());
}

TEST_F(FrontTest, ShutdownCutsRequestsThatOutlastTheGrace) {
  std::atomic<bool> entered{false};
  std::atomic<bool> cancelled{false};
  asker_.fn = [&](const base::Context& ctx, const core::Query&, const core::Emit&) {
    entered = true;
    // Waits up to 60 seconds. ctx.Done() afterwards tells whether the wait was ended by the
    // shutdown cutting the request.
    ctx.WaitFor(60s);
    cancelled = ctx.Done();
    return base::Result<void>(base::Error("canceled"));
  };
  Front front(deps_);
  SocketFd fd = Connect(front.addr(), ChatRequest(front.addr(), true));
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  // Stop returns only after ListenAndServe has, so cancelled is already set when read. Stop still
  // reports success even though the request was cut.
  EXPECT_THAT(front.Stop(), IsOk());
  EXPECT_TRUE(cancelled.load());
  CloseSocket(fd);
}

}  // namespace
}  // namespace vesk::serve
