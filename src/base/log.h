// The process log: one line per event on standard error, prefixed with the local date and time
// to the second ("2026/12/14 13:59:36 message"), with no levels, as Go's standard logger writes.
//
// Thread safety: every function may be called from any thread; each line is written whole,
// never interleaved with another.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace base {

// Writes `line` as one log line. A single trailing line feed is dropped (the log adds its own);
// line feeds inside `line` are written as they are. Never fails; a write error is ignored.
void Log(std::string_view line);

// Formats with fmt and logs the result: `Logf("memory record: {}", err.Text())`.
template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  Log(fmt::format(format, std::forward<Args>(args)...));
}

// Receives each logged line without the date and time prefix.
using LogSink = std::function<void(std::string_view line)>;

// For tests: sends every line to `sink` instead of standard error until another call replaces
// it; an empty function restores standard error. Calls to the sink are serialised, never
// concurrent. Do not log from inside the sink.
void SetLogSinkForTesting(LogSink sink);

}  // namespace base
