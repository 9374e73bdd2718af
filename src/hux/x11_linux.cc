// The windows of an X11 desktop through libxcb and the EWMH properties the window manager
// publishes on the root window and on each client window.
#include <poll.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/errno_text.h"
#include "base/sort.h"
#include "base/unicode.h"
#include "hux/apps.h"
#include "hux/desktop.h"
#include "hux/x11_linux.h"

namespace hux {

namespace {

// The longest title read, in 32-bit units of a property (64 KiB): a window may set a title of
// any size, and nobody reads past this.
constexpr uint32_t kMaxTitleWords = 16 * 1024;

template <typename T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
// Replies and events from libxcb are allocated with malloc and must be released with free. XReply
// gives each one unique_ptr ownership, so every early return below frees them.
template <typename T>
using XReply = std::unique_ptr<T, FreeDeleter<T>>;

// Gives an empty string both when the variable is unset and when it is set to nothing, so callers
// treat the two alike.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Text of a property: UTF-8 as it is (cut before a partial character), Latin-1 converted.
std::string PropertyText(xcb_get_property_reply_t* reply, bool latin1) {
  // Only 8-bit properties hold text. A missing reply or a 16- or 32-bit property yields an empty
  // string, which callers read as having no title.
  if (reply == nullptr || reply->format != 8) return "";
  const auto len = static_cast<size_t>(xcb_get_property_value_length(reply));
  std::string_view raw(static_cast<const char*>(xcb_get_property_value(reply)), len);
  if (!latin1) {
    std::string text(raw);
    // A title cut at the read limit may end inside a character: drop the partial one.
    if (reply->bytes_after > 0 && !text.empty()) {
      // This runs only when bytes_after shows the server held more than was read. It steps back
      // from the last byte to the start of the final character, and stops at byte 0 if no start
      // byte is found.
      size_t last = text.size() - 1;
      while (last > 0 && !base::RuneStart(text[last])) --last;
      const std::string_view tail = std::string_view(text).substr(last);
      // If the decoded width differs from the tail's length, the tail is an incomplete character
      // and is cut. For example, a read that ends after the first two bytes of a three-byte
      // character leaves a two-byte tail, which is dropped.
      if (base::DecodeRune(tail).width != tail.size()) text.resize(last);
    }
    return text;
  }
  std::string text;
  // Latin-1 byte values equal their code points, so each byte becomes one rune; bytes from 0x80 up
  // become two UTF-8 bytes.
  for (char c : raw) base::EncodeRune(static_cast<unsigned char>(c), &text);
  return text;
}

// Ids are printed as lowercase hex after 0x. This is the form WindowText compares against, and
// ParseWindowId reads it back.
std::string WindowIdText(xcb_window_t w) { return fmt::format("0x{:x}", w); }

}  // namespace

base::Result<xcb_window_t> ParseWindowId(std::string_view id) {
  std::string text(id);
  char* end = nullptr;
  // Clearing errno lets an overflow from strtoull be told apart from a value left by an earlier
  // call.
  errno = 0;
  // Base 0 accepts decimal as well as 0x hex, so "0x1c00003" and "29360131" name the same window.
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // The checks reject empty text, trailing characters, overflow, zero, and values wider than the
  // 32-bit xcb_window_t. A leading sign is also rejected, since strtoull would turn "-1" into a
  // huge value.
  if (text.empty() || end == nullptr || *end != '\0' || errno != 0 || v == 0 || v > 0xFFFFFFFFull ||
      text[0] == '-' || text[0] == '+') {
    // The echoed id is clipped to 64 bytes and made valid UTF-8, so odd input stays readable in
    // the message.
    return base::Error(
        fmt::format("bad window id \"{}\" (want an id from window list, such as "
                    "0x1c00003)",
                    base::ToValidUTF8(text.substr(0, 64))));
  }
  return static_cast<xcb_window_t>(v);
}

// The destructor wipes the EWMH atoms before disconnecting. ewmh_ready keeps a half-filled struct
// from being wiped when Open fails before the atoms are read. The connection is released even
// after a failed connect, because xcb_connect returns an error object in that case.
struct XDisplay::Impl {
  xcb_connection_t* c = nullptr;
  int screen_number = 0;
  xcb_screen_t* screen = nullptr;
  xcb_ewmh_connection_t ewmh{};
  bool ewmh_ready = false;

