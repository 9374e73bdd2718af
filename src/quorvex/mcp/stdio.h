// Serving an MCP server over standard input and output: newline-delimited JSON-RPC, the
// transport a client uses when it starts the server as a child process.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "quorvex/jsonrpc/stream.h"
#include "quorvex/mcp/server.h"

namespace quorvex::mcp {

// Serves `server` on the messages `reader` gives, answering through `writer`, until the input
// ends or `ctx` ends (success) or reading fails (that error). Calls run on a small pool of worker
// threads, so a slow tool does not hold up pings or other calls; a client's
// "notifications/cancelled" ends the named call's context and its answer is not sent. When the
// input ends, calls still running are finished and answered before it returns. Lines that are
// not valid messages are answered with the JSON-RPC error they call for; they and failed writes
// are logged ("mcp stdio: ..."). Blocks.
base::Result<void> ServeStdio(const base::Context& ctx, const Server& server,
                              jsonrpc::LineReader reader, jsonrpc::LineWriter writer);

// `ServeStdio` on two file descriptors (standard input and output for a real client). When the
// reader of `out_fd` goes away (the client ended), the calls still running are cancelled.
base::Result<void> ServeStdio(const base::Context& ctx, const Server& server, int in_fd,
                              int out_fd);

}  // namespace quorvex::mcp
