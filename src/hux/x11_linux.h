// The X11 connection behind desktop.h on Linux, for the files of this program that need more
// than the portable interface.
#pragma once

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "hux/apps.h"
#include "hux/desktop.h"

namespace hux {

// The window id of a command line ("0x1c00003" or decimal). Fails with "bad window id ...".
base::Result<xcb_window_t> ParseWindowId(std::string_view id);

// The index of the monitor holding the centre of the rectangle; 0 when none does.
int64_t MonitorOf(const std::vector<MonitorInfo>& monitors, int32_t x, int32_t y, uint32_t w,
                  uint32_t h);

// One connection to the display named by $DISPLAY, with the EWMH atoms interned.
//
// Thread safety: one thread at a time.
class XDisplay {
 public:
  // Fails with "no X11 display (DISPLAY is not set)", the Wayland line, or "cannot open the
  // X11 display ...". Blocks on the server.
  static base::Result<std::unique_ptr<XDisplay>> Open();
  ~XDisplay();

  xcb_connection_t* Connection() const;
  xcb_window_t Root() const;
  xcb_ewmh_connection_t* Ewmh() const;
  int ScreenNumber() const;
  bool Broken() const;

  // _NET_CLIENT_LIST; fails without an EWMH window manager.
  base::Result<std::vector<xcb_window_t>> ClientList();
  // _NET_ACTIVE_WINDOW, or XCB_NONE.
  xcb_window_t ActiveWindow();
  std::vector<MonitorInfo> Monitors();
  // Every managed window described (windows that close meanwhile are left out).
  base::Result<std::vector<WindowInfo>> Windows(AppCatalog& apps);
  // Sets this client's event mask on window `w`.
  void Listen(xcb_window_t w, uint32_t mask);

 private:
  XDisplay();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hux