  ~Impl() {
    if (ewmh_ready) xcb_ewmh_connection_wipe(&ewmh);
    if (c != nullptr) xcb_disconnect(c);
  }
};

XDisplay::XDisplay() : impl_(std::make_unique<Impl>()) {}
XDisplay::~XDisplay() = default;

// DISPLAY and WAYLAND_DISPLAY are read only to give a clearer error; xcb_connect reads DISPLAY
// itself. Every failure after the connect returns while d owns the Impl, so the connection is
// closed on the way out.
base::Result<std::unique_ptr<XDisplay>> XDisplay::Open() {
  const std::string display = Env("DISPLAY");
  if (display.empty()) {
    if (!Env("WAYLAND_DISPLAY").empty()) {
      return base::Error(
          "a Wayland session without X11 access: window commands need XWayland "
          "(DISPLAY is not set)");
    }
    return base::Error("no X11 display (DISPLAY is not set)");
  }
  auto d = std::unique_ptr<XDisplay>(new XDisplay());
  Impl& x = *d->impl_;
  x.c = xcb_connect(nullptr, &x.screen_number);
  if (xcb_connection_has_error(x.c) != 0) {
    return base::Error(fmt::format("cannot open the X11 display \"{}\"", display));
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(x.c));
  // This advances to the screen that the display string names, for example 1 for ":0.1". If there
  // are fewer screens than that, rem ends at 0.
  for (int i = 0; it.rem > 0 && i < x.screen_number; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return base::Error(fmt::format("display \"{}\" has no such screen", display));
  x.screen = it.data;
  xcb_intern_atom_cookie_t* cookies = xcb_ewmh_init_atoms(x.c, &x.ewmh);
  // The atom requests are sent together and answered together; a result of 0 means they could not
  // be read.
  if (xcb_ewmh_init_atoms_replies(&x.ewmh, cookies, nullptr) == 0) {
    return base::Error(fmt::format("display \"{}\": cannot read the EWMH atoms", display));
  }
  x.ewmh_ready = true;
  return d;
}

xcb_connection_t* XDisplay::Connection() const { return impl_->c; }
// screen is set only by a successful Open, which is the only way an XDisplay is handed out.
xcb_window_t XDisplay::Root() const { return impl_->screen->root; }
xcb_ewmh_connection_t* XDisplay::Ewmh() const { return &impl_->ewmh; }
int XDisplay::ScreenNumber() const { return impl_->screen_number; }

// Once the connection fails, xcb keeps it in that state and every later reply comes back null.
// Callers use this to tell a lost display from a missing property.
bool XDisplay::Broken() const { return xcb_connection_has_error(impl_->c) != 0; }

// Reads _NET_CLIENT_LIST from the root of this screen. A failed read is blamed on the connection
// when it is broken, and otherwise on a missing window manager.
base::Result<std::vector<xcb_window_t>> XDisplay::ClientList() {
  xcb_ewmh_get_windows_reply_t list;
  xcb_generic_error_t* err = nullptr;
  if (xcb_ewmh_get_client_list_reply(&impl_->ewmh,
                                     xcb_ewmh_get_client_list(&impl_->ewmh, impl_->screen_number),
                                     &list, &err) == 0) {
    std::free(err);
    if (Broken()) return base::Error("lost the connection to the X11 display");
    return base::Error(
        "no EWMH window manager is running (the root window has no _NET_CLIENT_LIST)");
  }
  // The ids are copied before the wipe frees the reply's buffer.
  std::vector<xcb_window_t> out(list.windows, list.windows + list.windows_len);
  xcb_ewmh_get_windows_reply_wipe(&list);
  return out;
}

// Gives XCB_NONE both when nothing has focus and when the property cannot be read.
xcb_window_t XDisplay::ActiveWindow() {
  xcb_window_t active = XCB_NONE;
  if (xcb_ewmh_get_active_window_reply(
          &impl_->ewmh, xcb_ewmh_get_active_window(&impl_->ewmh, impl_->screen_number), &active,
          nullptr) == 0) {
    return XCB_NONE;
  }
  return active;
}

std::vector<MonitorInfo> XDisplay::Monitors() {
  std::vector<MonitorInfo> out;
  xcb_connection_t* c = impl_->c;
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id);
  if (ext != nullptr && ext->present != 0) {
    // Announces RandR 1.5, the version that has GetMonitors; the reply is freed unused. The 1 in
    // the next request asks for active monitors only.
    XReply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    XReply<xcb_randr_get_monitors_reply_t> reply(
        xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, Root(), 1), nullptr));
    if (reply) {
      // All atom-name requests are sent inside the loop and answered in the loop after it, so the
      // names cost one round trip. names[i] lines up with out[i].
      std::vector<xcb_get_atom_name_cookie_t> names;
      for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
           xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* m = it.data;
        out.push_back({.x = m->x,
                       .y = m->y,
                       .width = m->width,
                       .height = m->height,
                       .primary = m->primary != 0});
        names.push_back(xcb_get_atom_name(c, m->name));
      }
      for (size_t i = 0; i < names.size(); ++i) {
        XReply<xcb_get_atom_name_reply_t> name(xcb_get_atom_name_reply(c, names[i], nullptr));
        // When a name lookup fails, that monitor keeps an empty name.
        if (name) {
          out[i].name.assign(xcb_get_atom_name_name(name.get()),
                             static_cast<size_t>(xcb_get_atom_name_name_length(name.get())));
        }
      }
    }
  }
  // With no RandR monitors, the whole screen becomes one primary monitor at origin 0,0.
  if (out.empty()) {
    out.push_back({.name = "screen",
                   .width = impl_->screen->width_in_pixels,
                   .height = impl_->screen->height_in_pixels,
                   .primary = true});
  }
  // Primary monitors move to the front and the others keep RandR's order. Index 0, the fallback of
  // MonitorOf and ActiveMonitor, is therefore the primary when one is reported.
  base::StablePartition(out, [](const MonitorInfo& m) { return m.primary; });
  return out;
}

