// How hux prints windows, tabs and change lines: JSON with the keys the daemon decodes
// (`id`, `title`, `app`, `pid`, `monitor`, `focused`, `kind` for windows; `id`, `app`,
// `window`, `title`, `url`, `active` for tabs), or lines a person reads. Text that is not valid
// UTF-8 (a window may set any bytes as its title) is repaired with U+FFFD.
#pragma once

#include <string>
#include <vector>

#include "hux/browser.h"
#include "hux/desktop.h"

namespace hux {

std::string WindowsJson(const std::vector<WindowInfo>& windows);
std::string WindowsText(const std::vector<WindowInfo>& windows);
std::string TabsJson(const std::vector<TabInfo>& tabs);
std::string TabsText(const std::vector<TabInfo>& tabs);
// One line of `watch window`: {"change":"active","id":"0x1c00003"} and a line feed.
std::string ChangeLine(const WindowChange& change);

}  // namespace hux
