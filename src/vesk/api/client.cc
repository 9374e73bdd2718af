/*
 * Builds bearer-authenticated HTTP requests for the daemon and sends them through a curl transport
 * bound to the data folder's Unix socket.
 */
#include "vesk/api/client.h"

#include "vesk/api/dir.h"

namespace vesk::api {

DaemonClient::DaemonClient(std::string folder)
    : socket_(folder + "/" + kSocketFile),
      transport_(base::http::NewCurlTransport({.unix_socket = socket_})) {}

base::Result<base::http::Response> DaemonClient::Do(const base::Context& ctx,
                                                    const std::string& method,
                                                    const std::string& path,
                                                    const std::string& token,
                                                    const std::string& body) {
  base::http::ClientRequest req;
  req.method = method;
  // The host veskd is only a label; the socket path set on the transport and again on the request
  // decides where the connection goes.
  req.url = "http://veskd" + path;
  req.headers.Set("Authorization", "Bearer " + token);
  if (!body.empty()) req.headers.Set("Content-Type", "application/json");
  req.body = body;
  req.unix_socket = socket_;
  return transport_->RoundTrip(ctx, req);
}

DaemonClient Client(const std::string& folder) { return DaemonClient(folder); }

}  // namespace vesk::api