// Returns the index of the first monitor whose rectangle holds the window's centre, or 0 when none
// does. Example: a window at x=1800 with width 400 has cx=2000, which falls on a monitor spanning
// 1920 to 3840. The sums are done in 64 bits so they cannot overflow 32.
int64_t MonitorOf(const std::vector<MonitorInfo>& monitors, int32_t x, int32_t y, uint32_t w,
                  uint32_t h) {
  const int64_t cx = int64_t{x} + w / 2, cy = int64_t{y} + h / 2;
  for (size_t i = 0; i < monitors.size(); ++i) {
    const MonitorInfo& m = monitors[i];
    if (cx >= m.x && cx < int64_t{m.x} + m.width && cy >= m.y && cy < int64_t{m.y} + m.height) {
      return static_cast<int64_t>(i);
    }
  }
  return 0;
}

// Yields one entry per client still open, in _NET_CLIENT_LIST order; the app fields come from the
// AppCatalog.
base::Result<std::vector<WindowInfo>> XDisplay::Windows(AppCatalog& apps) {
  ASSIGN_OR_RETURN(std::vector<xcb_window_t> clients, ClientList());
  xcb_connection_t* c = impl_->c;
  xcb_ewmh_connection_t* e = &impl_->ewmh;
  const xcb_window_t active = ActiveWindow();
  const std::vector<MonitorInfo> monitors = Monitors();

  // Every request for every window first, then the replies: one round trip in all.
  struct Cookies {
    xcb_get_property_cookie_t net_name, name, pid, wm_class, desktop;
    xcb_get_geometry_cookie_t geometry;
    xcb_translate_coordinates_cookie_t origin;
  };
  std::vector<Cookies> cookies;
  cookies.reserve(clients.size());
  // Titles are read up to kMaxTitleWords and WM_CLASS up to 256 units. WM_NAME is asked for with
  // any type; _NET_WM_NAME only as UTF8_STRING. The origin is translated to root coordinates
  // because a geometry's x and y are relative to the parent window.
  for (xcb_window_t w : clients) {
    cookies.push_back({
        .net_name = xcb_get_property(c, 0, w, e->_NET_WM_NAME, e->UTF8_STRING, 0, kMaxTitleWords),
        .name = xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0,
                                 kMaxTitleWords),
        .pid = xcb_ewmh_get_wm_pid(e, w),
        .wm_class = xcb_get_property(c, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256),
        .desktop = xcb_ewmh_get_wm_desktop(e, w),
        .geometry = xcb_get_geometry(c, w),
        .origin = xcb_translate_coordinates(c, w, Root(), 0, 0),
    });
  }
  std::vector<WindowInfo> out;
  for (size_t i = 0; i < clients.size(); ++i) {
    const Cookies& k = cookies[i];
    // Every reply is collected before the closed-window check, so each cookie is consumed and its
    // reply freed.
    XReply<xcb_get_property_reply_t> net_name(xcb_get_property_reply(c, k.net_name, nullptr));
    XReply<xcb_get_property_reply_t> name(xcb_get_property_reply(c, k.name, nullptr));
    uint32_t pid = 0;
    const bool has_pid = xcb_ewmh_get_wm_pid_reply(e, k.pid, &pid, nullptr) != 0;
    XReply<xcb_get_property_reply_t> wm_class(xcb_get_property_reply(c, k.wm_class, nullptr));
    uint32_t desktop = 0;
    const bool has_desktop = xcb_ewmh_get_wm_desktop_reply(e, k.desktop, &desktop, nullptr) != 0;
    XReply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, k.geometry, nullptr));
    XReply<xcb_translate_coordinates_reply_t> origin(
        xcb_translate_coordinates_reply(c, k.origin, nullptr));
    // A window that closed since the list was read answers none of these: it is gone.
    if (!geometry) continue;

    WindowInfo info;
    info.id = WindowIdText(clients[i]);
    // _NET_WM_NAME wins. WM_NAME is converted from Latin-1 when its type is STRING and taken as
    // UTF-8 otherwise.
    info.title = PropertyText(net_name.get(), false);
    if (info.title.empty() && name) {
      info.title = PropertyText(name.get(), name->type == XCB_ATOM_STRING);
    }
    // 0 stands for a window that publishes no _NET_WM_PID.
    info.pid = has_pid ? pid : 0;
    info.focused = clients[i] == active;
    // EWMH uses 0xFFFFFFFF for a window shown on all desktops. That case and a missing property
    // both become -1.
    info.desktop = has_desktop && desktop != 0xFFFFFFFF ? int64_t{desktop} : -1;
    info.width = geometry->width;
    info.height = geometry->height;
    // Without an origin reply, x and y keep the WindowInfo defaults.
    if (origin) {
      info.x = origin->dst_x;
      info.y = origin->dst_y;
    }
    info.monitor = MonitorOf(monitors, info.x, info.y, info.width, info.height);
    std::string instance, klass;
    // WM_CLASS holds two NUL-ended strings, instance then class. "term\0Term\0" gives instance
    // "term" and class "Term"; with no NUL there is only an instance.
    if (wm_class && wm_class->format == 8) {
      std::string_view v(static_cast<const char*>(xcb_get_property_value(wm_class.get())),
                         static_cast<size_t>(xcb_get_property_value_length(wm_class.get())));
      const size_t nul = v.find('\0');
      instance = std::string(v.substr(0, nul));
      if (nul != std::string_view::npos) {
        std::string_view rest = v.substr(nul + 1);
        klass = std::string(rest.substr(0, rest.find('\0')));
      }
    }
    // Property bytes carry no encoding guarantee, so both strings are made valid UTF-8 before the
    // lookup.
    AppIdentity app =
        apps.ForProcess(info.pid, base::ToValidUTF8(instance), base::ToValidUTF8(klass));
    info.app = app.name;
    info.kind = app.kind;
    info.exe = app.exe;
    out.push_back(std::move(info));
  }
  // A lost connection makes every reply null, which the loop takes for closed windows. This check
  // turns that silently short list into an error.
  if (Broken()) return base::Error("lost the connection to the X11 display");
  return out;
}

