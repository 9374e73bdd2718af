#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http_server.h"
#include "quorvex/builtins.h"
#include "quorvex/builtins_internal.h"
#include "quorvex/pending.h"
#include "testing/matchers.h"
#include "testing/scoped_env.h"

namespace quorvex {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_vesk::IsOk;

// Without a search function the set has no websearch tool at all, as the last search check shows.
std::map<std::string, Tool> Tools(WebSearchFunc search = nullptr) {
  std::map<std::string, Tool> tools;
  for (Tool& t : CreateBuiltinToolsWith(BuiltinsConfig{.web_search = std::move(search)})) {
    tools[t.name] = std::move(t);
  }
  return tools;
}

ToolResult Call(const Tool& tool, const Json& args,
                std::shared_ptr<const Answer> answer = nullptr) {
  // An answer in the context is what turns a suspended question into a finished one.
  ToolContext tc{.answer = std::move(answer)};
  auto r = tool.execute(args, tc);
  EXPECT_THAT(r, IsOk());
  return r.ok() ? *r : ToolResult{};
}

TEST(WebFetchTool, LocalServer) {
  base::http::Router router;
  // In markdown output the head must vanish, including a script tag written in upper case and a
  // style block, and the run of blank lines collapses to one.
  router.Handle("GET /page", [](base::http::ResponseWriter& w, base::http::Request&) {
    (void)w.Write(
        "<html><head><style>p{}</style><SCRIPT>x()</script></head>\n"
        "<body><p>Hello</p>   \n\n\n\n<b>world</b> &amp;</body></html>");
  });
  router.Handle("GET /moved", [](base::http::ResponseWriter& w, base::http::Request&) {
    w.Header().Set("Location", "/page");
    w.WriteHeader(302);
  });
  router.Handle("GET /missing",
                [](base::http::ResponseWriter& w, base::http::Request&) { w.WriteHeader(404); });
  router.Handle("GET /big", [](base::http::ResponseWriter& w, base::http::Request&) {
    // The body is ten writes of 1 MiB each; a failed Write ends the handler early.
    std::string mb(size_t{1} << 20, 'a');
    for (int i = 0; i < 10; ++i) {
      if (!w.Write(mb).ok()) return;
    }
  });
  // The string is built with an explicit length of 8 so that the embedded NUL byte is kept.
  router.Handle("GET /binary", [](base::http::ResponseWriter& w, base::http::Request&) {
    (void)w.Write(std::string("\x89PNG\xff\x00ok", 8));
  });
  // Flushing sends the first bytes, so the client's timeout must also stop a body that has already
  // begun.
  router.Handle("GET /slow", [](base::http::ResponseWriter& w, base::http::Request& r) {
    (void)w.Write("start");
    (void)w.Flush();
    (void)r.ctx.Sleep(std::chrono::seconds(20));
  });
  base::http::Server server(router);
  // Port 0 lets the system pick a free port; the address chosen is returned.
  auto addr = server.ListenTcp("127.0.0.1:0");
  ASSERT_THAT(addr, IsOk());
  ASSERT_THAT(server.Start(), IsOk());
  std::string base = "http://" + *addr;
  auto tools = Tools();
  const Tool& fetch = tools.at("webfetch");

  // The redirect is followed to /page, and the format name is matched without regard to case and
  // reported in lower case in the metadata.
  ToolResult page = Call(fetch, {{"url", base + "/moved"}, {"format", "Markdown"}});
  EXPECT_FALSE(page.is_error) << page.output;
  // Entities are left as written.
  EXPECT_EQ(page.output, "Hello\n\nworld &amp;");
  EXPECT_EQ(page.metadata, (Json{{"status", 200}, {"format", "markdown"}}));
  ToolResult html = Call(fetch, {{"url", base + "/page"}, {"format", "html"}});
  EXPECT_THAT(html.output, StartsWith("<html>"));
  ToolResult missing = Call(fetch, {{"url", base + "/missing"}});
  EXPECT_TRUE(missing.is_error);
  EXPECT_EQ(missing.output, "HTTP 404");
  EXPECT_EQ(missing.metadata, (Json{{"status", 404}}));
  ToolResult big = Call(fetch, {{"url", base + "/big"}, {"format", "text"}});
  // The 10 MiB body is cut to 5 MiB and marked truncated.
  EXPECT_EQ(big.output.size(), size_t{5} << 20);
  EXPECT_EQ(big.metadata.at("truncated"), true);
  ToolResult binary = Call(fetch, {{"url", base + "/binary"}, {"format", "text"}});
  EXPECT_FALSE(binary.is_error);
  EXPECT_THAT(binary.output, HasSubstr("ok"));
  auto start = std::chrono::steady_clock::now();
  // A fractional timeout is accepted; the call must end long before the handler's 20-second sleep.
  ToolResult slow = Call(fetch, {{"url", base + "/slow"}, {"timeout", 0.5}});
  EXPECT_TRUE(slow.is_error);
  EXPECT_THAT(slow.output, StartsWith("webfetch: "));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(Call(fetch, Json::object()).output, "webfetch: url is required");
  {
    // A proxy from the environment that answers nothing is not used for a loopback address.
    testing_vesk::ScopedEnv env;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "all_proxy", "ALL_PROXY"}) {
      // A fetch sent through these proxies would fail, so success proves the loopback address went
      // direct.
      env.Set(name, "http://127.0.0.1:9");
    }
    // With no_proxy cleared, going direct must come from the loopback rule and not from an
    // exemption list.
    for (const char* name : {"no_proxy", "NO_PROXY"}) env.Set(name, std::nullopt);
    ToolResult direct = Call(fetch, {{"url", base + "/page"}, {"timeout", 5}});
    EXPECT_FALSE(direct.is_error) << direct.output;
    EXPECT_EQ(direct.output, "Hello\n\nworld &amp;");
  }
  server.Close();
}

