// The assistant as an MCP server with three tools — the desktop context, asking a question and
// recalling from memory — offered over standard input and output (`vesk serve --stdio`) and over
// Streamable HTTP at /mcp of the HTTP front.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/http_server.h"
#include "quorvex/mcp/server.h"
#include "vesk/serve/ask.h"

namespace vesk::serve {

// The server "vesk" 0.1.0 with the tools vesk_context, vesk_ask and vesk_recall, in that order.
// `deps` is copied; what it points to must outlive the server.
std::shared_ptr<quorvex::mcp::Server> NewMCPServer(const Deps& deps);

// Serves the MCP server on `in_fd` and `out_fd` until the input ends or `ctx` ends; see
// `quorvex::mcp::ServeStdio`. Transport errors are logged.
base::Result<void> ServeStdio(const base::Context& ctx, int in_fd, int out_fd, const Deps& deps);

// The stateless Streamable HTTP handler of the MCP server (no bearer check of its own).
base::http::Handler NewMCPHTTPHandler(const Deps& deps);

}  // namespace vesk::serve