// Sets this client's event mask on w, replacing any earlier one, so NO_EVENT stops the
// notifications. The request waits in the buffer until the next flush.
void XDisplay::Listen(xcb_window_t w, uint32_t mask) {
  xcb_change_window_attributes(impl_->c, w, XCB_CW_EVENT_MASK, &mask);
}

// Each call opens and closes its own connection.
base::Result<std::vector<WindowInfo>> ListWindows() {
  ASSIGN_OR_RETURN(auto display, XDisplay::Open());
  AppCatalog apps;
  return display->Windows(apps);
}

base::Result<std::vector<MonitorInfo>> ListMonitors() {
  ASSIGN_OR_RETURN(auto display, XDisplay::Open());
  return display->Monitors();
}

// Falls back to monitor 0 when nothing has focus or the focused window's geometry cannot be read.
base::Result<int64_t> ActiveMonitor() {
  ASSIGN_OR_RETURN(auto display, XDisplay::Open());
  const std::vector<MonitorInfo> monitors = display->Monitors();
  const xcb_window_t active = display->ActiveWindow();
  if (active != XCB_NONE) {
    xcb_connection_t* c = display->Connection();
    XReply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, active), nullptr));
    XReply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
        c, xcb_translate_coordinates(c, active, display->Root(), 0, 0), nullptr));
    if (geometry && origin) {
      return MonitorOf(monitors, origin->dst_x, origin->dst_y, geometry->width, geometry->height);
    }
  }
  return int64_t{0};
}

