/*
 * Reads the [Desktop Entry] group of a desktop file into a DesktopEntry and splits its Exec= value
 * into an argument vector. ParseDesktopEntry runs each value through Unescape before storing it.
 * ExecArgv therefore gets a value whose desktop-file escapes are already resolved, and only its
 * own quoting and field codes remain. Kind classifies a parsed entry by its categories alone.
 */
#include "hux/desktop_entry.h"

#include <algorithm>

#include "base/strings.h"

namespace hux {

namespace {

// A backslash at the very end is kept, and an unknown escape keeps both characters, so "a\sb\q"
// becomes "a b\q".
std::string Unescape(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    switch (value[++i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        out += '\\';
        out += value[i];
    }
  }
  return out;
}

}  // namespace

bool DesktopEntry::HasCategory(std::string_view category) const {
  return std::find(categories.begin(), categories.end(), category) != categories.end();
}

std::string DesktopEntry::Kind() const {
  // Browser is checked first, so an entry listing both WebBrowser and TerminalEmulator is a
  // "browser".
  if (HasCategory("WebBrowser")) return "browser";
  if (HasCategory("TerminalEmulator")) return "terminal";
  return "app";
}

DesktopEntry ParseDesktopEntry(std::string_view text) {
  DesktopEntry e;
  bool in_group = false;
  for (const std::string& raw : base::Split(text, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Any other group header switches reading off until [Desktop Entry] appears again.
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = base::TrimSpace(line.substr(0, eq));
    std::string value = Unescape(base::TrimSpace(line.substr(eq + 1)));
    // Keys match exactly, so localised keys such as "Name[de]" fall through every branch. A
    // repeated key overwrites the earlier value, except Categories, which appends.
    if (key == "Type") {
      e.type = value;
    } else if (key == "Name") {
      e.name = value;
    } else if (key == "Exec") {
      e.exec = value;
    } else if (key == "TryExec") {
      e.try_exec = value;
    } else if (key == "StartupWMClass") {
      e.wm_class = value;
    } else if (key == "Categories") {
      for (std::string& c : base::Split(value, ";")) {
        if (!c.empty()) e.categories.push_back(std::move(c));
      }
    } else if (key == "Terminal") {
      e.terminal = value == "true";
    } else if (key == "NoDisplay") {
      e.no_display = value == "true";
    } else if (key == "Hidden") {
      e.hidden = value == "true";
    }
  }
  return e;
}

base::Result<std::vector<std::string>> ExecArgv(std::string_view exec) {
  std::vector<std::string> argv;
  std::string word;
  bool in_word = false;
  bool quoted = false;
  auto end_word = [&] {
    // A word that held only field codes is dropped, as the codes expand to nothing here.
    if (in_word && !(word.empty() && !quoted)) argv.push_back(word);
    word.clear();
    in_word = false;
    quoted = false;
  };
  bool in_quotes = false;
  for (size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    // Inside quotes a backslash escapes only ", `, $ and \; any other backslash is kept literally.
    if (in_quotes) {
      if (c == '"') {
        in_quotes = false;
      } else if (c == '\\' && i + 1 < exec.size() &&
                 std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos) {
        word += exec[++i];
      } else {
        word += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t') {
      end_word();
      continue;
    }
    in_word = true;
    if (c == '"') {
      in_quotes = true;
      quoted = true;
    } else if (c == '%' && i + 1 < exec.size()) {
      if (exec[++i] == '%') word += '%';
    } else {
      word += c;
    }
  }
  if (in_quotes) return base::Error("Exec= has an unclosed quote");
  end_word();
  if (argv.empty()) return base::Error("Exec= is empty");
  return argv;
}

}  // namespace hux
