// System facts on Linux from /proc, /sys, statvfs and the user's folders.
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>

#include "base/fs.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "hux/apps.h"
#include "hux/platform.h"
#include "hux/procfs.h"

namespace hux {

namespace {

// Reads at most `max` bytes (1 MiB by default) and trims surrounding blanks. Any failure gives "",
// so callers treat a missing file and an empty one alike.
std::string Read(const std::string& path, size_t max = 1 << 20) {
  auto text = base::ReadFile(path, max);
  return text.ok() ? std::string(base::TrimSpace(*text)) : std::string();
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Uses $XDG_DATA_HOME, else ~/.local/share; gives "" when neither the variable nor a home folder
// is known.
std::string DataHome() {
  std::string dir = Env("XDG_DATA_HOME");
  if (!dir.empty()) return dir;
  auto home = base::HomeDir();
  return home.ok() ? *home + "/.local/share" : std::string();
}

// The power supplies the kernel knows, as (folder, type) pairs.
std::vector<std::pair<std::string, std::string>> PowerSupplies() {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string root = "/sys/class/power_supply";
  auto entries = base::ReadDir(root);
  if (!entries.ok()) return out;
  for (const base::FileInfo& e : *entries) {
    const std::string dir = root + "/" + e.name;
    // An unreadable type file gives "", which matches none of the "Battery", "Mains" or "USB"
    // checks below.
    out.emplace_back(dir, Read(dir + "/type"));
  }
  return out;
}

// Process ids of /proc.
std::vector<int64_t> Pids() {
  std::vector<int64_t> out;
  auto procs = base::ReadDir("/proc");
  if (!procs.ok()) return out;
  for (const base::FileInfo& p : *procs) {
    // Only all-digit names are processes; entries such as "self" are skipped.
    if (p.name.find_first_not_of("0123456789") == std::string::npos) {
      out.push_back(std::strtoll(p.name.c_str(), nullptr, 10));
    }
  }
  return out;
}

std::map<int64_t, ProcStat> ProcStats() {
  std::map<int64_t, ProcStat> out;
  for (int64_t pid : Pids()) {
    auto stat = ParseProcStat(Read("/proc/" + std::to_string(pid) + "/stat"));
    // A process that exits between the listing and the read gives an unreadable or short stat and
    // is left out.
    if (stat) out[pid] = std::move(*stat);
  }
  return out;
}

// "%2F"-style escapes of a file URL resolved.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Needs two hex digits after "%": "a%20b" becomes "a b", while "%zz" is copied unchanged.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::strtol(std::string(s.substr(i + 1, 2)).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

base::Result<std::string> BatteryStatus() {
  std::string out;
  for (const auto& [dir, type] : PowerSupplies()) {
    if (type != "Battery") continue;
    std::string capacity = Read(dir + "/capacity");
    std::string status = Read(dir + "/status");
    // One line per battery, named by its folder, as "BAT0: 87% (discharging)"; an unreadable
    // capacity shows "?".
    out +=
        fmt::format("{}: {}% {}\n", base::Split(dir, "/").back(), capacity.empty() ? "?" : capacity,
                    status.empty() ? "" : "(" + base::ToLowerASCII(status) + ")");
  }
  if (out.empty()) return std::string("no battery (this machine runs on mains power)");
  return out;
}

base::Result<std::string> PowerStatus() {
  bool battery = false, mains_online = false, mains_known = false;
  for (const auto& [dir, type] : PowerSupplies()) {
    if (type == "Battery") battery = true;
    if (type == "Mains" || type == "USB") {
      mains_known = true;
      // A single online Mains or USB supply is enough to count as on mains.
      mains_online = mains_online || Read(dir + "/online") == "1";
    }
  }
  if (!battery) return std::string("ac (no battery)");
  // The answer is "battery" only when a battery exists and every Mains or USB supply is offline.
  // With no such supply listed, it stays "ac".
  if (mains_known && !mains_online) return std::string("battery");
  return std::string("ac");
}

base::Result<std::string> SystemInfo() {
  std::string out;
  std::string os;
  for (const std::string& line : base::Split(Read("/etc/os-release"), "\n")) {
    if (line.rfind("PRETTY_NAME=", 0) == 0) {
      // The value loses its surrounding double quotes when it has both; a later PRETTY_NAME line
      // replaces an earlier one.
      os = line.substr(12);
      if (os.size() >= 2 && os.front() == '"' && os.back() == '"') os = os.substr(1, os.size() - 2);
    }
  }
  // The zeroed struct leaves empty strings in the fields uname does not fill.
  utsname u{};
  ::uname(&u);
  out += fmt::format("OS: {}\nKernel: {} {} ({})\nHost name: {}\n", os.empty() ? "Linux" : os,
                     u.sysname, u.release, u.machine, u.nodename);
  std::string model;
  int cpus = 0;
  for (const std::string& line : base::Split(Read("/proc/cpuinfo", 4 << 20), "\n")) {
    // Each "processor" line is one logical CPU; the first "model name" line names the model.
    if (line.rfind("processor", 0) == 0) ++cpus;
    if (model.empty() && line.rfind("model name", 0) == 0) {
      model = std::string(base::TrimSpace(line.substr(line.find(':') + 1)));
    }
  }
  out += fmt::format("CPU: {} ({} logical processors)\n", model.empty() ? "unknown" : model, cpus);
  auto mem = ParseMeminfo(Read("/proc/meminfo"));
  // MemTotal is in KiB; a missing key reads as 0 through operator[].
  out += fmt::format("Memory: {}\n", HumanBytes(static_cast<uint64_t>(mem["MemTotal"]) * 1024));
  const std::string vendor = Read("/sys/class/dmi/id/sys_vendor");
  const std::string product = Read("/sys/class/dmi/id/product_name");
  if (!vendor.empty() || !product.empty()) {
    out += fmt::format("Hardware: {} {}\n", vendor, product);
  }
  const std::string session = Env("XDG_SESSION_TYPE");
  out += fmt::format(
      "Desktop session: {}{}\n", session.empty() ? "unknown" : session,
      Env("XDG_CURRENT_DESKTOP").empty() ? "" : " (" + Env("XDG_CURRENT_DESKTOP") + ")");
  return out;
}

base::Result<std::string> SystemMemory() {
  auto mem = ParseMeminfo(Read("/proc/meminfo"));
  if (mem.empty()) return base::Error("cannot read /proc/meminfo");
  // Missing keys read as 0, and negative values are clamped to 0 before the KiB value becomes
  // bytes.
  auto kb = [&](const char* k) {
    return static_cast<uint64_t>(std::max<int64_t>(0, mem[k])) * 1024;
  };
  const uint64_t total = kb("MemTotal"), available = kb("MemAvailable");
  const uint64_t swap_total = kb("SwapTotal"), swap_free = kb("SwapFree");
  // Used is total minus available, floored at zero. MemTotal 16000000 and MemAvailable 6000000 KiB
  // print as 15.3 GB total and 9.5 GB used.
  return fmt::format("RAM: {} total, {} used, {} available\nSwap: {} total, {} used\n",
                     HumanBytes(total), HumanBytes(total - std::min(total, available)),
                     HumanBytes(available), HumanBytes(swap_total),
                     HumanBytes(swap_total - std::min(swap_total, swap_free)));
}

base::Result<std::string> SystemLoad(const base::Context& ctx) {
  const CpuTimes a = ParseCpuTimes(Read("/proc/stat"));
  (void)ctx.Sleep(std::chrono::milliseconds(250));
  const CpuTimes b = ParseCpuTimes(Read("/proc/stat"));
  // If 100 ticks passed in all and 25 of them were busy, the answer is 25%. With no ticks passed,
  // it is 0 rather than a division by zero.
  const double busy = b.total > a.total ? 100.0 * static_cast<double>(b.busy - a.busy) /
                                              static_cast<double>(b.total - a.total)
                                        : 0.0;
  std::vector<std::string> load = base::Fields(Read("/proc/loadavg"));
  if (load.size() < 3) return base::Error("cannot read /proc/loadavg");
  return fmt::format("CPU busy: {:.0f}%\nLoad averages: {} (1 min), {} (5 min), {} (15 min)\n",
                     busy, load[0], load[1], load[2]);
}

base::Result<std::string> SystemUptime() {
  std::vector<std::string> f = base::Fields(Read("/proc/uptime"));
  if (f.empty()) return base::Error("cannot read /proc/uptime");
  // /proc/uptime starts with seconds and a fraction. strtoll stops at the point, so "12345.67"
  // becomes 12345, printed as "up 3 hours, 25 minutes".
  return "up " + HumanDuration(std::strtoll(f[0].c_str(), nullptr, 10)) + "\n";
}

base::Result<std::string> SystemThermal() {
  std::string out;
  auto zones = base::ReadDir("/sys/class/thermal");
  if (zones.ok()) {
    for (const base::FileInfo& z : *zones) {
      if (z.name.rfind("thermal_zone", 0) != 0) continue;
      const std::string dir = "/sys/class/thermal/" + z.name;
      const std::string temp = Read(dir + "/temp");
      if (temp.empty()) continue;
      // Sensors report millidegrees Celsius, so 45000 prints as 45.0 °C under the zone's type
      // name. Zones with no readable temperature are skipped.
      out += fmt::format("{}: {:.1f} °C\n", Read(dir + "/type"),
                         static_cast<double>(std::strtoll(temp.c_str(), nullptr, 10)) / 1000.0);
    }
  }
  if (out.empty()) return std::string("no temperature sensors are exposed on this machine");
  return out;
}

base::Result<std::string> DiskList() {
  // Only these filesystem types are listed, which keeps pseudo filesystems such as proc and tmpfs
  // out.
  static const std::set<std::string> kTypes = {"ext2", "ext3",  "ext4",     "xfs",     "btrfs",
                                               "vfat", "exfat", "ntfs",     "ntfs3",   "f2fs",
                                               "zfs",  "jfs",   "reiserfs", "fuseblk", "overlay"};
  std::string out;
  std::set<std::string> seen;
  for (const Mount& m : ParseMounts(Read("/proc/mounts"))) {
    // The first mount of a device wins, so further mounts of the same device are not listed twice.
    if (kTypes.count(m.type) == 0 || !seen.insert(m.device).second) continue;
    struct statvfs st {};
    if (::statvfs(m.dir.c_str(), &st) != 0 || st.f_blocks == 0) continue;
    // All three sizes are counted in fragment-size units. Free uses f_bavail, the blocks an
    // unprivileged user may take, while used subtracts all free blocks (f_bfree), so used plus
    // free can fall short of total.
    const uint64_t total = uint64_t{st.f_blocks} * st.f_frsize;
    const uint64_t free = uint64_t{st.f_bavail} * st.f_frsize;
    const uint64_t used = total - uint64_t{st.f_bfree} * st.f_frsize;
    out += fmt::format("{} ({}, {}): {} total, {} used, {} free\n", m.dir, m.type, m.device,
                       HumanBytes(total), HumanBytes(used), HumanBytes(free));
  }
  if (out.empty()) return std::string("no disks found");
  return out;
}

base::Result<std::string> TrashSize(const base::Context& ctx) {
  const std::string dir = DataHome() + "/Trash/files";
  auto top = base::ReadDir(dir);
  // A Trash folder that does not exist counts as an empty Trash; any other read error is the
  // answer.
  if (!top.ok()) {
    if (base::IsNotExist(top.error())) return std::string("the Trash is empty");
    return top.error();
  }
  uint64_t bytes = 0;
  bool cut = false;
  base::Walk(dir, [&](const base::WalkEntry& e) {
    // The walk stops as soon as the context is done, and the total is then marked "at least".
    if (ctx.Done()) {
      cut = true;
      return base::WalkAction::kStop;
    }
    if (!e.error && e.info.is_regular) bytes += static_cast<uint64_t>(e.info.size);
    return base::WalkAction::kContinue;
  });
  // The item count is the entries directly under Trash/files, while the size adds up regular files
  // through the whole tree.
  return fmt::format("{} items, {}{} in the Trash ({})\n", top->size(), cut ? "at least " : "",
                     HumanBytes(bytes), dir);
}

base::Result<std::string> DownloadsNewest(std::string_view extension) {
  auto home = base::HomeDir();
  if (!home.ok()) return home.error();
  const std::string dir = *home + "/Downloads";
  auto entries = base::ReadDir(dir);
  if (!entries.ok()) return entries.error();
  // " .PDF", "pdf" and ".pdf" all become "pdf", matched case-insensitively as a ".pdf" suffix; an
  // empty extension keeps every file.
  std::string ext = base::ToLowerASCII(base::TrimSpace(extension));
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  std::vector<base::FileInfo> files;
  for (const base::FileInfo& e : *entries) {
    // Folders and hidden names are skipped before the stat, and the stat result is checked again
    // for a folder.
    if (e.is_dir || e.name.empty() || e.name[0] == '.') continue;
    if (!ext.empty() && !base::ToLowerASCII(e.name).ends_with("." + ext)) continue;
    auto info = base::Stat(dir + "/" + e.name);
    if (info.ok() && !info->is_dir) files.push_back(*info);
  }
  // Sorted newest first by modification time and cut to 20 files.
  std::sort(files.begin(), files.end(),
            [](const base::FileInfo& a, const base::FileInfo& b) { return a.mtime > b.mtime; });
  if (files.size() > 20) files.resize(20);
  if (files.empty()) return "no matching files in " + dir;
  std::string out;
  for (const base::FileInfo& f : files) {
    const std::time_t t = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(f.mtime));
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &tm);
    // Size is whole KiB, rounded down: a 1500-byte file shows 1KB.
    out += fmt::format("{}  {:>8}KB  {}/{}\n", when, f.size / 1024, dir, f.name);
  }
  return out;
}

base::Result<std::string> FileRecent() {
  const std::string path = DataHome() + "/recently-used.xbel";
  auto text = base::ReadFile(path, 16 << 20);
  if (!text.ok()) {
    if (base::IsNotExist(text.error())) return std::string("no recently opened documents");
    return text.error();
  }
  // <bookmark href="file:///..." added="..." modified="2024-05-01T10:00:00Z" ...>
  std::vector<std::pair<std::string, std::string>> items;  // (modified, href)
  // Bookmarks are found by scanning the text for "<bookmark " tags rather than by parsing the XML.
  // Each attribute is read from within its tag, up to the next double quote.
  for (size_t pos = 0; (pos = text->find("<bookmark ", pos)) != std::string::npos; ++pos) {
    const size_t end = text->find('>', pos);
    if (end == std::string::npos) break;
    std::string_view tag(text->data() + pos, end - pos);
    auto attr = [&](std::string_view name) {
      const std::string key = " " + std::string(name) + "=\"";
      const size_t at = tag.find(key);
      if (at == std::string_view::npos) return std::string();
      const size_t start = at + key.size();
      return std::string(tag.substr(start, tag.find('"', start) - start));
    };
    std::string href = attr("href");
    if (href.rfind("file://", 0) == 0) href = PercentDecode(href.substr(7));
    items.emplace_back(attr("modified"), href);
  }
  // Pairs sort by their modified string first, newest first when the timestamps share one ISO 8601
  // form; a bookmark without a modified attribute has "" and sorts last.
  std::sort(items.begin(), items.end(), std::greater<>());
  if (items.size() > 20) items.resize(20);
  if (items.empty()) return std::string("no recently opened documents");
  std::string out;
  for (const auto& [when, href] : items) out += when + "  " + href + "\n";
  return out;
}

base::Result<std::string> ProcessList(const base::Context& ctx, std::string_view sort,
                                      int64_t top) {
  // Takes two snapshots of every process 250 ms apart; CPU% is the ticks a process used between
  // them over the ticks in 0.25 s.
  const auto before = ProcStats();
  (void)ctx.Sleep(std::chrono::milliseconds(250));
  const auto after = ProcStats();
  const double ticks_per_second = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const int64_t page = ::sysconf(_SC_PAGESIZE);
  struct Row {
    int64_t pid;
    std::string name;
    double cpu;
    int64_t rss;
  };
  std::vector<Row> rows;
  for (const auto& [pid, s] : after) {
    auto it = before.find(pid);
    // A process missing from the first snapshot counts 0 ticks. std::min keeps a reused pid with
    // fewer ticks from wrapping below zero.
    const uint64_t used = it == before.end() ? 0 : s.ticks - std::min(s.ticks, it->second.ticks);
    // With 100 ticks per second, 10 ticks used give 10 / 100 / 0.25 × 100 = 40%. A process with
    // several busy threads can pass 100%.
    rows.push_back({pid, s.name, 100.0 * static_cast<double>(used) / ticks_per_second / 0.25,
                    s.rss_pages * page});
  }
  // Any sort value other than "memory" or "mem" orders by CPU, with resident memory breaking ties.
  if (sort == "memory" || sort == "mem") {
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.rss > b.rss; });
  } else {
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
      return a.cpu != b.cpu ? a.cpu > b.cpu : a.rss > b.rss;
    });
  }
  if (static_cast<int64_t>(rows.size()) > top) rows.resize(static_cast<size_t>(top));
  std::string out = fmt::format("{:>8}  {:>6}  {:>10}  {}\n", "PID", "CPU%", "MEMORY", "NAME");
  for (const Row& r : rows) {
    out += fmt::format("{:>8}  {:>6.1f}  {:>10}  {}\n", r.pid, r.cpu,
                       HumanBytes(static_cast<uint64_t>(r.rss)), r.name);
  }
  return out;
}

