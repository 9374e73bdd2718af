// Serving an MCP server over the Streamable HTTP transport in stateless mode: each POST carries
// one JSON-RPC message and stands alone; no session ids are issued or required, and the server
// never opens a stream of its own.
#pragma once

#include <cstddef>
#include <memory>

#include "base/http_server.h"
#include "quorvex/mcp/server.h"

namespace quorvex::mcp {

struct HTTPOptions {
  // Largest request body; a larger one answers 413.
  size_t max_body_bytes = size_t{4} << 20;
};

// The handler of the MCP endpoint. Mount it at one path (it does not look at the path); put any
// access checks (bearer token, Origin) in front of it.
//
// POST with one JSON-RPC message:
//   - a request: 200 with its response as application/json, or as a text/event-stream holding
//     one "message" event when the client's Accept lists only text/event-stream;
//   - a notification or a response: 202 with no body;
//   - a body that is not a message: 400 with the JSON-RPC error (parse error, invalid request,
//     batches refused); over the size limit: 413.
// Refused before the body is read: an MCP-Protocol-Version header naming a revision not spoken
// here (400), an Accept that admits neither JSON nor an event stream (406), a Content-Type
// other than application/json (415). Any other method answers 405 with "Allow: POST".
// Transport-level refusals carry a JSON-RPC error body with code -32000 (or the code above) and
// a null id. A client that hangs up ends the call's context and gets nothing.
base::http::Handler NewStreamableHTTPHandler(std::shared_ptr<const Server> server,
                                             HTTPOptions options = {});

}  // namespace quorvex::mcp
