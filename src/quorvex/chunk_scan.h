// The fast paths of the stream readers: one validating pass over a chunk's JSON text that finds
// the text delta without building a document. Most chunks of a stream carry only a piece of
// text (or of tool arguments); those never pay for a full parse. Chunks with anything more
// (usage, tool calls, an error, keys spelt in another letter case, duplicate keys, escapes the
// pass does not decode) are left to the full parse, so both paths read every chunk the same
// way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvex::internal {

struct ChunkScan {
  enum Kind {
    kInvalid,  // not one JSON object: the chunk is skipped
    kSimple,   // read completely: `content` is the delta text ("" when there is none)
    kFull,     // needs the full parse
  };
  Kind kind = kInvalid;
  std::string content;
};

// An OpenAI chat-completion chunk.
ChunkScan ScanChunk(std::string_view payload);

// An Anthropic stream event. Simple only for a "content_block_delta" event whose `delta` is a
// "text_delta" (then `text` is the text) or an "input_json_delta" (then `text` is the
// `partial_json` piece) at a non-negative integer `index`.
struct EventScan {
  enum Kind { kInvalid, kSimple, kFull };
  Kind kind = kInvalid;
  int64_t index = 0;
  bool json_delta = false;  // an "input_json_delta" rather than a "text_delta"
  std::string text;
};

EventScan ScanEvent(std::string_view payload);

}  // namespace quorvex::internal