base::Result<std::string> ProcessFind(std::string_view name) {
  const std::string want = base::ToLowerASCII(name);
  std::string out;
  for (const auto& [pid, s] : ProcStats()) {
    // Reads the command line up to 4096 bytes and turns its NUL separators into blanks, so a
    // search can span arguments.
    std::string cmd =
        base::ReadFile("/proc/" + std::to_string(pid) + "/cmdline", 4096).value_or("");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    // Matches a case-insensitive substring of either the process name or its command line.
    if (base::ToLowerASCII(s.name).find(want) == std::string::npos &&
        base::ToLowerASCII(cmd).find(want) == std::string::npos) {
      continue;
    }
    // The command line is cut to 200 bytes before ToValidUTF8, which repairs a character the cut
    // may split.
    out += fmt::format("{:>8}  {}  {}\n", pid, s.name,
                       base::ToValidUTF8(base::TrimSpace(cmd.substr(0, 200))));
  }
  if (out.empty()) return "no process matches " + std::string(name);
  return out;
}

base::Result<std::string> NetworkStatus() {
  std::string out;
  // The interface of the default route, from the kernel's routing table.
  std::string route_iface;
  for (const std::string& line : base::Split(Read("/proc/net/route"), "\n")) {
    std::vector<std::string> f = base::Fields(line);
    // A destination of 00000000 marks a default route; when several exist, the last line read
    // names the interface.
    if (f.size() > 2 && f[1] == "00000000") route_iface = f[0];
  }
  auto ifaces = base::ReadDir("/sys/class/net");
  if (!ifaces.ok()) return ifaces.error();
  for (const base::FileInfo& i : *ifaces) {
    const std::string dir = "/sys/class/net/" + i.name;
    const std::string state = Read(dir + "/operstate");
    // An interface with a wireless subfolder is reported as wireless.
    const bool wireless = base::Exists(dir + "/wireless");
    out +=
        fmt::format("{}: {}{}{}\n", i.name, state.empty() ? "unknown" : state,
                    wireless ? ", wireless" : "", i.name == route_iface ? ", default route" : "");
  }
  out += "(addresses and Wi-Fi names are not read by hux on Linux)\n";
  return out;
}

