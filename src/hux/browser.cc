/*
 * Talks to Chromium-family browsers over their DevTools port on 127.0.0.1. ListTabs fetches
 * /json/list with a small hand-written HTTP/1.1 GET, keeps the page targets and names each one
 * "<port>:<target id>", and MarkActiveTabs then pairs those tabs with window titles. ParseTabId
 * splits such an id back into a port and a hex target. ReadTabMarkdown opens that page's
 * WebSocket, runs kPageScript through one Runtime.evaluate call and returns the string it builds.
 * No state is kept between calls; each request opens its own connection.
 */
#include "hux/browser.h"

#include <fmt/format.h>

#include <charconv>
#include <map>
#include <optional>

#include "base/json.h"
#include "base/net.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "base/websocket.h"

namespace hux {

namespace {

// The most a target list may take; a browser with hundreds of tabs stays far below.
constexpr size_t kMaxListBytes = size_t{8} << 20;

// The page as Markdown, computed in the page: title, address, then the rendered text. Cut in
// the page so that a huge document never crosses the socket whole.
constexpr std::string_view kPageScript = R"JS((() => {
  const title = document.title || '';
  const text = document.body ? document.body.innerText : '';
  const parts = [];
  if (title) parts.push('# ' + title, '');
  parts.push('<' + location.href + '>', '');
  parts.push(text.length > 4000000 ? text.slice(0, 4000000) : text);
  return parts.join('\n');
})())JS";

// Shortens text for error messages. It keeps the first 80 bytes, repaired into valid UTF-8 because
// the cut may split a character, and turns line breaks into spaces so the message stays on one
// line.
std::string Snippet(std::string_view text) {
  std::string s = base::ToValidUTF8(text.substr(0, 80));
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

// The body of a chunked answer, or nothing while it is incomplete.
std::optional<std::string> Unchunk(std::string_view body) {
  // Each chunk is a hex size line, the data, then CRLF: "5 CRLF hello CRLF 0 CRLF CRLF" gives
  // "hello". A zero size ends the body, and a chunk not yet fully received gives nothing, so the
  // caller reads more.
  std::string joined;
  for (size_t at = 0;;) {
    const size_t eol = body.find("\r\n", at);
    if (eol == std::string_view::npos) return std::nullopt;
    size_t size = 0;
    std::from_chars(body.data() + at, body.data() + eol, size, 16);
    if (size == 0) return joined;
    // The two 2s are the CRLF after the size line and the CRLF after the data.
    if (eol + 2 + size + 2 > body.size()) return std::nullopt;
    joined.append(body.substr(eol + 2, size));
    at = eol + 2 + size + 2;
  }
}

// A GET of `path` from the browser's HTTP endpoint on the loopback address: status and body.
// The DevTools server speaks plain HTTP/1.1 (and keeps the connection open, so the body ends by
// its length); a request of our own keeps the HTTP client library, and everything it loads, out
// of a program that starts once per request.
base::Result<std::pair<int, std::string>> LocalGet(const base::Context& ctx, uint16_t port,
                                                   std::string_view path, size_t max_bytes) {
  ASSIGN_OR_RETURN(base::TcpConn conn, base::TcpConn::Dial(ctx, "127.0.0.1", port));
  RETURN_IF_ERROR(conn.Write(ctx, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                              "Connection: close\r\n\r\n",
                                              path, port)));
  std::string raw;
  char buf[64 * 1024];
  // The whole buffer is examined again after every read. Once the header is complete, the answer
  // returns as soon as its chunked or Content-Length body is complete; otherwise reading goes on.
  for (;;) {
    const size_t head_end = raw.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      if (raw.rfind("HTTP/1.", 0) != 0 || raw.size() < 12) {
        return base::Error("the answer is not HTTP: \"" + Snippet(raw) + "\"");
      }
      int status = 0;
      // The status code sits in bytes 9 to 11: "HTTP/1.1 200 OK" gives 200.
      std::from_chars(raw.data() + 9, raw.data() + 12, status);
      // Header names are matched in lower case, and the CRLF searched for before each name anchors
      // it to the start of a line.
      const std::string head = base::ToLowerASCII(raw.substr(0, head_end));
      std::string_view body = std::string_view(raw).substr(head_end + 4);
      if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
        if (auto whole = Unchunk(body)) return std::make_pair(status, std::move(*whole));
      } else if (const size_t cl = head.find("\r\ncontent-length:"); cl != std::string::npos) {
        size_t length = 0;
        std::string_view digits = base::TrimSpace(
            std::string_view(head).substr(cl + 17, head.find("\r\n", cl + 2) - cl - 17));
        std::from_chars(digits.data(), digits.data() + digits.size(), length);
        if (body.size() >= length)
          return std::make_pair(status, std::string(body.substr(0, length)));
      }
    }
    // The limit is checked before each read, so the buffer can pass max_bytes by at most one 64
    // KiB read.
    if (raw.size() > max_bytes) {
      return base::Error(fmt::format("the answer is larger than {} bytes", max_bytes));
    }
    ASSIGN_OR_RETURN(size_t n, conn.Read(ctx, buf, sizeof buf));
    // End of stream stops the loop, and an answer with neither chunking nor a length ends only
    // here.
    if (n == 0) break;
    raw.append(buf, n);
  }
  // Closed by the server: the body runs to the end.
  const size_t head_end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.", 0) != 0 || head_end == std::string::npos || raw.size() < 12) {
    return base::Error("the answer is not HTTP: \"" + Snippet(raw) + "\"");
  }
  int status = 0;
  std::from_chars(raw.data() + 9, raw.data() + 12, status);
  return std::make_pair(status, raw.substr(head_end + 4));
}

