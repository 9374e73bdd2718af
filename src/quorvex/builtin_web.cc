// The tools that need no file system: webfetch, websearch, question, todowrite.
#include <fmt/format.h>

#include <re2/re2.h>

#include "base/http_client.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "quorvex/builtins_internal.h"
#include "quorvex/pending.h"

namespace quorvex::builtins {

namespace {

// The most of a page `webfetch` reads; the rest is cut off and the result says so.
constexpr size_t kMaxFetchBytes = size_t{5} << 20;

}  // namespace

// Script and style blocks go with their contents before the general tag pass, which alone would
// leave their code behind as text. Spaces and tabs before a newline are then dropped and three or
// more newlines fold into one blank line, so "<p>a</p>\n\n\n\n<b>b</b>" becomes "a\n\nb"; entities
// such as "&amp;" stay as written.
std::string StripHTML(std::string_view html) {
  static const RE2 kScript("(?is)<script.*?</script>");
  static const RE2 kStyle("(?is)<style.*?</style>");
  static const RE2 kTag("(?s)<[^>]*>");
  static const RE2 kBlankEnd("[ \\t]+\\n");
  static const RE2 kManyLines("\\n{3,}");
  std::string text(html);
  RE2::GlobalReplace(&text, kScript, "");
  RE2::GlobalReplace(&text, kStyle, "");
  RE2::GlobalReplace(&text, kTag, "");
  RE2::GlobalReplace(&text, kBlankEnd, "\n");
  RE2::GlobalReplace(&text, kManyLines, "\n\n");
  return std::string(base::TrimSpace(text));
}

namespace {

// A missing or empty url is refused before any request. Any format but "text" or "html" becomes
// "markdown", and "text" and "markdown" both go through StripHTML, so they differ only in the
// format named in metadata.
ToolResult webfetch(const Json& args, ToolContext& tc) {
  auto url = ArgString(args, "url");
  if (!url || url->empty()) return Err("webfetch: url is required");
  std::string format = ArgString(args, "format").value_or("");
  if (format != "text" && format != "html") format = "markdown";
  int64_t limit_ms = 30000;
  // The timeout is in seconds: 2.5 gives 2500 ms. Zero, negative, NaN or huge values give 0, which
  // the 1 ms floor below turns into an almost immediate timeout, not an unlimited one.
  if (auto secs = ArgNumber(args, "timeout")) {
    double ms = *secs * 1000;
    limit_ms = ms > 0 && ms < 1e12 ? static_cast<int64_t>(ms) : 0;
  }
  base::http::ClientRequest req;
  req.url = *url;
  req.redirects = base::http::Redirects::kFollow;
  req.timeout = std::chrono::milliseconds(std::max<int64_t>(limit_ms, 1));
  auto resp = base::http::DefaultTransport().RoundTrip(tc.ctx, req);
  if (!resp.ok()) return Err("webfetch: " + resp.error().Text());
  // Reading one byte past the limit lets the size check below tell a body of exactly the limit
  // from a longer one that must be marked truncated.
  auto body = resp->ReadUpTo(tc.ctx, kMaxFetchBytes + 1);
  if (!body.ok()) return Err("webfetch: " + body.error().Text());
  // The status is checked only after the body is read, and a non-2xx reply drops the body: the
  // text is just "HTTP 404", with the status in metadata.
  if (resp->status < 200 || resp->status > 299) {
    return Err(fmt::format("HTTP {}", resp->status), Json{{"status", resp->status}});
  }
  Json meta{{"status", resp->status}, {"format", format}};
  // The cut can split a multi-byte character; since it happens before the UTF-8 repair, that split
  // tail is replaced like any other invalid byte.
  if (body->size() > kMaxFetchBytes) {
    body->resize(kMaxFetchBytes);
    meta["truncated"] = true;
  }
  // Binary content is shown as text with the invalid bytes replaced, never passed on raw.
  std::string text = base::ToValidUTF8(*body);
  if (format != "html") text = StripHTML(text);
  return Ok(std::move(text), std::move(meta));
}

// The host is asked for the wanted count, capped at 1000 to keep the int narrowing in range, and
// the reply is cut to that count since the host may return more. A limit below 1 or absent keeps
// 5; 2.9 truncates to 2.
ToolResult websearch(const WebSearchFunc& search, const Json& args, ToolContext& tc) {
  std::string query = ArgString(args, "query").value_or("");
  if (base::TrimSpace(query).empty()) return Err("websearch: query is required");
  int64_t limit = 5;
  if (auto l = ArgInt(args, "limit"); l && *l >= 1) limit = *l;
  auto results = search(tc.ctx, query, static_cast<int>(std::min<int64_t>(limit, 1000)));
  if (!results.ok()) return Err("websearch: " + results.error().Text());
  if (static_cast<int64_t>(results->size()) > limit) results->resize(static_cast<size_t>(limit));
  if (results->empty()) return Ok("No results.", Json{{"count", 0}});
  std::string out;
  Json list = Json::array();
  for (size_t i = 0; i < results->size(); ++i) {
    const WebSearchResult& r = (*results)[i];
    if (i > 0) out += "\n\n";
    // Each hit reads "1. title", then the URL and any snippet indented three spaces, with a blank
    // line between hits.
    out += fmt::format("{}. {}\n   {}", i + 1, r.title, r.url);
    if (!r.snippet.empty()) out += "\n   " + r.snippet;
    list.push_back(Json{{"title", r.title}, {"url", r.url}, {"snippet", r.snippet}});
  }
  return Ok(std::move(out), Json{{"count", results->size()}, {"results", std::move(list)}});
}

// Runs twice per question: with no answer on the context it returns a pending "question" request
// whose prompt has one line per question and whose data carries the questions array unchanged;
// when the host resumes the call with an answer, it returns the answer's data as compact JSON,
// "{}" when null, replacing invalid UTF-8 rather than throwing.
ToolResult question(const Json& args, ToolContext& tc) {
  if (tc.answer) {
    const Json& data = tc.answer->data;
    return Ok(data.is_null() ? std::string("{}")
                             : data.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  Json questions = args.contains("questions") && args.at("questions").is_array()
                       ? args.at("questions")
                       : Json::array();
  std::vector<std::string> lines;
  for (const Json& q : questions) {
    // An entry that is not an object or lacks a string "question" still yields a line, an empty
    // one. Options are appended: {"question":"Color?","options":["red","blue"]} gives "Color?
    // (options: red, blue)"; non-string options appear as their JSON text.
    std::string line = q.is_object() ? ArgString(q, "question").value_or("") : "";
    if (q.is_object() && q.contains("options") && q.at("options").is_array() &&
        !q.at("options").empty()) {
      std::vector<std::string> opts;
      for (const Json& o : q.at("options")) {
        opts.push_back(o.is_string() ? o.get<std::string>() : o.dump());
      }
      line += " (options: " + base::Join(opts, ", ") + ")";
    }
    lines.push_back(std::move(line));
  }
  Request req{
      .kind = "question",
      .prompt = base::Join(lines, "\n"),
      .data = Json{{"questions", args.contains("questions") ? args.at("questions") : Json()}}};
  return Pending(std::move(req));
}

// "completed" counts only when it is a real boolean true, so "yes" or 1 render unchecked, and a
// missing "text" renders empty: [{"text":"a","completed":true},{"text":"b"}] gives "[x] a\n[ ] b".
// Nothing is stored here; the given list is handed back unchanged in metadata, or null when
// absent.
ToolResult todowrite(const Json& args) {
  Json todos =
      args.contains("todos") && args.at("todos").is_array() ? args.at("todos") : Json::array();
  std::vector<std::string> lines;
  for (const Json& t : todos) {
    bool done = t.is_object() && t.contains("completed") && t.at("completed").is_boolean() &&
                t.at("completed").get<bool>();
    std::string text = t.is_object() ? ArgString(t, "text").value_or("") : "";
    lines.push_back(fmt::format("[{}] {}", done ? "x" : " ", text));
  }
  return Ok(lines.empty() ? std::string("(no todos)") : base::Join(lines, "\n"),
            Json{{"todos", args.contains("todos") ? args.at("todos") : Json()}});
}

}  // namespace

Tool MakeWebFetch(EnvPtr /*env*/) {
  Json format = Prop("string", "Response format (default markdown)");
  format["enum"] = {"text", "markdown", "html"};
  Tool t{.name = "webfetch",
         .description = "HTTP GET a URL and return its body as text, markdown, or html.",
         .input_schema = Schema({{"url", Prop("string", "URL to fetch")},
                                 {"format", std::move(format)},
                                 {"timeout", Prop("number", "Timeout in seconds (default 30)")}},
                                {"url"})};
  t.execute = Builtin("webfetch", webfetch);
  return t;
}

Tool MakeWebSearch(EnvPtr env) {
  Tool t{
      .name = "websearch",
      .description = "Search the web. Returns numbered results with title, URL and snippet.",
      .input_schema = Schema({{"query", Prop("string", "The search query")},
                              {"limit", Prop("number", "Maximum number of results (default 5)")}},
                             {"query"})};
  // The lambda holds its own reference to the shared environment, so the host's search function
  // lives as long as the tool.
  t.execute = Builtin("websearch", [env = std::move(env)](const Json& args, ToolContext& tc) {
    return websearch(env->web_search, args, tc);
  });
  return t;
}

Tool MakeQuestion(EnvPtr /*env*/) {
  Json item = {{"type", "object"},
               {"properties",
                {{"question", {{"type", "string"}}},
                 {"header", {{"type", "string"}}},
                 {"options", {{"type", "array"}, {"items", {{"type", "string"}}}}},
                 {"multiple", {{"type", "boolean"}}}}},
               {"required", {"question"}}};
  Tool t{
      .name = "question",
      .description =
          "Ask the host one or more questions. Suspends via a kind:\"question\" "
          "Request (§10); the host's waitFor resolves it and the answer is returned "
          "to the model.",
      .input_schema = Schema(
          {{"questions",
            {{"type", "array"}, {"description", "Questions to ask"}, {"items", std::move(item)}}}},
          {"questions"})};
  t.execute = Builtin("question", question);
  return t;
}

Tool MakeTodoWrite(EnvPtr /*env*/) {
  Json item = {{"type", "object"},
               {"properties",
                {{"id", {{"type", "string"}}},
                 {"text", {{"type", "string"}}},
                 {"completed", {{"type", "boolean"}}}}},
               {"required", {"id", "text", "completed"}}};
  Tool t{.name = "todowrite",
         .description = "Replace the session todo list. Returns the rendered list.",
         .input_schema = Schema({{"todos",
                                  {{"type", "array"},
                                   {"description", "The full todo list to store"},
                                   {"items", std::move(item)}}}},
                                {"todos"})};
  t.execute = Builtin("todowrite", [](const Json& args, ToolContext&) { return todowrite(args); });
  return t;
}

}  // namespace quorvex::builtins
