// Line-delimited framing: one JSON-RPC message per line, as the stdio transports of MCP and ACP
// send them. The reader and writer take plain functions for the bytes, so the same framing runs
// on the program's own standard streams (`FdLines`, `FdWrites`) and on the pipes of a child
// process (`base::Process::ReadLine` and `Write`).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/fd_stream.h"
#include "quorvex/jsonrpc/message.h"

namespace quorvex::jsonrpc {

// Gives the next line without its line end, nothing at the end of input, or an error.
using ReadLineFn =
    std::function<base::Result<std::optional<std::string>>(const base::Context& ctx)>;
// Writes bytes whole.
using WriteFn = std::function<base::Result<void>(const base::Context& ctx, std::string_view data)>;

// The longest message the readers below accept by default, 16 MiB.
inline constexpr size_t kMaxLineBytes = size_t{16} << 20;

// Reads messages, one per line.
//
// Thread safety: one thread at a time.
class LineReader {
 public:
  explicit LineReader(ReadLineFn read, Version version = Version::kRequired)
      : read_(std::move(read)), version_(version) {}

  // The next message; nothing at the end of input. Blank lines are passed over. A line that is
  // not a valid message (read with the reader's `Version` rule) — including one over the line limit
  // of a `FdLines` reader — fails with an error carrying a `ProtocolError` (see `Parse`; `ReplyTo`
  // gives the answer owed) and the reader goes on with the next line. Any other error means the
  // stream itself failed. Blocks.
  base::Result<std::optional<Message>> Next(const base::Context& ctx);

 private:
  ReadLineFn read_;
  Version version_;
};

// Writes messages, one per line.
//
// Thread safety: `Write` may be called from any thread; each message goes out whole, never
// interleaved with another.
class LineWriter {
 public:
  explicit LineWriter(WriteFn write) : write_(std::move(write)) {}

  // Writes `m` and a line feed. Fails as the write function does.
  base::Result<void> Write(const base::Context& ctx, const Message& m);

 private:
  WriteFn write_;
  std::unique_ptr<std::mutex> mu_ = std::make_unique<std::mutex>();
};

// Lines read from the file descriptor `fd` (not owned, left open), each at most `max_line`
// bytes; see `base::FdReader`.
ReadLineFn FdLines(int fd, size_t max_line = kMaxLineBytes);

// Lines cut from the bytes `source` gives (a child's output through `base::Process::Read`), each
// at most `max_line` bytes; an over-long line is reported and skipped as `FdLines` does.
ReadLineFn ChunkLines(base::ChunkSource source, size_t max_line = kMaxLineBytes);

// Writes to the file descriptor `fd` (not owned); see `base::WriteFd`.
WriteFn FdWrites(int fd);

}  // namespace quorvex::jsonrpc
