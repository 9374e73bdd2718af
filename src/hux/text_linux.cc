// A window's text through AT-SPI, the accessibility bus of Linux desktops: the application
// whose process owns the window, its frame with the window's title, and the text of every
// element below it.
#include <atspi/atspi.h>
#include <dlfcn.h>

#include <cstdlib>
#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "hux/desktop.h"
#include "hux/x11_linux.h"

namespace hux {

namespace {

// The AT-SPI library, loaded when a window's text is asked for: linking it would load GLib,
// D-Bus and their kin at every start of hux, which runs once per request.
struct Atspi {
  decltype(&atspi_init) init;
  decltype(&atspi_set_timeout) set_timeout;
  decltype(&atspi_get_desktop) get_desktop;
  decltype(&atspi_accessible_get_child_count) child_count;
  decltype(&atspi_accessible_get_child_at_index) child_at_index;
  decltype(&atspi_accessible_get_process_id) process_id;
  decltype(&atspi_accessible_get_name) name;
  decltype(&atspi_accessible_get_role) role;
  decltype(&atspi_accessible_get_text_iface) text_iface;
  decltype(&atspi_text_get_character_count) character_count;
  decltype(&atspi_text_get_text) text;
  decltype(&g_object_unref) unref;
  decltype(&g_free) free;
  decltype(&g_clear_error) clear_error;

  // The library's functions; null when it is not installed.
  static const Atspi* Load() {
    static const Atspi* api = []() -> const Atspi* {
      void* lib = ::dlopen("libatspi.so.0", RTLD_NOW | RTLD_LOCAL);
      if (lib == nullptr) return nullptr;
      auto* a = new Atspi();
      bool ok = true;
      auto get = [&](auto& fn, const char* symbol) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, symbol));
        ok = ok && fn != nullptr;
      };
      get(a->init, "atspi_init");
      get(a->set_timeout, "atspi_set_timeout");
      get(a->get_desktop, "atspi_get_desktop");
      get(a->child_count, "atspi_accessible_get_child_count");
      get(a->child_at_index, "atspi_accessible_get_child_at_index");
      get(a->process_id, "atspi_accessible_get_process_id");
      get(a->name, "atspi_accessible_get_name");
      get(a->role, "atspi_accessible_get_role");
      get(a->text_iface, "atspi_accessible_get_text_iface");
      get(a->character_count, "atspi_text_get_character_count");
      get(a->text, "atspi_text_get_text");
      get(a->unref, "g_object_unref");
      get(a->free, "g_free");
      get(a->clear_error, "g_clear_error");
      if (!ok) {
        delete a;
        return nullptr;
      }
      return a;
    }();
    return api;
  }
};

// The most elements visited in one window: a page of a few thousand paragraphs fits.
constexpr int kMaxNodes = 20000;

// The loaded library while a window's text is read.
const Atspi* atspi = nullptr;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Whether an accessibility bus can be reached without starting one: AT-SPI would otherwise
// launch a D-Bus daemon of its own, or wait for a bus that is not there.
bool AccessibilityBusAvailable() {
  if (!Env("AT_SPI_BUS_ADDRESS").empty() || !Env("DBUS_SESSION_BUS_ADDRESS").empty()) {
    return true;
  }
  const std::string runtime = Env("XDG_RUNTIME_DIR");
  return !runtime.empty() && base::Exists(runtime + "/bus");
}

// Owns one GObject reference.
struct Ref {
  explicit Ref(void* p) : ptr(p) {}
  ~Ref() {
    if (ptr != nullptr) atspi->unref(ptr);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  void* ptr;
};

std::string TakeString(gchar* s) {
  if (s == nullptr) return "";
  std::string out(s);
  atspi->free(s);
  return out;
}

// Walks the accessibility tree below one frame and gathers its text.
class Collector {
 public:
  Collector(const base::Context& ctx, int64_t max_chars) : ctx_(ctx), max_chars_(max_chars) {}

  void Visit(AtspiAccessible* node, int depth) {
    if (Full() || depth > 64 || ++nodes_ > kMaxNodes || ctx_.Done()) return;
    GError* err = nullptr;
    // A web page's document is what its window is about; the browser's own controls are not.
    const AtspiRole role = atspi->role(node, &err);
    atspi->clear_error(&err);
    const bool document = role == ATSPI_ROLE_DOCUMENT_WEB && !in_document_;
    if (document) in_document_ = true;
    bool whole = false;  // the node's text already holds its children's
    AtspiText* text = atspi->text_iface(node);
    if (text != nullptr) {
      Ref hold(text);
      const gint count = atspi->character_count(text, &err);
      atspi->clear_error(&err);
      if (count > 0) {
        const std::string piece = TakeString(atspi->text(text, 0, count, &err));
        // Children that are not inline in the text stand in it as U+FFFC.
        whole = piece.find("\uFFFC") == std::string::npos;
        Add(piece);
      }
      atspi->clear_error(&err);
    }
    const gint children = atspi->child_count(node, &err);
    atspi->clear_error(&err);
    if (text == nullptr && children <= 0) {
      Add(TakeString(atspi->name(node, &err)));
      atspi->clear_error(&err);
    }
    for (gint i = 0; i < children && !whole && !Full(); ++i) {
      AtspiAccessible* child = atspi->child_at_index(node, i, &err);
      atspi->clear_error(&err);
      if (child == nullptr) continue;
      Ref hold(child);
      Visit(child, depth + 1);
    }
    if (document) in_document_ = false;
  }

