/*
 * Generates media through HTTP services described by styles. Each style maps verb names to a start
 * request, argument paths into a JSON body, an optional poll block and a result path. `Generate`
 * picks the first style that has the verb and builds the body from defaults, arguments (placed
 * with `dotSet`) and extra keys. A `Job` then sends the start request under one deadline and, for
 * async verbs, polls until a done or failed status or the time-out. The answer is read back with
 * `dotGet` as text or file URLs. `Tools` exposes catalogue verbs that some style supports as tools
 * that call `Generate`, and the `DecodeJson` overloads read styles from camelCase JSON.
 */
#include "quorvex/media.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <utility>

#include "base/env.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"

namespace quorvex {

using base::ReadField;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Pause before each poll request when the poll block gives no positive `intervalMs`.
constexpr int64_t kDefaultIntervalMs = 5'000;
// Limit for a whole generation, and the poll time-out, when the verb gives no positive `timeoutMs`
// or has no poll block.
constexpr int64_t kDefaultTimeoutMs = 600'000;
// 32 MiB cap on the body read from any answer.
constexpr size_t kMaxAnswer = size_t{32} << 20;
// How many characters of a non-2xx body are kept in the "HTTP <status>: ..." error.
constexpr size_t kErrorBodyChars = 1000;

// What `doRequest` returns when only the generation's own deadline passed; the callers turn it
// into their time-out messages.
const base::Error& deadlineMarker() {
  // A single static instance, which callers test for with `SameAs` before turning it into their
  // own time-out text.
  static const base::Error marker("media: deadline passed");
  return marker;
}

// ---------------------------------------------------------------------------------------------
// The verb catalogue

struct CatalogueArg {
  const char* name;
  const char* type;
  const char* description;
  // Marks the argument for the schema's "required" list.
  bool required = false;
  // Set only for "array" arguments, and becomes the schema's `items` type.
  const char* items = nullptr;  // item type of an array
};

// `verb` is the key looked up in a style's verbs; `tool` is the name the tool is offered under.
struct CatalogueVerb {
  const char* verb;
  const char* tool;
  const char* description;
  // Listed in the order the schema properties are built; only those the style maps are offered.
  std::vector<CatalogueArg> args;
};

// Fixed list of verbs; `Tools` offers an entry only when some style defines its verb.
const std::vector<CatalogueVerb>& catalogue() {
  static const std::vector<CatalogueVerb> verbs = {
      {"image",
       "generate_image",
       "Generate an image from a text prompt.",
       {{"prompt", "string", "What to draw.", true},
        {"width", "integer", "Width in pixels."},
        {"height", "integer", "Height in pixels."},
        {"aspectRatio", "string", "Aspect ratio, e.g. 16:9."},
        {"seed", "integer", "Seed for reproducible output."}}},
      {"video",
       "generate_video",
       "Generate a short video from a prompt, optionally starting from an image URL. Can take "
       "minutes.",
       {{"prompt", "string", "What should happen in the video.", true},
        {"image", "string", "URL of the starting image."},
        {"seconds", "integer", "Video length in seconds."},
        {"aspectRatio", "string", "Aspect ratio, e.g. 9:16."}}},
      {"speech",
       "generate_speech",
       "Speak text aloud and return the audio.",
       {{"text", "string", "The text to speak.", true},
        {"voice", "string", "Voice or speaker id."}}},
      {"transcribe",
       "transcribe_audio",
       "Transcribe speech in an audio URL to text.",
       {{"audio", "string", "URL of the audio.", true}}},
      {"cloneVoice",
       "clone_voice",
       "Create a cloned voice from audio sample URLs and return its voice id.",
       {{"name", "string", "Name for the new voice.", true},
        {"samples", "array", "URLs of audio samples of the voice.", true, "string"}}},
      {"talking",
       "talking_video",
       "Make the person in an image speak the given audio (lip-synced video).",
       {{"image", "string", "URL of the face image.", true},
        {"audio", "string", "URL of the speech audio.", true}}},
  };
  return verbs;
}

// ---------------------------------------------------------------------------------------------
// Values

bool isDigits(std::string_view s) {
  // An empty segment is not numeric, so it is always used as an object key.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A JSON number as text: integers as written, whole numbers below 1e18 in magnitude as
// integers, anything else in the shortest floating form.
std::string numberText(const Json& v) {
  // Unsigned is tested first because unsigned values also count as integers, and values above the
  // int64 range would wrap in `get<int64_t>`.
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  const double d = v.get<double>();
  // 3.0 gives "3" and 2.5 keeps its floating form; 1e20 also stays floating because casting it to
  // int64 would overflow.
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e18) {
    return std::to_string(static_cast<int64_t>(d));
  }
  return base::Marshal(Json(d));
}

// An empty string counts as absent, the same as null, so an empty status or id is treated as
// missing.
std::optional<std::string> scalarText(const Json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    if (s.empty()) return std::nullopt;
    return s;
  }
  if (v->is_number()) return numberText(*v);
  return std::nullopt;
}

