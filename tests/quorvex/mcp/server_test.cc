/*
 * Tests the MCP server in three ways. Requests handled directly check protocol version
 * negotiation, the tool list and its schemas, tool calls and their errors, and ping. ServeStdio
 * over pipes checks answering while a tool waits, cancellation by notification, and what happens
 * when the input ends or the client goes away. The streamable HTTP handler checks that each POST
 * is answered alone, with status codes, content types and error bodies, and with no session id.
 * TestServer supplies an echo tool and a waiting tool, and can report the wait's start and
 * cancellation through atomics.
 */
#include "quorvex/mcp/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/fd_stream.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "quorvex/mcp/http.h"
#include "quorvex/mcp/stdio.h"
#include "testing/eventually.h"
#include "testing/matchers.h"
#include "testing/pipe.h"

namespace quorvex::mcp {
namespace {

using namespace std::chrono_literals;
using base::Json;
using jsonrpc::Message;
using testing_vesk::Eventually;
using testing_vesk::IsOk;

// A server with an echo tool, a tool that fails, and a tool that waits until cancelled.
std::shared_ptr<Server> TestServer(std::atomic<bool>* cancelled = nullptr,
                                   std::atomic<bool>* started = nullptr) {
  // This name and version come back as serverInfo from initialize.
  auto server = std::make_shared<Server>(Implementation{"test", "1.2.3"});
  // "text" is required and "loud" is optional. A missing text gives a tool-level error result, not
  // a protocol error.
  server->AddTool({.name = "echo",
                   .description = "Echoes the text.",
                   .args = {{"text", "What to echo.", true}, {"loud", "Shout it.", false}},
                   .handler = [](const base::Context&, const Json& args) {
                     auto text = StringArgument(args, "text");
                     if (!text) return ToolResult::Error("text is required");
                     return ToolResult{*text};
                   }});
  // Sets `started`, waits up to 30 seconds or until cancelled, and records whether a cancel ended
  // the wait.
  server->AddTool({.name = "wait",
                   .description = "Waits.",
                   .args = {},
                   .handler = [cancelled, started](const base::Context& ctx, const Json&) {
                     if (started != nullptr) *started = true;
                     ctx.WaitFor(30s);
                     if (cancelled != nullptr) *cancelled = ctx.Done();
                     return ToolResult{"waited"};
                   }});
  return server;
}

// Sends one request with id 1 straight to HandleRequest, with no transport involved.
base::Result<Json> Call(const Server& server, std::string method, Json params) {
  return server.HandleRequest(base::Context::Background(),
                              Message::Request(1, std::move(method), std::move(params)));
}

TEST(Server, NegotiatesTheProtocolVersion) {
  struct Case {
    Json requested;
    const char* answered;
  } cases[] = {
      {"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"},
      {"2024-11-05", "2024-11-05"}, {"1999-01-01", "2025-11-25"}, {nullptr, "2025-11-25"},
      {42, "2025-11-25"},
  };
  auto server = TestServer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested.dump());
    Json params = {{"capabilities", Json::object()},
                   {"clientInfo", {{"name", "t"}, {"version", "0"}}}};
    // A null case sends no protocolVersion member at all.
    if (!c.requested.is_null()) params["protocolVersion"] = c.requested;
    auto got = Call(*server, "initialize", params);
    ASSERT_THAT(got, IsOk());
    // The expected strings show Marshal writing object keys in alphabetical order.
    EXPECT_EQ(
        base::Marshal(*got),
        std::string(R"({"capabilities":{"tools":{"listChanged":false}},"protocolVersion":")") +
            c.answered + R"(","serverInfo":{"name":"test","version":"1.2.3"}})");
  }
}

