/*
 * Implements the event-stream reader and writer: LineReader buffers fed bytes and cuts lines at
 * CR, LF or CRLF, EventReader folds each line into the event being built and dispatches on an
 * empty line, and FormatEvent writes one frame. Only Feed moves buffered bytes, so views from
 * LineReader::Next last until then.
 */
#include "base/sse.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace base::sse {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

Error LineTooLong(size_t max_line) {
  return Error(fmt::format("line longer than {} bytes", max_line));
}

// The offset of the first CR or LF in `text` at or after `from`, or `text.size()`.
size_t FindLineEnd(std::string_view text, size_t from) {
  // The LF search covers the whole rest and the CR search only what precedes that LF: in
  // "ab\r\ncd" from 0, LF is at 3 and CR at 2, giving 2.
  const char* begin = text.data() + from;
  size_t count = text.size() - from;
  const void* lf = std::memchr(begin, '\n', count);
  size_t limit = lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - begin) : count;
  const void* cr = std::memchr(begin, '\r', limit);
  size_t end = cr != nullptr ? static_cast<size_t>(static_cast<const char*>(cr) - begin) : limit;
  return from + end;
}

}  // namespace

void LineReader::Feed(std::string_view bytes) {
  if (failed_) return;
  // Drops consumed lines, shifting scan_ with them, so only the unfinished line and the new piece
  // stay buffered.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    scan_ -= pos_;
    pos_ = 0;
  }
  buf_.append(bytes);
}

Result<std::optional<std::string_view>> LineReader::Next() {
  if (failed_) return *failed_;
  // A CR ended the last piece; a leading LF here completes that CRLF. The flag waits until a byte
  // arrives.
  if (skip_lf_ && pos_ < buf_.size()) {
    if (buf_[pos_] == '\n') ++pos_;
    skip_lf_ = false;
  }
  size_t end = FindLineEnd(buf_, std::max(scan_, pos_));
  if (end == buf_.size()) {
    scan_ = end;
    // The limit binds before a line end arrives: with a limit of 4, pending "abcde" fails.
    if (end - pos_ > max_line_) {
      failed_ = LineTooLong(max_line_);
      return *failed_;
    }
    return std::optional<std::string_view>();
  }
  if (end - pos_ > max_line_) {
    failed_ = LineTooLong(max_line_);
    return *failed_;
  }
  std::string_view line(buf_.data() + pos_, end - pos_);
  pos_ = end + 1;
  // A CR at the buffer's end may be half of a split CRLF, so skip_lf_ settles it on the next call.
  if (buf_[end] == '\r') {
    if (pos_ == buf_.size()) {
      skip_lf_ = true;
    } else if (buf_[pos_] == '\n') {
      ++pos_;
    }
  }
  scan_ = pos_;
  return std::optional<std::string_view>(line);
}

std::optional<std::string> LineReader::Finish() {
  if (failed_ || pos_ >= buf_.size()) return std::nullopt;
  std::string rest = buf_.substr(pos_);
  pos_ = scan_ = buf_.size();
  return rest;
}

void EventReader::Feed(std::string_view bytes) { lines_.Feed(bytes); }

Result<std::optional<Event>> EventReader::Next() {
  for (;;) {
    ASSIGN_OR_RETURN(std::optional<std::string_view> line, lines_.Next());
    if (!line) return std::optional<Event>();
    if (std::optional<Event> event = ApplyLine(*line)) return event;
  }
}

std::optional<Event> EventReader::Finish() {
  if (std::optional<std::string> rest = lines_.Finish()) {
    if (std::optional<Event> event = ApplyLine(*rest)) return event;
  }
  if (!has_fields_) return std::nullopt;
  return TakeBuilding();
}

Event EventReader::TakeBuilding() {
  Event event = std::move(building_);
  event.id = last_id_;
  building_ = Event();
  has_data_ = false;
  has_fields_ = false;
  return event;
}

std::optional<Event> EventReader::ApplyLine(std::string_view line) {
  if (at_start_) {
    at_start_ = false;
    if (line.starts_with(kByteOrderMark)) line.remove_prefix(kByteOrderMark.size());
  }
  // An empty line without data dispatches nothing but discards a pending type; last_id_ survives.
  if (line.empty()) {
    if (has_data_) return TakeBuilding();
    building_ = Event();
    has_fields_ = false;
    return std::nullopt;
  }
  if (line.front() == ':') return std::nullopt;

  // Without a colon the whole line is the name and the value is empty: a bare "data" adds an empty
  // data line.
  size_t colon = line.find(':');
  std::string_view name = line.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
  if (value.starts_with(' ')) value.remove_prefix(1);

  if (name == "data") {
    if (has_data_) building_.data.push_back('\n');
    building_.data.append(value);
    has_data_ = true;
    has_fields_ = true;
  } else if (name == "event") {
    building_.type.assign(value);
    has_fields_ = true;
  } else if (name == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_.assign(value);
    has_fields_ = true;
  }
  return std::nullopt;
}

std::string FormatEvent(std::string_view type, std::string_view data) {
  std::string out;
  out.reserve(type.size() + data.size() + 16);
  out.append("event: ").append(type).push_back('\n');
  for (;;) {
    // Each CR, LF or CRLF starts a new data line: "a\r\nb" gives "data: a" and "data: b", and a
    // trailing break gives an empty "data: ".
    size_t end = data.find_first_of("\r\n");
    out.append("data: ").append(data.substr(0, end)).push_back('\n');
    if (end == std::string_view::npos) break;
    size_t skip = data.substr(end, 2) == "\r\n" ? 2 : 1;
    data.remove_prefix(end + skip);
  }
  out.push_back('\n');
  return out;
}

}  // namespace base::sse
