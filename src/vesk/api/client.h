// The client side of the local API: requests to the daemon over its Unix-domain socket.
#pragma once

#include <memory>
#include <string>

#include "base/http_client.h"

namespace vesk::api {

// Talks to the daemon whose data folder is `folder`. Whatever host a request names, the
// connection goes to the socket veskd.sock in the folder; requests are written as
// http://veskd/<route>.
class DaemonClient {
 public:
  explicit DaemonClient(std::string folder);

  // Sends `method` `path` with the bearer `token` and `body` (JSON when not empty). No time
  // limit besides `ctx`.
  base::Result<base::http::Response> Do(const base::Context& ctx, const std::string& method,
                                        const std::string& path, const std::string& token,
                                        const std::string& body = "");

  base::http::Transport& transport() { return *transport_; }
  const std::string& socket_path() const { return socket_; }

 private:
  std::string socket_;
  std::shared_ptr<base::http::Transport> transport_;
};

// A client for the daemon of `folder`.
DaemonClient Client(const std::string& folder);

}  // namespace vesk::api