// Tools are listed in the order they were added. Each argument is typed "string", "required" names
// only the required ones, and a tool without arguments has empty properties and no "required"
// member.
TEST(Server, ListsToolsInOrderWithStringSchemas) {
  auto got = Call(*TestServer(), "tools/list", Json::object());
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(base::Marshal(*got),
            R"({"tools":[{"description":"Echoes the text.","inputSchema":{"properties":{)"
            R"("loud":{"description":"Shout it.","type":"string"},"text":{"description":)"
            R"("What to echo.","type":"string"}},"required":["text"],"type":"object"},)"
            R"("name":"echo"},{"description":"Waits.","inputSchema":{"properties":{},)"
            R"("type":"object"},"name":"wait"}]})");
}

TEST(Server, CallsToolsAndRefusesBadCalls) {
  auto server = TestServer();
  auto ok = Call(*server, "tools/call", {{"name", "echo"}, {"arguments", {{"text", "hi"}}}});
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(base::Marshal(*ok), R"({"content":[{"text":"hi","type":"text"}]})");
  // Calling echo without arguments still succeeds as a request. The result carries the message and
  // "isError": true.
  auto failed = Call(*server, "tools/call", {{"name", "echo"}});
  ASSERT_THAT(failed, IsOk());
  EXPECT_EQ(base::Marshal(*failed),
            R"({"content":[{"text":"text is required","type":"text"}],"isError":true})");

  struct Case {
    const char* method;
    Json params;
    int code;
    const char* message;
  } cases[] = {
      {"tools/call", {{"name", "nope"}}, jsonrpc::kInvalidParams, R"(unknown tool "nope")"},
      {"tools/call",
       {{"arguments", Json::object()}},
       jsonrpc::kInvalidParams,
       "tool name is required"},
      {"tools/call", {{"name", 7}}, jsonrpc::kInvalidParams, "tool name is required"},
      {"tools/call",
       {{"name", "echo"}, {"arguments", "text=hi"}},
       jsonrpc::kInvalidParams,
       "arguments must be an object"},
      {"tools/call", nullptr, jsonrpc::kInvalidParams, "params must be an object"},
      {"resources/list", Json::object(), jsonrpc::kMethodNotFound,
       "method not found: resources/list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto got = Call(*server, c.method, c.params);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(jsonrpc::ToErrorObject(got.error()),
              (jsonrpc::ErrorObject{c.code, c.message, nullptr}));
  }
  // Ping takes null params and answers with an empty object.
  EXPECT_THAT(Call(*server, "ping", nullptr), testing_vesk::HasValue(Json::object()));
}

using testing_vesk::Pipe;

TEST(ServeStdio, ServesUntilTheInputEndsAndHonoursCancellation) {
  std::atomic<bool> cancelled{false};
  std::atomic<bool> started{false};
  auto server = TestServer(&cancelled, &started);
  Pipe in;
  Pipe out;
  // Starts as an error, so a serve that never assigns its result fails the final check.
  base::Result<void> served = base::Error("not run");
  std::thread runner(
      [&] { served = ServeStdio(base::Context::Background(), *server, in.read, out.write); });
  base::FdReader reader(out.read);
  auto next = [&reader] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    auto line = reader.ReadLine(ctx);
    // A timeout or the end of the stream gives "<nothing>", so a missing line fails the
    // comparison.
    return line.ok() && *line ? **line : std::string("<nothing>");
  };
  auto send = [&in](std::string_view line) {
    ASSERT_THAT(base::WriteFd(base::Context::Background(), in.write, std::string(line) + "\n"),
                IsOk());
  };
  send(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
  EXPECT_EQ(next(),
            R"({"jsonrpc":"2.0","id":0,"result":{"capabilities":{"tools":{"listChanged":false}},)"
            R"("protocolVersion":"2025-06-18","serverInfo":{"name":"test","version":"1.2.3"}}})");
  // The notification draws no answer. Otherwise the next line read would not be the ping's answer.
  send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  send(R"({"jsonrpc":"2.0","id":"w","method":"tools/call","params":{"name":"wait"}})");
  send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  // The ping is answered while the "wait" call is still running.
  EXPECT_EQ(next(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  // The cancellation names the running call by its request id "w".
  send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"w"}})");
  send(
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"text":"x"}}})");
  // The cancelled call sends nothing; the next answer is the echo.
  EXPECT_EQ(next(),
            R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"text":"x","type":"text"}]}})");
  // The cancel reached the tool's context.
  EXPECT_TRUE(Eventually([&] { return cancelled.load(); }));
  // Closing the input ends the serve with success.
  in.CloseWrite();
  runner.join();
  EXPECT_THAT(served, IsOk());
}

