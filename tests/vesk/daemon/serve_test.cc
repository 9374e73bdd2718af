// The daemon's HTTP front and `vesk serve --stdio` with a real `vesk daemon`: the fake hux, aimock
// (or a model endpoint of the test's own) as the model, raw HTTP and raw JSON-RPC lines as the
// clients. The SDK clients are in tests/interop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/fs.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/net.h"
#include "base/strings.h"
#include "testing/aimock.h"
#include "testing/eventually.h"
#include "testing/matchers.h"
#include "testing/vesk_daemon.h"

namespace {

using namespace std::chrono_literals;
using base::Json;
using testing_vesk::Eventually;
using testing_vesk::IsOk;
using testing_vesk::VeskDaemon;

constexpr std::string_view kFixtures = R"({"fixtures": [
  {"match": {"userMessage": "Question: what is on my screen"},
   "response": {"content": "You are reading the Paris forecast."}},
  {"match": {"userMessage": "Question: where am I"},
   "response": {"content": "On the Paris weather page."}}
]})";

// Sends a POST to the daemon's HTTP front with its bearer token and a 16 << 20 (16,777,216 byte)
// cap on the answer. A failed fetch is recorded as a non-fatal failure, and an empty FetchResult
// comes back so the caller's status and body checks fail instead of dereferencing an error.
base::http::FetchResult Post(const VeskDaemon& d, std::string path, std::string body) {
  base::http::ClientRequest req{.method = "POST", .url = d.serve_url() + path};
  req.headers.Set("Authorization", "Bearer " + d.token());
  req.headers.Set("Content-Type", "application/json");
  req.body = std::move(body);
  auto got =
      base::http::Fetch(base::Context::Background(), base::http::DefaultTransport(), req, 16 << 20);
  EXPECT_THAT(got, IsOk());
  return got.ok() ? *got : base::http::FetchResult{};
}

// The JSON-RPC answers `vesk serve --stdio` gave to `lines`, by id.
std::map<std::string, Json> StdioAnswers(const VeskDaemon& d, const std::vector<Json>& lines) {
  // Each message becomes one newline-terminated line, because the stdio server takes one JSON-RPC
  // message per line.
  std::string input;
  for (const Json& l : lines) input += base::Marshal(l) + "\n";
  // The whole input is handed over at once, so the client sees every line before its input ends,
  // and this call returns only after the client exits.
  auto out = d.Vesk({"serve", "--stdio"}, input);
  EXPECT_THAT(out.status, IsOk()) << out.stderr_text;
  std::map<std::string, Json> answers;
  for (const std::string& line : base::Split(out.stdout_text, "\n")) {
    if (line.empty()) continue;
    auto j = base::Parse(line);
    EXPECT_TRUE(j.ok()) << line;
    // Answers are keyed by the marshalled id, so the answer to id 3 is found under "3". The
    // initialized notification has no id and gets no answer. A repeated id would keep only the
    // last answer.
    if (j.ok()) answers[base::Marshal((*j)["id"])] = *j;
  }
  return answers;
}

// Builds a request with an integer id. The notification below is written out by hand because it
// must carry no id.
Json Request(int id, std::string method, Json params) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", std::move(method)}, {"params", params}};
}

// aimock is needed by only some tests here. The test that talks to it checks aimock_missing and
// skips itself when the mock cannot run.
class DaemonServe
    : public testing_vesk::AimockSuite<kFixtures, testing_vesk::AimockUse::kSomeTests> {};

