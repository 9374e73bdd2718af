// Readers of the text files the Linux kernel publishes under /proc, kept apart from the file
// access so that they can be checked on sample text, and the number formats hux prints.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hux {

// /proc/meminfo: each field's value in KiB ("MemTotal" -> 16303412).
std::map<std::string, int64_t> ParseMeminfo(std::string_view text);

// The first "cpu " line of /proc/stat: time spent busy and in all, in clock ticks.
struct CpuTimes {
  uint64_t busy = 0;
  uint64_t total = 0;
};
CpuTimes ParseCpuTimes(std::string_view stat);

// /proc/<pid>/stat. The name may hold blanks and parentheses: it runs to the last ")".
struct ProcStat {
  std::string name;
  char state = '?';
  int64_t ppid = 0;
  uint64_t ticks = 0;     // user and system time
  int64_t rss_pages = 0;  // resident set in pages
};
std::optional<ProcStat> ParseProcStat(std::string_view text);

// /proc/mounts, with the octal escapes of blanks and tabs resolved.
struct Mount {
  std::string device;
  std::string dir;
  std::string type;
};
std::vector<Mount> ParseMounts(std::string_view text);

// The listening sockets of /proc/net/tcp or /proc/net/tcp6.
struct ListenSocket {
  std::string address;  // "127.0.0.1", "::", "::1"
  uint16_t port = 0;
  uint64_t inode = 0;
};
std::vector<ListenSocket> ParseTcpListeners(std::string_view text);

// Bytes as "512 B", "3.4 KB", "1.5 GB" (powers of 1024).
std::string HumanBytes(uint64_t bytes);

// Seconds as "3 days, 4 hours, 5 minutes", "2 hours, 0 minutes", "45 seconds".
std::string HumanDuration(int64_t seconds);

}  // namespace hux