std::optional<std::string> jobIDText(const Json* v) {
  // A fractional number such as 12.5 is no id; 12.0 becomes "12".
  if (v != nullptr && v->is_number_float()) {
    const double d = v->get<double>();
    if (d != std::trunc(d)) return std::nullopt;
  }
  return scalarText(v);
}

// Compares as JSON, so 0 and "0" differ here, unlike `statusIn`.
bool jsonEqualAny(const Json& v, const std::vector<Json>& values) {
  for (const Json& candidate : values) {
    if (v == candidate) return true;
  }
  return false;
}

// Compares as text, so a `done` entry of 200 matches the status "200".
bool statusIn(const std::string& status, const std::vector<Json>& values) {
  for (const Json& v : values) {
    if (scalarText(&v).value_or("") == status) return true;
  }
  return false;
}

// Collects strings from any depth of nested arrays, in order; empty strings and other types are
// skipped.
void flattenURLs(const Json& v, std::vector<std::string>& out) {
  if (v.is_string()) {
    if (!v.get_ref<const std::string&>().empty()) out.push_back(v.get<std::string>());
  } else if (v.is_array()) {
    for (const Json& item : v) flattenURLs(item, out);
  }
}

// Letters, digits, "-", ".", "_" and "~" kept; every other byte as %XX.
std::string percentEncode(std::string_view s) {
  // Keeps the RFC 3986 unreserved set; "a b/c" becomes "a%20b%2Fc".
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// The first `n` characters (UTF-8 sequences) of `s`, and "…" when there was more.
std::string cutChars(std::string_view s, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Continuation bytes (10xxxxxx) do not start a character.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    // The cut falls at the start of character n+1, so a multi-byte sequence is never split: n=2
    // turns "héllo" into "hé…".
    if (chars == n) return std::string(s.substr(0, i)) + "…";
    ++chars;
  }
  return std::string(s);
}

// Where the JSON value starting at `at` (after white space) ends, or npos when it does not.
size_t valueEnd(std::string_view s, size_t at) {
  if (at >= s.size()) return std::string_view::npos;
  // Strings, objects and arrays are bracket-matched while quoted text is skipped; a backslash
  // skips the byte after it.
  if (s[at] == '"' || s[at] == '{' || s[at] == '[') {
    int depth = 0;
    bool in_string = false;
    for (size_t i = at; i < s.size(); ++i) {
      const char c = s[i];
      if (in_string) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          in_string = false;
          // A top-level string ends at its closing quote.
          if (depth == 0) return i + 1;
        }
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return std::string_view::npos;
  }
  // A scalar ends at the first white space, comma or closing bracket, or else at the end of the
  // text.
  size_t end = s.find_first_of(" \t\r\n,]}", at);
  return end == std::string_view::npos ? s.size() : end;
}

// One JSON value; after it only white space and closing brackets or braces may follow.
base::Result<Json> decodeAnswer(std::string_view body, std::string_view verb) {
  // Every failure gives this same message.
  const base::Error not_json(fmt::format("{}: response is not JSON", verb));
  const size_t start = body.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return not_json;
  const size_t end = valueEnd(body, start);
  if (end == std::string_view::npos) return not_json;
  // Trailing "]" or "}" are allowed and dropped, so `{"a":1}]` decodes as {"a":1}; anything else
  // after the value fails.
  if (body.find_first_not_of(" \t\r\n]}", end) != std::string_view::npos) return not_json;
  auto parsed = base::Parse(body.substr(0, end));
  if (!parsed.ok()) return not_json;
  return std::move(parsed).value();
}

