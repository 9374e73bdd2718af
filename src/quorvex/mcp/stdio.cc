/*
 * Runs an MCP server on a line-based JSON-RPC connection. Requests go to the server's handler, a
 * cancellation notification cancels the call it names, and connection errors are logged. The
 * file-descriptor overload wraps the descriptors in line readers and writers. It also runs a
 * watcher thread that cancels the run context once the output's reader hangs up, and it stops and
 * joins that watcher after serving ends.
 */
#include "quorvex/mcp/stdio.h"

#include <thread>

#include "base/fd_stream.h"
#include "base/log.h"
#include "quorvex/jsonrpc/connection.h"

namespace quorvex::mcp {

namespace rpc = quorvex::jsonrpc;

base::Result<void> ServeStdio(const base::Context& ctx, const Server& server,
                              rpc::LineReader reader, rpc::LineWriter writer) {
  // The cancellation handler dereferences this pointer. It is set just after the connection is
  // built and before Run.
  rpc::Connection* self = nullptr;
  rpc::Connection::Options options;
  options.on_request = [&server](const base::Context& c, const rpc::Message& m) {
    return server.HandleRequest(c, m);
  };
  options.on_notification = [&self](const rpc::Message& m) {
    if (m.method != "notifications/cancelled" || !m.params.is_object()) return;
    if (!m.params.contains("requestId")) return;
    const base::Json& id = m.params.at("requestId");
    if (id.is_string()) self->Cancel(rpc::Id(id.get<std::string>()));
    if (id.is_number_integer()) self->Cancel(rpc::Id(id.get<int64_t>()));
  };
  options.on_error = [](const base::Error& err) { base::Logf("mcp stdio: {}", err.Text()); };
  options.at_end_of_input = rpc::Connection::AtEndOfInput::kFinish;
  rpc::Connection conn(std::move(reader), std::move(writer), std::move(options));
  self = &conn;
  auto served = conn.Run(ctx);
  if (!served.ok()) base::Logf("mcp stdio: {}", served.error().Text());
  return served;
}

base::Result<void> ServeStdio(const base::Context& ctx, const Server& server, int in_fd,
                              int out_fd) {
  // A client that is gone for good no longer reads our output: its calls are cancelled.
  auto [run_ctx, stop] = base::WithCancel(ctx);
  std::thread watcher([&out_fd, watched = run_ctx, stop_run = stop] {
    if (base::WaitHangup(watched, out_fd).ok()) stop_run();
  });
  auto served = ServeStdio(run_ctx, server, rpc::LineReader(rpc::FdLines(in_fd)),
                           rpc::LineWriter(rpc::FdWrites(out_fd)));
  // Cancelling the run context also ends the watcher's wait when the client never hung up, so the
  // join that follows can finish.
  stop();
  watcher.join();
  return served;
}

}  // namespace quorvex::mcp
