/*
 * Implements the line framing. Next pulls lines from the read function, skips blank ones and
 * parses each with the reader's Version rule. Write serializes a message, adds a line feed and
 * writes it while holding a shared mutex.
 */
#include "quorvex/jsonrpc/stream.h"

#include "base/fd_stream.h"
#include "base/strings.h"

namespace quorvex::jsonrpc {

base::Result<std::optional<Message>> LineReader::Next(const base::Context& ctx) {
  for (;;) {
    auto line = read_(ctx);
    if (!line.ok()) {
      // An over-long line becomes an answerable kInvalidRequest with the null id, so the
      // connection can reply and keep reading.
      if (const auto* too_long = line.error().As<base::LineTooLong>()) {
        return base::Error("jsonrpc: message longer than " + std::to_string(too_long->limit) +
                           " bytes")
            .WithPayload(ProtocolError{
                {kInvalidRequest, "Invalid Request: message too large", nullptr}, Id(), true});
      }
      return std::move(line).error();
    }
    if (!*line) return std::optional<Message>();
    if (base::TrimSpace(**line).empty()) continue;
    ASSIGN_OR_RETURN(Message m, Parse(**line, version_));
    return std::optional<Message>(std::move(m));
  }
}

base::Result<void> LineWriter::Write(const base::Context& ctx, const Message& m) {
  std::string text = Serialize(m);
  text += '\n';
  // The lock is held across the whole write, so two messages never interleave.
  std::lock_guard lock(*mu_);
  return write_(ctx, text);
}

ReadLineFn FdLines(int fd, size_t max_line) {
  auto reader = std::make_shared<base::FdReader>(fd, max_line);
  return [reader](const base::Context& ctx) { return reader->ReadLine(ctx); };
}

ReadLineFn ChunkLines(base::ChunkSource source, size_t max_line) {
  auto reader = std::make_shared<base::FdReader>(std::move(source), max_line);
  return [reader](const base::Context& ctx) { return reader->ReadLine(ctx); };
}

WriteFn FdWrites(int fd) {
  return [fd](const base::Context& ctx, std::string_view data) {
    return base::WriteFd(ctx, fd, data);
  };
}

}  // namespace quorvex::jsonrpc
