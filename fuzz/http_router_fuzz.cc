// Fuzzes the parsing of request targets, paths and queries, and routing, with arbitrary
// targets:
//   - a target that parses has a path starting with '/' that is its raw path decoded;
//   - a query's pairs, written back with every byte escaped, parse to the same pairs;
//   - the router answers 200 from the handler of a pattern that matches, 404, or 405 with an
//     Allow header, and a "{rest...}" value is the rest of the decoded path.
//
// Input layout: byte 0 picks the method, the rest is the request target.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http_server.h"
#include "base/http_server_internal.h"

namespace {

namespace http = base::http;

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "http_router_fuzz: %s\n", what);
  std::abort();
}

constexpr const char* kPatterns[] = {
    "GET /context",
    "POST /approvals/{id}",
    "GET /agents",
    "POST /agents/{name}/run",
    "/v1/",
    "GET /v1/models",
    "GET /{$}",
    "GET /a/{x}",
    "GET /a/b",
    "/{y}/c",
    "DELETE /a/{x}/{z}",
};
constexpr std::string_view kRestPrefix = "/files/";

const http::Router& TheRouter() {
  static const http::Router* router = [] {
    auto* r = new http::Router();
    for (const char* pattern : kPatterns) {
      r->Handle(pattern,
                [](http::ResponseWriter& w, http::Request& q) { (void)w.Write(q.pattern); });
    }
    r->Handle("GET /files/{rest...}", [](http::ResponseWriter& w, http::Request& q) {
      (void)w.Write(q.pattern + "|" + q.PathValue("rest"));
    });
    return r;
  }();
  return *router;
}

std::string EscapeAll(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

void CheckQuery(std::string_view raw) {
  http::QueryValues q = http::ParseQuery(raw);
  std::string written;
  for (const auto& [k, v] : q.Pairs()) {
    if (!written.empty()) written += '&';
    written += EscapeAll(k) + "=" + EscapeAll(v);
  }
  Check(http::ParseQuery(written).Pairs() == q.Pairs(), "a query does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static constexpr const char* kMethods[] = {"GET", "HEAD", "POST", "DELETE", "PUT", "get"};
  std::string target(reinterpret_cast<const char*>(data + 1), size - 1);

  auto parsed = http::server_internal::ParseTarget(target);
  if (parsed) {
    Check(parsed->raw_path.starts_with('/'), "a path does not start with '/'");
    auto decoded = http::server_internal::Unescape(parsed->raw_path, false);
    Check(decoded.has_value() && *decoded == parsed->path, "the path is not the raw path decoded");
    CheckQuery(parsed->raw_query);
  }
  CheckQuery(target);

  http::Request r;
  r.method = kMethods[data[0] % std::size(kMethods)];
  r.target = target;
  if (parsed) r.path = parsed->path;
  http::ResponseRecorder w;
  TheRouter()(w, r);
  switch (w.status()) {
    case 200:
      Check(parsed.has_value(), "a target that does not parse was routed");
      Check(w.body().starts_with(r.pattern), "the answer is not from the matched pattern");
      if (r.pattern == "GET /files/{rest...}") {
        Check(parsed->path == std::string(kRestPrefix) + r.PathValue("rest"),
              "the rest is not the rest of the path");
      }
      break;
    case 404:
      break;
    case 405:
      Check(!w.headers().GetOr("Allow").empty(), "405 without Allow");
      break;
    default:
      Check(false, "unexpected status");
  }
  return 0;
}