base::Result<std::string> NetworkPorts() {
  std::vector<ListenSocket> sockets = ParseTcpListeners(Read("/proc/net/tcp"));
  // IPv4 and IPv6 listeners are merged into one list before sorting by port.
  for (ListenSocket& s : ParseTcpListeners(Read("/proc/net/tcp6"))) sockets.push_back(s);
  // Which process holds each socket: only this user's processes can be seen.
  std::map<uint64_t, std::pair<int64_t, std::string>> owner;
  for (int64_t pid : Pids()) {
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    auto fds = base::ReadDir(fd_dir);
    if (!fds.ok()) continue;
    for (const base::FileInfo& fd : *fds) {
      char buf[64];
      // readlink does not end the text with a NUL, so its length is used. Links of 8 bytes or less
      // cannot hold "socket:[" plus an inode.
      const ssize_t n = ::readlink((fd_dir + "/" + fd.name).c_str(), buf, sizeof buf - 1);
      if (n <= 8) continue;
      std::string_view link(buf, static_cast<size_t>(n));
      if (link.rfind("socket:[", 0) != 0) continue;
      // "socket:[12345]" gives inode 12345; strtoull stops at the closing bracket.
      const uint64_t inode = std::strtoull(std::string(link.substr(8)).c_str(), nullptr, 10);
      // emplace keeps the first process found when several share one socket.
      owner.emplace(inode, std::make_pair(pid, ProcessName(pid)));
    }
  }
  std::sort(sockets.begin(), sockets.end(),
            [](const ListenSocket& a, const ListenSocket& b) { return a.port < b.port; });
  std::string out;
  for (const ListenSocket& s : sockets) {
    auto it = owner.find(s.inode);
    out += fmt::format(
        "{}:{}  {}\n", s.address.find(':') != std::string::npos ? "[" + s.address + "]" : s.address,
        s.port,
        it == owner.end() ? std::string("(another user's process)")
                          : fmt::format("{} (pid {})", it->second.second, it->second.first));
  }
  if (out.empty()) return std::string("no listening TCP ports");
  return out;
}

