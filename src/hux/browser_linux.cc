// Finding the DevTools endpoints of the user's Chromium-family browsers on Linux: the browser's
// main process names its port and profile folder on its command line, and the browser writes
// the port it actually listens on into the profile folder's DevToolsActivePort file.
#include <charconv>
#include <cstdlib>
#include <set>

#include "base/fs.h"
#include "base/strings.h"
#include "hux/apps.h"
#include "hux/browser.h"

namespace hux {

namespace {

struct Profile {
  std::string_view program;  // the main program's name
  std::string_view folder;   // under $XDG_CONFIG_HOME
  std::string_view name;     // the display name when only the folder is known
};
constexpr Profile kProfiles[] = {
    {"chromium", "chromium", "Chromium"},
    {"chrome", "google-chrome", "Google Chrome"},
    {"brave", "BraveSoftware/Brave-Browser", "Brave Web Browser"},
    {"msedge", "microsoft-edge", "Microsoft Edge"},
    {"vivaldi-bin", "vivaldi", "Vivaldi"},
    {"opera", "opera", "Opera"},
};

std::string ConfigHome() {
  const char* v = std::getenv("XDG_CONFIG_HOME");
  if (v != nullptr && *v != '\0') return v;
  auto home = base::HomeDir();
  return home.ok() ? *home + "/.config" : std::string();
}

// The port in a profile folder's DevToolsActivePort file; 0 when there is none.
uint16_t ActivePort(const std::string& folder) {
  auto text = base::ReadFile(folder + "/DevToolsActivePort", 4096);
  if (!text.ok()) return 0;
  const std::string first_line = base::Split(*text, "\n").front();
  std::string_view first = base::TrimSpace(first_line);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), port);
  if (ec != std::errc() || end != first.data() + first.size() || port == 0 || port > 65535)
    return 0;
  return static_cast<uint16_t>(port);
}

std::string FlagValue(const std::vector<std::string>& args, std::string_view flag) {
  for (const std::string& a : args) {
    if (a.size() > flag.size() && a.rfind(flag, 0) == 0 && a[flag.size()] == '=') {
      return a.substr(flag.size() + 1);
    }
  }
  return "";
}

}  // namespace

std::vector<DevToolsEndpoint> FindDevToolsEndpoints() {
  std::vector<DevToolsEndpoint> out;
  std::set<uint16_t> ports;
  const std::string config = ConfigHome();
  AppCatalog apps;
  auto procs = base::ReadDir("/proc");
  for (const base::FileInfo& p : procs.ok() ? *procs : std::vector<base::FileInfo>()) {
    if (!p.is_dir || p.name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int64_t pid = std::strtoll(p.name.c_str(), nullptr, 10);
    const std::string exe = ProcessExe(pid);  // unreadable for other users' processes
    const std::string_view program = BaseName(exe);
    if (!IsChromiumProgram(program)) continue;
    auto cmdline = base::ReadFile("/proc/" + p.name + "/cmdline", 1 << 20);
    if (!cmdline.ok()) continue;
    std::vector<std::string> args = base::Split(*cmdline, std::string_view("\0", 1));
    // Chromium may rewrite its command line into one blank-separated string (it does so once
    // an accessibility bus is there, for one); a folder name with a blank is then lost.
    if (args.size() <= 2 && args.front().find(" --") != std::string::npos) {
      args = base::Fields(args.front());
    }
    // Helper processes (renderers, the GPU process) carry --type=; the browser itself does not.
    if (!FlagValue(args, "--type").empty()) continue;
    const std::string asked = FlagValue(args, "--remote-debugging-port");
    if (asked.empty()) continue;
    std::string folder = FlagValue(args, "--user-data-dir");
    if (folder.empty()) {
      for (const Profile& prof : kProfiles) {
        if (program.find(prof.program) != std::string_view::npos) {
          folder = config + "/" + std::string(prof.folder);
        }
      }
    }
    uint16_t port = folder.empty() ? 0 : ActivePort(folder);
    if (port == 0) port = static_cast<uint16_t>(std::strtoul(asked.c_str(), nullptr, 10));
    if (port == 0 || !ports.insert(port).second) continue;
    out.push_back({.app = apps.ForProcess(pid, "", "").name, .pid = pid, .port = port});
  }
  // Browsers whose process cannot be seen from here (another namespace) but left their port in
  // a default profile folder; a stale file only costs a refused connection.
  for (const Profile& prof : kProfiles) {
    if (config.empty()) break;
    const uint16_t port = ActivePort(config + "/" + std::string(prof.folder));
    if (port == 0 || !ports.insert(port).second) continue;
    auto entry = apps.Find(prof.program);
    out.push_back({.app = entry ? entry->name : std::string(prof.name), .pid = 0, .port = port});
  }
  return out;
}

}  // namespace hux
