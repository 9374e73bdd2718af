// Event streams read in tests: the frames of a server-sent event stream as (event, data) pairs,
// parsed with base's event reader, so a test compares frames instead of raw bytes.
//   auto frames = testing_vesk::ParseEvents(body);
//   EXPECT_THAT(frames, HasValue(Contains(Frame{"done", R"({"type":"done"})"})));
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/sse.h"

namespace testing_vesk {

// One dispatched event: its "event" field (empty when it had none) and its joined data.
struct Frame {
  std::string event;
  std::string data;

  bool operator==(const Frame&) const = default;
  friend void PrintTo(const Frame& f, std::ostream* os) {
    *os << "{event: \"" << f.event << "\", data: " << f.data << "}";
  }
};

// Feeds `bytes` to `reader` and appends every event it completes to `frames`.
inline base::Result<void> FeedEvents(base::sse::EventReader& reader, std::string_view bytes,
                                     std::vector<Frame>& frames) {
  reader.Feed(bytes);
  for (;;) {
    ASSIGN_OR_RETURN(std::optional<base::sse::Event> ev, reader.Next());
    if (!ev) return base::Ok();
    frames.push_back(Frame{ev->type, ev->data});
  }
}

// The frames of a whole event stream held in memory. An event left without its closing empty
// line at the end is dropped, as a reader of the live stream would drop it.
inline base::Result<std::vector<Frame>> ParseEvents(std::string_view body) {
  base::sse::EventReader reader;
  std::vector<Frame> frames;
  RETURN_IF_ERROR(FeedEvents(reader, body, frames));
  return frames;
}

// Reads the event stream of `response` to its end. Fails with the first read error (the frames
// read until then are lost; use `FeedEvents` to keep them).
inline base::Result<std::vector<Frame>> DrainEvents(const base::Context& ctx,
                                                    base::http::Response& response) {
  base::sse::EventReader reader;
  std::vector<Frame> frames;
  for (;;) {
    ASSIGN_OR_RETURN(std::string piece, response.Read(ctx));
    if (piece.empty()) return frames;
    RETURN_IF_ERROR(FeedEvents(reader, piece, frames));
  }
}

}  // namespace testing_vesk
