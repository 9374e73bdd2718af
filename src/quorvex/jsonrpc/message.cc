/*
 * Turns one line of JSON text into a checked Message and back. Parse rejects non-objects and
 * batches, checks the version member, treats an object without "method" as a response and hands it
 * to ReadResponse, and otherwise builds a request or notification. Each rejection carries a
 * ProtocolError holding the error object, the id when it could be read, and whether a reply is
 * owed; ReplyTo turns that into the failure response. RpcError, ToErrorObject and FromErrorObject
 * carry an ErrorObject as an error payload between method handlers and peers.
 */
#include "quorvex/jsonrpc/message.h"

#include <limits>

namespace quorvex::jsonrpc {
namespace {

// Every rejection of text that was valid JSON is built here. The text is for logs, and the payload
// is the kInvalidRequest object that ReplyTo sends back. `id` defaults to the null Id, so the
// reply's id is null when none was read; `answer` is false for malformed responses.
base::Error Invalid(std::string why, Id id = {}, bool answer = true) {
  return base::Error("jsonrpc: not a JSON-RPC 2.0 message: " + why)
      .WithPayload(ProtocolError{
          {kInvalidRequest, "Invalid Request: " + why, nullptr}, std::move(id), answer});
}

// The member `key` of `obj`, matched exactly, or null.
const base::Json* Member(const base::Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The same, for taking the member over (params and results are moved, not copied).
base::Json* Member(base::Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Reads an id member: a string or an integer that fits 64 bits.
std::optional<Id> ReadId(const base::Json& v) {
  if (v.is_string()) return Id(v.get<std::string>());
  // Signed integers are taken directly. An unsigned value is taken only when it fits int64_t, so
  // 9223372036854775807 is read but 9223372036854775808 is not. Floats such as 1.5, booleans,
  // null, objects and arrays give no id.
  if (v.is_number_integer() && !v.is_number_unsigned()) return Id(v.get<int64_t>());
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Id(static_cast<int64_t>(u));
    }
  }
  return std::nullopt;
}

// Needs an integer code that fits int and a string message. `data` is copied when present,
// whatever its type.
base::Result<ErrorObject> ReadError(const base::Json& v) {
  if (!v.is_object()) return base::Error("error is not an object");
  const base::Json* code = Member(v, "code");
  const base::Json* message = Member(v, "message");
  // A large unsigned code is turned away here, before the signed read below, so it never reaches
  // the int64_t conversion.
  if (code == nullptr || !code->is_number_integer() ||
      (code->is_number_unsigned() &&
       code->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int>::max()))) {
    return base::Error("error code is not an integer");
  }
  if (message == nullptr || !message->is_string()) {
    return base::Error("error message is not a string");
  }
  ErrorObject out;
  const int64_t c = code->get<int64_t>();
  // Signed codes are range-checked against int: -2147483649 fails and -32601 passes.
  if (c < std::numeric_limits<int>::min() || c > std::numeric_limits<int>::max()) {
    return base::Error("error code is out of range");
  }
  out.code = static_cast<int>(c);
  out.message = message->get<std::string>();
  if (const base::Json* data = Member(v, "data")) out.data = *data;
  return out;
}

base::Result<Message> ReadResponse(base::Json& v, const base::Json* id_member) {
  base::Json* result = Member(v, "result");
  const base::Json* error = Member(v, "error");
  std::optional<Id> id;
  if (id_member != nullptr) id = ReadId(*id_member);
  if (result == nullptr && error == nullptr) {
    return Invalid("no method, result or error", id.value_or(Id()));
  }
  // A response gets no reply, even when it is malformed.
  if (result != nullptr && error != nullptr) {
    return Invalid("a response needs exactly one of result and error", id.value_or(Id()), false);
  }
  if (error == nullptr) {
    // A success result needs a readable id; a missing or null id fails without a reply.
    if (!id) return Invalid("a result needs a string or integer id", Id(), false);
    return Message::Result(*id, std::move(*result));
  }
  // An error may answer a message whose id could not be read: its id is then null.
  if (!id && (id_member == nullptr || !id_member->is_null())) {
    return Invalid("an error response needs an id", Id(), false);
  }
  auto read = ReadError(*error);
  // A malformed error object fails with ReadError's reason as the "why" text, still with no reply
  // owed.
  if (!read.ok()) return Invalid(read.error().Text(), id.value_or(Id()), false);
  return Message::Failure(id.value_or(Id()), std::move(read).value());
}

}  // namespace

// The null Id becomes JSON null, which is what error replies to unreadable ids carry.
base::Json Id::ToJson() const {
  if (is_number()) return number();
  if (is_string()) return text();
  return nullptr;
}

Message Message::Request(Id id, std::string method, base::Json params) {
  Message m;
  m.kind = Kind::kRequest;
  m.id = std::move(id);
  m.method = std::move(method);
  m.params = std::move(params);
  return m;
}

Message Message::Notification(std::string method, base::Json params) {
  Message m;
  m.kind = Kind::kNotification;
  m.method = std::move(method);
  m.params = std::move(params);
  return m;
}

