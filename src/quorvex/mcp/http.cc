/*
 * Answers MCP requests sent by HTTP POST, one JSON-RPC message per request, with no session state
 * kept between requests. The handler from `NewStreamableHTTPHandler` refuses any method but POST.
 * `ServePost` then checks, in order, the protocol-version header, Accept, Content-Type and body
 * size before parsing. Requests go to `Server::HandleRequest`, and the reply is written as JSON or
 * as one event-stream "message" event. Every refusal goes through `Refuse`, which writes a
 * JSON-RPC failure with a null id, because no request id is known at that point.
 */
#include "quorvex/mcp/http.h"

#include <string>
#include <string_view>

#include "base/sse.h"
#include "base/strings.h"
#include "quorvex/jsonrpc/message.h"

namespace quorvex::mcp {
namespace {

namespace rpc = quorvex::jsonrpc;
using base::http::Request;
using base::http::ResponseWriter;

constexpr int kTransportError = -32000;

void WriteMessage(ResponseWriter& w, int status, const rpc::Message& m) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(rpc::Serialize(m) + "\n");
}

void Refuse(ResponseWriter& w, int status, int code, std::string message) {
  WriteMessage(w, status, rpc::Message::Failure(rpc::Id(), {code, std::move(message), nullptr}));
}

// The media types of an Accept header, lower-cased, without parameters.
bool Lists(std::string_view accept, std::string_view type) {
  // Each comma-separated item has its parameters cut at ';' and is compared ignoring ASCII case,
  // so "Text/Event-Stream; q=0.9" matches "text/event-stream".
  for (const std::string& item : base::Split(accept, ",")) {
    std::string_view media = base::TrimSpace(item);
    media = base::TrimSpace(media.substr(0, media.find(';')));
    if (base::EqualFoldASCII(media, type)) return true;
  }
  return false;
}

struct Wanted {
  bool json = false;
  bool event_stream = false;
};

Wanted Accepts(const Request& r) {
  std::optional<std::string> accept = r.headers.Get("Accept");
  // A missing or blank Accept header is taken as JSON only, so such a client always gets a plain
  // JSON reply.
  if (!accept || base::TrimSpace(*accept).empty()) return {true, false};
  return {Lists(*accept, "application/json") || Lists(*accept, "application/*") ||
              Lists(*accept, "*/*"),
          Lists(*accept, "text/event-stream")};
}

bool IsJSONContent(const Request& r) {
  std::string type = r.headers.GetOr("Content-Type");
  // When there is no ';', find gives npos and substr keeps the whole value; "application/json;
  // charset=utf-8" becomes "application/json".
  std::string_view media = base::TrimSpace(std::string_view(type).substr(0, type.find(';')));
  return base::EqualFoldASCII(media, "application/json");
}

void ServePost(const Server& server, const HTTPOptions& options, ResponseWriter& w, Request& r) {
  // An absent header passes this check; only a header naming a revision missing from
  // kProtocolVersions is refused.
  if (auto version = r.headers.Get("MCP-Protocol-Version");
      version && !IsSupportedVersion(*version)) {
    Refuse(w, 400, kTransportError, "Bad Request: unsupported protocol version " + *version);
    return;
  }
  const Wanted wanted = Accepts(r);
  if (!wanted.json && !wanted.event_stream) {
    Refuse(w, 406, kTransportError,
           "Not Acceptable: the client must accept application/json or text/event-stream");
    return;
  }
  if (!IsJSONContent(r)) {
    Refuse(w, 415, kTransportError, "Unsupported Media Type: the body must be application/json");
    return;
  }
  // The limit is checked against the body already received, before any parsing, so an oversized
  // body answers 413 even if it is malformed.
  if (r.body.size() > options.max_body_bytes) {
    Refuse(
        w, 413, rpc::kInvalidRequest,
        "Invalid Request: body larger than " + std::to_string(options.max_body_bytes) + " bytes");
    return;
  }
  auto parsed = rpc::Parse(r.body);
  if (!parsed.ok()) {
    // A parse error may carry its own reply, for example with the request's id. When it carries
    // none, a generic Invalid Request with a null id is sent.
    std::optional<rpc::Message> reply = rpc::ReplyTo(parsed.error());
    if (!reply) {
      reply = rpc::Message::Failure(rpc::Id(), {rpc::kInvalidRequest, "Invalid Request", nullptr});
    }
    WriteMessage(w, 400, *reply);
    return;
  }
  const rpc::Message& m = *parsed;
  // Notifications and responses get 202 with no body and are never passed to the server.
  if (!m.is_request()) {
    w.WriteHeader(202);
    return;
  }
  auto result = server.HandleRequest(r.ctx, m);
  // Once the client has hung up, nothing is written, not even a status line.
  if (r.ctx.Done()) return;  // the client went away
  rpc::Message reply = result.ok()
                           ? rpc::Message::Result(m.id, std::move(result).value())
                           : rpc::Message::Failure(m.id, rpc::ToErrorObject(result.error()));
  // JSON wins whenever it is admitted, so "text/event-stream, application/json" gets JSON. An
  // event stream is sent only when JSON is not admitted.
  if (wanted.json) {
    WriteMessage(w, 200, reply);
    return;
  }
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  (void)w.Write(base::sse::FormatEvent("message", rpc::Serialize(reply)));
}

}  // namespace

base::http::Handler NewStreamableHTTPHandler(std::shared_ptr<const Server> server,
                                             HTTPOptions options) {
  return [server = std::move(server), options](ResponseWriter& w, Request& r) {
    if (r.method != "POST") {
      w.Header().Set("Allow", "POST");
      Refuse(w, 405, kTransportError, "Method Not Allowed: this endpoint takes POST only");
      return;
    }
    ServePost(*server, options, w, r);
  };
}

}  // namespace quorvex::mcp