TEST(ServeStdio, FinishesCallsAfterTheInputEndsButNotAfterTheClientIsGone) {
  std::atomic<bool> release{false};
  auto server = std::make_shared<Server>(Implementation{"test", "1"});
  server->AddTool({.name = "slow",
                   .description = "",
                   .args = {},
                   .handler = [&release](const base::Context& ctx, const Json&) {
                     while (!release && !ctx.Done()) std::this_thread::sleep_for(1ms);
                     return ToolResult{ctx.Done() ? "cancelled" : "finished"};
                   }});
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow"}})"
      "\n";
  {
    // A client that wrote its request and closed its end still gets the answer.
    Pipe in;
    Pipe out;
    // The whole request is written and the input closed before serving starts.
    ASSERT_THAT(base::WriteFd(base::Context::Background(), in.write, call), IsOk());
    in.CloseWrite();
    base::Result<void> served = base::Error("not run");
    std::thread runner(
        [&] { served = ServeStdio(base::Context::Background(), *server, in.read, out.write); });
    // The release comes after the end of input, so the answer below shows that calls still running
    // then are finished.
    release = true;
    base::FdReader reader(out.read);
    auto line = reader.ReadLine(base::Context::Background());
    ASSERT_THAT(line, IsOk());
    EXPECT_EQ(
        line->value_or(""),
        R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"finished","type":"text"}]}})");
    runner.join();
    EXPECT_THAT(served, IsOk());
  }
  {
    // A client that went away (nobody reads the output) has its calls cancelled.
    release = false;
    Pipe in;
    Pipe out;
    ASSERT_THAT(base::WriteFd(base::Context::Background(), in.write, call), IsOk());
    base::Result<void> served = base::Error("not run");
    std::thread runner(
        [&] { served = ServeStdio(base::Context::Background(), *server, in.read, out.write); });
    // The output's read end is closed and marked -1, so nobody can read the answer.
    out.CloseRead();
    out.read = -1;
    // `release` stays false and the handler only stops when its context is done. The join
    // returning therefore shows that the call was cancelled once the output could not be read.
    runner.join();  // returns without `release`
    EXPECT_THAT(served, IsOk());
  }
}

class StreamableHTTP : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every POST body is capped at 1024 bytes.
    server_ = std::make_unique<base::http::Server>(
        NewStreamableHTTPHandler(TestServer(), HTTPOptions{.max_body_bytes = 1024}));
    // Port 0 lets the system choose a free port on loopback. The address returned is used to build
    // the URL.
    auto addr = server_->ListenTcp("127.0.0.1:0");
    ASSERT_THAT(addr, IsOk());
    url_ = "http://" + *addr + "/mcp";
    ASSERT_THAT(server_->Start(), IsOk());
  }
  void TearDown() override { server_->Close(); }

  base::http::FetchResult Send(std::string method, std::string body,
                               std::vector<std::pair<std::string, std::string>> headers) {
    base::http::ClientRequest req{.method = std::move(method), .url = url_};
    req.body = std::move(body);
    for (auto& [k, v] : headers) req.headers.Set(k, v);
    // Responses are read up to 1 << 20 = 1048576 bytes. A failed fetch is reported and gives an
    // empty result so the case checks still run.
    auto got = base::http::Fetch(base::Context::Background(), base::http::DefaultTransport(), req,
                                 1 << 20);
    EXPECT_THAT(got, IsOk());
    return got.ok() ? *got : base::http::FetchResult{};
  }

  std::unique_ptr<base::http::Server> server_;
  std::string url_;
};

