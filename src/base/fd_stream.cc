// The line splitting of FdReader; fd_stream_<platform>.cc waits, reads and writes.
#include "base/fd_stream.h"

namespace base {
namespace {

// How much of the buffer may hold lines already read before it is compacted.
constexpr size_t kMaxKeptBeforeLine = 64 * 1024;

}  // namespace

Result<std::optional<std::string>> FdReader::ReadLine(const Context& ctx) {
  for (;;) {
    const size_t nl = buf_.find('\n', scanned_);
    if (nl != std::string::npos) {
      std::string line = buf_.substr(start_, nl - start_);
      start_ = scanned_ = nl + 1;
      if (start_ == buf_.size() || start_ > kMaxKeptBeforeLine) {
        buf_.erase(0, start_);
        start_ = scanned_ = 0;
      }
      if (skipping_) {
        skipping_ = false;
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    scanned_ = buf_.size();
    if (buf_.size() - start_ > max_line_) {
      // Too long: forget it and skip to the next line end, reporting it once.
      buf_.clear();
      start_ = scanned_ = 0;
      if (!skipping_) {
        skipping_ = true;
        return Error("line longer than " + std::to_string(max_line_) + " bytes")
            .WithPayload(LineTooLong{max_line_});
      }
    }
    if (eof_) {
      const bool had_rest = start_ < buf_.size() && !skipping_;
      std::string rest = buf_.substr(start_);
      buf_.clear();
      start_ = scanned_ = 0;
      skipping_ = false;
      if (!had_rest) return std::optional<std::string>();
      if (rest.back() == '\r') rest.pop_back();
      return std::optional<std::string>(std::move(rest));
    }
    RETURN_IF_ERROR(source_ ? FillFromSource(ctx) : Fill(ctx));
  }
}

Result<void> FdReader::FillFromSource(const Context& ctx) {
  ASSIGN_OR_RETURN(std::optional<std::string> chunk, source_(ctx));
  if (!chunk) {
    eof_ = true;
  } else if (buf_.empty()) {
    buf_ = std::move(*chunk);
  } else {
    buf_ += *chunk;
  }
  return Ok();
}

}  // namespace base
