/*
 * Parses the text of /proc files into plain structs and formats byte counts and durations for
 * printing, without touching any file itself. Every parser reads numbers through Number, which
 * yields 0 for a field without digits or one that does not fit. Malformed input therefore gives
 * zero values rather than failures. The line-based parsers skip lines that are too short instead
 * of stopping.
 */
#include "hux/procfs.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

#include "base/strings.h"

namespace hux {

namespace {

// std::from_chars leaves v untouched on failure, so "abc" and an out-of-range value give 0, while
// "123kB" gives 123.
template <typename T>
T Number(std::string_view s, int base = 10) {
  T v{};
  std::from_chars(s.data(), s.data() + s.size(), v, base);
  return v;
}

// Replaces a backslash and three octal digits with that byte, as /proc/mounts writes a blank as
// "\040"; any other backslash is copied as it is.
std::string Unoctal(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const std::string_view oct = s.substr(i + 1, 3);
      if (oct.size() == 3 && oct.find_first_not_of("01234567") == std::string_view::npos) {
        out += static_cast<char>(Number<int>(oct, 8));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

std::map<std::string, int64_t> ParseMeminfo(std::string_view text) {
  std::map<std::string, int64_t> out;
  for (const std::string& line : base::Split(text, "\n")) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::vector<std::string> fields = base::Fields(line.substr(colon + 1));
    if (fields.empty()) continue;
    // "MemTotal:  16303412 kB" stores 16303412 under "MemTotal"; the unit field is ignored.
    out[line.substr(0, colon)] = Number<int64_t>(fields[0]);
  }
  return out;
}

CpuTimes ParseCpuTimes(std::string_view stat) {
  CpuTimes t;
  for (const std::string& line : base::Split(stat, "\n")) {
    // Only the aggregate line starts with "cpu " (the per-core lines read "cpu0", "cpu1", ...),
    // and only its first eight values are summed.
    if (line.rfind("cpu ", 0) != 0) continue;
    std::vector<std::string> f = base::Fields(line);
    for (size_t i = 1; i < f.size() && i <= 8; ++i) {
      const auto v = Number<uint64_t>(f[i]);
      t.total += v;
      if (i != 4 && i != 5) t.busy += v;  // idle and iowait are not busy
    }
    break;
  }
  return t;
}

std::optional<ProcStat> ParseProcStat(std::string_view text) {
  const size_t open = text.find('(');
  // The last ")" ends the name, so "42 (a) b) S 1 ..." yields the name "a) b", and fields are
  // counted after it where blanks in the name cannot shift them.
  const size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  ProcStat s;
  s.name = std::string(text.substr(open + 1, close - open - 1));
  std::vector<std::string> f = base::Fields(text.substr(close + 1));
  // Fields after the name: state(0) ppid(1) ... utime(11) stime(12) ... rss(21).
  if (f.size() < 22) return std::nullopt;
  s.state = f[0].empty() ? '?' : f[0][0];
  s.ppid = Number<int64_t>(f[1]);
  s.ticks = Number<uint64_t>(f[11]) + Number<uint64_t>(f[12]);
  s.rss_pages = Number<int64_t>(f[21]);
  return s;
}

std::vector<Mount> ParseMounts(std::string_view text) {
  std::vector<Mount> out;
  for (const std::string& line : base::Split(text, "\n")) {
    std::vector<std::string> f = base::Fields(line);
    if (f.size() < 3) continue;
    out.push_back({Unoctal(f[0]), Unoctal(f[1]), f[2]});
  }
  return out;
}

std::vector<ListenSocket> ParseTcpListeners(std::string_view text) {
  std::vector<ListenSocket> out;
  for (const std::string& line : base::Split(text, "\n")) {
    std::vector<std::string> f = base::Fields(line);
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    if (f.size() < 10 || f[3] != "0A") continue;  // 0A: listening
    const size_t colon = f[1].find(':');
    if (colon == std::string::npos) continue;
    const std::string hex = f[1].substr(0, colon);
    ListenSocket s;
    // The port is the hex after the colon. "0100007F:1F90" gives port 8080 and, reading bytes from
    // the low end, 127.0.0.1.
    s.port = Number<uint16_t>(std::string_view(f[1]).substr(colon + 1), 16);
    s.inode = Number<uint64_t>(f[9]);
    if (hex.size() == 8) {
      // Four bytes in host (little-endian) order.
      const auto v = Number<uint32_t>(hex, 16);
      s.address = fmt::format("{}.{}.{}.{}", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, v >> 24);
    } else if (hex.size() == 32) {
      // Four 32-bit words, each in host order.
      uint8_t bytes[16];
      for (int w = 0; w < 4; ++w) {
        const auto v = Number<uint32_t>(std::string_view(hex).substr(size_t(w) * 8, 8), 16);
        for (int b = 0; b < 4; ++b) bytes[w * 4 + b] = static_cast<uint8_t>((v >> (8 * b)) & 0xFF);
      }
      // Shortest form for the common cases, full groups otherwise.
      bool all_zero = true;
      for (int i = 0; i < 15; ++i) all_zero = all_zero && bytes[i] == 0;
      if (all_zero && bytes[15] == 0) {
        s.address = "::";
      } else if (all_zero && bytes[15] == 1) {
        s.address = "::1";
      } else {
        std::vector<std::string> groups;
        for (int i = 0; i < 16; i += 2)
          groups.push_back(fmt::format("{:x}", (bytes[i] << 8) | bytes[i + 1]));
        s.address = base::Join(groups, ":");
      }
    } else {
      continue;
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::string HumanBytes(uint64_t bytes) {
  constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB"};
  // Divides by 1024 until below 1024 or at PB: 1536 gives "1.5 KB", while 1023 stays "1023 B".
  if (bytes < 1024) return fmt::format("{} B", bytes);
  double v = static_cast<double>(bytes);
  int unit = 0;
  while (v >= 1024 && unit < 5) {
    v /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", v, kUnits[unit]);
}

std::string HumanDuration(int64_t seconds) {
  if (seconds < 60) return fmt::format("{} seconds", seconds);
  // 93784 seconds splits into 1 day, 2 hours, 3 minutes. Leftover seconds are dropped from a
  // minute up, and a zero middle unit still prints ("1 hour, 0 minutes").
  const int64_t days = seconds / 86400, hours = seconds % 86400 / 3600,
                minutes = seconds % 3600 / 60;
  auto unit = [](int64_t n, std::string_view one) {
    return fmt::format("{} {}{}", n, one, n == 1 ? "" : "s");
  };
  if (days > 0)
    return unit(days, "day") + ", " + unit(hours, "hour") + ", " + unit(minutes, "minute");
  if (hours > 0) return unit(hours, "hour") + ", " + unit(minutes, "minute");
  return unit(minutes, "minute");
}

}  // namespace hux