base::Result<std::string> NetworkVpnStatus() {
  std::string out;
  auto ifaces = base::ReadDir("/sys/class/net");
  if (!ifaces.ok()) return ifaces.error();
  for (const base::FileInfo& i : *ifaces) {
    // A VPN is recognised only by the prefix of the interface name; each match prints its
    // operstate.
    const bool tunnel = i.name.rfind("tun", 0) == 0 || i.name.rfind("tap", 0) == 0 ||
                        i.name.rfind("wg", 0) == 0 || i.name.rfind("ppp", 0) == 0 ||
                        i.name.rfind("tailscale", 0) == 0 || i.name.rfind("zt", 0) == 0;
    if (!tunnel) continue;
    out += fmt::format("{}: {}\n", i.name, Read("/sys/class/net/" + i.name + "/operstate"));
  }
  if (out.empty()) return std::string("no VPN connections");
  return out;
}

base::Result<std::string> DisplayBrightness() {
  auto devices = base::ReadDir("/sys/class/backlight");
  if (!devices.ok() || devices->empty()) {
    return base::Error("this display's brightness cannot be read (no backlight device)");
  }
  // Only the first device in the folder listing is used.
  const std::string dir = "/sys/class/backlight/" + devices->front().name;
  const double now = std::strtod(Read(dir + "/brightness").c_str(), nullptr);
  const double max = std::strtod(Read(dir + "/max_brightness").c_str(), nullptr);
  if (max <= 0) return base::Error("cannot read the brightness of " + dir);
  // brightness 400 of max_brightness 1000 prints "40".
  return fmt::format("{:.0f}", 100.0 * now / max);
}

