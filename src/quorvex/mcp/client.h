// The client side of MCP: a session with one server, reached as a child process over standard
// input and output, over Streamable HTTP (with its session id), or over the older HTTP+SSE
// transport. Every transport is seen as a stream of JSON-RPC lines, so one `jsonrpc::Connection`
// carries the protocol for all of them, as it does for our own server.
//
//   base::ProcessOptions program("node", {"server.js"});
//   ASSIGN_OR_RETURN(auto client, mcp::Client::StartStdio(ctx, program, {}));
//   ASSIGN_OR_RETURN(base::Json init, client->Initialize(ctx));
//   ASSIGN_OR_RETURN(base::Json tools, client->Call(ctx, "tools/list", base::Json::object()));
//   client->Close();
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "base/process.h"
#include "quorvex/jsonrpc/connection.h"
#include "quorvex/mcp/server.h"

namespace quorvex::mcp {

// The largest message a client reads from a server, 16 MiB; a larger one ends the session.
inline constexpr size_t kMaxClientMessageBytes = size_t{16} << 20;

struct ClientOptions {
  Implementation identity{"quorvex", "0.1.0"};
  std::string protocol_version = "2025-11-25";
  // Sent in `initialize`; a client that answers elicitations adds {"elicitation": {}}.
  base::Json capabilities = base::Json::object();
  // Answers the server's requests (elicitation/create, ...). "ping" is answered here; without a
  // handler other requests are answered "Method not found".
  jsonrpc::Connection::RequestHandler on_request;
  // Told of the server's notifications, on the reading thread: keep it short.
  jsonrpc::Connection::NotificationHandler on_notification;
};

// How a session's messages travel: lines in, lines out.
class ClientTransport {
 public:
  virtual ~ClientTransport() = default;
  // The next message line from the server; nothing once the transport has ended.
  virtual base::Result<std::optional<std::string>> ReadLine(const base::Context& ctx) = 0;
  // Sends one message line (with its line feed).
  virtual base::Result<void> Write(const base::Context& ctx, std::string_view line) = 0;
  // Called once `initialize` has been answered, with the revision the server chose.
  virtual void Initialized(std::string_view /*protocol_version*/) {}
  // Ends the transport: `ReadLine` gives nothing from then on, the server is let go (a child
  // process and its whole process group are stopped). Idempotent.
  virtual void Close() = 0;
  // Why the transport ended, when it knows more than "closed" (a child's exit and the last of
  // its error output); empty otherwise.
  virtual std::string EndReason() { return ""; }
};

// A session with one MCP server.
//
// Thread safety: `Call` and `Notify` may be called from any thread at once, also from inside
// the handlers. `Close` may be called from any thread; the destructor closes.
class Client {
 public:
  // Starts `program` (its own process group; standard error kept for error texts) and the
  // session on its standard streams. Fails when the program cannot be started.
  static base::Result<std::unique_ptr<Client>> StartStdio(const base::Context& ctx,
                                                          base::ProcessOptions program,
                                                          ClientOptions options);

  // A Streamable HTTP session with the endpoint `url`, sending `headers` with every request.
  // Nothing is sent until the first message (`Initialize`), whose answer gives the session id.
  static base::Result<std::unique_ptr<Client>> StartStreamableHTTP(const base::Context& ctx,
                                                                   std::string url,
                                                                   base::http::Headers headers,
                                                                   ClientOptions options);

  // An HTTP+SSE session: opens the event stream at `url` and waits (within `ctx`) for the
  // "endpoint" event naming where messages are posted. Fails when the stream cannot be opened
  // or names no endpoint.
  static base::Result<std::unique_ptr<Client>> StartSSE(const base::Context& ctx, std::string url,
                                                        base::http::Headers headers,
                                                        ClientOptions options);

  // A session over any transport.
  Client(std::unique_ptr<ClientTransport> transport, ClientOptions options);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Sends `initialize` (protocol revision, identity, capabilities) and then
  // "notifications/initialized". The server's answer.
  base::Result<base::Json> Initialize(const base::Context& ctx);

  // Sends a request and waits for its result. A failed response gives the server's error
  // ("<message> (code <code>)"); a session that ended gives "mcp: connection closed" with the
  // transport's reason when it has one; `ctx`'s end gives its error, and the server is told
  // ("notifications/cancelled").
  base::Result<base::Json> Call(const base::Context& ctx, std::string method, base::Json params);

  base::Result<void> Notify(const base::Context& ctx, std::string method, base::Json params);

  // Ends the session and the transport; calls still waiting fail. Idempotent.
  void Close();

  // The first line from the server that was not a JSON-RPC message, why, and how many such
  // lines came; empty when none did. Such lines are passed over.
  std::string BadLines() const;

 private:
  base::Error Closed(const base::Error& err) const;

  std::unique_ptr<ClientTransport> transport_;
  ClientOptions options_;
  std::unique_ptr<jsonrpc::Connection> conn_;
  base::CancelFunc stop_;
  std::thread reader_;
  std::once_flag closed_;
  mutable std::mutex mu_;  // guards `run_error_`
  std::optional<base::Error> run_error_;
  std::string first_bad_line_;
  size_t bad_lines_ = 0;
};

// `location` (an absolute URL, an absolute path or a relative path) against the URL `base`.
std::string ResolveURL(std::string_view base, std::string_view location);

}  // namespace quorvex::mcp
