// Line reading and whole writes on a file descriptor the program was handed — its own standard
// input and output, or one end of a pipe — that give up when a `Context` ends. Line-delimited
// protocols served on standard input and output (MCP over stdio) read and write through these.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace base {

// Payload of the error `FdReader::ReadLine` gives for an over-long line (the reader goes on).
struct LineTooLong {
  size_t limit = 0;
};

// Gives the bytes that arrived next (any amount), nothing at the end of input, or an error; for
// example `Process::Read` on a child's output.
using ChunkSource = std::function<Result<std::optional<std::string>>(const Context& ctx)>;

// Reads lines from a descriptor it does not own (it is never closed or switched to
// non-blocking mode, since a standard stream may be shared with other programs), or from a
// `ChunkSource`.
//
// Thread safety: one thread at a time.
class FdReader {
 public:
  // The default longest line, 16 MiB, line end excluded.
  static constexpr size_t kDefaultMaxLine = size_t{16} << 20;

  explicit FdReader(int fd, size_t max_line = kDefaultMaxLine) : fd_(fd), max_line_(max_line) {}
  // Lines of the bytes `source` gives, read as those of a descriptor.
  explicit FdReader(ChunkSource source, size_t max_line = kDefaultMaxLine)
      : fd_(-1), max_line_(max_line), source_(std::move(source)) {}

  // The next line without its "\n" (and a "\r" before it). Nothing at the end of input; a last
  // line without a line feed still counts. A line longer than the limit fails with "line longer
  // than N bytes" (carrying `LineTooLong`) and is skipped, so the next call reads the line after
  // it. Fails with "read: <reason>" on a read error and with `ctx`'s error when it ends first.
  // Blocks until a line is complete, the input ends, or the context ends.
  Result<std::optional<std::string>> ReadLine(const Context& ctx);

 private:
  // Waits for input and appends what arrived; sets `eof_` at the end.
  Result<void> Fill(const Context& ctx);
  // `Fill` from `source_`.
  Result<void> FillFromSource(const Context& ctx);

  int fd_;
  size_t max_line_;
  ChunkSource source_;
  std::string buf_;
  size_t start_ = 0;       // where the line being read starts in `buf_`
  size_t scanned_ = 0;     // how far `buf_` is known to hold no line feed
  bool skipping_ = false;  // inside an over-long line that was reported
  bool eof_ = false;
};

// Writes all of `data` to `fd` (not owned). Blocks until written; fails with `ctx`'s error when
// it ends first (part of the data may have been written) and with "write: broken pipe" (or
// another reason) when the descriptor cannot take it. The first call makes the program ignore
// SIGPIPE when that signal still has its default action, so a reader that went away gives an
// error here instead of ending the program.
Result<void> WriteFd(const Context& ctx, int fd, std::string_view data);

// Blocks until the reading end of `fd` (a pipe or socket we write to) is gone, or `ctx` ends (its
// error then). Never returns for a descriptor that cannot hang up, such as a regular file, until
// the context ends. Fails with "poll: <reason>" when it cannot watch.
Result<void> WaitHangup(const Context& ctx, int fd);

}  // namespace base