  // The page's text when the window shows a web document, else all the window's text.
  const std::string& Text() const { return document_.empty() ? out_ : document_; }

 private:
  bool Full() const { return chars_ >= max_chars_; }

  void Add(const std::string& piece) {
    // Embedded objects stand in the parent's text as U+FFFC; their own text follows.
    std::string clean;
    for (const base::RuneAt& r : base::Runes(piece)) {
      if (r.rune != U'\uFFFC') base::EncodeRune(r.rune, &clean);
    }
    std::string_view trimmed = base::TrimSpace(clean);
    if (trimmed.empty()) return;
    for (std::string* out : {&out_, in_document_ ? &document_ : nullptr}) {
      if (out == nullptr) continue;
      if (!out->empty()) *out += '\n';
      *out += trimmed;
    }
    chars_ += static_cast<int64_t>(base::RuneCount(trimmed)) + 1;
  }

  const base::Context& ctx_;
  int64_t max_chars_;
  std::string out_;
  std::string document_;
  bool in_document_ = false;
  int64_t chars_ = 0;
  int nodes_ = 0;
};

// The frame of process `pid` titled `title` (or its only one); null when there is none.
AtspiAccessible* FindFrame(int64_t pid, std::string_view title) {
  GError* err = nullptr;
  AtspiAccessible* desktop = atspi->get_desktop(0);
  if (desktop == nullptr) return nullptr;
  Ref hold_desktop(desktop);
  const gint apps = atspi->child_count(desktop, &err);
  atspi->clear_error(&err);
  for (gint i = 0; i < apps; ++i) {
    AtspiAccessible* app = atspi->child_at_index(desktop, i, &err);
    atspi->clear_error(&err);
    if (app == nullptr) continue;
    Ref hold_app(app);
    const guint app_pid = atspi->process_id(app, &err);
    atspi->clear_error(&err);
    if (static_cast<int64_t>(app_pid) != pid) continue;
    const gint frames = atspi->child_count(app, &err);
    atspi->clear_error(&err);
    AtspiAccessible* only = nullptr;
    for (gint f = 0; f < frames; ++f) {
      AtspiAccessible* frame = atspi->child_at_index(app, f, &err);
      atspi->clear_error(&err);
      if (frame == nullptr) continue;
      const std::string name = TakeString(atspi->name(frame, &err));
      atspi->clear_error(&err);
      if (!name.empty() && (name == title || title.rfind(name, 0) == 0)) {
        if (only != nullptr) atspi->unref(only);
        return frame;
      }
      if (frames == 1) {
        only = frame;
      } else {
        atspi->unref(frame);
      }
    }
    if (only != nullptr) return only;
  }
  return nullptr;
}

}  // namespace

base::Result<std::string> WindowText(std::string_view id, int64_t max_chars, Budget& budget) {
  ASSIGN_OR_RETURN(xcb_window_t wid, ParseWindowId(id));
  ASSIGN_OR_RETURN(auto display, XDisplay::Open());
  AppCatalog apps;
  ASSIGN_OR_RETURN(std::vector<WindowInfo> windows, display->Windows(apps));
  const std::string want = fmt::format("0x{:x}", wid);
  const WindowInfo* window = nullptr;
  for (const WindowInfo& w : windows) {
    if (w.id == want) window = &w;
  }
  if (window == nullptr) {
    return base::Error("no window " + want + " is open (it may have closed)");
  }
  const std::string title =
      base::ClipRunes(base::ToValidUTF8(window->title), static_cast<size_t>(max_chars), "");
  budget.SetFallback(title + "\n");
  if (window->pid <= 0 || !AccessibilityBusAvailable()) return title;

  atspi = Atspi::Load();
  if (atspi == nullptr) return title;  // the library is not installed
  atspi->set_timeout(1000, 1000);
  if (atspi->init() < 0) return title;
  AtspiAccessible* frame = FindFrame(window->pid, window->title);
  if (frame == nullptr) return title;
  Ref hold(frame);
  Collector collector(budget.ctx(), max_chars);
  collector.Visit(frame, 0);
  std::string text = base::ClipRunes(collector.Text(), static_cast<size_t>(max_chars), "");
  if (base::TrimSpace(text).empty()) return title;
  return text;
}

}  // namespace hux
