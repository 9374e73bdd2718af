// The local API served on a real Unix socket, driven by raw HTTP through the daemon client and by
// the `vesk` program itself.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "base/process.h"
#include "testing/eventually.h"
#include "testing/matchers.h"
#include "testing/sse.h"
#include "testing/temp_dir.h"
#include "vesk/api/client.h"
#include "vesk/api/dir.h"
#include "vesk/api/handler.h"
#include "vesk/approvals/store.h"

// Locals of a handler touched after it returned are reported (stack-use-after-return) instead
// of silently reading a reused stack.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return "detect_stack_use_after_return=1"; }
#endif

namespace vesk::api {
namespace {

using namespace std::chrono_literals;
using testing_vesk::ErrorContains;
using testing_vesk::Eventually;
using testing_vesk::Frame;
using testing_vesk::IsOk;
using testing_vesk::ParseEvents;

// Snapshot source that hands out one snapshot, built once when the fake is made. Its summary holds
// angle brackets so the context test can check they are escaped. Its single error comes back from
// `vesk ctx` as a "warning:" line.
class FakeStore : public core::SnapshotSource {
 public:
  core::SnapshotRef snap = [] {
    auto s = std::make_shared<core::Snapshot>();
    s->summary = "Foreground: Editor <main.cc>";
    s->errors = {"hux tab list: exit status 1"};
    return s;
  }();
  // Returns the same pointer every time, so a test can expect a recorded context to be this very
  // snapshot (`rec.context == store_.snap`).
  core::SnapshotRef Get() const override { return snap; }
};

// Asker that logs each query under `mu` and then runs the replaceable `fn`. SetUp gives `fn` a
// default; tests swap it before `Serve`, since the server thread calls it.
class FakeAsker : public core::Asker {
 public:
  std::function<base::Result<void>(const base::Context&, const core::Query&, const core::Emit&)> fn;
  std::mutex mu;
  std::vector<core::Query> seen;

  // The queries asked so far; the handler adds to them on a thread of the server.
  std::vector<core::Query> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }

  // The lock is dropped before `fn` runs. A `fn` that blocks on cancellation or on an approval
  // therefore never holds `mu`, and `Seen` stays callable from the test thread.
  base::Result<void> Ask(const base::Context& ctx, const core::Query& q, const core::SnapshotRef&,
                         const core::Emit& emit) override {
    {
      std::lock_guard lock(mu);
      seen.push_back(q);
    }
    return fn(ctx, q, emit);
  }
};

// Memory with nothing to recall or preload. `Record` stores each record and fails the test if the
// context it is handed is already done.
class FakeMemory : public core::Memory {
 public:
  std::mutex mu;
  std::vector<core::QARecord> records;
  base::Result<core::Recall> Recall(const base::Context&, const std::string&,
                                    const core::SnapshotRef&) override {
    return core::Recall{};
  }
  base::Result<void> Record(const base::Context& ctx, const core::QARecord& r) override {
    EXPECT_FALSE(ctx.Done());
    std::lock_guard lock(mu);
    records.push_back(r);
    return base::Ok();
  }
  std::vector<core::Hit> Preload(const base::Context&, const core::SnapshotRef&) override {
    return {};
  }
  // Takes the lock because `Record` is called on a server thread while the test thread polls the
  // count.
  size_t Count() {
    std::lock_guard lock(mu);
    return records.size();
  }
};

// Builders for the two streamed event kinds. The query tests treat the last "answer" text, not the
// tokens, as the text that is recorded.
core::Event Token(std::string text) { return {.type = "token", .text = std::move(text)}; }
core::Event Answer(std::string text) { return {.type = "answer", .text = std::move(text)}; }

// A daemon's local API on a temporary folder, served on a background thread.
class LocalAPI : public ::testing::Test {
 protected:
  // `EnsureToken` makes the token file under `folder_` or reads an existing one. The default asker
  // streams two tokens that spell the answer and then the whole answer. This is how
  // `VeskAskPrintsStreamedTokensOnce` checks that the text is printed once and not twice.
  void SetUp() override {
    folder_ = dir_.path() + "/home";
    auto token = EnsureToken(folder_);
    ASSERT_THAT(token, IsOk());
    token_ = *token;
    asker_.fn = [](const base::Context&, const core::Query&, const core::Emit& emit) {
      emit(Token("Hel"));
      emit(Token("lo"));
      emit(Answer("Hello"));
      return base::Ok();
    };
  }