TEST_F(DaemonServe, FrontAndStdioAnswerFromTheRunningDaemon) {
  if (auto why = aimock_missing()) GTEST_SKIP() << *why;
  VeskDaemon d({.model_url = mock().url() + "/v1"});
  ASSERT_THAT(d.Start(), IsOk());
  // With no serve address given, the front binds loopback on a port that it reports through
  // serve_url.
  EXPECT_TRUE(d.serve_url().starts_with("http://127.0.0.1:")) << d.log();

  auto complete =
      Post(d, "/v1/chat/completions",
           R"({"model":"vesk","messages":[{"role":"user","content":"what is on my screen"}]})");
  // The non-streamed chat must carry the first fixture's answer in its body.
  EXPECT_EQ(complete.status, 200);
  EXPECT_NE(complete.body.find("You are reading the Paris forecast."), std::string::npos)
      << complete.body;
  auto streamed = Post(d, "/v1/chat/completions",
                       R"({"stream":true,"messages":[{"role":"user","content":"where am I"}]})");
  EXPECT_EQ(streamed.status, 200);
  // A streamed chat must end with the server-sent-events terminator, a sign that the stream was
  // closed properly and not cut off.
  EXPECT_TRUE(streamed.body.ends_with("data: [DONE]\n\n")) << streamed.body;

  // The desktop reaches the context tool once the store has refreshed.
  ASSERT_TRUE(Eventually(
      [&] { return d.Vesk({"ctx"}).stdout_text.find("Paris forecast") != std::string::npos; }));
  // Asks once through the CLI first, so that the vesk_recall call at id 4 has at least this answer
  // to find.
  ASSERT_THAT(d.Vesk({"ask", "what", "is", "on", "my", "screen"}).status, IsOk());
  auto answers = StdioAnswers(
      d,
      {Request(0, "initialize",
               {{"protocolVersion", "2025-06-18"},
                {"capabilities", Json::object()},
                {"clientInfo", {{"name", "raw"}, {"version", "1"}}}}),
       {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}},
       Request(1, "tools/list", Json::object()),
       Request(2, "tools/call", {{"name", "vesk_context"}}),
       Request(3, "tools/call",
               {{"name", "vesk_ask"}, {"arguments", {{"question", "where am I"}}}}),
       Request(4, "tools/call",
               {{"name", "vesk_recall"}, {"arguments", {{"query", "what is on my screen"}}}}),
       Request(5, "tools/call",
               {{"name", "vesk_ask"}, {"arguments", {{"question", "x"}, {"agent", "mailer"}}}})});
  // Seven lines are sent but only six answers are expected, because the initialized notification
  // is never answered.
  ASSERT_EQ(answers.size(), 6u);
  EXPECT_EQ(answers["0"]["result"]["serverInfo"]["name"], "vesk");
  // Three tools, which are the three names called below: vesk_context, vesk_ask and vesk_recall.
  EXPECT_EQ(answers["1"]["result"]["tools"].size(), 3u);
  // Reads the text of the first content item of a tool result. Every tool answer checked below
  // puts its text there.
  auto text = [&](const char* id) {
    return answers[id]["result"]["content"][0]["text"].get<std::string>();
  };
  // vesk_context answers with JSON text that carries the desktop's window title.
  EXPECT_NE(text("2").find(R"("title":"Paris forecast")"), std::string::npos) << text("2");
  EXPECT_EQ(text("3"), "On the Paris weather page.");
  EXPECT_NE(text("4").find("You are reading the Paris forecast."), std::string::npos) << text("4");
  // The daemon's socket API answers only the ask mode; the client's message says so.
  EXPECT_EQ(text("5"),
            "ask failed: veskd /query: 501 Not Implemented mode not supported yet: agent");
  // A failing tool comes back as a normal result flagged isError, not as a JSON-RPC error. That is
  // why id 5 still appears under "result".
  EXPECT_EQ(answers["5"]["result"]["isError"], true);
  EXPECT_THAT(d.Stop(), IsOk());
}

TEST_F(DaemonServe, ServeUsageAndMissingToken) {
  // Start is never called, so no token file exists under d.home(). That gives the missing-token
  // case its message, while the usage cases fail before the token is read.
  VeskDaemon d({});
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"serve"},
       "vesk: usage: vesk serve --stdio   (HTTP: veskd serves http://127.0.0.1:7878/mcp and "
       "/v1)\n"},
      {{"serve", "--http"},
       "vesk: usage: vesk serve --stdio   (HTTP: veskd serves http://127.0.0.1:7878/mcp and "
       "/v1)\n"},
      {{"serve", "--stdio"},
       "vesk: no token (is veskd running?): open " + d.home() +
           "/token: no such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    auto out = d.Vesk(c.args);
    // Every case must exit with status 1 and print nothing on stdout.
    EXPECT_THAT(out.status, testing_vesk::ErrorIs("exit status 1"));
    EXPECT_EQ(out.stderr_text, c.error);
    EXPECT_EQ(out.stdout_text, "");
  }
}

