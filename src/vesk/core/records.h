// The records that pass between every part of the daemon: questions, answer events, recalled
// hits, stored answers and the desktop snapshot, with their exact JSON forms (key order, keys
// left out when empty). Their JSON travels over the local API, into the memory log and out to
// other programs, so the keys are binding.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vesk::core {

using Time = std::chrono::system_clock::time_point;

// The zero time (written "0001-01-01T00:00:00Z"); never a real moment of ours.
inline constexpr Time kZeroTime{};

struct Query {
  std::string text;
  std::string mode;
  std::string agent;  // omitted when empty
};

struct Hit {
  std::string quote;
  std::string source;
  double score = 0;
};

struct Recall {
  std::vector<Hit> hits;  // written as [] when empty
  std::string abstain;    // omitted when empty
};

struct Citation {
  std::string source;
  std::string quote;
};

// One top-level window as the automation tool reports it.
struct Window {
  std::string id;
  std::string title;
  std::string app;
  int64_t pid = 0;
  int64_t monitor = 0;
  bool focused = false;
  std::string kind;  // "browser" marks a web browser
};

struct Tab {
  std::string id;
  std::string app;
  std::string window;
  std::string title;
  std::string url;
  bool active = false;
};

struct Foreground {
  std::string app;
  int64_t pid = 0;
  std::string title;
  std::string kind;  // omitted when empty
  std::string url;   // omitted when empty
};

// One immutable picture of the desktop. Published snapshots are shared by reference and never
// changed again.
struct Snapshot {
  Time ts = kZeroTime;
  Time tabs_ts = kZeroTime;  // always written
  Foreground foreground;
  std::optional<std::vector<Window>> windows;  // null before the first success
  std::optional<std::vector<Tab>> tabs;        // null before the first success
  std::string summary;
  std::vector<std::string> errors;  // omitted when empty
};

using SnapshotRef = std::shared_ptr<const Snapshot>;

struct QARecord {
  std::string id;
  Time ts = kZeroTime;  // written in UTC
  std::string question;
  std::string answer;
  std::vector<Citation> citations;
  SnapshotRef context;  // may be absent (null)
};

// One step of an answer. One flat record serves every kind; `type` says which fields matter.
struct Event {
  std::string type;
  std::string text;
  std::string quote;
  std::string source;
  std::string kind;
  std::string title;
  std::string action;
  std::string persona;
  std::string name;
  std::string status;
  std::string id;
  std::vector<std::string> options;
  std::vector<Citation> citations;
  std::string reason;
  SnapshotRef context;
};

// JSON forms, found by nlohmann (`OrderedJson(record)`) and by base's decoders
// (`base::Unmarshal<Query>(text)`, `base::ReadField`). Encoding follows the key tables; decoding
// matches keys without regard to case, ignores unknown keys and fails on a value of the wrong
// type.
void to_json(base::OrderedJson& j, const Query& q);
void to_json(base::OrderedJson& j, const Hit& h);
void to_json(base::OrderedJson& j, const Recall& r);
void to_json(base::OrderedJson& j, const Citation& c);
void to_json(base::OrderedJson& j, const Window& w);
void to_json(base::OrderedJson& j, const Tab& t);
void to_json(base::OrderedJson& j, const Foreground& f);
void to_json(base::OrderedJson& j, const Snapshot& s);
void to_json(base::OrderedJson& j, const QARecord& r);
void to_json(base::OrderedJson& j, const Event& e);

base::Result<void> DecodeJson(const base::Json& j, Query* out);
base::Result<void> DecodeJson(const base::Json& j, Hit* out);
base::Result<void> DecodeJson(const base::Json& j, Recall* out);
base::Result<void> DecodeJson(const base::Json& j, Citation* out);
base::Result<void> DecodeJson(const base::Json& j, Window* out);
base::Result<void> DecodeJson(const base::Json& j, Tab* out);
base::Result<void> DecodeJson(const base::Json& j, Foreground* out);
base::Result<void> DecodeJson(const base::Json& j, Snapshot* out);
base::Result<void> DecodeJson(const base::Json& j, QARecord* out);
base::Result<void> DecodeJson(const base::Json& j, Event* out);

// One-line JSON text of a record, with the system's escaping rules.
template <typename T>
std::string Encode(const T& record) {
  return base::Marshal(base::OrderedJson(record));
}

// Snapshot times: RFC 3339 with the local offset and up to nine fraction digits.
std::string FormatLocalTime(Time t);
// Stored answer times: RFC 3339 in UTC with the suffix Z.
std::string FormatUTCTime(Time t);
// Either form back to a time; the zero time reads back as `kZeroTime`.
base::Result<Time> ParseTime(std::string_view text);

}  // namespace vesk::core
