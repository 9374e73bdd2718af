// The records that leave a model run: token totals, execution records of tool calls, files
// produced by tools, human requests and answers, the run's outcome, streamed events and metric
// events, with their JSON forms (lowerCamel keys, some left out when empty).
//
// A conversation is held as a JSON list of messages already in the chosen dialect's own shape;
// `RunResult::messages` is that list. Free-form values (tool arguments, metadata, request data)
// are JSON values too.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quorvex {

using Json = base::Json;
using OrderedJson = base::OrderedJson;

// Token totals of a request or a run.
struct Usage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
  int64_t cache_read_tokens = 0;   // left out of JSON when 0
  int64_t cache_write_tokens = 0;  // left out of JSON when 0

  void Add(const Usage& other);
  bool operator==(const Usage&) const = default;
};

// A piece of content that is not plain text (or extra text) sent along with a prompt or a tool
// result: an image, a document, audio. A non-text part carries exactly one of `data` (standard
// base64) and `url`, and a media type.
struct ContentPart {
  std::string type;  // "text", "image", "file", "audio"
  std::string text;
  std::string mime_type;
  std::string data;
  std::string url;
  std::string name;

  bool operator==(const ContentPart&) const = default;
};

// A human decision or input that a tool asked for.
struct Request {
  std::string id;
  std::string kind;  // "tool_call", "question", "input", "authorization"
  std::string prompt;
  std::string url;
  Json data;  // free-form; for "tool_call" requests an object with a `calls` list
  std::string expires_at;
};

// The human's reply to a `Request`.
struct Answer {
  std::string id;
  bool ok = false;
  Json data;
  std::string reason;
};

// Behaviour hints of a tool. Only `read_only` changes how the client schedules a call.
struct ToolHints {
  bool read_only = false;
  bool destructive = false;
  bool open_world = false;
};

// What a tool call gives back besides an error value.
struct ToolResult {
  std::string output;  // the text the model sees
  bool is_error = false;
  std::vector<ContentPart> parts;
  // Free-form details for the caller: a JSON object or null. The key "pending" holding a
  // `Request` marks a result that waits for a human.
  Json metadata;
};

// The execution record of one tool call.
struct ToolCall {
  std::string name;
  Json args = Json::object();
  std::string output;
  bool is_error = false;
  Json metadata;
  std::vector<ContentPart> parts;
  std::string call_id;  // the model's id of the call; not part of the JSON form
};

// A non-text content part produced by a tool call, lifted into the run result.
struct RunFile {
  std::string type;
  std::string mime_type;
  std::string url;
  std::string data;
  std::string name;
  std::string from;     // the tool that produced it
  std::string call_id;  // the call that produced it
};

// The outcome of one run.
struct RunResult {
  std::string text;
  Json messages = Json::array();
  std::vector<ToolCall> tool_calls;
  std::vector<RunFile> files;
  int64_t tool_call_count = 0;
  int64_t turns = 0;
  Usage usage;
  std::string model;
  std::string status;  // "done", "pending" or "incomplete"
  std::string limit;   // for "incomplete": "maxTurns" or "timeout"
  std::shared_ptr<const Request> pending;
};

// One event of a streamed run; see `Client::StreamWithID` for the types and their fields.
struct StreamEvent {
  std::string type;  // "text", "tool_call", "pending", "tool_result", "usage", "done", "error"
  std::string delta;
  std::string name;
  std::string via;
  std::string id;
  Json args;
  std::string output;
  bool is_error = false;
  Json metadata;
  std::optional<Usage> usage;
  std::shared_ptr<const RunResult> result;
  std::shared_ptr<const Request> request;
  std::optional<base::Error> err;
};

// One measurement reported to `ClientOptions::on_metric`: "llm" after every model request,
// "tool" after every tool execution, "run" once at the end of every run.
struct MetricEvent {
  std::string event;
  std::string model;
  std::string status;  // "ok" or "error" for "llm"
  int64_t ms = 0;
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  std::string tool;
  std::string source;
  bool is_error = false;
  bool pending = false;
  int64_t turns = 0;
  int64_t tool_calls = 0;
  int64_t total_tokens = 0;
  std::string error;
  std::string warning;   // never set by this library
  std::string question;  // never set by this library
};

// RunFile records for every non-text part of `calls`, in call order and part order.
std::vector<RunFile> FilesOf(const std::vector<ToolCall>& calls);

void to_json(OrderedJson& j, const Usage& u);
void to_json(OrderedJson& j, const ContentPart& p);
void to_json(OrderedJson& j, const Request& r);
void to_json(OrderedJson& j, const Answer& a);
void to_json(OrderedJson& j, const ToolHints& h);
void to_json(OrderedJson& j, const ToolResult& r);
void to_json(OrderedJson& j, const ToolCall& c);
void to_json(OrderedJson& j, const RunFile& f);
void to_json(OrderedJson& j, const RunResult& r);

base::Result<void> DecodeJson(const Json& j, Usage* out);
base::Result<void> DecodeJson(const Json& j, ContentPart* out);
base::Result<void> DecodeJson(const Json& j, Request* out);
base::Result<void> DecodeJson(const Json& j, Answer* out);
base::Result<void> DecodeJson(const Json& j, ToolHints* out);
base::Result<void> DecodeJson(const Json& j, ToolResult* out);

// A record's JSON form as a map-built value (keys sorted), for putting records into messages
// and metadata.
template <typename T>
Json ToJson(const T& record) {
  return Json(OrderedJson(record));
}

}  // namespace quorvex
