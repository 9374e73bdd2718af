// Writing responses: the writer of a response on a connection (framing, buffering, the header
// block) and the in-memory recorder for tests.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/http_server.h"
#include "base/http_server_internal.h"
#include "base/timefmt.h"

namespace base::http {
namespace server_internal {
namespace {

// Body bytes gathered before they are sent without a flush.
constexpr size_t kWriteBuffer = 4096;
// Body bytes looked at to guess a missing Content-Type.
constexpr size_t kSniffBytes = 512;

// The current time as a Date field wants it: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HttpDate() {
  // Each name table is indexed only through a wrapped value, so the index always stays inside the
  // array. For example, a weekday of -1 gives (-1 % 7 + 7) % 7 = 6.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The time is taken in UTC because the format ends in a fixed "GMT".
  CivilTime utc = ToCivil(std::chrono::system_clock::now(), Zone::kUTC);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[(utc.weekday % 7 + 7) % 7],
                     utc.day, kMonths[((utc.month - 1) % 12 + 12) % 12], utc.year, utc.hour,
                     utc.minute, utc.second);
}

// A Content-Type for a body whose handler named none: HTML, plain text or bytes.
std::string_view SniffContentType(std::string_view data) {
  // Leading whitespace is skipped, so a body such as "\n  <html>" still counts as HTML.
  size_t start = data.find_first_not_of(" \t\r\n");
  if (start != std::string_view::npos) {
    // Only the first 16 bytes after the whitespace are compared. That is enough for the longest
    // tag, "<!doctype html" (14 bytes).
    std::string_view head = data.substr(start, 16);
    for (std::string_view tag : {"<!doctype html", "<html", "<head", "<body"}) {
      if (head.size() >= tag.size() && EqualFold(head.substr(0, tag.size()), tag)) {
        return "text/html; charset=utf-8";
      }
    }
  }
  // Only the first kSniffBytes bytes are scanned. One control byte other than tab, LF, CR, FF or
  // ESC makes the body binary.
  for (char c : data.substr(0, kSniffBytes)) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 && b != '\t' && b != '\n' && b != '\r' && b != '\f' && b != 0x1b) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

// A header value with line breaks turned into blanks, so a handler cannot split the response.
std::string SafeValue(std::string_view v) {
  std::string out(v);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return out;
}

// Interim 1xx responses, 204 and 304 never carry a body, so the writer drops their framing and
// rejects body writes.
bool BodyAllowed(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

}  // namespace

// The whole string must be decimal digits. "12a", "" and values above the uint64_t range all give
// nothing.
std::optional<uint64_t> ParseLength(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::string StatusLine(int status) {
  std::string_view text = StatusText(status);
  // 431 is given its reason phrase here, before any StatusText lookup result is used.
  if (status == 431) text = "Request Header Fields Too Large";
  std::string line = "HTTP/1.1 " + std::to_string(status) + " ";
  // Codes with no known phrase still get a valid status line. For example, 599 gives "HTTP/1.1 599
  // status code 599".
  if (text.empty()) {
    line += "status code " + std::to_string(status);
  } else {
    line += text;
  }
  return line + "\r\n";
}

// The response is complete on its own: it closes the connection and has an exact length, so it can
// be sent without a ConnWriter.
std::string PlainResponse(int status, std::string_view body) {
  std::string out = StatusLine(status);
  out += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  out += body;
  return out;
}

// ---- Response writing on a connection --------------------------------------------------------

void ConnWriter::WriteHeader(int status) {
  std::lock_guard lock(mu_);
  WriteHeaderLocked(status);
}

Result<void> ConnWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (failed_) return *failed_;
  // A write before any WriteHeader fixes the status at 200, as the first WriteHeaderLocked call
  // wins.
  if (status_ == 0) WriteHeaderLocked(200);
  if (!BodyAllowed(status_)) {
    return Error("http: request method or response status code does not allow body");
  }
  if (data.empty()) return Ok();
  // The check runs before written_ is raised, so an overlong write sends nothing. With 10 declared
  // and 8 written, a 3-byte write is refused.
  if (declared_ && written_ + data.size() > *declared_) {
    return Error("http: wrote more than the declared Content-Length");
  }
  written_ += data.size();
  if (s_.head) {
    // Nothing is sent, but the Content-Type is guessed as it would be for GET.
    sniff_.append(data.substr(0, kSniffBytes - std::min(sniff_.size(), kSniffBytes)));
    return Ok();
  }
  // Small writes are gathered in buf_. Once one would overflow it, the buffer and the new data go
  // out together in one Push.
  if (buf_.size() + data.size() <= kWriteBuffer) {
    buf_.append(data);
    return Ok();
  }
  return Push(data, false);
}

Result<void> ConnWriter::Flush() {
  std::lock_guard lock(mu_);
  if (failed_) return *failed_;
  if (status_ == 0) WriteHeaderLocked(200);
  // Push with no extra data commits the head and sends any buffered bytes. On HTTP/1.1 with no
  // length, a flush before the end forces chunked framing.
  return Push({}, false);
}

bool ConnWriter::Finish() {
  std::lock_guard lock(mu_);
  // A handler that wrote nothing still gets a 200 with an empty body.
  if (status_ == 0) WriteHeaderLocked(200);
  // The final Push also sends the chunked terminator. It is skipped after an earlier send failure,
  // since the stream is already broken.
  if (!failed_) (void)Push({}, true);
  // A body shorter than its declared Content-Length leaves the client waiting for more, so the
  // connection cannot be reused.
  if (declared_ && written_ < *declared_ && BodyAllowed(status_) && !s_.head) close_ = true;
  // True means the connection may carry another request.
  return !close_ && !failed_;
}

void ConnWriter::Abort() {
  std::lock_guard lock(mu_);
  close_ = true;
  // A 500 is sent only when no byte of the response has gone out yet. Once the head is committed,
  // closing is the only signal left.
  if (committed_ || failed_) return;
  std::string out = PlainResponse(500, "500 Internal Server Error");
  std::string_view pieces[] = {out};
  (void)s_.socket->Send(pieces, s_.write_timeout);
  committed_ = true;
}

void ConnWriter::WriteHeaderLocked(int status) {
  if (status_ != 0) return;
  // Codes outside 100..999 cannot form a three-digit status line, so they become 500.
  status_ = (status < 100 || status > 999) ? 500 : status;
  // The headers are snapshotted here, so later changes to header_ do not alter the response.
  sent_header_ = header_;
  if (auto cl = sent_header_.Get("Content-Length")) {
    declared_ = ParseLength(*cl);
    // An unparsable Content-Length is dropped, so the response falls back to length-less framing.
    if (!declared_) sent_header_.Remove("Content-Length");
  }
}

Result<void> ConnWriter::Push(std::string_view extra, bool final) {
  std::string head;
  // The head is built and sent only on the first Push, together with the first body bytes.
  if (!committed_) {
    head = BuildHead(extra, final);
    committed_ = true;
  }
  bool chunked = framing_ == Framing::kChunked;
  size_t payload = buf_.size() + extra.size();
  std::string chunk_size;
  std::vector<std::string_view> pieces;
  pieces.push_back(head);
  if (chunked && payload > 0) {
    // The chunk size is written in hex: 300 payload bytes give "12c\r\n". A push with no payload
    // writes no chunk, because a zero-size chunk would end the body.
    chunk_size = fmt::format("{:x}\r\n", payload);
    pieces.push_back(chunk_size);
  }
  pieces.push_back(buf_);
  pieces.push_back(extra);
  if (chunked && payload > 0) pieces.push_back("\r\n");
  if (chunked && final) pieces.push_back("0\r\n\r\n");
  auto sent = s_.socket->Send(pieces, s_.write_timeout);
  // The buffer is emptied even on failure. Its bytes cannot be resent into a broken stream.
  buf_.clear();
  if (!sent.ok()) {
    // The error is stored, so every later Write and Flush returns it.
    failed_ = sent.error();
    close_ = true;
  }
  return sent;
}

std::string ConnWriter::BuildHead(std::string_view extra, bool final) {
  Headers h = sent_header_;
  // The writer alone chooses the framing, so a handler's Transfer-Encoding is never passed
  // through.
  h.Remove("Transfer-Encoding");
  size_t body_len = buf_.size() + extra.size();
  if (!BodyAllowed(status_)) {
    h.Remove("Content-Length");
    framing_ = Framing::kNone;
  } else if (s_.head) {
    framing_ = Framing::kNone;
    // The length is derived from the bytes a GET would have sent, but only when the whole body is
    // known at Finish.
    if (!declared_ && final && written_ > 0) h.Set("Content-Length", std::to_string(written_));
  } else if (declared_) {
    framing_ = Framing::kLength;
  } else if (final) {
    h.Set("Content-Length", std::to_string(body_len));
    framing_ = Framing::kLength;
  } else if (s_.version >= 11) {
    h.Set("Transfer-Encoding", "chunked");
    framing_ = Framing::kChunked;
  } else {
    // HTTP/1.0 has no chunking, so the end of the body is marked by closing the connection.
    framing_ = Framing::kUntilClose;
    close_ = true;
  }
  if (!s_.keep_alive || s_.shutting_down->load() || EqualFold(h.GetOr("Connection"), "close")) {
    close_ = true;
  }
  if (close_) {
    h.Set("Connection", "close");
  } else if (s_.version == 10) {
    h.Set("Connection", "keep-alive");
  }
  if (!h.Has("Date")) h.Set("Date", HttpDate());
  // HEAD sniffs the bytes it kept. Otherwise it sniffs the buffer, or the data being pushed when
  // the buffer is empty.
  std::string_view sample = s_.head ? std::string_view(sniff_) : buf_.empty() ? extra : buf_;
  if (BodyAllowed(status_) && !sample.empty() && !h.Has("Content-Type")) {
    h.Set("Content-Type", SniffContentType(sample));
  }
  std::string out = StatusLine(status_);
  for (const auto& [name, value] : h.Fields()) {
    // Fields whose names are not tokens are dropped rather than sent as broken header lines.
    if (!IsToken(name)) continue;
    out += name;
    out += ": ";
    out += SafeValue(value);
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace server_internal

void WriteError(ResponseWriter& w, int status, std::string_view message) {
  // A length set earlier by the handler would not match the error text, so it is removed.
  w.Header().Remove("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  (void)w.Write(body);
}

// ---- Recorder --------------------------------------------------------------------------------

void ResponseRecorder::WriteHeader(int status) {
  std::lock_guard lock(mu_);
  // Only the first status is kept, with no range check, unlike ConnWriter.
  if (status_ != 0) return;
  status_ = status;
  sent_header_ = header_;
}

Result<void> ResponseRecorder::Write(std::string_view data) {
  // WriteHeader takes mu_ itself, so it is called before the lock is taken here.
  WriteHeader(200);
  std::lock_guard lock(mu_);
  body_.append(data);
  return Ok();
}

Result<void> ResponseRecorder::Flush() {
  WriteHeader(200);
  std::lock_guard lock(mu_);
  // Flushes only count calls, so tests can check that a handler flushed.
  ++flushes_;
  return Ok();
}

}  // namespace base::http
