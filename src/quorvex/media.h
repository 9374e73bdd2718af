// Media generation: images, videos and speech, transcription, cloned voices and talking-head
// videos through HTTP media services described by data rather than code. A `MediaStyle` gives a
// service's base URL, headers and error envelope, and for each verb its endpoint, how tool
// arguments map into the JSON request body, whether the job completes at once or is polled, and
// where the result is in the answer. `Media::Tools` offers the verbs some style supports as
// tools; `Media::Generate` runs one verb.
//
//   MediaStyle style;  // or decoded from JSON: {"baseUrl": ..., "headers": ..., "verbs": ...}
//   ASSIGN_OR_RETURN(auto media, Media::New({style}, {.on_progress = show}));
//   options.media = media;  // its tools join the toolkit
//
// Header values may name environment variables ("Bearer ${MEDIA_KEY}"); they are expanded at
// each request and sent only to the style's own origin (the first request's), never along a
// redirect to another host. Expanded values appear in no log line or error text.
//
// Dotted paths: segments separated by "."; a segment of digits indexes a list, any other names
// an object key; the empty path is the whole value.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "quorvex/records.h"
#include "quorvex/tool.h"

namespace quorvex {

// How a service reports errors inside a successful HTTP answer.
struct MediaErrorEnvelope {
  std::string code_path;
  std::vector<Json> ok_values;  // a code equal to one of these (as JSON values) is success
  std::string message_path;     // optional
};

struct MediaStart {
  std::string method;  // "POST" when empty
  std::string path;
};

// How an asynchronous job is polled.
struct MediaPoll {
  std::string method;  // "GET" when empty
  std::string path;    // "{id}" stands for the job id, percent-encoded
  std::string status_path;
  std::vector<Json> done;    // status values that mean finished
  std::vector<Json> failed;  // status values that mean failed
  std::string error_path;    // optional
  int64_t interval_ms = 0;   // 0 or less: 5000
  int64_t timeout_ms = 0;    // 0 or less: 600000
};

struct MediaVerb {
  std::string mode;  // "async": the job is polled; anything else completes with the first answer
  std::string kind;  // "text", "image", "audio", "video", ...
  MediaStart start;
  Json defaults;                            // the starting request body (an object), optional
  std::map<std::string, std::string> args;  // tool argument -> dotted path in the body
  std::string id_path;                      // where an async answer holds the job id
  std::optional<MediaPoll> poll;
  std::string result_path;  // where the final answer holds the result
};

struct MediaStyle {
  std::string base_url;
  std::map<std::string, std::string> headers;
  std::optional<MediaErrorEnvelope> error_envelope;
  std::map<std::string, MediaVerb> verbs;  // by verb name: image, video, speech, ...
};

// Told about each poll of an asynchronous job.
struct MediaProgress {
  std::string verb;
  std::string job_id;
  std::string status;
};

// One generated file.
struct MediaFile {
  std::string type;  // "image", "audio" or "file"
  std::string mime_type;
  std::string url;
};

// What `Generate` gives: files for media kinds, text for kind "text".
struct MediaResult {
  std::vector<MediaFile> files;
  std::string text;
  std::string job_id;  // of an asynchronous job
  std::string status;  // "completed", or the final status of a polled job
};

struct MediaOptions {
  // Called on the generating thread after each poll.
  std::function<void(const MediaProgress&)> on_progress;
  // The transport for requests; the shared curl transport when null.
  std::shared_ptr<base::http::Transport> http_client;
};

// A media generator over a list of styles, tried in order.
//
// Thread safety: immutable after `New`; `Tools`, `Generate` and the tools may be used from any
// number of threads at once (each call has its own request data, deadline and polling loop).
class Media : public std::enable_shared_from_this<Media> {
 public:
  // Checks every style (`validateMediaStyle`) and makes the generator.
  static base::Result<std::shared_ptr<Media>> New(std::vector<MediaStyle> styles,
                                                  MediaOptions options = {});

  // The tools of the catalogue verbs that some style supports, in catalogue order: image
  // (`generate_image`), video (`generate_video`), speech (`generate_speech`), transcribe
  // (`transcribe_audio`), cloneVoice (`clone_voice`), talking (`talking_video`). A tool's
  // schema has only the arguments the first supporting style maps. Every failure of a call is
  // an error result with the failure's text.
  std::vector<Tool> Tools() const;

  // Runs `verb` with the tool arguments `args` (an object; null members are ignored) and the
  // fields `extra` set at the top level of the request body. Blocks until the answer, or for an
  // asynchronous job until it is done, fails or times out. Fails with texts such as
  // `media: no style supports "image"`, `image: argument "foo" not supported by this style`,
  // `image: no result at data.url`, `job j1 failed: <reason>`, `job j1 timed out after 600000ms`,
  // `API error 42: <message>`, `HTTP 500: <body>`; with the context's error when `ctx` ends.
  base::Result<MediaResult> Generate(const base::Context& ctx, std::string_view verb,
                                     const Json& args, const Json& extra = Json()) const;

 private:
  Media(std::vector<MediaStyle> styles, MediaOptions options);

  std::vector<MediaStyle> styles_;
  MediaOptions opts_;
  std::shared_ptr<base::http::Transport> http_;  // null: the shared curl transport
};

// Fails when some argument mapping of some verb has an empty path: `style: empty path for
// argument "prompt"` (verbs and arguments checked in sorted order).
base::Result<void> validateMediaStyle(const MediaStyle& style);

// The value at `path` in `value`, or null when there is none.
const Json* dotGet(const Json& value, std::string_view path);

// Sets `value` at `path` inside `object`, making objects and lists on the way: a numeric
// segment makes (or extends, with nulls) a list unless an object is already there.
void dotSet(Json& object, std::string_view path, Json value);

// The media type of a result URL from its extension; for an unknown one "audio/mpeg" for kind
// "audio", "image/png" for "image" and "video/mp4" otherwise.
std::string mediaMime(std::string_view kind, std::string_view url);

void to_json(OrderedJson& j, const MediaFile& f);
base::Result<void> DecodeJson(const Json& j, MediaErrorEnvelope* out);
base::Result<void> DecodeJson(const Json& j, MediaStart* out);
base::Result<void> DecodeJson(const Json& j, MediaPoll* out);
base::Result<void> DecodeJson(const Json& j, MediaVerb* out);
base::Result<void> DecodeJson(const Json& j, MediaStyle* out);

}  // namespace quorvex
