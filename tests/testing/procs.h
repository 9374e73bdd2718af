// What /proc says of other processes, for tests that check no child outlives its owner.
//   EXPECT_THAT(testing_vesk::ChildrenOf(::getpid()), IsEmpty());
//   ASSERT_TRUE(testing_vesk::Eventually([&] { return !testing_vesk::Running(pid); }));
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"

namespace testing_vesk {

// The fields of /proc/<pid>/stat that tests look at.
struct ProcStat {
  char state = '?';  // R, S, D, Z, T, ...
  pid_t parent = 0;
  pid_t group = 0;
};

// nullopt when the process does not exist (or has been reaped).
inline std::optional<ProcStat> ReadProcStat(pid_t pid) {
  auto text = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text.ok()) return std::nullopt;
  // The command name is in parentheses and may hold spaces or ')', so read after the last ')'.
  const size_t paren = text->rfind(')');
  if (paren == std::string::npos || paren + 2 >= text->size()) return std::nullopt;
  const char* rest = text->c_str() + paren + 2;
  ProcStat stat;
  stat.state = rest[0];
  char* end = nullptr;
  stat.parent = static_cast<pid_t>(std::strtol(rest + 1, &end, 10));
  stat.group = static_cast<pid_t>(std::strtol(end, nullptr, 10));
  return stat;
}

// Whether `pid` still runs: it exists and is not a zombie.
inline bool Running(pid_t pid) {
  auto stat = ReadProcStat(pid);
  return stat.has_value() && stat->state != 'Z';
}

// The processes, zombies included, matching `keep(pid, stat)`.
template <typename Keep>
std::vector<pid_t> ProcessesWhere(Keep&& keep) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* e = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    auto stat = ReadProcStat(pid);
    if (stat.has_value() && keep(pid, *stat)) found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

// The children of `parent`, zombies included: a child of ours nobody waited for is a leak too.
inline std::vector<pid_t> ChildrenOf(pid_t parent) {
  return ProcessesWhere([parent](pid_t, const ProcStat& s) { return s.parent == parent; });
}

// The running members of process group `group`.
inline std::vector<pid_t> GroupMembers(pid_t group) {
  return ProcessesWhere(
      [group](pid_t, const ProcStat& s) { return s.group == group && s.state != 'Z'; });
}

}  // namespace testing_vesk
