/*
 * Turns window, tab and change records into the JSON lines the daemon decodes, or into lines a
 * person reads. Each JSON encoder builds one array or object, marshals it and appends one line
 * feed. Titles, application names and URLs pass through ToValidUTF8 before they are stored or
 * formatted; ids and kinds are written unchanged.
 */
#include "hux/output.h"

#include <fmt/format.h>

#include "base/format.h"
#include "base/json.h"
#include "base/unicode.h"

namespace hux {

std::string WindowsJson(const std::vector<WindowInfo>& windows) {
  base::OrderedJson list = base::OrderedJson::array();
  for (const WindowInfo& w : windows) {
    base::OrderedJson j;
    j["id"] = w.id;
    j["title"] = base::ToValidUTF8(w.title);
    j["app"] = base::ToValidUTF8(w.app);
    j["pid"] = w.pid;
    j["monitor"] = w.monitor;
    j["focused"] = w.focused;
    j["kind"] = w.kind;
    j["desktop"] = w.desktop;
    list.push_back(std::move(j));
  }
  return base::Marshal(list) + "\n";
}

std::string WindowsText(const std::vector<WindowInfo>& windows) {
  // The text forms answer an empty list with a sentence rather than empty output; the JSON forms
  // still marshal an empty array.
  if (windows.empty()) return "no open windows\n";
  std::string out;
  for (const WindowInfo& w : windows) {
    out +=
        fmt::format("{}  {}  {}{}  (pid {}, monitor {}, {}x{} at {},{})\n", w.id,
                    base::ToValidUTF8(w.app), base::Quote(base::ToValidUTF8(w.title)),
                    w.focused ? "  [focused]" : "", w.pid, w.monitor, w.width, w.height, w.x, w.y);
  }
  return out;
}

std::string TabsJson(const std::vector<TabInfo>& tabs) {
  base::OrderedJson list = base::OrderedJson::array();
  for (const TabInfo& t : tabs) {
    base::OrderedJson j;
    j["id"] = t.id;
    j["app"] = base::ToValidUTF8(t.app);
    j["window"] = t.window;
    j["title"] = base::ToValidUTF8(t.title);
    j["url"] = base::ToValidUTF8(t.url);
    j["active"] = t.active;
    list.push_back(std::move(j));
  }
  return base::Marshal(list) + "\n";
}

std::string TabsText(const std::vector<TabInfo>& tabs) {
  if (tabs.empty()) {
    return "no browser tabs (Chromium-family browsers show theirs when started with "
           "--remote-debugging-port)\n";
  }
  std::string out;
  for (const TabInfo& t : tabs) {
    out += fmt::format("{}  {}  {}  {}{}\n", t.id, base::ToValidUTF8(t.app),
                       base::Quote(base::ToValidUTF8(t.title)), base::ToValidUTF8(t.url),
                       t.active ? "  [active]" : "");
  }
  return out;
}

std::string ChangeLine(const WindowChange& change) {
  base::OrderedJson j;
  j["change"] = change.what;
  // An empty id leaves the key out, giving {"change":"windows"} rather than an empty "id".
  if (!change.id.empty()) j["id"] = change.id;
  return base::Marshal(j) + "\n";
}

}  // namespace hux