// Each case is one standalone request with its expected status, Content-Type and exact body. JSON
// replies end with a newline. A missing Accept is answered as JSON, and a Content-Type with a
// charset is accepted. Accept limited to the event stream gets one "event: message" frame. A
// notification gets 202 with no body or type. Errors about the HTTP request itself use code -32000
// with a null id.
TEST_F(StreamableHTTP, AnswersEachPostOnItsOwn) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string json = "application/json";
  const std::string both = "application/json, text/event-stream";
  struct Case {
    const char* name;
    std::string method;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string content_type;
    std::string reply;
  } cases[] = {
      {"json",
       "POST",
       ping,
       {{"Content-Type", json}, {"Accept", both}},
       200,
       json,
       R"({"jsonrpc":"2.0","id":1,"result":{}})"
       "\n"},
      {"no accept",
       "POST",
       ping,
       {{"Content-Type", json}},
       200,
       json,
       R"({"jsonrpc":"2.0","id":1,"result":{}})"
       "\n"},
      {"event stream only",
       "POST",
       ping,
       {{"Content-Type", "application/json; charset=utf-8"}, {"Accept", "text/event-stream"}},
       200,
       "text/event-stream",
       "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n"},
      {"notification",
       "POST",
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       {{"Content-Type", json}, {"Accept", both}},
       202,
       "",
       ""},
      {"unknown method",
       "POST",
       R"({"jsonrpc":"2.0","id":2,"method":"prompts/list"})",
       {{"Content-Type", json}},
       200,
       json,
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"method not found: prompts/list"}})"
       "\n"},
      {"malformed JSON",
       "POST",
       "{",
       {{"Content-Type", json}},
       400,
       json,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"
       "\n"},
      {"batch",
       "POST",
       "[" + ping + "]",
       {{"Content-Type", json}},
       400,
       json,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: batches are not supported"}})"
       "\n"},
      {"too large",
       "POST",
       std::string(2000, ' '),
       {{"Content-Type", json}},
       413,
       json,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: body larger than 1024 bytes"}})"
       "\n"},
      {"unsupported version",
       "POST",
       ping,
       {{"Content-Type", json}, {"MCP-Protocol-Version", "1999-01-01"}},
       400,
       json,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Bad Request: unsupported protocol version 1999-01-01"}})"
       "\n"},
      {"not acceptable",
       "POST",
       ping,
       {{"Content-Type", json}, {"Accept", "text/html"}},
       406,
       json,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Not Acceptable: the client must accept application/json or text/event-stream"}})"
       "\n"},
      {"form body",
       "POST",
       ping,
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       415,
       json,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Unsupported Media Type: the body must be application/json"}})"
       "\n"},
      {"get",
       "GET",
       "",
       {{"Accept", "text/event-stream"}},
       405,
       json,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Method Not Allowed: this endpoint takes POST only"}})"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Send(c.method, c.body, c.headers);
    EXPECT_EQ(got.status, c.status);
    // Statuses 413, 406, 415 and 405 still come with a JSON-RPC error body.
    EXPECT_EQ(got.headers.GetOr("Content-Type"), c.content_type);
    EXPECT_EQ(got.body, c.reply);
    // No reply ever carries a session id, so no state is kept between requests.
    EXPECT_FALSE(got.headers.Has("Mcp-Session-Id"));
    if (c.status == 405) {
      // The 405 reply names POST as the only allowed method.
      EXPECT_EQ(got.headers.GetOr("Allow"), "POST");
    }
  }
  // Every request stood alone: a call works without any initialize before it.
  auto call = Send("POST",
                   R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"echo",)"
                   R"("arguments":{"text":"alone"}}})",
                   {{"Content-Type", json}, {"MCP-Protocol-Version", "2025-06-18"}});
  // The call succeeds with no initialize before it, sending only the protocol version header.
  EXPECT_EQ(call.body,
            R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"text":"alone","type":"text"}]}})"
            "\n");
}

}  // namespace
}  // namespace quorvex::mcp
