#include "base/log.h"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdio>
#include <memory>
#include <mutex>

namespace base {
namespace {

// Writes each line to the C stream stderr, and so to whatever file descriptor 2 is at that
// moment. spdlog's own console sinks on Windows keep the handle they found when they were made,
// and write nowhere once descriptor 2 is pointed elsewhere. The base sink's lock keeps lines from
// many threads whole.
class StderrSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  void flush_() override { std::fflush(stderr); }
};

struct LogState {
  std::mutex mu;  // guards `sink` and serialises calls to it
  LogSink sink;
  std::shared_ptr<spdlog::logger> logger;

  LogState() {
    logger = std::make_shared<spdlog::logger>("base", std::make_shared<StderrSink>());
    // A line feed alone: on Windows the C runtime's text mode makes it CR LF on a console.
    logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%Y/%m/%d %H:%M:%S %v", spdlog::pattern_time_type::local, "\n"));
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
  }
};

LogState& state() {
  // Never destroyed, so threads still running at exit can log safely.
  static LogState* s = new LogState();
  return *s;
}

}  // namespace

void Log(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  LogState& s = state();
  {
    std::lock_guard lock(s.mu);
    if (s.sink) {
      s.sink(line);
      return;
    }
  }
  try {
    s.logger->info(line);
  } catch (...) {
    // Logging never fails the caller.
  }
}

void SetLogSinkForTesting(LogSink sink) {
  LogState& s = state();
  std::lock_guard lock(s.mu);
  s.sink = std::move(sink);
}

}  // namespace base
