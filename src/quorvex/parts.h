// Content parts: images, documents and audio sent with a prompt or a tool result. A part is
// provider-neutral (`ContentPart`, records.h) and stays so in the message list; the client turns
// parts into the dialect's blocks just before every request, checking each part, applying
// `ClientOptions::max_part_bytes` and, for parts the dialect cannot carry or that are too big,
// `ClientOptions::on_unsupported_part`:
//   "error"  the request (and so the run) fails;
//   "text"   the part is replaced by the text "[unsupported <type> part (<mime>, <n> bytes)]";
//   other    tool-result parts are replaced, the caller's own prompt parts fail.
// An invalid part (both or neither of data and url, no media type) always fails the run.
//
// Blocks by dialect: OpenAI takes images (png, jpeg, gif, webp) by data or URL, PDF files and
// mp3 or wav audio as data; Anthropic takes the same images and PDF or plain-text documents, by
// data or URL, and no audio. Any other part, or media type, is one the dialect cannot carry.
//
// A part's `url` may be a base64 data URL ("data:image/png;base64,..."): it then counts as
// inline data of that media type (for the size cap and for dialects that want inline data).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "quorvex/records.h"

namespace quorvex {

// The payload of an invalid or oversized part's error; the error's text is "quorvex: " + msg.
struct PartError {
  std::string kind;  // "both", "neither", "mime" or "size"
  std::string msg;

  std::string Text() const { return "quorvex: " + msg; }
};

// The payload of the error for a part the dialect has no block for. Its text is
// `quorvex: the "<style>" style has no block for a "<type>" part (<mime>)`, with "(no mime type)"
// when the part has none.
struct UnsupportedPartError {
  std::string part_type;
  std::string mime_type;
  std::string style;

  std::string Text() const;
};

// The decoded size of the part's data (of its data URL's payload), 0 when there is none or it
// is not valid standard base64.
int64_t PartBytes(const ContentPart& part);

// A short description for logs: "{type:text, chars:N}", "{type:T, mimeType:M, url}" or
// "{type:T, mimeType:M, bytes:N}".
std::string PartString(const ContentPart& part);

// "<type> (<mime>, <n> bytes)".
std::string DescribePart(const ContentPart& part);

// Checks, in order: a text part is valid; both data and url → "both"; neither → "neither"; no
// media type → "mime"; with `limit` of 1 or more, a decoded size above it → "size". The error
// carries a `PartError`.
base::Result<void> ValidatePart(const ContentPart& part, int64_t limit);

// The media type and part type for a file name, from its extension (png, jpg, jpeg, gif, webp,
// pdf, mp3, wav; any letter case), or nothing.
struct MediaInfo {
  std::string mime_type;
  std::string type;  // "image", "file" or "audio"
};
std::optional<MediaInfo> LookupMedia(std::string_view path);

// A part holding `bytes` as standard base64, encoded straight into the part.
ContentPart EncodeBytes(std::string_view bytes, std::string_view mime_type, std::string_view type);

// `value` read as a list of parts: a non-empty JSON list whose every element is an object with
// a `type` of "text", "image", "audio" or "file". Nothing when any element does not qualify.
std::optional<std::vector<ContentPart>> PartsOf(const Json& value);

}  // namespace quorvex
