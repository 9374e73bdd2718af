#include "base/log.h"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <memory>
#include <mutex>

namespace base {
namespace {

struct LogState {
  std::mutex mu;  // guards `sink` and serialises calls to it
  LogSink sink;
  std::shared_ptr<spdlog::logger> logger;

  LogState() {
    // The sink locks around each formatted line, so lines from many threads never interleave.
    auto out = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    logger = std::make_shared<spdlog::logger>("base", std::move(out));
    logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%Y/%m/%d %H:%M:%S %v", spdlog::pattern_time_type::local));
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
