// Whether a process still runs, for tests that check that no child or grandchild outlives what
// should have stopped it.
//   EXPECT_TRUE(testing_vesk::Eventually([pid] { return testing_vesk::Gone(pid); }));
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace testing_vesk {

// True when `pid` no longer runs: gone, or a zombie waiting for a parent that is not us.
inline bool Gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);  // one line
  const size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

}  // namespace testing_vesk
