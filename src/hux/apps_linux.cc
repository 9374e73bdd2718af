/*
 * Works out which application a process or window belongs to on Linux. It reads the process's
 * program from /proc, then looks for a matching desktop entry among the .desktop files of the XDG
 * data folders. AppCatalog builds its folder list in the constructor, lists the files on first use
 * through Files(), and parses each file at most once through Entry(). It caches each finished
 * identity by program name and window class, so repeated lookups within one command read nothing
 * twice. When no entry matches, the window class or the program name becomes the name, and fixed
 * program lists decide the kind.
 */
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/fs.h"
#include "base/strings.h"
#include "hux/apps.h"

namespace hux {

namespace {

constexpr std::string_view kChromiumPrograms[] = {
    "chromium", "chromium-browser", "chrome", "google-chrome",  "google-chrome-stable",
    "brave",    "brave-browser",    "msedge", "microsoft-edge", "vivaldi-bin",
    "opera"};
constexpr std::string_view kOtherBrowsers[] = {
    "firefox", "firefox-esr", "firefox-bin", "librewolf", "epiphany", "falkon", "qutebrowser"};
constexpr std::string_view kTerminals[] = {
    "xterm",       "uxterm",         "urxvt",     "rxvt",  "gnome-terminal-server",
    "konsole",     "xfce4-terminal", "alacritty", "kitty", "foot",
    "wezterm-gui", "terminator",     "tilix",     "st",    "lxterminal"};

// Linear, case-sensitive search over one of the fixed name arrays; a name must equal an element
// whole, and the array length comes from the template parameter.
template <size_t N>
bool In(const std::string_view (&list)[N], std::string_view name) {
  return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

// An unset variable and an empty one both give "", and the constructor treats the two alike.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

// Everything after the last '/', or the whole string when there is none: "/usr/bin/xterm" gives
// "xterm", and a path ending in '/' gives "".
std::string_view BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool IsChromiumProgram(std::string_view exe_base) { return In(kChromiumPrograms, exe_base); }

bool IsBrowserProgram(std::string_view exe_base) {
  return IsChromiumProgram(exe_base) || In(kOtherBrowsers, exe_base);
}

std::string ProcessExe(int64_t pid) {
  if (pid <= 0) return "";
  char buf[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  // readlink writes no terminating NUL, so the returned length bounds the string; one byte of the
  // buffer is held back.
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string exe(buf, static_cast<size_t>(n));
  // The kernel appends " (deleted)" to the link when the program file was removed or replaced
  // after start, and dropping it leaves the path the process was started from. The strict size
  // test keeps a path that is nothing but the suffix.
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.size() > kDeleted.size() && exe.ends_with(kDeleted))
    exe.resize(exe.size() - kDeleted.size());
  return exe;
}

std::string ProcessName(int64_t pid) {
  if (pid <= 0) return "";
  // comm ends in a newline, which TrimSpace removes; any read failure gives "".
  auto comm = base::ReadFile("/proc/" + std::to_string(pid) + "/comm", 4096);
  return comm.ok() ? std::string(base::TrimSpace(*comm)) : std::string();
}

// With XDG_DATA_HOME unset the user folder is ~/.local/share, and if the home folder cannot be
// found either, only the system folders are used. Empty elements of XDG_DATA_DIRS, as in "a::b",
// are skipped.
AppCatalog::AppCatalog() {
  std::string home = Env("XDG_DATA_HOME");
  if (home.empty()) {
    auto dir = base::HomeDir();
    if (dir.ok()) home = *dir + "/.local/share";
  }
  if (!home.empty()) dirs_.push_back(home + "/applications");
  std::string data_dirs = Env("XDG_DATA_DIRS");
  if (data_dirs.empty()) data_dirs = "/usr/local/share:/usr/share";
  for (const std::string& d : base::Split(data_dirs, ":")) {
    if (!d.empty()) dirs_.push_back(d + "/applications");
  }
}

// Lists the folders once and keeps the result even when it is empty. The same stem in two folders
// gives two File records, the user's first, so earlier folders win in every search below.
const std::vector<AppCatalog::File>& AppCatalog::Files() {
  if (files_) return *files_;
  files_.emplace();
  for (const std::string& dir : dirs_) {
    auto entries = base::ReadDir(dir);
    if (!entries.ok()) continue;
    for (const base::FileInfo& e : *entries) {
      if (!e.name.ends_with(".desktop") || e.is_dir) continue;
      // 8 is the length of ".desktop", and ids are lower-cased so that searches compare without
      // regard to case.
      files_->push_back(
          {base::ToLowerASCII(e.name.substr(0, e.name.size() - 8)), dir + "/" + e.name});
    }
  }
  return *files_;
}

// Parses each path at most once, and an unreadable file parses as empty text. The returned
// reference stays valid because std::map never moves its elements on insert.
const DesktopEntry& AppCatalog::Entry(const File& f) {
  auto it = parsed_.find(f.path);
  if (it != parsed_.end()) return it->second;
  DesktopEntry e = ParseDesktopEntry(base::ReadFile(f.path, 256 * 1024).value_or(""));
  // This id keeps the file name's own case, unlike File::id: "org.Foo.desktop" gives "org.Foo".
  e.id = std::string(BaseName(f.path));
  e.id.resize(e.id.size() - 8);
  e.path = f.path;
  return parsed_.emplace(f.path, std::move(e)).first->second;
}

std::optional<DesktopEntry> AppCatalog::Match(std::string_view exe_base,
                                              std::string_view wm_instance,
                                              std::string_view wm_class) {
  // Keys are the lower-cased program name and both WM_CLASS parts, each at least two characters
  // long and without duplicates: "firefox", "Navigator", "firefox" give {"firefox", "navigator"}.
  std::vector<std::string> keys;
  for (std::string_view k : {exe_base, wm_instance, wm_class}) {
    std::string lower = base::ToLowerASCII(k);
    if (lower.size() >= 2 && std::find(keys.begin(), keys.end(), lower) == keys.end()) {
      keys.push_back(std::move(lower));
    }
  }
  auto usable = [](const DesktopEntry& e) {
    return !e.hidden && (e.type.empty() || e.type == "Application") && !e.name.empty();
  };
  // A file named after the program or the window class is the application's own.
  for (const std::string& key : keys) {
    // Keys are tried in order, so a file named after the program beats a file named after the
    // window class.
    for (const File& f : Files()) {
      if (f.id == key && usable(Entry(f))) return Entry(f);
    }
  }
  // Otherwise a file whose name mentions one of them and whose entry points at the program or
  // names the window class.
  for (const File& f : Files()) {
    // Only keys of three or more characters count here, so a two-letter key such as "st" can match
    // only by exact id in the pass above.
    bool mentions = std::any_of(keys.begin(), keys.end(), [&](const std::string& k) {
      return k.size() >= 3 && f.id.find(k) != std::string::npos;
    });
    if (!mentions) continue;
    const DesktopEntry& e = Entry(f);
    if (!usable(e)) continue;
    // A StartupWMClass equal to either part of WM_CLASS wins before the Exec line is split.
    if (!e.wm_class.empty() && (base::EqualFoldASCII(e.wm_class, wm_class) ||
                                base::EqualFoldASCII(e.wm_class, wm_instance))) {
      return e;
    }
    // Otherwise the first word of Exec, or else TryExec, must have the program's base name. An
    // Exec line that fails to split only skips this test.
    auto argv = ExecArgv(e.exec);
    if (!exe_base.empty() && argv.ok() && BaseName(argv->front()) == exe_base) return e;
    if (!exe_base.empty() && !e.try_exec.empty() && BaseName(e.try_exec) == exe_base) return e;
  }
  return std::nullopt;
}

AppIdentity AppCatalog::ForProcess(int64_t pid, std::string_view wm_instance,
                                   std::string_view wm_class) {
  std::string exe = ProcessExe(pid);
  std::string exe_base(BaseName(exe));
  // When /proc/<pid>/exe cannot be read, the name from comm is used instead.
  if (exe_base.empty()) exe_base = ProcessName(pid);
  std::string key = exe_base + "\n" + std::string(wm_instance) + "\n" + std::string(wm_class);
  auto cached = by_key_.find(key);
  if (cached != by_key_.end()) {
    // On a hit exe is overwritten, because the cached identity may come from another process with
    // the same names.
    AppIdentity id = cached->second;
    id.exe = exe;
    return id;
  }
  AppIdentity id;
  id.exe = exe;
  if (auto entry = Match(exe_base, wm_instance, wm_class)) {
    id.name = entry->name;
    id.kind = entry->Kind();
  } else {
    id.name = !wm_class.empty() ? std::string(wm_class) : exe_base;
  }
  // A kind from the entry other than "app" is kept; otherwise the fixed lists decide, and browsers
  // are checked before terminals.
  if (id.kind.empty() || id.kind == "app") {
    if (IsBrowserProgram(exe_base)) {
      id.kind = "browser";
    } else if (In(kTerminals, exe_base)) {
      id.kind = "terminal";
    } else {
      id.kind = "app";
    }
  }
  by_key_[key] = id;
  return id;
}

std::optional<DesktopEntry> AppCatalog::Find(std::string_view name) {
  // Trims, lower-cases and drops a ".desktop" suffix, so " Firefox.desktop " looks for id
  // "firefox". An exact id in any folder beats a Name match, and unlike Match only Hidden rules an
  // entry out.
  std::string lower = base::ToLowerASCII(base::TrimSpace(name));
  if (lower.ends_with(".desktop")) lower.resize(lower.size() - 8);
  if (lower.empty()) return std::nullopt;
  for (const File& f : Files()) {
    if (f.id == lower && !Entry(f).hidden) return Entry(f);
  }
  for (const File& f : Files()) {
    const DesktopEntry& e = Entry(f);
    if (!e.hidden && base::ToLowerASCII(e.name) == lower) return e;
  }
  return std::nullopt;
}

}  // namespace hux
