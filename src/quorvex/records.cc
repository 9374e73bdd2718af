/*
 * Sums token totals, lifts the non-text parts of tool calls into run files, and converts records
 * to and from their JSON forms. Each `to_json` writes lowerCamel keys in a fixed order into an
 * ordered JSON value, leaving out empty strings and zero counts through `PutOmitEmpty` and leaving
 * out free-form values that are null or an empty object. Each `DecodeJson` reads its fields one
 * after another and returns the first error that `ReadField` reports.
 */
#include "quorvex/records.h"

namespace quorvex {

using base::PutOmitEmpty;
using base::ReadField;

// Every field is summed as reported; `total_tokens` is added as given, not recomputed from the
// prompt and completion counts.
void Usage::Add(const Usage& other) {
  prompt_tokens += other.prompt_tokens;
  completion_tokens += other.completion_tokens;
  total_tokens += other.total_tokens;
  cache_read_tokens += other.cache_read_tokens;
  cache_write_tokens += other.cache_write_tokens;
}

// Text parts are skipped. Every other part becomes a RunFile tagged with its call's tool name and
// id. For example, calls with parts [text, image] and [file] give two files, the image first.
std::vector<RunFile> FilesOf(const std::vector<ToolCall>& calls) {
  std::vector<RunFile> files;
  for (const ToolCall& call : calls) {
    for (const ContentPart& part : call.parts) {
      if (part.type == "text") continue;
      files.push_back(RunFile{.type = part.type,
                              .mime_type = part.mime_type,
                              .url = part.url,
                              .data = part.data,
                              .name = part.name,
                              .from = call.name,
                              .call_id = call.call_id});
    }
  }
  return files;
}

namespace {

// Metadata and free-form data are objects or nothing; an empty object is left out too.
bool EmptyJson(const Json& v) { return v.is_null() || (v.is_object() && v.empty()); }

// Free-form values are held as map-built Json, so they are converted to the ordered form before
// they go into an ordered record.
OrderedJson Ordered(const Json& v) { return OrderedJson(v); }

}  // namespace

void to_json(OrderedJson& j, const Usage& u) {
  j = OrderedJson::object();
  j["promptTokens"] = u.prompt_tokens;
  j["completionTokens"] = u.completion_tokens;
  j["totalTokens"] = u.total_tokens;
  PutOmitEmpty(j, "cacheReadTokens", u.cache_read_tokens);
  PutOmitEmpty(j, "cacheWriteTokens", u.cache_write_tokens);
}

void to_json(OrderedJson& j, const ContentPart& p) {
  j = OrderedJson::object();
  j["type"] = p.type;
  PutOmitEmpty(j, "text", p.text);
  PutOmitEmpty(j, "mimeType", p.mime_type);
  PutOmitEmpty(j, "data", p.data);
  PutOmitEmpty(j, "url", p.url);
  PutOmitEmpty(j, "name", p.name);
}

void to_json(OrderedJson& j, const Request& r) {
  j = OrderedJson::object();
  j["id"] = r.id;
  j["kind"] = r.kind;
  j["prompt"] = r.prompt;
  PutOmitEmpty(j, "url", r.url);
  // `data` is written only when it is neither null nor `{}`; `url` and `expiresAt` appear only
  // when they are non-empty.
  if (!EmptyJson(r.data)) j["data"] = Ordered(r.data);
  PutOmitEmpty(j, "expiresAt", r.expires_at);
}

void to_json(OrderedJson& j, const Answer& a) {
  j = OrderedJson::object();
  j["id"] = a.id;
  j["ok"] = a.ok;
  if (!EmptyJson(a.data)) j["data"] = Ordered(a.data);
  PutOmitEmpty(j, "reason", a.reason);
}

void to_json(OrderedJson& j, const ToolHints& h) {
  j = OrderedJson::object();
  j["readOnly"] = h.read_only;
  j["destructive"] = h.destructive;
  j["openWorld"] = h.open_world;
}

void to_json(OrderedJson& j, const ToolResult& r) {
  j = OrderedJson::object();
  j["output"] = r.output;
  j["isError"] = r.is_error;
  // `parts` is left out when the list is empty, so a result without attachments keeps its short
  // form.
  PutOmitEmpty(j, "parts", r.parts);
  if (!EmptyJson(r.metadata)) j["metadata"] = Ordered(r.metadata);
}

void to_json(OrderedJson& j, const ToolCall& c) {
  j = OrderedJson::object();
  j["name"] = c.name;
  // Null args are written as `{}`, so the JSON form always has an object here. `call_id` is
  // deliberately not written.
  j["args"] = c.args.is_null() ? OrderedJson::object() : Ordered(c.args);
  j["output"] = c.output;
  j["isError"] = c.is_error;
  if (!EmptyJson(c.metadata)) j["metadata"] = Ordered(c.metadata);
  PutOmitEmpty(j, "parts", c.parts);
}

void to_json(OrderedJson& j, const RunFile& f) {
  j = OrderedJson::object();
  j["type"] = f.type;
  PutOmitEmpty(j, "mimeType", f.mime_type);
  PutOmitEmpty(j, "url", f.url);
  PutOmitEmpty(j, "data", f.data);
  PutOmitEmpty(j, "name", f.name);
  j["from"] = f.from;
  j["callId"] = f.call_id;
}

void to_json(OrderedJson& j, const RunResult& r) {
  j = OrderedJson::object();
  j["text"] = r.text;
  // A null message list is written as `[]`, so readers always find an array.
  j["messages"] = r.messages.is_null() ? OrderedJson::array() : Ordered(r.messages);
  j["toolCalls"] = r.tool_calls;
  j["files"] = r.files;
  j["toolCallCount"] = r.tool_call_count;
  j["turns"] = r.turns;
  j["usage"] = r.usage;
  j["model"] = r.model;
  j["status"] = r.status;
  // `limit` appears only when it is set, and `pending` only when a request is held, so a "done"
  // result has neither key.
  PutOmitEmpty(j, "limit", r.limit);
  if (r.pending) j["pending"] = *r.pending;
}

// The fields are read in key order. When a field fails, the decoding stops there, and the fields
// read before it are left set in `*out`.
base::Result<void> DecodeJson(const Json& j, Usage* out) {
  RETURN_IF_ERROR(ReadField(j, "promptTokens", &out->prompt_tokens));
  RETURN_IF_ERROR(ReadField(j, "completionTokens", &out->completion_tokens));
  RETURN_IF_ERROR(ReadField(j, "totalTokens", &out->total_tokens));
  RETURN_IF_ERROR(ReadField(j, "cacheReadTokens", &out->cache_read_tokens));
  return ReadField(j, "cacheWriteTokens", &out->cache_write_tokens);
}

// The shape is not checked here: both `data` and `url` may come back filled. `ValidatePart`
// applies those rules.
base::Result<void> DecodeJson(const Json& j, ContentPart* out) {
  RETURN_IF_ERROR(ReadField(j, "type", &out->type));
  RETURN_IF_ERROR(ReadField(j, "text", &out->text));
  RETURN_IF_ERROR(ReadField(j, "mimeType", &out->mime_type));
  RETURN_IF_ERROR(ReadField(j, "data", &out->data));
  RETURN_IF_ERROR(ReadField(j, "url", &out->url));
  return ReadField(j, "name", &out->name);
}

base::Result<void> DecodeJson(const Json& j, Request* out) {
  RETURN_IF_ERROR(ReadField(j, "id", &out->id));
  RETURN_IF_ERROR(ReadField(j, "kind", &out->kind));
  RETURN_IF_ERROR(ReadField(j, "prompt", &out->prompt));
  RETURN_IF_ERROR(ReadField(j, "url", &out->url));
  RETURN_IF_ERROR(ReadField(j, "data", &out->data));
  return ReadField(j, "expiresAt", &out->expires_at);
}

base::Result<void> DecodeJson(const Json& j, Answer* out) {
  RETURN_IF_ERROR(ReadField(j, "id", &out->id));
  RETURN_IF_ERROR(ReadField(j, "ok", &out->ok));
  RETURN_IF_ERROR(ReadField(j, "data", &out->data));
  return ReadField(j, "reason", &out->reason);
}

base::Result<void> DecodeJson(const Json& j, ToolHints* out) {
  RETURN_IF_ERROR(ReadField(j, "readOnly", &out->read_only));
  RETURN_IF_ERROR(ReadField(j, "destructive", &out->destructive));
  return ReadField(j, "openWorld", &out->open_world);
}

base::Result<void> DecodeJson(const Json& j, ToolResult* out) {
  RETURN_IF_ERROR(ReadField(j, "output", &out->output));
  RETURN_IF_ERROR(ReadField(j, "isError", &out->is_error));
  RETURN_IF_ERROR(ReadField(j, "parts", &out->parts));
  return ReadField(j, "metadata", &out->metadata);
}

}  // namespace quorvex