bool IsHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

base::Result<std::vector<TabInfo>> ListTabs(const base::Context& ctx,
                                            const DevToolsEndpoint& endpoint) {
  const std::string where = fmt::format("127.0.0.1:{}", endpoint.port);
  auto got = LocalGet(ctx, endpoint.port, "/json/list", kMaxListBytes);
  // A failed connection is wrapped with the browser's name and address, so the message says which
  // endpoint failed.
  if (!got.ok()) {
    return base::Wrap(got.error(),
                      fmt::format("the DevTools endpoint of {} at {}", endpoint.app, where));
  }
  const auto& [status, body] = *got;
  auto garbage = [&](std::string_view why) {
    return base::Error(
        fmt::format("the DevTools endpoint of {} at {} {}", endpoint.app, where, why));
  };
  if (status != 200) return garbage(fmt::format("answered HTTP {}", status));
  auto parsed = base::Parse(body);
  if (!parsed.ok() || !parsed->is_array()) {
    return garbage(
        fmt::format("answered something that is not a target list: \"{}\"", Snippet(body)));
  }
  std::vector<TabInfo> tabs;
  for (const base::Json& target : *parsed) {
    if (!target.is_object()) return garbage("listed a target that is not an object");
    std::string type, id, title, url;
    // One field of the wrong type fails the whole list rather than dropping that target.
    if (!base::ReadField(target, "type", &type).ok() || !base::ReadField(target, "id", &id).ok() ||
        !base::ReadField(target, "title", &title).ok() ||
        !base::ReadField(target, "url", &url).ok()) {
      return garbage("listed a target with fields of the wrong type");
    }
    // Only page targets with an id become tabs, and other types are skipped. The port prefix keeps
    // ids apart across browsers and lets ParseTabId find the endpoint again.
    if (type != "page" || id.empty()) continue;
    tabs.push_back({.id = fmt::format("{}:{}", endpoint.port, id),
                    .app = endpoint.app,
                    .title = std::move(title),
                    .url = std::move(url),
                    .pid = endpoint.pid});
  }
  return tabs;
}

