/*
 * Converts the core records to and from JSON and formats their times. Snapshot times are written
 * in local time and QARecord times in UTC, both as RFC 3339 with nanoseconds. The zero time always
 * becomes a fixed year-1 text, which `ParseTime` turns back into `kZeroTime`. The `to_json`
 * overloads fix the key order and either omit optional keys or write null. The `DecodeJson`
 * overloads read each key in turn, stop at the first error, and route times and nested snapshots
 * through `ReadTime` and `ReadSnapshot`.
 */
#include "vesk/core/records.h"

#include "base/timefmt.h"

namespace vesk::core {

using base::OrderedJson;
using base::PutOmitEmpty;
using base::ReadField;

namespace {

// Written in both zones for the zero time, bypassing the formatter.
constexpr std::string_view kZeroText = "0001-01-01T00:00:00Z";

// Reads a time written by FormatLocalTime or FormatUTCTime.
base::Result<void> ReadTime(const base::Json& j, std::string_view key, Time* out) {
  std::string text;
  RETURN_IF_ERROR(ReadField(j, key, &text));
  // An absent, null or empty time string leaves `*out` as it was, rather than setting it to zero.
  if (text.empty()) return base::Ok();
  // `*out` is assigned only when parsing succeeds; a parse error returns first.
  ASSIGN_OR_RETURN(*out, ParseTime(text));
  return base::Ok();
}

// Reads an optional nested snapshot; absent or null leaves `out` empty.
base::Result<void> ReadSnapshot(const base::Json& j, std::string_view key, SnapshotRef* out) {
  // The snapshot is decoded into a local optional and then wrapped in a shared const pointer. When
  // the key is absent or null, `*out` is left as it was, not cleared.
  std::optional<Snapshot> snap;
  RETURN_IF_ERROR(ReadField(j, key, &snap));
  if (snap) *out = std::make_shared<const Snapshot>(std::move(*snap));
  return base::Ok();
}

}  // namespace

std::string FormatLocalTime(Time t) {
  // The zero time is checked before formatting, so it never reaches `FormatRFC3339Nano`.
  if (t == kZeroTime) return std::string(kZeroText);
  return base::FormatRFC3339Nano(t, base::Zone::kLocal);
}

std::string FormatUTCTime(Time t) {
  if (t == kZeroTime) return std::string(kZeroText);
  return base::FormatRFC3339Nano(t, base::Zone::kUTC);
}

base::Result<Time> ParseTime(std::string_view text) {
  // Year 1 lies outside the clock's range; it only ever stands for the zero time.
  if (text.starts_with("0001-01-01T00:00:00")) return kZeroTime;
  // Accepts the local times from `FormatLocalTime` as well as the UTC times from `FormatUTCTime`,
  // since both carry their offset.
  return base::ParseRFC3339(text);
}

void to_json(OrderedJson& j, const Query& q) {
  j = OrderedJson::object();
  j["text"] = q.text;
  j["mode"] = q.mode;
  PutOmitEmpty(j, "agent", q.agent);
}

void to_json(OrderedJson& j, const Hit& h) {
  j = OrderedJson::object();
  j["quote"] = h.quote;
  j["source"] = h.source;
  j["score"] = h.score;
}

void to_json(OrderedJson& j, const Recall& r) {
  j = OrderedJson::object();
  // `hits` is always written as an array, `[]` when there are none, never null.
  j["hits"] = OrderedJson::array();
  for (const Hit& h : r.hits) j["hits"].push_back(h);
  PutOmitEmpty(j, "abstain", r.abstain);
}

void to_json(OrderedJson& j, const Citation& c) {
  j = OrderedJson::object();
  j["source"] = c.source;
  j["quote"] = c.quote;
}

void to_json(OrderedJson& j, const Window& w) {
  j = OrderedJson::object();
  j["id"] = w.id;
  j["title"] = w.title;
  j["app"] = w.app;
  j["pid"] = w.pid;
  j["monitor"] = w.monitor;
  j["focused"] = w.focused;
  j["kind"] = w.kind;
}

void to_json(OrderedJson& j, const Tab& t) {
  j = OrderedJson::object();
  j["id"] = t.id;
  j["app"] = t.app;
  j["window"] = t.window;
  j["title"] = t.title;
  j["url"] = t.url;
  j["active"] = t.active;
}

void to_json(OrderedJson& j, const Foreground& f) {
  j = OrderedJson::object();
  j["app"] = f.app;
  j["pid"] = f.pid;
  j["title"] = f.title;
  PutOmitEmpty(j, "kind", f.kind);
  PutOmitEmpty(j, "url", f.url);
}

void to_json(OrderedJson& j, const Snapshot& s) {
  j = OrderedJson::object();
  j["ts"] = FormatLocalTime(s.ts);
  j["tabs_ts"] = FormatLocalTime(s.tabs_ts);
  j["foreground"] = s.foreground;
  // `windows` and `tabs` are written as null when unset, rather than as an empty list.
  j["windows"] = s.windows ? OrderedJson(*s.windows) : OrderedJson(nullptr);
  j["tabs"] = s.tabs ? OrderedJson(*s.tabs) : OrderedJson(nullptr);
  j["summary"] = s.summary;
  // `errors` is omitted when empty.
  PutOmitEmpty(j, "errors", s.errors);
}

void to_json(OrderedJson& j, const QARecord& r) {
  j = OrderedJson::object();
  j["id"] = r.id;
  j["ts"] = FormatUTCTime(r.ts);
  j["question"] = r.question;
  j["answer"] = r.answer;
  // Empty citations are written as null rather than `[]`.
  j["citations"] = r.citations.empty() ? OrderedJson(nullptr) : OrderedJson(r.citations);
  j["context"] = r.context ? OrderedJson(*r.context) : OrderedJson(nullptr);
}

void to_json(OrderedJson& j, const Event& e) {
  j = OrderedJson::object();
  j["type"] = e.type;
  PutOmitEmpty(j, "text", e.text);
  PutOmitEmpty(j, "quote", e.quote);
  PutOmitEmpty(j, "source", e.source);
  PutOmitEmpty(j, "kind", e.kind);
  PutOmitEmpty(j, "title", e.title);
  PutOmitEmpty(j, "action", e.action);
  PutOmitEmpty(j, "persona", e.persona);
  PutOmitEmpty(j, "name", e.name);
  PutOmitEmpty(j, "status", e.status);
  PutOmitEmpty(j, "id", e.id);
  PutOmitEmpty(j, "options", e.options);
  PutOmitEmpty(j, "citations", e.citations);
  PutOmitEmpty(j, "reason", e.reason);
  // The context key is omitted when there is no snapshot, whereas a QARecord writes null.
  if (e.context) j["context"] = *e.context;
}

base::Result<void> DecodeJson(const base::Json& j, Query* out) {
  RETURN_IF_ERROR(ReadField(j, "text", &out->text));
  RETURN_IF_ERROR(ReadField(j, "mode", &out->mode));
  RETURN_IF_ERROR(ReadField(j, "agent", &out->agent));
  return base::Ok();
}

base::Result<void> DecodeJson(const base::Json& j, Hit* out) {
  RETURN_IF_ERROR(ReadField(j, "quote", &out->quote));
  RETURN_IF_ERROR(ReadField(j, "source", &out->source));
  RETURN_IF_ERROR(ReadField(j, "score", &out->score));
  return base::Ok();
}

base::Result<void> DecodeJson(const base::Json& j, Recall* out) {
  RETURN_IF_ERROR(ReadField(j, "hits", &out->hits));
  RETURN_IF_ERROR(ReadField(j, "abstain", &out->abstain));
  return base::Ok();
}

base::Result<void> DecodeJson(const base::Json& j, Citation* out) {
  RETURN_IF_ERROR(ReadField(j, "source", &out->source));
  RETURN_IF_ERROR(ReadField(j, "quote", &out->quote));
  return base::Ok();
}

base::Result<void> DecodeJson(const base::Json& j, Window* out) {
  RETURN_IF_ERROR(ReadField(j, "id", &out->id));
  RETURN_IF_ERROR(ReadField(j, "title", &out->title));
  RETURN_IF_ERROR(ReadField(j, "app", &out->app));
  RETURN_IF_ERROR(ReadField(j, "pid", &out->pid));
  RETURN_IF_ERROR(ReadField(j, "monitor", &out->monitor));
  RETURN_IF_ERROR(ReadField(j, "focused", &out->focused));
  RETURN_IF_ERROR(ReadField(j, "kind", &out->kind));
  return base::Ok();
}

base::Result<void> DecodeJson(const base::Json& j, Tab* out) {
  RETURN_IF_ERROR(ReadField(j, "id", &out->id));
  RETURN_IF_ERROR(ReadField(j, "app", &out->app));
  RETURN_IF_ERROR(ReadField(j, "window", &out->window));
  RETURN_IF_ERROR(ReadField(j, "title", &out->title));
  RETURN_IF_ERROR(ReadField(j, "url", &out->url));
  RETURN_IF_ERROR(ReadField(j, "active", &out->active));
  return base::Ok();
}

base::Result<void> DecodeJson(const base::Json& j, Foreground* out) {
  RETURN_IF_ERROR(ReadField(j, "app", &out->app));
  RETURN_IF_ERROR(ReadField(j, "pid", &out->pid));
  RETURN_IF_ERROR(ReadField(j, "title", &out->title));
  RETURN_IF_ERROR(ReadField(j, "kind", &out->kind));
  RETURN_IF_ERROR(ReadField(j, "url", &out->url));
  return base::Ok();
}

base::Result<void> DecodeJson(const base::Json& j, Snapshot* out) {
  // Times go through `ReadTime`, so the year-1 zero text written by `FormatLocalTime` reads back
  // as `kZeroTime`.
  RETURN_IF_ERROR(ReadTime(j, "ts", &out->ts));
  RETURN_IF_ERROR(ReadTime(j, "tabs_ts", &out->tabs_ts));
  RETURN_IF_ERROR(ReadField(j, "foreground", &out->foreground));
  RETURN_IF_ERROR(ReadField(j, "windows", &out->windows));
  RETURN_IF_ERROR(ReadField(j, "tabs", &out->tabs));
  RETURN_IF_ERROR(ReadField(j, "summary", &out->summary));
  RETURN_IF_ERROR(ReadField(j, "errors", &out->errors));
  return base::Ok();
}

base::Result<void> DecodeJson(const base::Json& j, QARecord* out) {
  RETURN_IF_ERROR(ReadField(j, "id", &out->id));
  // A QARecord time is read the same way as a snapshot time, whatever zone it was written in.
  RETURN_IF_ERROR(ReadTime(j, "ts", &out->ts));
  RETURN_IF_ERROR(ReadField(j, "question", &out->question));
  RETURN_IF_ERROR(ReadField(j, "answer", &out->answer));
  RETURN_IF_ERROR(ReadField(j, "citations", &out->citations));
  // `ReadSnapshot` wraps a present context in a shared const `Snapshot` and leaves `context`
  // untouched when it is absent or null.
  RETURN_IF_ERROR(ReadSnapshot(j, "context", &out->context));
  return base::Ok();
}

base::Result<void> DecodeJson(const base::Json& j, Event* out) {
  RETURN_IF_ERROR(ReadField(j, "type", &out->type));
  RETURN_IF_ERROR(ReadField(j, "text", &out->text));
  RETURN_IF_ERROR(ReadField(j, "quote", &out->quote));
  RETURN_IF_ERROR(ReadField(j, "source", &out->source));
  RETURN_IF_ERROR(ReadField(j, "kind", &out->kind));
  RETURN_IF_ERROR(ReadField(j, "title", &out->title));
  RETURN_IF_ERROR(ReadField(j, "action", &out->action));
  RETURN_IF_ERROR(ReadField(j, "persona", &out->persona));
  RETURN_IF_ERROR(ReadField(j, "name", &out->name));
  RETURN_IF_ERROR(ReadField(j, "status", &out->status));
  RETURN_IF_ERROR(ReadField(j, "id", &out->id));
  RETURN_IF_ERROR(ReadField(j, "options", &out->options));
  RETURN_IF_ERROR(ReadField(j, "citations", &out->citations));
  RETURN_IF_ERROR(ReadField(j, "reason", &out->reason));
  RETURN_IF_ERROR(ReadSnapshot(j, "context", &out->context));
  return base::Ok();
}

}  // namespace vesk::core