  // Binds `folder_/veskd.sock` and serves on `server_`. `Deps` holds pointers to fixture members,
  // so the fixture must outlive the thread; TearDown cancels and joins it. With `with_asker` false
  // the asker pointer is null, and the query route answers 404.
  void Serve(bool with_asker = true) {
    auto listener = Listen(folder_);
    ASSERT_THAT(listener, IsOk());
    listener_ = std::move(*listener);
    Deps deps{&store_, token_, with_asker ? &asker_ : nullptr, &approvals_, &memory_, {}};
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    server_ =
        std::thread([this, ctx = ctx, deps] { (void)listener_->Serve(ctx, NewHandler(deps)); });
  }

  // May run twice (`SecondListenFailsUntilTheFirstDaemonIsGone` calls it directly before gtest
  // does). The joinable check keeps the second call from joining again.
  void TearDown() override {
    cancel_();
    if (server_.joinable()) server_.join();
  }

  struct Reply {
    int status = 0;
    std::string body;
  };

  // Sends one request over the Unix socket, to host "veskd". A missing `auth` sends the fixture's
  // own bearer token; an empty string sends an empty Authorization value. If the transport fails,
  // the test is marked failed and the reply is status 0 with an empty body.
  Reply Send(const std::string& method, const std::string& path, const std::string& body,
             std::optional<std::string> auth = std::nullopt) {
    base::http::ClientRequest req;
    req.method = method;
    req.url = "http://veskd" + path;
    req.body = body;
    req.unix_socket = folder_ + "/veskd.sock";
    req.headers.Set("Authorization", auth.value_or("Bearer " + token_));
    auto client = Client(folder_);
    // The body read is capped at 64 << 20 = 67,108,864 bytes.
    auto resp = base::http::Fetch(base::Context::Background(), client.transport(), req, 64 << 20);
    EXPECT_THAT(resp, IsOk());
    if (!resp.ok()) return {};
    return {resp->status, resp->body};
  }

  // Runs the vesk program against this folder.
  base::ProcessOutput Vesk(std::vector<std::string> args, std::string input = "") {
    const char* build = std::getenv("VESK_BUILD_DIR");
    base::ProcessOptions opts(std::string(build != nullptr ? build : ".") + "/vesk",
                              std::move(args));
    opts.extra_env = {"VESK_HOME=" + folder_, "USER=tester"};
    opts.stdin_mode = base::Stdio::kPipe;
    opts.stdout_mode = base::Stdio::kPipe;
    opts.stderr_mode = base::Stdio::kPipe;
    opts.time_limit = 30s;
    return base::Process::Run(base::Context::Background(), opts, input);
  }

