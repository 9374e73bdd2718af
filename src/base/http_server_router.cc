// The router and the parsing of request targets, paths and queries.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http_server.h"
#include "base/http_server_internal.h"
#include "base/strings.h"

namespace base::http {
namespace server_internal {
namespace {

// Returns the digit value, or -1 for a non-hex character, which callers treat as a bad escape.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// These are the characters allowed in HTTP method and field-name tokens.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> Unescape(std::string_view s, bool plus_is_blank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // '+' means a blank only in query strings. In paths it stays a literal '+'.
    if (c == '+' && plus_is_blank) {
      out.push_back(' ');
      continue;
    }
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // A '%' needs two more characters, so "%4" at the end of the input fails the whole string.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexDigit(s[i + 1]);
    int lo = HexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Two hex digits give one byte; for example, "%2F" becomes '/'.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::optional<Target> ParseTarget(std::string_view target) {
  // Absolute-form targets are reduced to their path and query, and the authority is ignored.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && EqualFold(target.substr(0, scheme.size()), scheme)) {
      std::string_view rest = target.substr(scheme.size());
      size_t path_at = rest.find_first_of("/?");
      if (path_at == std::string_view::npos) return Target{"/", "/", ""};
      target = rest.substr(path_at);
      if (target.front() == '?') return Target{"/", "/", std::string(target.substr(1))};
      break;
    }
  }
  if (target.empty() || target.front() != '/') return std::nullopt;
  // The fragment is cut off before the query is split, so a '?' after '#' is ignored.
  if (size_t hash = target.find('#'); hash != std::string_view::npos) {
    target = target.substr(0, hash);
  }
  Target t;
  size_t q = target.find('?');
  // raw_path keeps the escapes, so the router can split on real slashes before decoding.
  t.raw_path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) t.raw_query = std::string(target.substr(q + 1));
  auto path = Unescape(t.raw_path, false);
  // One bad escape in the path rejects the whole target.
  if (!path) return std::nullopt;
  t.path = std::move(*path);
  return t;
}

bool IsToken(std::string_view s) {
  // The empty string is not a token, even though all_of is true on it.
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

}  // namespace server_internal

