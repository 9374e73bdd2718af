// hux_xwin: a tiny X11 client the hux tests drive over its standard input, one command a line,
// each answered with one line ("ok", a window id, or "error: ..."):
//   open <title>          maps a new window with that title (\xHH escapes give any bytes);
//                         answers its id
//   open-long <bytes>     maps a window whose title is that many letters
//   title <id> <title>    sets a window's title
//   activate <id>         asks the window manager to focus the window (_NET_ACTIVE_WINDOW)
//   close <id>            destroys the window
// Windows have the class "huxtest"/"HuxTest" and this process's pid. The program ends at the
// end of its input.
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include <unistd.h>

namespace {

xcb_connection_t* c;
xcb_screen_t* screen;

xcb_atom_t Atom(const char* name) {
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  xcb_atom_t a = r != nullptr ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(r);
  return a;
}

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
      out += static_cast<char>(std::strtol(s.substr(i + 2, 2).c_str(), nullptr, 16));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

void SetTitle(xcb_window_t w, const std::string& title) {
  static const xcb_atom_t net_wm_name = Atom("_NET_WM_NAME");
  static const xcb_atom_t utf8 = Atom("UTF8_STRING");
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, net_wm_name, utf8, 8,
                      static_cast<uint32_t>(title.size()), title.data());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<uint32_t>(title.size()), title.data());
}

xcb_window_t Open(const std::string& title) {
  static const xcb_atom_t net_wm_pid = Atom("_NET_WM_PID");
  static const xcb_atom_t cardinal = XCB_ATOM_CARDINAL;
  xcb_window_t w = xcb_generate_id(c);
  uint32_t values[] = {screen->white_pixel};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 10, 10, 200, 120, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, values);
  SetTitle(w, title);
  const char klass[] = "huxtest\0HuxTest";
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      sizeof klass, klass);
  uint32_t pid = static_cast<uint32_t>(::getpid());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, net_wm_pid, cardinal, 32, 1, &pid);
  xcb_map_window(c, w);
  return w;
}

void Activate(xcb_window_t w) {
  static const xcb_atom_t active = Atom("_NET_ACTIVE_WINDOW");
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = w;
  ev.type = active;
  ev.data.data32[0] = 2;  // from a pager: window managers honour it without focus stealing rules
  ev.data.data32[1] = XCB_CURRENT_TIME;
  xcb_send_event(c, 0, screen->root,
                 XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                 reinterpret_cast<const char*>(&ev));
}

}  // namespace

int main() {
  int screen_number = 0;
  c = xcb_connect(nullptr, &screen_number);
  if (xcb_connection_has_error(c) != 0) {
    std::cout << "error: cannot open the display" << std::endl;
    return 1;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number; ++i) xcb_screen_next(&it);
  screen = it.data;
  std::string line;
  while (std::getline(std::cin, line)) {
    const size_t sp = line.find(' ');
    const std::string cmd = line.substr(0, sp);
    const std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    const size_t sp2 = rest.find(' ');
    const auto id = static_cast<xcb_window_t>(std::strtoul(rest.c_str(), nullptr, 0));
    std::string answer = "ok";
    char buf[32];
    if (cmd == "open" || cmd == "open-long") {
      const std::string title = cmd == "open"
                                    ? Unescape(rest)
                                    : std::string(std::strtoul(rest.c_str(), nullptr, 10), 'a');
      std::snprintf(buf, sizeof buf, "0x%x", Open(title));
      answer = buf;
    } else if (cmd == "title") {
      SetTitle(id, sp2 == std::string::npos ? "" : Unescape(rest.substr(sp2 + 1)));
    } else if (cmd == "activate") {
      Activate(id);
    } else if (cmd == "close") {
      xcb_destroy_window(c, id);
    } else {
      answer = "error: unknown command " + cmd;
    }
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // round trip: done
    std::cout << answer << std::endl;
  }
  xcb_disconnect(c);
  return 0;
}