  // Declared first, so it is destroyed last, after the listener and the thread that use the
  // folder.
  testing_vesk::TempDir dir_;
  std::string folder_;
  std::string token_;
  FakeStore store_;
  FakeAsker asker_;
  approvals::Store approvals_;
  FakeMemory memory_;
  std::unique_ptr<Listener> listener_;
  base::CancelFunc cancel_;
  std::thread server_;
};

// The token must be 64 lower-case hex digits, stored with a trailing newline in a file only the
// owner can read or write (mode 0600). A second `EnsureToken` must return the same token.
TEST_F(LocalAPI, TokenIsSixtyFourHexDigitsInAnOwnerOnlyFile) {
  EXPECT_EQ(token_.size(), 64u);
  EXPECT_EQ(token_.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto info = base::Stat(folder_ + "/token");
  ASSERT_THAT(info, IsOk());
  EXPECT_EQ(info->mode & 0777, 0600u);
  EXPECT_EQ(*base::ReadFile(folder_ + "/token"), token_ + "\n");
  EXPECT_EQ(*EnsureToken(folder_), token_);  // read back, not remade
}

// Each row gives a method, path, body and auth. A `nullopt` auth means the valid token. The
// "bearer" row shows the scheme is matched with its case. Rows with an empty expected reply check
// the status alone.
TEST_F(LocalAPI, StatusCodesAndPlainTextErrors) {
  Serve();
  struct Case {
    const char* name;
    std::string method, path, body;
    std::optional<std::string> auth;
    int status;
    std::string reply;
  } cases[] = {
      {"no header", "GET", "/context", "", "", 401, "unauthorized\n"},
      {"other token", "GET", "/context", "", "Bearer " + std::string(64, '0'), 401,
       "unauthorized\n"},
      {"scheme in lower case", "GET", "/context", "", "bearer " + token_, 401, "unauthorized\n"},
      {"blank text", "POST", "/query", R"({"text":"   "})", std::nullopt, 400, "bad query\n"},
      {"not JSON", "POST", "/query", "{", std::nullopt, 400, "bad query\n"},
      {"wrong type", "POST", "/query", R"({"text":1})", std::nullopt, 400, "bad query\n"},
      {"other mode", "POST", "/query", R"({"text":"x","mode":"summarise"})", std::nullopt, 501,
       "mode not supported yet: summarise\n"},
      {"approval not pending", "POST", "/approvals/x", R"({"option":"Allow","actor":"a"})",
       std::nullopt, 404, "approval not found\n"},
      {"approval body", "POST", "/approvals/x", "[]", std::nullopt, 400, "bad body\n"},
      {"unknown path", "GET", "/nope", "", std::nullopt, 404, ""},
      {"wrong method", "POST", "/context", "", std::nullopt, 405, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Send(c.method, c.path, c.body, c.auth);
    EXPECT_EQ(r.status, c.status);
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply);
    }
  }
}

// The body key is spelled "TEXT", so the question is read without regard to key case. The asker
// sees no record while it runs, yet the count is 1 as soon as the whole body has arrived. So the
// record is written after Ask returns and before the stream ends. The last answer ("second"), not
// the first, is what gets recorded.
TEST_F(LocalAPI, QueryStreamsContextThenEventsThenDoneAndRecordsFirst) {
  asker_.fn = [this](const base::Context&, const core::Query&, const core::Emit& emit) {
    emit(Answer("first"));
    emit({.type = "answer", .text = "second", .citations = {{"s", "q"}}});
    EXPECT_EQ(memory_.Count(), 0u);
    return base::Ok();
  };
  Serve();
  Reply r = Send("POST", "/query", R"({"TEXT":"hi <there>"})");
  EXPECT_EQ(r.status, 200);
  auto frames = ParseEvents(r.body);
  ASSERT_THAT(frames, IsOk());
  ASSERT_EQ(frames->size(), 4u) << r.body;
  EXPECT_EQ((*frames)[0].event, "context");
  EXPECT_TRUE((*frames)[0].data.starts_with(R"({"type":"context","context":{)"));
  EXPECT_NE((*frames)[0].data.find(R"("summary":"Foreground: Editor \u003cmain.cc\u003e")"),
            std::string::npos);
  EXPECT_EQ((*frames)[1], (Frame{"answer", R"({"type":"answer","text":"first"})"}));
  EXPECT_EQ(
      (*frames)[2],
      (Frame{"answer",
             R"({"type":"answer","text":"second","citations":[{"source":"s","quote":"q"}]})"}));
  EXPECT_EQ((*frames)[3], (Frame{"done", R"({"type":"done"})"}));
  const std::vector<core::Query> seen = asker_.Seen();
  ASSERT_EQ(seen.size(), 1u);
  // A body with no mode is asked as "ask".
  EXPECT_EQ(seen[0].mode, "ask");
  ASSERT_EQ(memory_.Count(), 1u);
  const core::QARecord& rec = memory_.records[0];
  EXPECT_EQ(rec.question, "hi <there>");
  EXPECT_EQ(rec.answer, "second");
  EXPECT_EQ(rec.citations.size(), 1u);
  EXPECT_EQ(rec.id.size(), 16u);
  EXPECT_EQ(rec.context, store_.snap);
}

// An answer emitted before the failure is still not recorded. The stream has to end with exactly
// one error frame that carries the error text as its reason, and with no "done" frame.
TEST_F(LocalAPI, FailingAskerEndsWithOneErrorFrameAndRecordsNothing) {
  asker_.fn = [](const base::Context&, const core::Query&, const core::Emit& emit) {
    emit(Token("par"));
    emit(Answer("partial"));
    return base::Result<void>(base::Error("provider down"));
  };
  Serve();
  Reply r = Send("POST", "/query", R"({"text":"hi"})");
  auto frames = ParseEvents(r.body);
  ASSERT_THAT(frames, IsOk());
  ASSERT_FALSE(frames->empty()) << r.body;
  EXPECT_EQ(frames->back(), (Frame{"error", R"({"type":"error","reason":"provider down"})"}));
  for (const Frame& f : *frames) EXPECT_NE(f.event, "done");
  EXPECT_EQ(memory_.Count(), 0u);
}

// A tool step or an approval that ends after the answer keeps the emit callback and calls it
// from its own task once the handler is gone: the event is dropped, and a late "answer" is
// neither written nor recorded.
TEST(QueryStream, EventsEmittedAfterAskReturnedAreDropped) {
  FakeStore store;
  FakeAsker asker;
  FakeMemory memory;
  // Copy of the emit callback that outlives the handler call, so it can be called after the
  // handler has returned.
  core::Emit kept;
  asker.fn = [&](const base::Context&, const core::Query&, const core::Emit& emit) {
    kept = emit;
    emit(Answer("on time"));
    return base::Ok();
  };
  const std::string token(64, 'a');
  // Builds the handler directly, with no approvals store, and calls it with a recorder in place of
  // a socket. The call returns with the whole body already written.
  base::http::Handler handler = NewHandler({&store, token, &asker, nullptr, &memory, {}});
  base::http::ResponseRecorder w;
  base::http::Request r;
  r.method = "POST";
  r.path = r.target = "/query";
  r.body = R"({"text":"hi"})";
  r.headers.Set("Authorization", "Bearer " + token);
  handler(w, r);
  ASSERT_EQ(w.status(), 200);
  const std::string body = w.body();
  ASSERT_TRUE(body.ends_with("event: done\ndata: {\"type\":\"done\"}\n\n")) << body;

  // Both late calls come from another thread after the stream has ended. The body must stay the
  // same byte for byte, and the record must keep the on-time answer.
  std::thread late([&kept] {
    kept(Token("late"));
    kept(Answer("too late"));
  });
  late.join();
  EXPECT_EQ(w.body(), body);
  ASSERT_EQ(memory.Count(), 1u);
  EXPECT_EQ(memory.records[0].answer, "on time");
}

TEST_F(LocalAPI, WithoutAnAskerThereIsNoQueryRoute) {
  Serve(/*with_asker=*/false);
  EXPECT_EQ(Send("POST", "/query", R"({"text":"hi"})").status, 404);
}

// `fn` sets `cancelled` only when `WaitFor` returns true, and it then emits a late answer. That
// answer must not be recorded, since the request ended by cancellation.
TEST_F(LocalAPI, ClientHangingUpCancelsTheAskerAndNothingIsRecorded) {
  std::atomic<bool> cancelled{false};
  std::atomic<bool> started{false};
  asker_.fn = [&](const base::Context& ctx, const core::Query&, const core::Emit& emit) {
    started = true;
    emit(Token("thinking"));
    if (!ctx.WaitFor(30s)) return base::Ok();
    cancelled = true;
    emit(Answer("too late"));
    return ctx.Check();
  };
  Serve();
  {
    base::http::ClientRequest req;
    req.method = "POST";
    req.url = "http://veskd/query";
    req.body = R"({"text":"wait"})";
    req.unix_socket = folder_ + "/veskd.sock";
    req.headers.Set("Authorization", "Bearer " + token_);
    auto client = Client(folder_);
    // `RoundTrip` returns once the response starts, leaving the stream open. Waiting for `started`
    // inside the scope makes sure the asker is running before the scope end drops the response and
    // hangs up.
    auto resp = client.transport().RoundTrip(base::Context::Background(), req);
    ASSERT_THAT(resp, IsOk());
    ASSERT_TRUE(Eventually([&] { return started.load(); }));
  }  // the response is dropped: the connection closes
  EXPECT_TRUE(Eventually([&] { return cancelled.load(); }));
  EXPECT_EQ(memory_.Count(), 0u);
}

// Each query's asker blocks until it is cancelled or 60 s pass. The 200 responses are kept in
// `open`, so all those connections stay open until the test ends. `/context` must still answer, so
// blocked queries do not stop other requests from being served.
TEST_F(LocalAPI, TwoHundredOpenStreamsAreServedAndContextStillAnswers) {
  constexpr int kStreams = 200;
  std::atomic<int> waiting{0};
  asker_.fn = [&](const base::Context& ctx, const core::Query&, const core::Emit&) {
    waiting++;
    // The result of `WaitFor` is ignored. `Check` reports the context's error if the stream was
    // cancelled.
    ctx.WaitFor(60s);
    return ctx.Check();
  };
  Serve();
  auto client = Client(folder_);
  std::vector<base::http::Response> open;
  for (int i = 0; i < kStreams; ++i) {
    base::http::ClientRequest req;
    req.method = "POST";
    req.url = "http://veskd/query";
    req.body = R"({"text":"hold"})";
    req.unix_socket = folder_ + "/veskd.sock";
    req.headers.Set("Authorization", "Bearer " + token_);
    auto resp = client.transport().RoundTrip(base::Context::Background(), req);
    ASSERT_THAT(resp, IsOk()) << i;
    EXPECT_EQ(resp->status, 200);
    open.push_back(std::move(*resp));
  }
  EXPECT_TRUE(Eventually([&] { return waiting == kStreams; })) << waiting.load();
  Reply ctx = Send("GET", "/context", "");
  EXPECT_EQ(ctx.status, 200);
  EXPECT_NE(ctx.body.find("Foreground: Editor"), std::string::npos);
}

// While one listener serves, a second `Listen` on the same folder must fail with the socket path
// in its message. TearDown and the reset then stop the first daemon before the stale-socket case.
TEST_F(LocalAPI, SecondListenFailsUntilTheFirstDaemonIsGone) {
  Serve();
  auto second = Listen(folder_);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Text(), "veskd already running on " + folder_ + "/veskd.sock");
  TearDown();
  listener_.reset();