base::Result<std::string> SetDisplayBrightness(std::string_view level) {
  auto devices = base::ReadDir("/sys/class/backlight");
  if (!devices.ok() || devices->empty()) {
    return base::Error("this display's brightness cannot be set (no backlight device)");
  }
  const std::string dir = "/sys/class/backlight/" + devices->front().name;
  const double max = std::strtod(Read(dir + "/max_brightness").c_str(), nullptr);
  const double now = std::strtod(Read(dir + "/brightness").c_str(), nullptr);
  if (max <= 0) return base::Error("cannot read the brightness of " + dir);
  const bool relative = !level.empty() && (level[0] == '+' || level[0] == '-');
  // A leading + or - moves from the current percentage; anything else is an absolute percentage.
  // Non-numeric text reads as 0.
  const double value =
      std::strtod(std::string(relative ? level.substr(1) : level).c_str(), nullptr);
  double percent = relative ? 100.0 * now / max + (level[0] == '+' ? value : -value) : value;
  // Clamped to 1-100, so "0" sets 1%. With max_brightness 1000, brightness 500 and "+5", the level
  // becomes 55% and the raw value 550.
  percent = std::clamp(percent, 1.0, 100.0);
  // Adding 0.5 rounds the raw value to the nearest step.
  const auto raw = static_cast<int64_t>(percent * max / 100.0 + 0.5);
  auto written = base::AppendFile(dir + "/brightness", std::to_string(raw));
  if (!written.ok()) {
    return base::Error("setting the brightness needs write access to " + dir +
                       "/brightness: " + written.error().Text());
  }
  return fmt::format("{:.0f}", percent);
}

