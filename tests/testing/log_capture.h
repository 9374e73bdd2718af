// Collects the process log's lines (base::Log, without the date prefix) while alive, instead of
// writing them to standard error; standard error gets them again when the capture goes away.
//   testing_vesk::LogCapture log;
//   ... EXPECT_THAT(log.Lines(), Contains(HasSubstr("memory record: ")));
// One capture at a time: the log has a single test sink.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace testing_vesk {

class LogCapture {
 public:
  LogCapture() {
    base::SetLogSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { base::SetLogSinkForTesting({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines logged so far, oldest first. May be called while other threads log.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace testing_vesk