  // A crashed daemon leaves its socket file behind with nobody listening.
  const std::string path = folder_ + "/veskd.sock";
  // Binding without listening creates the socket file. Closing it leaves the file on disk with
  // nothing accepting connections, and `Listen` must still succeed and leave the socket at mode
  // 0600.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // `snprintf` truncates the path to fit `sun_path`.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(base::Exists(path));
  auto again = Listen(folder_);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(base::Stat(path)->mode & 0777, 0600u);
}

TEST_F(LocalAPI, VeskAskPrintsStreamedTokensOnce) {
  Serve();
  // The words after "ask" are joined with single spaces into one query text ("hello world").
  auto out = Vesk({"ask", "hello", "world"});
  EXPECT_THAT(out.status, IsOk()) << out.stderr_text;
  EXPECT_EQ(out.stdout_text, "Hello\n");
  const std::vector<core::Query> seen = asker_.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text, "hello world");
}

TEST_F(LocalAPI, VeskAskPromptsForApprovalsOnStandardInput) {
  // Asks for three approvals one after another. Each Request emits its approval event into the
  // stream that `vesk` reads, and it blocks until `vesk` posts a choice. The answer lists the
  // three options and the actor.
  asker_.fn = [this](const base::Context& ctx, const core::Query&, const core::Emit& emit) {
    auto first = approvals_.Request(ctx, "delete notes", {"Allow", "Deny"}, emit);
    auto second = approvals_.Request(ctx, "send mail", {"Allow", "Deny"}, emit);
    auto third = approvals_.Request(ctx, "lock screen", {"Allow", "Deny"}, emit);
    if (!first.ok() || !second.ok() || !third.ok()) return base::Result<void>(base::Error("lost"));
    emit(Answer(first->option + " " + second->option + " " + third->option + " " + first->actor));
    return base::Ok();
  };
  Serve();
  // "x" repeats the prompt, "2" picks Deny, "Allow" picks Allow, the end of input the last.
  auto out = Vesk({"ask", "tidy", "up"}, "x\n2\n Allow \n");
  EXPECT_THAT(out.status, IsOk()) << out.stderr_text;
  EXPECT_EQ(out.stdout_text, "Deny Allow Deny tester\n");
  const std::string prompt = "\napproval needed: delete notes\n  1) Allow\n  2) Deny\nchoose: ";
  // The prompt appears twice at the start because the invalid "x" repeats it before "2" is read.
  EXPECT_TRUE(out.stderr_text.starts_with(prompt + prompt)) << out.stderr_text;
}

