// JSON-RPC 2.0 messages as every protocol of the library frames them (MCP, ACP, agent servers):
// requests, notifications and responses, their one-line JSON text, the standard error codes, and
// the checks that turn text from a peer into a message or into the error to answer it with.
//
//   ASSIGN_OR_RETURN(Message m, Parse(line));          // fails with a ProtocolError payload
//   Message reply = Message::Result(m.id, base::Json::object());
//   std::string text = Serialize(reply);              // {"jsonrpc":"2.0","id":1,"result":{}}
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/json.h"

namespace quorvex::jsonrpc {

// The error codes JSON-RPC 2.0 reserves.
inline constexpr int kParseError = -32700;      // the text is not JSON
inline constexpr int kInvalidRequest = -32600;  // JSON, but not a valid message
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// A request id: a string or an integer. The null id appears only in error responses to messages
// whose id could not be read.
class Id {
 public:
  Id() = default;
  Id(int64_t number) : v_(number) {}               // NOLINT: implicit, as JSON ids read
  Id(int number) : v_(int64_t{number}) {}          // NOLINT
  Id(std::string text) : v_(std::move(text)) {}    // NOLINT
  Id(const char* text) : v_(std::string(text)) {}  // NOLINT

  bool is_null() const { return v_.index() == 0; }
  bool is_number() const { return v_.index() == 1; }
  bool is_string() const { return v_.index() == 2; }
  int64_t number() const { return std::get<1>(v_); }
  const std::string& text() const { return std::get<2>(v_); }

  base::Json ToJson() const;

  bool operator==(const Id&) const = default;
  std::strong_ordering operator<=>(const Id& other) const { return v_ <=> other.v_; }

 private:
  std::variant<std::monostate, int64_t, std::string> v_;
};

// The error member of a failed response.
struct ErrorObject {
  int code = 0;
  std::string message;
  base::Json data;  // left out when null

  bool operator==(const ErrorObject&) const = default;
};

// One message. `kind` says which fields count:
//   kRequest       id, method, params
//   kNotification  method, params
//   kResponse      id, and result or error
// `params` and `result` are null when absent; a response with `error` set has failed.
struct Message {
  enum class Kind { kRequest, kNotification, kResponse };

  Kind kind = Kind::kNotification;
  Id id;
  std::string method;
  base::Json params;
  base::Json result;
  std::optional<ErrorObject> error;

  static Message Request(Id id, std::string method, base::Json params = nullptr);
  static Message Notification(std::string method, base::Json params = nullptr);
  static Message Result(Id id, base::Json result);
  static Message Failure(Id id, ErrorObject error);

  bool is_request() const { return kind == Kind::kRequest; }
  bool is_notification() const { return kind == Kind::kNotification; }
  bool is_response() const { return kind == Kind::kResponse; }
};

// The one-line JSON text of `m`, keys in the order jsonrpc, id, method, params / result, error;
// absent params are left out, and a response always carries its id (null included). Strings are
// escaped by base's codec rules, so the text never holds a raw line feed.
std::string Serialize(const Message& m);

// Payload of the errors `Parse` gives: the error response a server owes the sender (JSON-RPC
// answers a parse error or an invalid request with a response whose id is the message's id when
// it could be read, else null). `answer` is false for a malformed response, which gets no reply.
struct ProtocolError {
  ErrorObject error;
  Id id;
  bool answer = true;
};

// Whether a message must carry `"jsonrpc":"2.0"`. Some peers (the Codex app server) speak
// JSON-RPC 2.0 but leave the member out; a member that is present must still be "2.0".
enum class Version { kRequired, kOptional };

// Reads one message from `text`. Fails, carrying a `ProtocolError`, with:
//   "jsonrpc: invalid JSON ..."                          kParseError
//   "jsonrpc: batches are not supported"                 kInvalidRequest (a JSON array)
//   "jsonrpc: not a JSON-RPC 2.0 message: <why>"         kInvalidRequest: not an object, no
//        "jsonrpc":"2.0" (unless `version` is kOptional and the member is absent), an id that is
//        neither a string nor an integer (null included, except in an error response), a method
//        that is not a string, params that are neither object nor array, a response with both or
//        neither of result and error, a malformed error.
// Member names are matched exactly, as the protocol spells them.
base::Result<Message> Parse(std::string_view text, Version version = Version::kRequired);

// The response owed for a failed `Parse`, or nothing when none is (a malformed response, or an
// error without a `ProtocolError`).
std::optional<Message> ReplyTo(const base::Error& parse_error);

// An error that a method handler returns to have it answered with `code` and `message` (and
// `data`). Errors without it are answered as kInternalError with their text.
base::Error RpcError(int code, std::string message, base::Json data = nullptr);

// The error object that answers `err`: the one `RpcError` attached, else kInternalError with the
// error's text.
ErrorObject ToErrorObject(const base::Error& err);

// An error for a failed response received from a peer: "<message> (code <code>)", carrying the
// `ErrorObject` (read back with `err.As<ErrorObject>()`).
base::Error FromErrorObject(const ErrorObject& error);

}  // namespace quorvex::jsonrpc