// "API error <code>: <message>" when the answer's code is not one of the good ones.
base::Result<void> checkEnvelope(const Json& answer, const MediaErrorEnvelope& envelope) {
  // A missing code counts as success.
  const Json* code = dotGet(answer, envelope.code_path);
  if (code == nullptr || jsonEqualAny(*code, envelope.ok_values)) return base::Ok();
  std::string code_text;
  if (code->is_string()) {
    code_text = code->get<std::string>();
  } else if (code->is_number()) {
    code_text = numberText(*code);
  } else {
    // Booleans, objects and arrays are written as JSON text.
    code_text = base::Marshal(*code);
  }
  std::string message;
  if (!envelope.message_path.empty()) {
    const Json* m = dotGet(answer, envelope.message_path);
    // Without a message path, or with a non-string message, the error reads "API error 5: ".
    if (m != nullptr && m->is_string()) message = m->get<std::string>();
  }
  return base::Error(fmt::format("API error {}: {}", code_text, message));
}

ToolResult errorResult(std::string text) {
  return ToolResult{.output = std::move(text), .is_error = true};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Paths

const Json* dotGet(const Json& value, std::string_view path) {
  const Json* cur = &value;
  // An empty path addresses the whole value.
  if (path.empty()) return cur;
  for (const std::string& seg : base::Split(path, ".")) {
    // A numeric segment indexes an array but is a key on an object, so "items.0.url" works with
    // either.
    if (cur->is_array() && isDigits(seg)) {
      // More than 9 digits is treated as out of range, which keeps `stoul` small and makes the
      // next check return null.
      const size_t index = seg.size() > 9 ? cur->size() : std::stoul(seg);
      if (index >= cur->size()) return nullptr;
      cur = &(*cur)[index];
    } else if (cur->is_object()) {
      auto it = cur->find(seg);
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else {
      return nullptr;
    }
  }
  return cur;
}

// Creates every missing container along the path; the last segment receives `value`.
void dotSet(Json& object, std::string_view path, Json value) {
  std::vector<std::string> segs = base::Split(path, ".");
  Json* cur = &object;
  for (size_t i = 0; i < segs.size(); ++i) {
    const std::string& seg = segs[i];
    Json* next = nullptr;
    if (cur->is_array()) {
      const size_t index = std::stoul(seg);  // a list is only kept for a numeric segment
      while (cur->size() <= index) cur->push_back(nullptr);
      next = &(*cur)[index];
    } else {
      next = &(*cur)[seg];
    }
    if (i + 1 == segs.size()) {
      *next = std::move(value);
      return;
    }
    // Only numbers of up to 6 digits create a new list, so a huge index never allocates a huge
    // array; longer numbers become object keys.
    const bool numeric = isDigits(segs[i + 1]) && segs[i + 1].size() <= 6;
    if (next->is_object()) {
      // reused as it is; a numeric segment names a key in it
    } else if (next->is_array() && numeric) {
      // reused
    } else {
      *next = numeric ? Json::array() : Json::object();
    }
    cur = next;
  }
}

std::string mediaMime(std::string_view kind, std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
    const size_t slash = url.find('/');
    // A URL with no path leaves nothing, so a host such as "cdn.png" is not read as an extension.
    url = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
  }
  std::string_view last =
      url.substr(url.rfind('/') == std::string_view::npos ? 0 : url.rfind('/') + 1);
  static const std::map<std::string, std::string, std::less<>> kTable = {
      {"png", "image/png"},   {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},
      {"webp", "image/webp"}, {"gif", "image/gif"},       {"mp4", "video/mp4"},
      {"webm", "video/webm"}, {"mov", "video/quicktime"}, {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},   {"ogg", "audio/ogg"},       {"m4a", "audio/mp4"},
      {"flac", "audio/flac"},
  };
  if (size_t dot = last.rfind('.'); dot != std::string_view::npos) {
    auto it = kTable.find(base::ToLowerASCII(last.substr(dot + 1)));
    if (it != kTable.end()) return it->second;
  }
  // Every other kind, "video" and "file" included, falls back to video/mp4.
  if (kind == "audio") return "audio/mpeg";
  if (kind == "image") return "image/png";
  return "video/mp4";
}

// Only checks that argument paths are not empty; an empty path would make `dotSet` write under an
// empty key.
base::Result<void> validateMediaStyle(const MediaStyle& style) {
  for (const auto& [verb_name, verb] : style.verbs) {
    for (const auto& [arg, path] : verb.args) {
      if (path.empty()) {
        return base::Error(fmt::format("style: empty path for argument {}", base::Quote(arg)));
      }
    }
  }
  return base::Ok();
}

// ---------------------------------------------------------------------------------------------
// Media

Media::Media(std::vector<MediaStyle> styles, MediaOptions options)
    : styles_(std::move(styles)), opts_(std::move(options)), http_(opts_.http_client) {}

base::Result<std::shared_ptr<Media>> Media::New(std::vector<MediaStyle> styles,
                                                MediaOptions options) {
  // Every style is checked before construction, and the first failure is returned.
  for (const MediaStyle& style : styles) RETURN_IF_ERROR(validateMediaStyle(style));
  // Owned by a `shared_ptr` because `Tools` relies on `shared_from_this`.
  return std::shared_ptr<Media>(new Media(std::move(styles), std::move(options)));
}

namespace {

// Releases the deadline-bound context on every return from `doRequest`.
struct StopOnExit {
  base::CancelFunc stop;
  ~StopOnExit() { stop(); }
};

// Everything one generation needs; lives for one `Generate`.
struct Job {
  // References into the `Media` and its options, so a `Job` must not outlive the `Generate` call
  // that built it.
  const MediaStyle& style;
  const MediaVerb& verb;
  std::string_view verb_name;  // the verb's name
  base::http::Transport& http;
  const MediaOptions& opts;
  // Fixed once per `Generate` and shared by the start request and every poll.
  Clock::time_point deadline;
  int64_t limit_ms;

  // One request to the style's service; the decoded answer.
  base::Result<Json> doRequest(const base::Context& ctx, const Json* body, std::string_view method,
                               const std::string& path) const {
    // Each request runs under the caller's context cut off at the shared deadline.
    auto [bounded, stop] = base::WithDeadline(ctx, deadline);
    const StopOnExit stop_on_exit{stop};
    std::string base_url = style.base_url;
    while (base_url.ends_with('/')) base_url.pop_back();
    base::http::ClientRequest req{.method = std::string(method), .url = base_url + path};
    if (body != nullptr) {
      // Only the start request carries a body; poll requests pass null.
      req.body = base::Marshal(*body);
      req.headers.Set("Content-Type", "application/json");
    }
    base::http::Headers own;
    // Style headers are expanded from the environment on every request and passed to
    // `FollowRedirects` apart from `req`.
    for (const auto& [name, value] : style.headers) own.Set(name, base::ExpandEnvRefs(value));
    auto resp = base::http::FollowRedirects(bounded, http, req, own);
    // Transport and read errors go through `failure` so cancellation and the deadline can be told
    // apart.
    if (!resp.ok()) return failure(ctx, bounded, resp.error());
    auto text = resp->ReadAll(bounded, kMaxAnswer);
    if (!text.ok()) return failure(ctx, bounded, text.error());
    // A non-2xx body is not decoded; a shortened copy goes into the error.
    if (resp->status < 200 || resp->status > 299) {
      return base::Error(
          fmt::format("HTTP {}: {}", resp->status, cutChars(*text, kErrorBodyChars)));
    }
    ASSIGN_OR_RETURN(Json answer, decodeAnswer(*text, verb_name));
    // The envelope is checked only on 2xx answers that decoded as JSON.
    if (style.error_envelope) RETURN_IF_ERROR(checkEnvelope(answer, *style.error_envelope));
    return answer;
  }

  base::Error failure(const base::Context& ctx, const base::Context& bounded,
                      const base::Error& err) const {
    // The order matters: a redirect loop is reported first, and the caller's own cancellation is
    // returned unchanged before any deadline is assumed.
    if (err.Is(base::http::TooManyRedirects())) {
      return base::Error(fmt::format("{}: too many redirects", verb_name));
    }
    if (auto ended = ctx.Err()) return *ended;
    // The deadline is detected either on the clock or through the bounded context's
    // `DeadlineExceeded`, and both give the marker.
    if (Clock::now() >= deadline) return deadlineMarker();
    if (auto ended = bounded.Err(); ended && ended->Is(base::DeadlineExceeded())) {
      return deadlineMarker();
    }
    return base::Wrap(err, verb_name);
  }

  // Polls the job until it is done; its final answer and status.
  base::Result<std::pair<Json, std::string>> poll(const base::Context& ctx,
                                                  const std::string& id) const {
    // An async verb without a poll block fails only after its start request has already succeeded.
    if (!verb.poll) return base::Error(fmt::format("{}: async verb has no poll", verb_name));
    const MediaPoll& p = *verb.poll;
    // The id is percent-encoded into "{id}", so id "a/b" gives ".../a%2Fb".
    const std::string path = replaceAll(p.path, "{id}", percentEncode(id));
    const int64_t interval = p.interval_ms > 0 ? p.interval_ms : kDefaultIntervalMs;
    const int64_t timeout = p.timeout_ms > 0 ? p.timeout_ms : kDefaultTimeoutMs;
    const std::string method = p.method.empty() ? "GET" : p.method;
    const base::Error timed_out(fmt::format("job {} timed out after {}ms", id, timeout));
    for (;;) {
      // Sleeps before every request, the first included; a context that ends during the sleep
      // returns its error.
      RETURN_IF_ERROR(ctx.Sleep(milliseconds(interval)));
      auto answer = doRequest(ctx, nullptr, method, path);
      if (!answer.ok()) {
        // A deadline that passes during a poll request is reported as the job's time-out.
        if (answer.error().SameAs(deadlineMarker())) return timed_out;
        return answer.error();
      }
      const std::string status = scalarText(dotGet(*answer, p.status_path)).value_or("");
      // Progress is reported after each poll that got an answer, the final one included.
      if (opts.on_progress) {
        opts.on_progress(MediaProgress{.verb = std::string(verb_name), .job_id = id, .status = status});
      }
      // `done` is checked before `failed`, so a status listed in both counts as done.
      if (statusIn(status, p.done)) return std::pair{std::move(answer).value(), status};
      if (statusIn(status, p.failed)) {
        std::string why;
        if (!p.error_path.empty()) why = scalarText(dotGet(*answer, p.error_path)).value_or("");
        if (!why.empty()) return base::Error(fmt::format("job {} {}: {}", id, status, why));
        return base::Error(fmt::format("job {} {}", id, status));
      }
      // Otherwise the loop sleeps and asks again; a sleep that passes the deadline makes the next
      // request give the marker.
      if (Clock::now() >= deadline) return timed_out;
    }
  }
};

}  // namespace

base::Result<MediaResult> Media::Generate(const base::Context& ctx, std::string_view verb_name,
                                          const Json& args, const Json& extra) const {
  // The first style in order that defines the verb is used, and later styles are never consulted.
  const MediaStyle* style = nullptr;
  const MediaVerb* verb = nullptr;
  for (const MediaStyle& s : styles_) {
    auto it = s.verbs.find(std::string(verb_name));
    if (it == s.verbs.end()) continue;
    style = &s;
    verb = &it->second;
    break;
  }
  if (verb == nullptr) {
    return base::Error(fmt::format("media: no style supports {}", base::Quote(verb_name)));
  }
  RETURN_IF_ERROR(validateMediaStyle(*style));

  // Json objects keep their keys sorted, so arguments are checked and set in sorted order.
  Json body = verb->defaults.is_object() ? verb->defaults : Json::object();
  // All arguments are checked before any is set, so an unsupported one fails before the body is
  // built; null values count as absent.
  if (args.is_object()) {
    for (const auto& [arg, value] : args.items()) {
      if (value.is_null()) continue;
      if (!verb->args.contains(arg)) {
        return base::Error(fmt::format("{}: argument {} not supported by this style", verb_name,
                                       base::Quote(arg)));
      }
    }
    for (const auto& [arg, value] : args.items()) {
      // Each argument is written at its mapped path over the defaults: {"prompt":"cat"} with
      // prompt→"input.text" gives {"input":{"text":"cat"}}.
      if (!value.is_null()) dotSet(body, verb->args.at(arg), value);
    }
  }
  if (extra.is_object()) {
    // Extra keys are set at top level after the arguments and replace whatever subtree they name.
    for (const auto& [key, value] : extra.items()) body[key] = value;
  }

  // The poll time-out bounds even the start request, and sync verbs get 600000 ms unless they
  // carry a poll block.
  const int64_t limit =
      verb->poll && verb->poll->timeout_ms > 0 ? verb->poll->timeout_ms : kDefaultTimeoutMs;
  // Uses the process default transport when the options gave no client.
  base::http::Transport& http = http_ ? *http_ : base::http::DefaultTransport();
  const Job job{.style = *style,
                .verb = *verb,
                .verb_name = verb_name,
                .http = http,
                .opts = opts_,
                .deadline = Clock::now() + milliseconds(limit),
                .limit_ms = limit};

  const std::string method = verb->start.method.empty() ? "POST" : verb->start.method;
  auto answer = job.doRequest(ctx, &body, method, verb->start.path);
  if (!answer.ok()) {
    if (answer.error().SameAs(deadlineMarker())) {
      return base::Error(fmt::format("{}: timed out after {}ms", verb_name, limit));
    }
    return answer.error();
  }

  // Sync results report "completed"; async ones take the status of their last poll.
  MediaResult result{.status = "completed"};
  Json final_answer = std::move(answer).value();
  if (verb->mode == "async") {
    // The job id is read from the start answer at `id_path`.
    auto id = jobIDText(dotGet(final_answer, verb->id_path));
    if (!id) return base::Error(fmt::format("{}: no job id at {}", verb_name, verb->id_path));
    result.job_id = *id;
    ASSIGN_OR_RETURN(auto polled, job.poll(ctx, *id));
    final_answer = std::move(polled.first);
    result.status = std::move(polled.second);
  }

  const base::Error no_result(fmt::format("{}: no result at {}", verb_name, verb->result_path));
  const Json* found = dotGet(final_answer, verb->result_path);
  // A text result must be a string or a number.
  if (verb->kind == "text") {
    if (found == nullptr) return no_result;
    if (found->is_string()) {
      result.text = found->get<std::string>();
    } else if (found->is_number()) {
      result.text = numberText(*found);
    } else {
      return no_result;
    }
    return result;
  }
  // Other kinds take one URL or any nesting of URL lists; an empty list is an error.
  std::vector<std::string> urls;
  if (found != nullptr) flattenURLs(*found, urls);
  if (urls.empty()) return no_result;
  // Video and any other kind give "file" parts, while the MIME type still comes from the kind and
  // URL.
  const std::string type = verb->kind == "image" || verb->kind == "audio" ? verb->kind : "file";
  for (std::string& url : urls) {
    result.files.push_back(
        MediaFile{.type = type, .mime_type = mediaMime(verb->kind, url), .url = std::move(url)});
  }
  return result;
}

std::vector<Tool> Media::Tools() const {
  std::vector<Tool> tools;
  // The tools keep the generator alive (`New` makes every `Media` shared).
  std::shared_ptr<const Media> self = shared_from_this();
  for (const CatalogueVerb& entry : catalogue()) {
    const MediaVerb* verb = nullptr;
    // The schema comes from the first style with the verb, the same one `Generate` will use.
    for (const MediaStyle& s : styles_) {
      auto it = s.verbs.find(entry.verb);
      if (it != s.verbs.end()) {
        verb = &it->second;
        break;
      }
    }
    if (verb == nullptr) continue;
    Json properties = Json::object();
    Json required = Json::array();
    for (const CatalogueArg& arg : entry.args) {
      // Catalogue arguments the style does not map are left out, and are not required even when
      // marked so.
      if (!verb->args.contains(arg.name)) continue;
      Json prop = {{"type", arg.type}, {"description", arg.description}};
      if (arg.items != nullptr) prop["items"] = Json{{"type", arg.items}};
      properties[arg.name] = std::move(prop);
      if (arg.required) required.push_back(arg.name);
    }
    Tool tool;
    tool.name = entry.tool;
    tool.description = entry.description;
    tool.input_schema = {{"type", "object"}, {"properties", properties}, {"required", required}};
    tool.concurrency_safe = [](const Json&) { return true; };
    const std::string verb_name = entry.verb;
    const std::string kind = verb->kind;
    tool.execute = [self, verb_name, kind](const Json& args,
                                           ToolContext& tc) -> base::Result<ToolResult> {
      auto generated = self->Generate(tc.ctx, verb_name, args);
      // A failed generation becomes an error result carrying its text instead of failing the tool
      // call.
      if (!generated.ok()) return errorResult(generated.error().Text());
      ToolResult r;
      r.metadata = Json{{"source", "media"}, {"verb", verb_name}, {"status", generated->status}};
      if (!generated->job_id.empty()) r.metadata["jobId"] = generated->job_id;
      if (kind == "text") {
        r.output = generated->text;
        return r;
      }
      std::vector<std::string> urls;
      for (const MediaFile& file : generated->files) {
        r.parts.push_back(
            ContentPart{.type = file.type, .mime_type = file.mime_type, .url = file.url});
        urls.push_back(file.url);
      }
      // Any kind other than image and video is labelled "audio": two images give "image ready:
      // u1\nu2".
      const std::string label = kind == "image" || kind == "video" ? kind : "audio";
      r.output = label + " ready: " + base::Join(urls, "\n");
      return r;
    };
    tools.push_back(std::move(tool));
  }
  return tools;
}

// ---------------------------------------------------------------------------------------------
// JSON forms

void to_json(OrderedJson& j, const MediaFile& f) {
  // Ordered JSON, so the keys come out as type, mimeType, url.
  j = OrderedJson::object();
  j["type"] = f.type;
  j["mimeType"] = f.mime_type;
  j["url"] = f.url;
}

// Each decoder reads the camelCase keys in turn and returns the first `ReadField` error.
base::Result<void> DecodeJson(const Json& j, MediaErrorEnvelope* out) {
  RETURN_IF_ERROR(ReadField(j, "codePath", &out->code_path));
  RETURN_IF_ERROR(ReadField(j, "okValues", &out->ok_values));
  RETURN_IF_ERROR(ReadField(j, "messagePath", &out->message_path));
  return base::Ok();
}

base::Result<void> DecodeJson(const Json& j, MediaStart* out) {
  RETURN_IF_ERROR(ReadField(j, "method", &out->method));
  RETURN_IF_ERROR(ReadField(j, "path", &out->path));
  return base::Ok();
}

base::Result<void> DecodeJson(const Json& j, MediaPoll* out) {
  RETURN_IF_ERROR(ReadField(j, "method", &out->method));
  RETURN_IF_ERROR(ReadField(j, "path", &out->path));
  RETURN_IF_ERROR(ReadField(j, "statusPath", &out->status_path));
  RETURN_IF_ERROR(ReadField(j, "done", &out->done));
  RETURN_IF_ERROR(ReadField(j, "failed", &out->failed));
  RETURN_IF_ERROR(ReadField(j, "errorPath", &out->error_path));
  RETURN_IF_ERROR(ReadField(j, "intervalMs", &out->interval_ms));
  RETURN_IF_ERROR(ReadField(j, "timeoutMs", &out->timeout_ms));
  return base::Ok();
}

base::Result<void> DecodeJson(const Json& j, MediaVerb* out) {
  RETURN_IF_ERROR(ReadField(j, "mode", &out->mode));
  RETURN_IF_ERROR(ReadField(j, "kind", &out->kind));
  RETURN_IF_ERROR(ReadField(j, "start", &out->start));
  RETURN_IF_ERROR(ReadField(j, "defaults", &out->defaults));
  RETURN_IF_ERROR(ReadField(j, "args", &out->args));
  RETURN_IF_ERROR(ReadField(j, "idPath", &out->id_path));
  RETURN_IF_ERROR(ReadField(j, "poll", &out->poll));
  RETURN_IF_ERROR(ReadField(j, "resultPath", &out->result_path));
  return base::Ok();
}

base::Result<void> DecodeJson(const Json& j, MediaStyle* out) {
  RETURN_IF_ERROR(ReadField(j, "baseUrl", &out->base_url));
  RETURN_IF_ERROR(ReadField(j, "headers", &out->headers));
  RETURN_IF_ERROR(ReadField(j, "errorEnvelope", &out->error_envelope));
  RETURN_IF_ERROR(ReadField(j, "verbs", &out->verbs));
  return base::Ok();
}

}  // namespace quorvex