TEST_F(LocalAPI, VeskAskReportsErrorsAndOverlongLines) {
  asker_.fn = [](const base::Context&, const core::Query& q, const core::Emit& emit) {
    // (16 << 20) + 10 = 16,777,226 bytes in one token, so the event line is longer than 16 MiB.
    // The client is expected to fail on it with a "vesk: " message and to print nothing to stdout.
    if (q.text == "long") emit(Token(std::string((16 << 20) + 10, 'x')));
    return base::Result<void>(base::Error("provider down"));
  };
  Serve();
  auto failed = Vesk({"ask", "hi"});
  EXPECT_THAT(failed.status, ErrorContains("exit status 1"));
  EXPECT_EQ(failed.stderr_text, "vesk: provider down\n");
  auto overlong = Vesk({"ask", "long"});
  EXPECT_THAT(overlong.status, ErrorContains("exit status 1"));
  EXPECT_TRUE(overlong.stderr_text.starts_with("vesk: ")) << overlong.stderr_text;
  EXPECT_EQ(overlong.stdout_text, "");
}

TEST_F(LocalAPI, VeskCtxPrintsTheSummaryOrTheBody) {
  Serve();
  // "-j" is not taken as the JSON flag. It gets the plain output: the summary, then each snapshot
  // error as a "warning:" line.
  auto plain = Vesk({"ctx", "-j"});
  EXPECT_THAT(plain.status, IsOk()) << plain.stderr_text;
  EXPECT_EQ(plain.stdout_text,
            "Foreground: Editor <main.cc>\nwarning: hux tab list: exit status 1\n");
  auto json = Vesk({"ctx", "--json"});
  // `--json` must print the `/context` body exactly as the daemon sends it.
  EXPECT_EQ(json.stdout_text, Send("GET", "/context", "").body);
}

