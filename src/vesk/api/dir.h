// The daemon's data folder, its access token and the socket listener with the single-instance
// check.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/http_server.h"

namespace vesk::api {

inline constexpr char kTokenFile[] = "token";
inline constexpr char kSocketFile[] = "veskd.sock";

// The data folder: VESK_HOME when set and non-empty, else .vesk in the home folder. Does not
// create it.
base::Result<std::string> Dir();

// The token in `folder`/token, made (64 hex digits, 0600, folder 0700) when the file does not
// exist. Other read errors, and errors making it, are returned unchanged.
base::Result<std::string> EnsureToken(const std::string& folder);

// Reads the token without making one.
base::Result<std::string> ReadToken(const std::string& folder);

// The bound socket of the local API. Connections wait in the backlog until `Serve` runs.
//
// Thread safety: `Close` and `Shutdown` may be called from any thread while `Serve` runs.
class Listener {
 public:
  ~Listener();

  // Serves `handler` until `ctx` ends or `Close` is called; closes every connection then.
  base::Result<void> Serve(const base::Context& ctx, base::http::Handler handler);
  void Close();

  const std::string& path() const { return path_; }

 private:
  friend base::Result<std::unique_ptr<Listener>> Listen(const std::string& folder);
  Listener() = default;

  std::string path_;
  std::shared_ptr<base::http::Handler> handler_;
  std::unique_ptr<base::http::Server> server_;
};

// Creates the folder, fails with "veskd already running on <socket>" when a daemon answers on
// the socket, otherwise replaces any stale socket file and listens (socket mode 0600).
base::Result<std::unique_ptr<Listener>> Listen(const std::string& folder);

}  // namespace vesk::api