base::Result<std::string> PackageList() {
  auto status = base::ReadFile("/var/lib/dpkg/status", 256 << 20);
  if (!status.ok()) return base::Error("no package database this program reads (dpkg)");
  std::vector<std::string> names;
  std::string name;
  for (const std::string& line : base::Split(*status, "\n")) {
    // Each stanza's Package: line is remembered until its Status: line. Only statuses ending in "
    // installed", such as "install ok installed", are counted.
    if (line.rfind("Package: ", 0) == 0) name = line.substr(9);
    if (line.rfind("Status: ", 0) == 0 && line.ends_with(" installed") && !name.empty()) {
      names.push_back(name);
    }
  }
  return fmt::format("{} packages installed (dpkg): {}\n", names.size(), base::Join(names, ", "));
}

base::Result<std::string> FontList(const base::Context& ctx) {
  // "fc-list : family" prints one line per font with its family names.
  base::ProcessOptions opts("fc-list", {":", "family"});
  opts.stdout_mode = base::Stdio::kPipe;
  opts.stderr_mode = base::Stdio::kPipe;
  opts.max_output = 16 << 20;
  base::ProcessOutput out = base::Process::Run(ctx, opts);
  if (!out.status.ok()) {
    // A missing fc-list program gets its own message naming the package that provides it.
    if (out.status.error().Is(base::ExecNotFound())) {
      return base::Error("fc-list is not installed (the fontconfig package has it)");
    }
    return base::Error("fc-list: " + out.status.error().Text());
  }
  std::set<std::string> families;
  for (const std::string& line : base::Split(out.stdout_text, "\n")) {
    // A line may list several comma-separated names for one family. The first is kept, and the set
    // removes duplicates and sorts the rest.
    const std::string family = base::Split(line, ",").front();
    std::string_view first = base::TrimSpace(family);
    if (!first.empty()) families.insert(std::string(first));
  }
  return base::Join(std::vector<std::string>(families.begin(), families.end()), "\n");
}

}  // namespace hux