TEST_F(LocalAPI, VeskWithoutADaemonOrToken) {
  // No `Serve` call here, so nothing listens. Removing the token file gives a different message,
  // naming the failed open.
  auto unreachable = Vesk({"ctx"});
  EXPECT_THAT(unreachable.status, ErrorContains("exit status 1"));
  EXPECT_TRUE(unreachable.stderr_text.starts_with("vesk: veskd not reachable: "))
      << unreachable.stderr_text;
  ASSERT_THAT(base::Remove(folder_ + "/token"), IsOk());
  auto no_token = Vesk({"ask", "hi"});
  EXPECT_THAT(no_token.status, ErrorContains("exit status 1"));
  EXPECT_TRUE(no_token.stderr_text.starts_with("vesk: no token (is veskd running?): open "))
      << no_token.stderr_text;
}

TEST_F(LocalAPI, VeskUsageAndVersion) {
  const std::string usage =
      "usage: vesk ctx [--json] | vesk ask \"<text>\" | vesk serve --stdio | vesk daemon | vesk "
      "router | vesk settings | vesk version\n";
  // No daemon runs here: a command that went on to ask it would fail with exit status 1.
  const std::vector<std::vector<std::string>> kUsages = {
      {}, {"ask"}, {"ask", ""}, {"ask", " ", "\t\n"}, {"bogus"}};
  for (const auto& args : kUsages) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto out = Vesk(args);
    EXPECT_THAT(out.status, ErrorContains("exit status 2"));
    EXPECT_EQ(out.stderr_text, usage);
  }
  auto version = Vesk({"--version"});
  EXPECT_THAT(version.status, IsOk());
  // The version text printed is "main".
  EXPECT_EQ(version.stdout_text, "main\n");
}

}  // namespace
}  // namespace vesk::api