TEST_F(DaemonServe, OffOrARemoteAddressLeavesTheFrontOut) {
  struct Case {
    std::string addr;
    std::string logged;
  } cases[] = {
      {"off", ""},
      {"0.0.0.0:0",
       R"(serve: serve: refusing non-loopback addr "0.0.0.0:0" (set AllowRemote to expose))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    VeskDaemon d({.serve_addr = c.addr});
    // The socket is up either way; a refused front logs its reason.
    base::Result<void> started = d.Start();
    // Only "off" gives a clean start. For the remote address, Start's error carries the refusal
    // that was logged.
    if (c.addr == "off") {
      ASSERT_THAT(started, IsOk());
    } else {
      EXPECT_THAT(started, testing_vesk::ErrorContains(c.logged));
    }
    // In neither case does the front come up, yet the socket API still answers ctx.
    EXPECT_EQ(d.log().find("veskd serving"), std::string::npos) << d.log();
    EXPECT_THAT(d.Vesk({"ctx"}).status, IsOk());
    EXPECT_THAT(d.Stop(), IsOk());
  }
}

// A model endpoint that streams one delta and then holds the answer until its client goes.
class HangingModel {
 public:
  // Counts the request, then sends one chunk containing "Thinking". It flushes so the client has
  // the token before the hang, then waits on the request's context for up to 60 seconds.
  // cancelled_ counts only the requests whose context is done when that wait ends.
  HangingModel()
      : server_([this](base::http::ResponseWriter& w, base::http::Request& r) {
          requests_++;
          w.Header().Set("Content-Type", "text/event-stream");
          (void)w.Write(
              "data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,"
              "\"delta\":{\"role\":\"assistant\",\"content\":\"Thinking\"}}]}\n\n");
          (void)w.Flush();
          r.ctx.WaitFor(60s);
          if (r.ctx.Done()) cancelled_++;
        }) {
    // Port 0 lets the system choose a free port. addr_ keeps the host:port that was actually
    // bound.
    addr_ = *server_.ListenTcp("127.0.0.1:0");
    (void)server_.Start();
  }
  ~HangingModel() { server_.Close(); }
  std::string url() const { return "http://" + addr_ + "/v1"; }
  int requests() const { return requests_; }
  int cancelled() const { return cancelled_; }

 private:
  base::http::Server server_;
  std::string addr_;
  // The counters are atomic because the handler runs on server threads while the test polls them.
  std::atomic<int> requests_{0};
  std::atomic<int> cancelled_{0};
};

int ConnectTcp(const std::string& url) {
  auto split = base::SplitHostPort(url.substr(std::string_view("http://").size()));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(split->second)));
  ::inet_pton(AF_INET, split->first.c_str(), &sa.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

TEST(DaemonServeCancel, ClientsThatGiveUpCancelTheAnswerAndNothingIsRecorded) {
  HangingModel model;
  VeskDaemon d({.model_url = model.url()});
  ASSERT_THAT(d.Start(), IsOk());

  // A streamed chat whose client hangs up after the first token.
  const std::string body = R"({"stream":true,"messages":[{"role":"user","content":"hang on"}]})";
  // A hand-built HTTP/1.1 request whose Content-Length matches the body exactly. With a shorter
  // length the body would be cut, and with a longer one the server would wait for bytes that never
  // come.
  const std::string request =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Authorization: Bearer " +
      d.token() +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  int fd = ConnectTcp(d.serve_url());
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string got;
  char buf[4096];
  // Reads until the first token arrives. A recv of 0 or less means the front closed or failed
  // before streaming, and the test stops there.
  while (got.find("Thinking") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << got;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Closing the socket must cancel the model call; this is the model's first cancelled request.
  EXPECT_TRUE(Eventually([&] { return model.cancelled() == 1; }));

  // An MCP client over stdio that cancels its call.
  base::ProcessOptions opts(testing_vesk::BuildDir() + "/vesk", {"serve", "--stdio"});
  // The daemon's environment points the client at this daemon's home and token.
  opts.extra_env = d.Env();
  opts.stdin_mode = base::Stdio::kPipe;
  opts.stdout_mode = base::Stdio::kPipe;
  auto serve = base::Process::Start(base::Context::Background(), opts);
  ASSERT_THAT(serve, IsOk());
  const auto ctx = base::Context::Background();
  ASSERT_THAT(serve->Write(ctx, R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":)"
                                R"({"name":"vesk_ask","arguments":{"question":"hang on"}}})"
                                "\n"),
              IsOk());
  // The hung chat was the model's first request, so a count of 2 means the ask has reached the
  // model. A cancel sent earlier could arrive before the call exists.
  ASSERT_TRUE(Eventually([&] { return model.requests() == 2; }));
  // The cancel and a ping go out in one write. The ping's answer must be the next line, with
  // nothing for id 7 before it.
  ASSERT_THAT(serve->Write(ctx, R"({"jsonrpc":"2.0","method":"notifications/cancelled",)"
                                R"("params":{"requestId":7,"reason":"user"}})"
                                "\n"
                                R"({"jsonrpc":"2.0","id":8,"method":"ping"})"
                                "\n"),
              IsOk());
  auto pong = serve->ReadLine(ctx);
  ASSERT_THAT(pong, IsOk());
  EXPECT_EQ(pong->value_or(""), R"({"jsonrpc":"2.0","id":8,"result":{}})");
  EXPECT_TRUE(Eventually([&] { return model.cancelled() == 2; }));
  // Closing stdin ends the session. An empty remainder shows that id 7 was never answered, not
  // even with an error.
  serve->CloseStdin();
  auto rest = serve->ReadAll(ctx);
  EXPECT_THAT(rest, testing_vesk::HasValue(std::string()));  // no answer to the cancelled call
  EXPECT_THAT(serve->Wait(ctx), IsOk());

  // The daemon is unharmed and recorded nothing of the abandoned answers.
  EXPECT_THAT(d.Vesk({"ctx"}).status, IsOk());
  base::http::ClientRequest models{.url = d.serve_url() + "/v1/models"};
  models.headers.Set("Authorization", "Bearer " + d.token());
  auto listed = base::http::Fetch(ctx, base::http::DefaultTransport(), models, 1 << 20);
  ASSERT_THAT(listed, IsOk());
  EXPECT_EQ(listed->status, 200);
  // Passes when the Q&A log is absent, or present but without the abandoned question.
  EXPECT_FALSE(base::Exists(d.home() + "/memory/qa.jsonl") &&
               base::ReadFile(d.home() + "/memory/qa.jsonl")->find("hang on") != std::string::npos);
  EXPECT_THAT(d.Stop(), IsOk());
}

}  // namespace
