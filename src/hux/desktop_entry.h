// Desktop entries (the ".desktop" files freedesktop.org describes) that name the
// installed applications: their display name, category and how to start them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hux {

struct DesktopEntry {
  std::string id;  // the file name without ".desktop"
  std::string path;
  std::string type;  // "Application", "Link", ...
  std::string name;  // Name=, unlocalised
  std::string exec;  // Exec=, unescaped
  std::string try_exec;
  std::string wm_class;  // StartupWMClass=
  std::vector<std::string> categories;
  bool terminal = false;
  bool no_display = false;
  bool hidden = false;

  bool HasCategory(std::string_view category) const;
  // "browser" for web browsers, "terminal" for terminal emulators, else "app".
  std::string Kind() const;
};

// The [Desktop Entry] group of a desktop file's text; other groups and malformed lines are
// ignored. Values are unescaped (\s \n \t \r \\).
DesktopEntry ParseDesktopEntry(std::string_view text);

// The argument vector of an Exec= value: words split at blanks, double-quoted words with their
// backslash escapes resolved, field codes (%f %U ...) removed and "%%" made "%". Fails on an
// unclosed quote or an empty command ("Exec= is empty").
base::Result<std::vector<std::string>> ExecArgv(std::string_view exec);

}  // namespace hux