namespace {

using server_internal::IsToken;
using server_internal::ParseTarget;
using server_internal::Target;
using server_internal::Unescape;

struct Segment {
  // param marks a wildcard segment. A literal segment must match the request segment exactly.
  bool param = false;
  std::string text;  // the literal (decoded), or the parameter's name
};

struct Route {
  std::string pattern;
  std::string method;  // "" for every method
  std::vector<Segment> segments;
  // subtree routes need at least one request segment past their own, even if it is empty.
  bool subtree = false;   // matches any rest after the segments
  std::string rest_name;  // "{name...}" captures the rest
  Handler handler;
};

// A bad pattern is a programming error found at registration, so it ends the process instead of
// being returned.
[[noreturn]] void BadPattern(std::string_view pattern, std::string_view why) {
  fprintf(stderr, "http: router: pattern \"%.*s\": %.*s\n", static_cast<int>(pattern.size()),
          pattern.data(), static_cast<int>(why.size()), why.data());
  std::abort();
}

// The parameter name of "{name}" / "{name...}", or nothing for a literal segment.
std::optional<std::string_view> ParamName(std::string_view piece, std::string_view pattern) {
  // Any brace makes the piece a wildcard, so "a{b}" and "{}" abort instead of matching as
  // literals.
  if (piece.find_first_of("{}") == std::string_view::npos) return std::nullopt;
  if (piece.size() < 3 || piece.front() != '{' || piece.back() != '}') {
    BadPattern(pattern, "a wildcard must be a whole segment");
  }
  std::string_view name = piece.substr(1, piece.size() - 2);
  if (name.find_first_of("{}/") != std::string_view::npos) BadPattern(pattern, "bad wildcard");
  return name;
}

Route ParseRoute(std::string_view pattern) {
  Route r;
  r.pattern = std::string(pattern);
  std::string_view path = pattern;
  // The text before the first blank or tab is the method. For example, "GET /users/{id}" gives
  // method "GET" and path "/users/{id}".
  if (size_t sp = pattern.find_first_of(" \t"); sp != std::string_view::npos) {
    r.method = std::string(pattern.substr(0, sp));
    path = pattern.substr(sp);
    path.remove_prefix(std::min(path.find_first_not_of(" \t"), path.size()));
    if (!IsToken(r.method)) BadPattern(pattern, "bad method");
  }
  if (path.empty() || path.front() != '/') BadPattern(pattern, "the path must start with '/'");
  std::vector<std::string> pieces = Split(path.substr(1), "/");
  // A trailing slash leaves an empty last piece. For example, "/a/b/" gives "a", "b", "" and
  // becomes the subtree of "/a/b".
  if (pieces.back().empty()) {
    r.subtree = true;  // "/" or a trailing slash
    pieces.pop_back();
  }
  std::set<std::string_view> names;
  for (size_t i = 0; i < pieces.size(); ++i) {
    bool last = i + 1 == pieces.size();
    std::string_view piece = pieces[i];
    // "{$}" adds an empty literal segment, which only matches the empty segment after a trailing
    // slash. So "/a/{$}" matches "/a/" but not "/a/b".
    if (piece == "{$}") {
      if (!last || r.subtree) BadPattern(pattern, "{$} must end the pattern");
      r.segments.push_back(Segment{false, ""});
      continue;
    }
    if (piece.empty()) BadPattern(pattern, "empty segment");
    auto name = ParamName(piece, pattern);
    if (!name) {
      auto literal = Unescape(piece, false);
      if (!literal) BadPattern(pattern, "bad escape");
      r.segments.push_back(Segment{false, std::move(*literal)});
      continue;
    }
    bool rest = name->size() > 3 && name->ends_with("...");
    if (rest) name = name->substr(0, name->size() - 3);
    // The set holds views into pieces, which outlive the loop, and rejects a name used twice in
    // one pattern.
    if (name->empty() || !names.insert(*name).second) BadPattern(pattern, "bad wildcard name");
    if (rest) {
      // A rest wildcard is not a segment: it turns the route into a subtree and names the captured
      // rest.
      if (!last || r.subtree) BadPattern(pattern, "{name...} must end the pattern");
      r.subtree = true;
      r.rest_name = std::string(*name);
      continue;
    }
    r.segments.push_back(Segment{true, std::string(*name)});
  }
  return r;
}

// The %XX-decoded segments of a raw path ("/a/b/" gives "a", "b", ""), or nothing for a bad
// escape.
std::optional<std::vector<std::string>> PathSegments(std::string_view raw_path) {
  // For example, "/" gives one empty segment, and "/a%2Fb" gives one segment, "a/b".
  if (raw_path.empty() || raw_path.front() != '/') return std::nullopt;
  std::vector<std::string> out;
  for (const std::string& piece : Split(raw_path.substr(1), "/")) {
    auto seg = Unescape(piece, false);
    if (!seg) return std::nullopt;
    out.push_back(std::move(*seg));
  }
  return out;
}

bool MatchPath(const Route& r, const std::vector<std::string>& segs,
               std::vector<std::pair<std::string, std::string>>* values) {
  size_t n = r.segments.size();
  // A subtree route with n segments needs more than n request segments. So "/a/" (one segment)
  // matches "/a/" and "/a/x" but not "/a".
  if (r.subtree ? segs.size() < n + 1 : segs.size() != n) return false;
  // values is cleared for each route but may keep partial captures after a mismatch. The caller
  // copies it only when the route wins.
  values->clear();
  for (size_t i = 0; i < n; ++i) {
    const Segment& s = r.segments[i];
    if (s.param) {
      // A wildcard never matches an empty segment, so "/u/{id}" does not match "/u/".
      if (segs[i].empty()) return false;
      values->emplace_back(s.text, segs[i]);
    } else if (s.text != segs[i]) {
      return false;
    }
  }
  if (!r.rest_name.empty()) {
    std::string rest;
    for (size_t i = n; i < segs.size(); ++i) {
      // The rest is rejoined with '/'. For example, "/files/{p...}" on "/files/x/y" captures p =
      // "x/y", and on "/files/" captures "".
      if (i > n) rest += '/';
      rest += segs[i];
    }
    values->emplace_back(r.rest_name, std::move(rest));
  }
  return true;
}

bool MethodMatches(const std::string& route_method, const std::string& method) {
  // A GET route also serves HEAD requests.
  return route_method.empty() || route_method == method ||
         (route_method == "GET" && method == "HEAD");
}

// True when `a` should win over `b` for a request with `method` that both match.
bool MoreSpecific(const Route& a, const Route& b, const std::string& method) {
  size_t common = std::min(a.segments.size(), b.segments.size());
  for (size_t i = 0; i < common; ++i) {
    // The first position where one route has a literal and the other a wildcard decides. So "/a/b"
    // beats "/a/{id}".
    if (a.segments[i].param != b.segments[i].param) return !a.segments[i].param;
  }
  // Then more fixed segments win, a non-subtree route beats a subtree, and a route with a method
  // beats one for all methods.
  if (a.segments.size() != b.segments.size()) return a.segments.size() > b.segments.size();
  if (a.subtree != b.subtree) return !a.subtree;
  if (a.method.empty() != b.method.empty()) return !a.method.empty();
  // Last, for HEAD, an explicit HEAD route beats a GET route on the same path.
  return a.method == method && b.method != method;
}

bool SameShape(const Route& a, const Route& b) {
  // Wildcard names and rest names are ignored, so "/u/{id}" and "/u/{name}" count as the same
  // route.
  if (a.method != b.method || a.subtree != b.subtree || a.segments.size() != b.segments.size()) {
    return false;
  }
  for (size_t i = 0; i < a.segments.size(); ++i) {
    const Segment& x = a.segments[i];
    const Segment& y = b.segments[i];
    if (x.param != y.param || (!x.param && x.text != y.text)) return false;
  }
  return true;
}

}  // namespace