TEST(WebSearchTool, LimitsAndRendering) {
  int asked = 0;
  auto tools = Tools([&](const base::Context&, const std::string& q,
                         int limit) -> base::Result<std::vector<WebSearchResult>> {
    // Records the limit passed on, to check the default chosen for limit 0.
    asked = limit;
    if (q == "fail") return base::Error("backend down");
    std::vector<WebSearchResult> out;
    for (int i = 1; i <= 8; ++i) {
      // The second result has an empty snippet, to show that its line is left out.
      out.push_back({"T" + std::to_string(i), "http://x/" + std::to_string(i), i == 2 ? "" : "s"});
    }
    return q == "none" ? std::vector<WebSearchResult>{} : out;
  });
  const Tool& search = tools.at("websearch");
  ToolResult three = Call(search, {{"query", "q"}, {"limit", 3}});
  // Entries are numbered, with the URL and snippet indented three spaces and a blank line between
  // entries; T2 has no snippet line, and only 3 of the 8 results appear.
  EXPECT_EQ(three.output,
            "1. T1\n   http://x/1\n   s\n\n2. T2\n   http://x/2\n\n3. T3\n   http://x/3\n   s");
  EXPECT_EQ(three.metadata.at("count"), 3);
  Call(search, {{"query", "q"}, {"limit", 0}});
  // A limit of 0 falls back to 5 before the backend is called.
  EXPECT_EQ(asked, 5);
  EXPECT_EQ(Call(search, {{"query", "none"}}).output, "No results.");
  EXPECT_EQ(Call(search, {{"query", "fail"}}).output, "websearch: backend down");
  // A query of blanks only counts as missing.
  EXPECT_EQ(Call(search, {{"query", "  "}}).output, "websearch: query is required");
  EXPECT_FALSE(Tools().contains("websearch"));
}

TEST(QuestionTool, SuspendsThenReturnsTheAnswer) {
  auto tools = Tools();
  const Tool& q = tools.at("question");
  // The options include a number, which the prompt shows as 3 beside the strings.
  Json questions = {{{"question", "Which?"}, {"options", {"a", "b", 3}}}, {{"question", "Why?"}}};
  ToolResult pending = Call(q, {{"questions", questions}});
  auto req = PendingOf(pending);
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(req->kind, "question");
  // Questions are joined by a newline, and each one's options follow it in parentheses.
  EXPECT_EQ(req->prompt, "Which? (options: a, b, 3)\nWhy?");
  EXPECT_EQ(req->data, (Json{{"questions", questions}}));
  auto answer = std::make_shared<const Answer>(Answer{.ok = true, .data = Json{{"pick", "a"}}});
  ToolResult answered = Call(q, {{"questions", questions}}, answer);
  EXPECT_FALSE(answered.is_error);
  // The answer's data comes back as compact JSON.
  EXPECT_EQ(answered.output, R"({"pick":"a"})");
}

TEST(TodoWriteTool, RendersTheList) {
  auto tools = Tools();
  const Tool& todo = tools.at("todowrite");
  // The second item's completed is a string rather than a boolean, and the third entry is not an
  // object at all.
  Json todos = {{{"id", "1"}, {"text", "write"}, {"completed", true}},
                {{"id", "2"}, {"text", "test"}, {"completed", "yes"}},
                7};
  ToolResult r = Call(todo, {{"todos", todos}});
  // Only boolean true checks the box; an entry without text still gets an unchecked line with
  // nothing after it.
  EXPECT_EQ(r.output, "[x] write\n[ ] test\n[ ] ");
  EXPECT_EQ(r.metadata, (Json{{"todos", todos}}));
  EXPECT_EQ(Call(todo, {{"todos", Json::array()}}).output, "(no todos)");
}

}  // namespace
}  // namespace quorvex
