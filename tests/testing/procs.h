// What the system says of other processes, for tests that check no child outlives its owner:
// /proc on Linux, a process snapshot on Windows (which has no process groups or zombies).
//   EXPECT_THAT(testing_vesk::ChildrenOf(testing_vesk::OwnPid()), IsEmpty());
//   ASSERT_TRUE(testing_vesk::Eventually([&] { return !testing_vesk::Running(pid); }));
#pragma once

#include <sys/types.h>

#ifdef _WIN32
#include <windows.h>

#include <tlhelp32.h>
#else
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"

namespace testing_vesk {

#ifdef _WIN32
inline pid_t OwnPid() { return static_cast<pid_t>(GetCurrentProcessId()); }

// Whether `pid` still runs.
inline bool Running(pid_t pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return false;
  DWORD code = 0;
  const bool running = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  CloseHandle(h);
  return running;
}

// Whether `pid` is gone entirely.
inline bool Gone(pid_t pid) { return !Running(pid); }

// The running children of `parent`.
inline std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> found;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return found;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
    const auto pid = static_cast<pid_t>(e.th32ProcessID);
    if (e.th32ParentProcessID == static_cast<DWORD>(parent) && Running(pid)) found.push_back(pid);
  }
  CloseHandle(snap);
  return found;
}
#else
inline pid_t OwnPid() { return ::getpid(); }

// Whether `pid` is gone entirely: neither running nor left as a zombie for us to reap.
inline bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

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

#endif

}  // namespace testing_vesk
