// What hux needs of the window system: the open windows, their changes, monitors, a window's
// text through the accessibility tree, and the clipboard. Each platform fills this in in its
// own file (x11_linux.cc and text_linux.cc on Linux).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "hux/cli.h"

namespace hux {

// One top-level window.
struct WindowInfo {
  std::string id;     // "0x1c00003"
  std::string title;  // as the window reports it (may be invalid UTF-8; encoders repair it)
  std::string app;    // the application's display name
  std::string kind;   // "browser", "terminal" or "app"
  int64_t pid = 0;    // 0 when the window does not say
  int64_t monitor = 0;
  bool focused = false;
  int64_t desktop = -1;  // virtual desktop; -1 when unknown or on every desktop
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
  std::string exe;  // the process's program path, when readable
};

// One attached monitor.
struct MonitorInfo {
  std::string name;
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
  bool primary = false;
};

// The open windows in the window manager's order, with the focused one marked. Fails with a
// clear line when there is no display ("no X11 display: ..."). Blocks on the display server;
// the caller's budget bounds it.
base::Result<std::vector<WindowInfo>> ListWindows();

// The attached monitors, primary first when the system says which one is.
base::Result<std::vector<MonitorInfo>> ListMonitors();

// The index (in `ListMonitors` order) of the monitor that holds the focused window's centre;
// the primary monitor's when no window has the focus.
base::Result<int64_t> ActiveMonitor();

// A change that `WatchWindows` reports.
struct WindowChange {
  std::string what;  // "active", "windows", "title", "desktop"
  std::string id;    // the window concerned, when one is
};

// Watches the windows, calling `on_change` for every change as it happens (no polling while
// nothing changes). Calls `ready` once the watch is set up. Returns only on failure (the display
// connection lost), when `on_change` returns false, or, when `output_fd` is not -1, as soon as
// that descriptor reports an error or a hang-up (the reader of the pipe it writes to is gone),
// so that a watch whose reader was killed does not wait for the next change to notice.
base::Result<void> WatchWindows(const std::function<void()>& ready,
                                const std::function<bool(const WindowChange&)>& on_change,
                                Millis interval, int output_fd = -1);

// The visible text of window `id` through the accessibility tree, at most `max_chars` code
// points. Sets `budget`'s fallback to the window's title first, so that running out of time
// answers with the title. When the application exposes no text, the title is the answer.
base::Result<std::string> WindowText(std::string_view id, int64_t max_chars, Budget& budget);

// The text on the clipboard; "" when it is empty.
base::Result<std::string> ClipboardText(const base::Context& ctx);

}  // namespace hux