void MarkActiveTabs(std::vector<TabInfo>& tabs, const std::vector<WindowInfo>& windows) {
  std::map<std::string, bool> browser_has_active;  // by app
  // Per browser window, the tab of the same app, and of the same pid when both are known, whose
  // title is the longest prefix of the window title wins: window "News - Chromium" prefers tab
  // "News" over "N". A window whose best tab is already marked marks nothing.
  for (const WindowInfo& w : windows) {
    if (w.kind != "browser") continue;
    TabInfo* best = nullptr;
    for (TabInfo& t : tabs) {
      if (t.app != w.app || (t.pid != 0 && w.pid != 0 && t.pid != w.pid)) continue;
      if (t.title.empty() || w.title.rfind(t.title, 0) != 0) continue;
      if (best == nullptr || t.title.size() > best->title.size()) best = &t;
    }
    if (best != nullptr && !best->active) {
      best->active = true;
      best->window = w.id;
      browser_has_active[best->app] = true;
    }
  }
  // Apps that no window matched get their first listed tab marked. operator[] inserts false for an
  // unseen app, so only the first tab of each such app passes.
  for (TabInfo& t : tabs) {
    if (browser_has_active[t.app]) continue;
    t.active = true;  // the first page listed is the one used last
    browser_has_active[t.app] = true;
  }
}

// "9222:4F2A" gives port 9222 and target "4F2A". The port must be digits only, from 1 to 65535,
// and the target 1 to 64 hex digits, which fixes the shape of the WebSocket URL built from it.
base::Result<TabRef> ParseTabId(std::string_view id) {
  auto bad = [&] {
    return base::Error(fmt::format(
        "bad tab id \"{}\" (want an id from tab list, such as 9222:4F2A...)", Snippet(id)));
  };
  const size_t colon = id.find(':');
  if (colon == std::string_view::npos) return bad();
  std::string_view port = id.substr(0, colon), target = id.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    return bad();
  }
  if (target.empty() || target.size() > 64 || !IsHex(target)) return bad();
  return TabRef{static_cast<uint16_t>(value), std::string(target)};
}

base::Result<std::string> ReadTabMarkdown(const base::Context& ctx, const TabRef& ref) {
  const std::string url = fmt::format("ws://127.0.0.1:{}/devtools/page/{}", ref.port, ref.target);
  ASSIGN_OR_RETURN(auto client, base::websocket::Client::Dial(ctx, url));
  // returnByValue asks for the script's string itself in the reply, not a handle to a remote
  // object.
  base::OrderedJson call = {{"id", 1},
                            {"method", "Runtime.evaluate"},
                            {"params", {{"expression", kPageScript}, {"returnByValue", true}}}};
  RETURN_IF_ERROR(client.SendText(ctx, base::Marshal(call)));
  // Events can arrive before the answer. Messages whose id is not 1 are skipped, and a closed
  // connection ends the wait with an error.
  for (;;) {
    ASSIGN_OR_RETURN(auto message, client.Receive(ctx));
    if (!message) return base::Error("the page closed the DevTools connection");
    auto reply = base::Parse(*message);
    if (!reply.ok() || !reply->is_object()) {
      return base::Error(
          fmt::format("the page's DevTools connection sent something that is not "
                      "JSON: \"{}\"",
                      Snippet(*message)));
    }
    auto id = reply->find("id");
    if (id == reply->end() || *id != 1) continue;  // an event, not our answer
    // The connection is closed as soon as the reply with id 1 arrives and before it is inspected,
    // so every return below leaves it closed.
    client.Close(ctx);
    if (auto err = reply->find("error"); err != reply->end()) {
      // A protocol error is shown by its message string when it has one, else as its JSON text.
      std::string why = err->dump();
      if (err->is_object() && err->contains("message") && (*err)["message"].is_string()) {
        why = (*err)["message"].get<std::string>();
      }
      return base::Error("the page refused to be read: " + Snippet(why));
    }
    const base::Json* result = nullptr;
    if (auto r = reply->find("result"); r != reply->end() && r->is_object()) {
      // An exception thrown by the script is reported instead of any value.
      if (auto exc = r->find("exceptionDetails"); exc != r->end()) {
        return base::Error("reading the page failed: " + Snippet(exc->dump()));
      }
      if (auto inner = r->find("result"); inner != r->end() && inner->is_object()) {
        result = &*inner;
      }
    }
    if (result == nullptr) return base::Error("the page's answer has no result");
    // Only a string value is accepted, since kPageScript always builds one; anything else is
    // reported as an answer with no text.
    auto value = result->find("value");
    if (value == result->end() || !value->is_string()) {
      return base::Error("the page's answer holds no text");
    }
    return value->get<std::string>();
  }
}

}  // namespace hux
