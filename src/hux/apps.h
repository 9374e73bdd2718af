// Which application a window or a process belongs to: its display name from the installed
// desktop entries, its kind (browser, terminal, other), and the running processes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hux/desktop_entry.h"

namespace hux {

struct AppIdentity {
  std::string name;  // "Chromium", "XTerm"; never empty when anything is known
  std::string kind;  // "browser", "terminal" or "app"
  std::string exe;   // the program path, when readable
};

// The installed applications, read lazily and kept for the life of one command.
//
// Thread safety: one thread at a time.
class AppCatalog {
 public:
  // Reads the applications folders of $XDG_DATA_HOME and $XDG_DATA_DIRS (their defaults when
  // unset), the user's first.
  AppCatalog();

  // The application of process `pid` whose window says it is of class `wm_class` (instance and
  // class of WM_CLASS; either may be empty): the desktop entry whose file name, StartupWMClass
  // or program matches, else the window class, else the program's name.
  AppIdentity ForProcess(int64_t pid, std::string_view wm_instance, std::string_view wm_class);

  // The entry whose id (file name without ".desktop") or Name equals `name` without regard to
  // case; nothing when none does.
  std::optional<DesktopEntry> Find(std::string_view name);

  const std::vector<std::string>& Dirs() const { return dirs_; }

 private:
  struct File {
    std::string id;  // lower-cased stem
    std::string path;
  };
  const std::vector<File>& Files();
  const DesktopEntry& Entry(const File& f);
  std::optional<DesktopEntry> Match(std::string_view exe_base, std::string_view wm_instance,
                                    std::string_view wm_class);

  std::vector<std::string> dirs_;
  std::optional<std::vector<File>> files_;
  std::map<std::string, DesktopEntry> parsed_;
  std::map<std::string, AppIdentity> by_key_;
};

// The program path of process `pid` (/proc/<pid>/exe), or "" when it cannot be read.
std::string ProcessExe(int64_t pid);

// The short name of process `pid` (/proc/<pid>/comm), or "".
std::string ProcessName(int64_t pid);

// The last element of a path.
std::string_view BaseName(std::string_view path);

// True for the program names of well-known web browsers, and of those among them that speak
// the DevTools protocol (the Chromium family).
bool IsBrowserProgram(std::string_view exe_base);
bool IsChromiumProgram(std::string_view exe_base);

}  // namespace hux
