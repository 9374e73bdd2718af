// The fast path of the OpenAI stream reader: one validating pass over a chunk's JSON text that
// finds the text delta without building a document. Most chunks of a stream carry only a piece
// of text; those never pay for a full parse. Chunks with anything more (usage, tool calls, an
// error, keys spelt in another letter case, duplicate keys, escapes the pass does not decode)
// are left to the full parse, so both paths read every chunk the same way.
#pragma once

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

ChunkScan ScanChunk(std::string_view payload);

}  // namespace quorvex::internal