// ready runs only after the root and focused-window listening are flushed, so changes from then on
// are seen. The watch ends with success when on_change returns false or output_fd reports an error
// or hang-up.
base::Result<void> WatchWindows(const std::function<void()>& ready,
                                const std::function<bool(const WindowChange&)>& on_change,
                                Millis interval, int output_fd) {
  ASSIGN_OR_RETURN(auto display, XDisplay::Open());
  xcb_connection_t* c = display->Connection();
  xcb_ewmh_connection_t* e = display->Ewmh();
  display->Listen(display->Root(), XCB_EVENT_MASK_PROPERTY_CHANGE);
  ASSIGN_OR_RETURN(std::vector<xcb_window_t> clients, display->ClientList());
  xcb_window_t active = display->ActiveWindow();
  // Title changes are watched on the focused window only: that is the title that matters.
  if (active != XCB_NONE) display->Listen(active, XCB_EVENT_MASK_PROPERTY_CHANGE);
  xcb_flush(c);
  ready();

  using Clock = std::chrono::steady_clock;
  // min() marks that no line has been reported yet.
  Clock::time_point last_line = Clock::time_point::min();
  std::optional<WindowChange> pending;
  // Lines are spaced at least `interval` apart: the first change after a quiet spell is
  // reported at once, later ones in the same spell are merged into one line at its end.
  auto report = [&](WindowChange change) -> bool {
    const auto now = Clock::now();
    if (last_line == Clock::time_point::min() || now - last_line >= interval) {
      last_line = now;
      pending.reset();
      return on_change(change);
    }
    // Only the latest change of a spell is kept. With an interval of 500 ms, a change at 0 ms is
    // reported at once; changes at 100 and 300 ms leave just the later one, reported near 500 ms.
    pending = std::move(change);
    return true;
  };

  for (;;) {
    // All queued events are drained before polling, since xcb may already hold events read from
    // the socket that poll would not signal.
    while (xcb_generic_event_t* raw = xcb_poll_for_event(c)) {
      XReply<xcb_generic_event_t> ev(raw);
      // The 0x7F mask clears the bit set on events delivered through SendEvent.
      if ((ev->response_type & 0x7F) != XCB_PROPERTY_NOTIFY) continue;
      const auto* pn = reinterpret_cast<const xcb_property_notify_event_t*>(ev.get());
      std::optional<WindowChange> change;
      if (pn->window == display->Root() && pn->atom == e->_NET_ACTIVE_WINDOW) {
        const xcb_window_t now_active = display->ActiveWindow();
        // A notification that leaves the same window focused reports nothing.
        if (now_active == active) continue;
        // The old focused window is unwatched so its title changes stop arriving.
        if (active != XCB_NONE) display->Listen(active, XCB_EVENT_MASK_NO_EVENT);
        active = now_active;
        if (active != XCB_NONE) display->Listen(active, XCB_EVENT_MASK_PROPERTY_CHANGE);
        // The id is empty when focus moves to no window.
        change = WindowChange{"active", active != XCB_NONE ? WindowIdText(active) : ""};
      } else if (pn->window == display->Root() && pn->atom == e->_NET_CLIENT_LIST) {
        change = WindowChange{"windows", ""};
      } else if (pn->window == display->Root() && pn->atom == e->_NET_CURRENT_DESKTOP) {
        change = WindowChange{"desktop", ""};
      } else if (pn->window == active &&
                 (pn->atom == e->_NET_WM_NAME || pn->atom == XCB_ATOM_WM_NAME)) {
        change = WindowChange{"title", WindowIdText(active)};
      }
      if (change && !report(std::move(*change))) return base::Ok();
    }
    // Flushes any Listen requests queued above before sleeping.
    xcb_flush(c);
    if (display->Broken()) return base::Error("lost the connection to the X11 display");
    int timeout = -1;
    if (pending) {
      const auto due = last_line + interval;
      // Waits until the spell ends. The extra millisecond covers duration_cast truncating, so 12.6
      // ms left waits 13, not 12. An overdue spell waits 0.
      timeout = static_cast<int>(
          std::max<int64_t>(0, std::chrono::duration_cast<Millis>(due - Clock::now()).count() + 1));
    }
    // The output is polled for nothing: only an error or a hang-up wakes the watch for it.
    pollfd pfds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {output_fd, 0, 0}};
    // A negative output_fd means no output to watch, so only the X socket is polled.
    int rc = ::poll(pfds, output_fd >= 0 ? 2 : 1, timeout);
    if (rc < 0 && errno != EINTR) return base::Error("poll: " + base::ErrnoText(errno));
    if (rc > 0 && pfds[1].revents != 0) return base::Ok();
    // A timeout with a pending change ends the spell: that change is reported and starts a new
    // spacing interval.
    if (rc == 0 && pending) {
      WindowChange change = std::move(*pending);
      pending.reset();
      last_line = Clock::now();
      if (!on_change(change)) return base::Ok();
    }
  }
}

