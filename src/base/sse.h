// Server-sent events: an incremental reader for event streams that arrive in arbitrary pieces
// (model providers, the daemon's own stream), a line splitter for callers that only look at
// single "data:" lines, and the writer of one event frame.
//
// The reader follows the event-stream format of the HTML standard: lines end with CRLF, LF or
// CR (a CRLF split across two pieces is still one line end); a line starting with ':' is a
// comment; "field: value" loses one space after the colon; "data" lines of one event are joined
// with "\n"; an empty line dispatches the event. Every line is bounded by a maximum length so a
// peer cannot make the reader buffer without limit.
//
// Thread safety: a reader is used by one thread at a time; distinct readers are independent.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::sse {

// The default longest line, 1 MiB, line end excluded.
inline constexpr size_t kDefaultMaxLine = size_t{1} << 20;

// Splits a byte stream into lines.
//
// Usage: after each `Feed`, call `Next` until it gives nothing; at end of input, `Finish` gives
// an unterminated last line. Used this way the reader holds at most one line plus one piece.
class LineReader {
 public:
  explicit LineReader(size_t max_line = kDefaultMaxLine) : max_line_(max_line) {}

  // Appends bytes that arrived. Never fails; problems surface in `Next`.
  void Feed(std::string_view bytes);

  // The next complete line without its line end, or nothing when more input is needed. The
  // view stays valid until the next `Feed`. Fails with "line longer than N bytes" once a line,
  // complete or not, exceeds the limit; the reader then keeps failing.
  Result<std::optional<std::string_view>> Next();

  // End of input: the last line if it had no line end, or nothing. Call after `Next` gave
  // nothing.
  std::optional<std::string> Finish();

 private:
  std::string buf_;
  size_t pos_ = 0;        // start of the line being read
  size_t scan_ = 0;       // where the search for its end resumes
  bool skip_lf_ = false;  // the last line ended with CR: a leading LF belongs to it
  std::optional<Error> failed_;
  size_t max_line_;
};

// One dispatched event.
struct Event {
  std::string type;  // the "event" field; empty when the event had none
  std::string data;  // the "data" lines joined with "\n"
  std::string id;    // the last "id" field seen in the stream so far (it carries over)

  bool operator==(const Event&) const = default;
};

// Turns a byte stream into events.
//
// Usage as for `LineReader`: `Feed` each piece, then `Next` until nothing; at end of input call
// `Finish`. Fields other than "event", "data" and "id" are ignored. As the standard says, an
// event without any "data" line is not dispatched.
class EventReader {
 public:
  explicit EventReader(size_t max_line = kDefaultMaxLine) : lines_(max_line) {}

  // Appends bytes that arrived. Never fails; problems surface in `Next`.
  void Feed(std::string_view bytes);

  // The next complete event (one whose closing empty line arrived), or nothing when more input
  // is needed. Fails when a line exceeds the limit; the reader then keeps failing.
  Result<std::optional<Event>> Next();

  // End of input. A stream should end with the empty line that closes its last event; when it
  // did not, this gives the event that was still being built (including an unterminated last
  // line), so the caller can report or use what was pending. Nothing when the stream ended
  // between events. The standard says such an event is dropped.
  std::optional<Event> Finish();

 private:
  // Applies one line; the event it dispatched, if any.
  std::optional<Event> ApplyLine(std::string_view line);
  // The event being built, with the current id; starts the next one.
  Event TakeBuilding();

  LineReader lines_;
  Event building_;
  std::string last_id_;
  bool has_data_ = false;
  bool has_fields_ = false;  // a field line arrived since the last dispatch
  bool at_start_ = true;     // a leading byte-order mark is still to be skipped
};

// One event frame: "event: <type>\ndata: <data>\n\n". Every frame has its three lines, the
// "event:" line too when `type` is empty (a reader then sees an event without a type). `type`
// must be one line. `data` should be one line too (callers pass one-line JSON); data with line
// breaks is written as several "data:" lines, which readers join with "\n".
std::string FormatEvent(std::string_view type, std::string_view data);

}  // namespace base::sse
