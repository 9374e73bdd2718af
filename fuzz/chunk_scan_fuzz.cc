// Feeds arbitrary bytes to the fast reader of OpenAI stream chunks and stops when it reads a
// chunk differently from the full JSON parse: a chunk it calls invalid must not parse as an
// object, and a chunk it reads completely must parse, give the same delta text and carry no
// usage, error or tool calls.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "quorvex/chunk_scan.h"

namespace {

using base::Json;
using quorvex::internal::ChunkScan;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  const ChunkScan scan = quorvex::internal::ScanChunk(payload);
  if (scan.kind == ChunkScan::kFull) return 0;
  auto chunk = base::Parse(payload);
  const bool object = chunk.ok() && chunk->is_object();
  if (scan.kind == ChunkScan::kInvalid) {
    Check(!object);
    return 0;
  }
  Check(object);
  const Json* usage = base::FindKey(*chunk, "usage");
  Check(usage == nullptr || !usage->is_object());
  const Json* error = base::FindKey(*chunk, "error");
  Check(error == nullptr || error->is_null());
  std::string content;
  const Json* choices = base::FindKey(*chunk, "choices");
  if (choices != nullptr && choices->is_array() && !choices->empty()) {
    const Json* delta = base::FindKey((*choices)[0], "delta");
    if (delta != nullptr && delta->is_object()) {
      Check(base::FindKey(*delta, "tool_calls") == nullptr);
      const Json* c = base::FindKey(*delta, "content");
      if (c != nullptr && c->is_string()) content = c->get<std::string>();
    }
  }
  Check(scan.content == content);
  return 0;
}