// ---- Queries and requests ------------------------------------------------------------------

std::string QueryValues::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    // Only the first value for a repeated key is returned, and a missing key gives "". Has tells
    // absent keys from empty ones.
    if (k == key) return v;
  }
  return "";
}

bool QueryValues::Has(std::string_view key) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](const auto& p) { return p.first == key; });
}

std::vector<std::string> QueryValues::All(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : pairs_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

void QueryValues::Add(std::string_view key, std::string_view value) {
  pairs_.emplace_back(std::string(key), std::string(value));
}

QueryValues ParseQuery(std::string_view raw_query) {
  QueryValues out;
  for (std::string_view pair : Split(raw_query, "&")) {
    // Pairs containing ';' are skipped whole, as are empty pairs.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq), true);
    // A key without '=' gets an empty value. A pair with a bad escape in its key or value is
    // dropped. For example, "a=1&b&c=%zz" gives a=1 and b="".
    auto value = Unescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (key && value) out.Add(*key, *value);
  }
  return out;
}

// Returns "" for a name the matched pattern did not capture.
std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values) {
    if (k == name) return v;
  }
  return "";
}

// ---- Router --------------------------------------------------------------------------------

struct Router::Impl {
  std::shared_mutex mu;
  // Routes are held by shared_ptr to const, so a winning route can be used after the read lock is
  // released.
  std::vector<std::shared_ptr<const Route>> routes;
};

Router::Router() : impl_(std::make_shared<Impl>()) {}

void Router::Handle(std::string_view pattern, Handler handler) {
  // The pattern is parsed before locking, so a bad pattern aborts without holding the lock.
  auto route = std::make_shared<Route>(ParseRoute(pattern));
  route->handler = std::move(handler);
  if (!route->handler) BadPattern(pattern, "no handler");
  std::unique_lock lock(impl_->mu);
  for (const auto& r : impl_->routes) {
    // A duplicate aborts, and the message names the earlier pattern it clashes with.
    if (SameShape(*r, *route))
      BadPattern(pattern, "registered twice (also as \"" + r->pattern + "\")");
  }
  impl_->routes.push_back(std::move(route));
}

void Router::operator()(ResponseWriter& w, Request& r) const {
  std::optional<Target> target = r.target.empty() ? std::nullopt : ParseTarget(r.target);
  // The raw path is split before decoding, so an escaped slash stays inside one segment. When
  // there is no target, the decoded path is the fallback.
  auto segs = PathSegments(target ? target->raw_path : r.path);
  if (!segs) {
    WriteError(w, 404, "404 page not found");
    return;
  }
  std::shared_ptr<const Route> best;
  std::vector<std::pair<std::string, std::string>> best_values;
  std::vector<std::pair<std::string, std::string>> values;
  std::set<std::string> allowed;
  {
    std::shared_lock lock(impl_->mu);
    // All routes are scanned; the order of registration never decides the winner, only
    // MoreSpecific.
    for (const auto& route : impl_->routes) {
      if (!MatchPath(*route, *segs, &values)) continue;
      if (!MethodMatches(route->method, r.method)) {
        // Routes for any method always match, so only routes with a method reach this set. It
        // feeds the Allow header.
        allowed.insert(route->method);
        if (route->method == "GET") allowed.insert("HEAD");
        continue;
      }
      if (!best || MoreSpecific(*route, *best, r.method)) {
        best = route;
        best_values = values;
      }
    }
  }
  if (best) {
    r.pattern = best->pattern;
    r.path_values = std::move(best_values);
    // The handler runs after the lock is released, so it may register routes without deadlocking.
    best->handler(w, r);
    return;
  }
  // No route matched the path at all, so the answer is 404, not 405.
  if (allowed.empty()) {
    WriteError(w, 404, "404 page not found");
    return;
  }
  std::string allow;
  // std::set keeps the methods sorted and unique. For example, GET and POST routes give "GET,
  // HEAD, POST".
  for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
  w.Header().Set("Allow", allow);
  WriteError(w, 405, "Method Not Allowed");
}

}  // namespace base::http
