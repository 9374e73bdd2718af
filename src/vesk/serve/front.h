// The HTTP front: the daemon's TCP listener on the loopback address that serves other programs
// the MCP endpoint (/mcp) and the OpenAI-compatible endpoint (/v1/...) behind one bearer token,
// next to the settings page, which checks access itself.
//
// Everything the front serves first passes a loopback guard against DNS rebinding: a request
// whose Host header is not a loopback name or address, or that carries an Origin that is not a
// loopback http(s) origin, is refused with 403 before it reaches any handler.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http_server.h"
#include "vesk/serve/ask.h"

namespace vesk::serve {

inline constexpr char kDefaultAddr[] = "127.0.0.1:7878";

// How long open requests may run on after the front's context ended.
inline constexpr auto kShutdownGrace = std::chrono::seconds(5);

// Checks that the front may listen on `addr` ("host:port"): any host with `allow_remote`, else
// only "localhost" or a loopback IP address. Fails with "serve: bad addr %q: <why>" when the
// address does not split into host and port, and with "serve: refusing non-loopback addr %q (set
// AllowRemote to expose)" otherwise.
base::Result<void> CheckAddr(std::string_view addr, bool allow_remote);

// Runs `next` only for requests whose Authorization header is exactly "Bearer " and `token`
// (compared in constant time; an empty token admits nobody). Others get 401 with
// "WWW-Authenticate: Bearer" and the error body "invalid or missing bearer token",
// "authentication_error".
base::http::Handler RequireBearer(std::string token, base::http::Handler next);

// Runs `next` only for requests from this computer's own programs: Host must name "localhost"
// or a loopback address (any port), and an Origin header, when present, must be an http or https
// origin with such a host. Others get 403 "forbidden: not a loopback request".
base::http::Handler LoopbackOnly(base::http::Handler next);

// True for "localhost" (any case) and loopback IP addresses, bracketed or not.
bool IsLoopbackHost(std::string_view host);

// The bearer-guarded handler: "/mcp" to the MCP server, everything under "/v1/" to the
// OpenAI-compatible endpoint; other paths get the router's plain 404.
base::http::Handler NewHandler(const Deps& deps, std::string token);

struct FrontOptions {
  std::string addr;  // "" for kDefaultAddr
  std::string token;
  bool allow_remote = false;
  // The settings page: gets "/settings" and everything under "/settings/", without the bearer
  // check. None: those paths are served like any other.
  std::optional<base::http::Handler> settings;
  // Told the bound address ("127.0.0.1:7878") once the front listens.
  std::function<void(const std::string& bound)> on_listening;
};

// Listens on `options.addr` and serves the front until `ctx` ends; then stops accepting, lets
// open requests finish for up to `kShutdownGrace`, closes the rest and returns success. Fails
// before serving for a bad or non-loopback address (`CheckAddr`), an empty token ("serve: a
// bearer token is required") and a listen failure; later, only when serving itself fails.
// The loopback guard is on unless `allow_remote`. Blocks.
base::Result<void> ListenAndServe(const base::Context& ctx, const FrontOptions& options,
                                  const Deps& deps);

}  // namespace vesk::serve