// Asks the CLIPBOARD owner to convert to UTF8_STRING into a property on a hidden window, then
// waits for SelectionNotify. It polls every 20 ms until ctx expires. The result is empty when
// there is no owner or the owner declines.
base::Result<std::string> ClipboardText(const base::Context& ctx) {
  ASSIGN_OR_RETURN(auto display, XDisplay::Open());
  xcb_connection_t* c = display->Connection();
  auto intern = [&](std::string_view name) {
    XReply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.data()), nullptr));
    // A failed intern yields XCB_ATOM_NONE.
    return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  };
  const xcb_atom_t clipboard = intern("CLIPBOARD");
  const xcb_atom_t incr = intern("INCR");
  const xcb_atom_t target = intern("HUX_CLIPBOARD");
  XReply<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard), nullptr));
  if (!owner || owner->owner == XCB_NONE) return std::string();

  const xcb_window_t w = xcb_generate_id(c);
  const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  // The conversion needs a requestor window; an input-only 1x1 window is never drawn.
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, display->Root(), 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  xcb_convert_selection(c, w, clipboard, display->Ewmh()->UTF8_STRING, target, XCB_CURRENT_TIME);
  xcb_flush(c);
  for (;;) {
    while (xcb_generic_event_t* raw = xcb_poll_for_event(c)) {
      XReply<xcb_generic_event_t> ev(raw);
      if ((ev->response_type & 0x7F) != XCB_SELECTION_NOTIFY) continue;
      const auto* sn = reinterpret_cast<const xcb_selection_notify_event_t*>(ev.get());
      if (sn->property == XCB_NONE) return std::string();  // no text on offer
      // Reads up to 4M 32-bit units, and the delete flag removes the property once read.
      XReply<xcb_get_property_reply_t> value(xcb_get_property_reply(
          c, xcb_get_property(c, 1, w, target, XCB_GET_PROPERTY_TYPE_ANY, 0, 4 * 1024 * 1024),
          nullptr));
      if (!value) return base::Error("the clipboard's owner sent nothing readable");
      // INCR means the owner will send the text in chunks, which is not read here.
      if (value->type == incr) return base::Error("the clipboard holds too much text to read");
      return PropertyText(value.get(), value->type == XCB_ATOM_STRING);
    }
    if (display->Broken()) return base::Error("lost the connection to the X11 display");
    // ctx is checked on every 20 ms pass, so a silent owner cannot hold the call past its
    // deadline.
    if (auto err = ctx.Err()) return base::Error("the clipboard's owner did not answer in time");
    pollfd pfd{xcb_get_file_descriptor(c), POLLIN, 0};
    (void)::poll(&pfd, 1, 20);
  }
}

}  // namespace hux
