/*
 * Builds and runs the HTTP front. A router sends /mcp and /v1/ to their handlers behind a bearer
 * check. When set, the settings handler sits beside that router, outside the check, and a loopback
 * guard wraps the whole unless remote access is allowed. ListenAndServe checks the address and
 * token, listens, reports the bound address, and serves on a background context. A second thread
 * meanwhile waits for the caller's context to end and shuts the server down with a grace period.
 * HostOf and IsLoopbackHost are shared with the settings page's own host checks.
 */
#include "vesk/serve/front.h"

#include <thread>

#include "base/format.h"
#include "base/net.h"
#include "base/strings.h"
#include "vesk/serve/mcp.h"
#include "vesk/serve/openai.h"

namespace vesk::serve {
namespace {

using base::http::Request;
using base::http::ResponseWriter;

// The front reads whole bodies before its handlers run; the endpoints apply their own, smaller
// limits, so that a body a little over them gets their own answer rather than 413.
constexpr size_t kMaxBody = size_t{8} << 20;

// The host of a Host header value ("127.0.0.1:7878", "[::1]:80", "localhost").
std::string_view HostOf(std::string_view hostport) {
  // A bracketed IPv6 host keeps its brackets, so "[::1]:80" gives "[::1]"; without a closing
  // bracket the whole value is returned unchanged.
  if (hostport.starts_with('[')) {
    const size_t end = hostport.find(']');
    return end == std::string_view::npos ? hostport : hostport.substr(0, end + 1);
  }
  const size_t colon = hostport.find(':');
  return colon == std::string_view::npos ? hostport : hostport.substr(0, colon);
}

bool LoopbackOrigin(std::string_view origin) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin.size() > scheme.size() &&
        base::EqualFoldASCII(origin.substr(0, scheme.size()), scheme)) {
      std::string_view rest = origin.substr(scheme.size());
      if (rest.find_first_of("/?#@") != std::string_view::npos) return false;
      return IsLoopbackHost(HostOf(rest));
    }
  }
  return false;
}

}  // namespace

// One pair of brackets is stripped, so "[::1]" is tested as "::1"; "LOCALHOST" passes through the
// case-folded comparison.
bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return base::EqualFoldASCII(host, "localhost") || base::IsLoopbackIP(host);
}

// Unlike IsLoopbackHost, "localhost" is compared exactly here, not case-folded, and no brackets
// are stripped by this function itself.
base::Result<void> CheckAddr(std::string_view addr, bool allow_remote) {
  auto split = base::SplitHostPort(addr);
  if (!split.ok()) {
    return base::Wrap(split.error(), "serve: bad addr " + base::Quote(addr));
  }
  const std::string& host = split->first;
  if (allow_remote || host == "localhost" || base::IsLoopbackIP(host)) return base::Ok();
  return base::Error("serve: refusing non-loopback addr " + base::Quote(addr) +
                     " (set AllowRemote to expose)");
}

base::http::Handler RequireBearer(std::string token, base::http::Handler next) {
  const std::string expected = "Bearer " + token;
  // The empty flag is needed because an empty token makes expected exactly "Bearer ", which a
  // request sending just "Bearer " would otherwise match.
  return [expected, empty = token.empty(), next = std::move(next)](ResponseWriter& w, Request& r) {
    // The comparison takes time independent of where the header differs from the expected value.
    if (empty || !base::ConstantTimeEqual(r.headers.GetOr("Authorization"), expected)) {
      w.Header().Set("WWW-Authenticate", "Bearer");
      writeOAIError(w, 401, "invalid or missing bearer token", "authentication_error");
      return;
    }
    next(w, r);
  };
}

base::http::Handler LoopbackOnly(base::http::Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    const std::optional<std::string> origin = r.headers.Get("Origin");
    // Host is cut down to its host part, so any port passes; a request without an Origin header is
    // judged on Host alone.
    if (!IsLoopbackHost(HostOf(r.headers.GetOr("Host"))) || (origin && !LoopbackOrigin(*origin))) {
      base::http::WriteError(w, 403, "forbidden: not a loopback request");
      return;
    }
    next(w, r);
  };
}

// Only these two routes sit behind the bearer check; ListenAndServe adds the settings routes
// outside it.
base::http::Handler NewHandler(const Deps& deps, std::string token) {
  base::http::Router router;
  router.Handle("/mcp", NewMCPHTTPHandler(deps));
  router.Handle("/v1/", NewOpenAIHandler(deps));
  return RequireBearer(std::move(token), router);
}

base::Result<void> ListenAndServe(const base::Context& ctx, const FrontOptions& options,
                                  const Deps& deps) {
  const std::string addr = options.addr.empty() ? kDefaultAddr : options.addr;
  RETURN_IF_ERROR(CheckAddr(addr, options.allow_remote));
  // Checked before listening, since with an empty token RequireBearer would refuse every /mcp and
  // /v1 request.
  if (options.token.empty()) return base::Error("serve: a bearer token is required");

  base::http::Handler handler = NewHandler(deps, options.token);
  // The settings paths are registered beside "/", so they bypass the bearer check while every
  // other path falls through to the guarded handler.
  if (options.settings) {
    base::http::Router root;
    root.Handle("/settings", *options.settings);
    root.Handle("/settings/", *options.settings);
    root.Handle("/", handler);
    handler = root;
  }
  // Applied last, so the guard also covers the settings page and runs before the bearer check.
  if (!options.allow_remote) handler = LoopbackOnly(std::move(handler));

  // The 8 MiB limit lies above the endpoints' own limits (4 MiB for chat), so a body slightly over
  // theirs gets their own error rather than 413.
  base::http::Server server(std::move(handler), {.max_body_bytes = kMaxBody,
                                                 .read_header_timeout = std::chrono::seconds(10)});
  ASSIGN_OR_RETURN(std::string bound, server.ListenTcp(addr));
  if (options.on_listening) options.on_listening(bound);

  // When the context ends: stop accepting and give open requests their grace period. The
  // server itself serves until then (or until it fails on its own).
  auto [watch, stop_watching] = base::WithCancel(ctx);
  // The watched context ends either with ctx or when stop_watching runs after Serve returns; the
  // thread tells the two apart by checking ctx. It holds server and ctx by reference, which works
  // only because it is joined before this function returns.
  std::thread closer([&server, watched = watch, &ctx] {
    watched.Wait();
    if (!ctx.Done()) return;  // serving ended on its own
    auto [grace, cancel] = base::WithTimeout(base::Context::Background(), kShutdownGrace);
    (void)server.Shutdown(grace);
  });
  // A background context, so serving stops only through Shutdown in the closer thread, which
  // grants open requests kShutdownGrace.
  base::Result<void> served = server.Serve(base::Context::Background());
  stop_watching();
  closer.join();
  if (!served.ok() && ctx.Done()) return base::Ok();  // closed before it began serving
  return served;
}

}  // namespace vesk::serve
