// Feeds arbitrary bytes to the event-stream readers, whole and cut into pseudo-random pieces,
// and stops when the cutting changes what comes out: the lines, the events, the pending event
// at the end, or the error. Also checks that any data written by `FormatEvent` reads back.
//
// Input layout: byte 0 picks the line limit, byte 1 seeds the cutting, the rest is the stream.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sse.h"

namespace {

using base::sse::Event;
using base::sse::EventReader;
using base::sse::LineReader;

struct Outcome {
  std::vector<std::string> items;  // lines, or events flattened as "type|id|data"
  std::optional<std::string> rest;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

std::string Flatten(const Event& e) { return e.type + "|" + e.id + "|" + e.data; }

// Cuts `input` into pieces of 1 to 16 bytes chosen by a small generator seeded with `seed`;
// seed 0 gives the input whole.
std::vector<std::string_view> Cut(std::string_view input, uint8_t seed) {
  if (seed == 0) return {input};
  std::vector<std::string_view> pieces;
  uint32_t state = seed;
  while (!input.empty()) {
    state = state * 1103515245u + 12345u;
    size_t len = 1 + (state >> 16) % 16;
    if (len > input.size()) len = input.size();
    pieces.push_back(input.substr(0, len));
    input.remove_prefix(len);
  }
  return pieces;
}

Outcome ReadLines(const std::vector<std::string_view>& pieces, size_t max_line) {
  LineReader reader(max_line);
  Outcome out;
  for (std::string_view piece : pieces) {
    reader.Feed(piece);
    for (;;) {
      auto next = reader.Next();
      if (!next.ok()) {
        out.error = next.error().Text();
        return out;
      }
      if (!*next) break;
      out.items.emplace_back(**next);
    }
  }
  out.rest = reader.Finish();
  return out;
}

Outcome ReadEvents(const std::vector<std::string_view>& pieces, size_t max_line) {
  EventReader reader(max_line);
  Outcome out;
  for (std::string_view piece : pieces) {
    reader.Feed(piece);
    for (;;) {
      auto next = reader.Next();
      if (!next.ok()) {
        out.error = next.error().Text();
        return out;
      }
      if (!*next) break;
      out.items.push_back(Flatten(**next));
    }
  }
  if (std::optional<Event> pending = reader.Finish()) out.rest = Flatten(*pending);
  return out;
}

// The data as a reader gives it back: every CRLF, CR or LF becomes LF.
std::string NormalizeLineEnds(std::string_view data) {
  std::string out;
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < data.size() && data[i + 1] == '\n') ++i;
    } else {
      out.push_back(data[i]);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t max_line = data[0] < 128 ? 1 + data[0] % 40 : base::sse::kDefaultMaxLine;
  uint8_t seed = data[1];
  std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);

  std::vector<std::string_view> whole{input};
  std::vector<std::string_view> cut = Cut(input, seed | 1);
  if (ReadLines(whole, max_line) != ReadLines(cut, max_line)) __builtin_trap();
  if (ReadEvents(whole, max_line) != ReadEvents(cut, max_line)) __builtin_trap();

  std::string frame = base::sse::FormatEvent("fuzz", input);
  Outcome back = ReadEvents(Cut(frame, seed), base::sse::kDefaultMaxLine);
  if (input.size() < base::sse::kDefaultMaxLine / 2) {
    Outcome want{{"fuzz||" + NormalizeLineEnds(input)}, std::nullopt, ""};
    if (back != want) __builtin_trap();
  }
  return 0;
}
