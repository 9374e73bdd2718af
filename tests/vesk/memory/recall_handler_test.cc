/*
 * Drives the memory recall HTTP handler against a real Store in a temporary folder. SetUp seeds
 * that Store with one remembered Q&A recorded under a named foreground app. Tests build requests
 * by hand and read the status, Content-Type and body from a ResponseRecorder. They cover JSON
 * hits, abstentions, bad queries and refused methods. One test cancels the request context, and
 * one serves the handler through a router and server on a Unix socket. Each test gets a fresh
 * folder, store and handler from the fixture.
 */
#include "vesk/memory/recall_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http_client.h"
#include "base/timefmt.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"
#include "testing/unix_sockets.h"
#include "vesk/memory/store.h"

namespace vesk::memory {
namespace {

using ::testing_vesk::IsOk;
using ::testing_vesk::TempDir;

const base::Context kCtx = base::Context::Background();

class RecallHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = Store::New(dir_.path());
    ASSERT_THAT(store, IsOk());
    store_ = std::move(*store);
    auto chrome = std::make_shared<core::Snapshot>();
    chrome->foreground.app = "Google Chrome";
    // The record's app slugs to the page name that every expected source below carries, and its
    // answer is the text each hit quotes.
    ASSERT_THAT(store_->Record(kCtx, {.id = "c1",
                                      .ts = *base::ParseRFC3339("2026-03-05T09:07:00Z"),
                                      .question = "export bookmarks",
                                      .answer = "Menu, Bookmarks, Export.",
                                      .context = chrome}),
                IsOk());
    handler_ = RecallHandler(*store_);
  }

  // Fills in only the method, path and raw query, so the request context keeps its default; the
  // cancel test sets its own context instead.
  void Get(std::string method, std::string raw_query, base::http::ResponseRecorder& w) {
    base::http::Request r;
    r.method = std::move(method);
    r.path = "/memory/recall";
    r.raw_query = std::move(raw_query);
    handler_(w, r);
  }

  TempDir dir_;
  std::unique_ptr<Store> store_;
  base::http::Handler handler_;
};

TEST_F(RecallHandlerTest, Replies) {
  struct Case {
    const char* name;
    const char* method;
    const char* query;
    int status;
    const char* content_type;
    const char* body;
  };
  const Case kCases[] = {
      {"hit", "GET", "q=bookmarks", 200, "application/json",
       R"({"hits":[{"quote":"Menu, Bookmarks, Export.","source":"wiki/apps/google-chrome.md#c1",)"
       R"("score":0.410974}]})"
       "\n"},
      {"boosted by the named application", "GET", "q=bookmarks&context=google+chrome", 200,
       "application/json",
       R"({"hits":[{"quote":"Menu, Bookmarks, Export.","source":"wiki/apps/google-chrome.md#c1",)"
       R"("score":0.616461}]})"
       "\n"},
      {"no match", "GET", "q=weather", 200, "application/json",
       R"({"hits":[],"abstain":"no remembered Q\u0026A shares a content term with the question"})"
       "\n"},
      {"stop words", "GET", "q=what+is+the", 200, "application/json",
       R"({"hits":[],"abstain":"empty question"})"
       "\n"},
      {"missing q", "GET", "context=x", 400, "text/plain; charset=utf-8", "missing q\n"},
      {"empty q", "GET", "q=", 400, "text/plain; charset=utf-8", "missing q\n"},
      {"post", "POST", "q=bookmarks", 405, "text/plain; charset=utf-8", "method not allowed\n"},
      {"head", "HEAD", "q=bookmarks", 405, "text/plain; charset=utf-8", "method not allowed\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::http::ResponseRecorder w;
    Get(c.method, c.query, w);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.headers().GetOr("Content-Type"), c.content_type);
    EXPECT_EQ(w.body(), c.body);
  }
}

// The path is left empty and the handler is called directly, so only the handler is tested. A
// canceled context turns the store's error text into a plain 500 reply.
TEST_F(RecallHandlerTest, EndedRequestGives500) {
  base::http::ResponseRecorder w;
  base::http::Request r;
  r.method = "GET";
  r.raw_query = "q=bookmarks";
  auto [ctx, cancel] = base::WithCancel(kCtx);
  cancel();
  r.ctx = ctx;
  handler_(w, r);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "context canceled\n");
}

// Checks that the router and server pass a GET through to the handler and still refuse HEAD with
// 405.
TEST_F(RecallHandlerTest, ServedOverASocket) {
  SKIP_WITHOUT_UNIX_SOCKETS();
  base::http::Router router;
  router.Handle("GET /memory/recall", handler_);
  base::http::Server server(router);
  const std::string socket = dir_.Join("test.sock");
  ASSERT_THAT(server.ListenUnix(socket), IsOk());
  ASSERT_THAT(server.Start(), IsOk());
  base::http::ClientRequest req;
  // %20 decodes to a space, so the question carries two content terms.
  req.url = "http://veskd/memory/recall?q=export%20bookmarks";
  req.unix_socket = socket;
  auto got = base::http::Fetch(kCtx, base::http::DefaultTransport(), req, 1 << 20);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->status, 200);
  EXPECT_THAT(got->body, ::testing::HasSubstr("\"source\":\"wiki/apps/google-chrome.md#c1\""));
  req.method = "HEAD";
  auto head = base::http::Fetch(kCtx, base::http::DefaultTransport(), req, 1 << 20);
  ASSERT_THAT(head, IsOk());
  EXPECT_EQ(head->status, 405);
  server.Close();
}

}  // namespace
}  // namespace vesk::memory