Message Message::Result(Id id, base::Json result) {
  Message m;
  m.kind = Kind::kResponse;
  m.id = std::move(id);
  m.result = std::move(result);
  return m;
}

Message Message::Failure(Id id, ErrorObject error) {
  Message m;
  m.kind = Kind::kResponse;
  m.id = std::move(id);
  m.error = std::move(error);
  return m;
}

std::string Serialize(const Message& m) {
  std::string out = R"({"jsonrpc":"2.0")";
  if (m.kind != Message::Kind::kNotification) {
    out += R"(,"id":)";
    out += base::Marshal(m.id.ToJson());
  }
  if (m.kind != Message::Kind::kResponse) {
    out += R"(,"method":)";
    out += base::Marshal(base::Json(m.method));
    // A null params is left out, whether it was absent or set to null.
    if (!m.params.is_null()) {
      out += R"(,"params":)";
      out += base::Marshal(m.params);
    }
  } else if (m.error) {
    // OrderedJson keeps the members in the order code, message, data.
    base::OrderedJson error = {{"code", m.error->code}, {"message", m.error->message}};
    if (!m.error->data.is_null()) error["data"] = base::OrderedJson(m.error->data);
    out += R"(,"error":)";
    out += base::Marshal(error);
  } else {
    out += R"(,"result":)";
    out += base::Marshal(m.result);
  }
  out += '}';
  return out;
}

base::Result<Message> Parse(std::string_view text, Version version) {
  auto parsed = base::Parse(text);
  // Text that is not JSON gets kParseError with the null id, since no id can be read from it.
  if (!parsed.ok()) {
    return base::Error("jsonrpc: " + parsed.error().Text())
        .WithPayload(ProtocolError{{kParseError, "Parse error", nullptr}, Id(), true});
  }
  base::Json& v = *parsed;
  if (v.is_array()) {
    return base::Error("jsonrpc: batches are not supported")
        .WithPayload(ProtocolError{
            {kInvalidRequest, "Invalid Request: batches are not supported", nullptr}, Id(), true});
  }
  if (!v.is_object()) return Invalid("not an object");

  const base::Json* id_member = Member(v, "id");
  const base::Json* method = Member(v, "method");
  std::optional<Id> id;
  if (id_member != nullptr) id = ReadId(*id_member);
  const base::Json* stated = Member(v, "jsonrpc");
  const bool absent_allowed = stated == nullptr && version == Version::kOptional;
  // Absence is allowed only under kOptional. A present member must be exactly the string "2.0"
  // under either rule, so "1.0" or the number 2 fails.
  if (!absent_allowed && (stated == nullptr || *stated != "2.0")) {
    // Whether the rejected object looks like a response decides if a reply is owed: a response
    // gets none.
    const bool response =
        method == nullptr && (Member(v, "result") != nullptr || Member(v, "error") != nullptr);
    return Invalid(R"("jsonrpc" must be "2.0")", id.value_or(Id()), !response);
  }
  // With no method this is a response; the version check has already passed.
  if (method == nullptr) return ReadResponse(v, id_member);

  if (!method->is_string()) return Invalid("method is not a string", id.value_or(Id()));
  // A request whose id is present but unreadable, for example null or 1.5, is answered with the
  // null id, because its id cannot be echoed.
  if (id_member != nullptr && !id) {
    return Invalid("id must be a string or an integer");
  }
  // params stays JSON null when absent, and Serialize then omits it.
  base::Json params;
  if (base::Json* p = Member(v, "params")) {
    if (!p->is_object() && !p->is_array()) {
      return Invalid("params must be an object or an array", id.value_or(Id()));
    }
    params = std::move(*p);
  }
  if (!id) return Message::Notification(method->get<std::string>(), std::move(params));
  return Message::Request(*id, method->get<std::string>(), std::move(params));
}

// Errors without a ProtocolError payload, such as stream failures, yield nothing.
std::optional<Message> ReplyTo(const base::Error& parse_error) {
  const ProtocolError* pe = parse_error.As<ProtocolError>();
  if (pe == nullptr || !pe->answer) return std::nullopt;
  return Message::Failure(pe->id, pe->error);
}

// The message is copied into the error text and moved into the payload, so both the error's text
// and its ErrorObject carry it.
base::Error RpcError(int code, std::string message, base::Json data) {
  std::string text = message;
  return base::Error(std::move(text))
      .WithPayload(ErrorObject{code, std::move(message), std::move(data)});
}

ErrorObject ToErrorObject(const base::Error& err) {
  if (const ErrorObject* e = err.As<ErrorObject>()) return *e;
  return ErrorObject{kInternalError, err.Text(), nullptr};
}

// The code is appended to the text, for example "Method not found (code -32601)". The payload
// keeps the whole object, so callers can test the code.
base::Error FromErrorObject(const ErrorObject& error) {
  return base::Error(error.message + " (code " + std::to_string(error.code) + ")")
      .WithPayload(error);
}

}  // namespace quorvex::jsonrpc
