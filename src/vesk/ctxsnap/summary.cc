#include "vesk/ctxsnap/summary.h"

#include <fmt/format.h>

#include <cstddef>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "vesk/ctxsnap/text.h"

namespace vesk::ctxsnap {

namespace {

const std::vector<core::Window> kNoWindows;
const std::vector<core::Tab> kNoTabs;

// Values in order of their keys' first appearance, with lookup by key.
template <typename V>
class OrderedMap {
 public:
  V& operator[](std::string_view key) {
    auto [it, added] = index_.try_emplace(key, items_.size());
    if (added) items_.emplace_back(key, V{});
    return items_[it->second].second;
  }
  const V* Find(std::string_view key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }
  const std::vector<std::pair<std::string_view, V>>& Items() const { return items_; }

 private:
  std::unordered_map<std::string_view, size_t> index_;
  std::vector<std::pair<std::string_view, V>> items_;
};

// One application's entry after " · Open: ".
void AppendEntry(std::string& out, std::string_view app,
                 const std::vector<std::string_view>* titles, int windows) {
  if (titles != nullptr && !titles->empty()) {
    out += fmt::format("{}({} tabs: ", app, titles->size());
    for (size_t i = 0; i < titles->size() && i < 3; ++i) {
      if (i > 0) out += ", ";
      out += (*titles)[i];
    }
    if (titles->size() >= 4) out += ", \u2026";
    out += ')';
    return;
  }
  if (windows > 1) {
    out += fmt::format("{}({} windows)", app, windows);
    return;
  }
  out += app;
}

}  // namespace

bool IsSelf(const core::Window& window) {
  std::string_view app = window.app;
  if (app.ends_with(".exe")) app.remove_suffix(4);
  std::string name = internal::LowerName(app);
  return name == "vesk" || name == "vesk-ui" || name == "veskmac" || name == "vesk.winui";
}

const core::Tab* MatchingTab(const std::vector<core::Tab>& tabs, const core::Window& window) {
  const core::Tab* fallback = nullptr;
  for (const core::Tab& tab : tabs) {
    if (tab.app != window.app || !tab.active) continue;
    if (tab.title == window.title ||
        (!tab.title.empty() && std::string_view(window.title).starts_with(tab.title))) {
      return &tab;
    }
    if (fallback == nullptr && !tab.id.empty()) fallback = &tab;
  }
  return fallback;
}

core::Foreground ForegroundOf(const std::vector<core::Window>& windows,
                              const std::vector<core::Tab>& tabs) {
  core::Foreground fg;
  for (const core::Window& w : windows) {
    if (!w.focused) continue;
    fg.app = w.app;
    fg.pid = w.pid;
    fg.title = w.title;
    fg.kind = w.kind;
    if (w.kind == "browser") {
      if (const core::Tab* tab = MatchingTab(tabs, w)) fg.url = tab->url;
    }
    break;
  }
  return fg;
}

std::string Summarize(const core::Snapshot& snapshot) {
  const core::Foreground& fg = snapshot.foreground;
  std::string out;
  if (fg.app.empty()) {
    out = "Foreground: unknown";
  } else {
    out = fmt::format("Foreground: {} \u2192 \u201c{}\u201d", fg.app, fg.title);
    if (!fg.url.empty()) out += fmt::format(" ({})", fg.url);
  }

  const auto& windows = snapshot.windows ? *snapshot.windows : kNoWindows;
  const auto& tabs = snapshot.tabs ? *snapshot.tabs : kNoTabs;

  OrderedMap<int> groups;  // unfocused windows per application
  for (const core::Window& w : windows) {
    if (!w.focused) ++groups[w.app];
  }
  OrderedMap<std::vector<std::string_view>> titles;  // titled tabs per application
  for (const core::Tab& t : tabs) {
    if (!t.title.empty()) titles[t.app].push_back(t.title);
  }
  for (const auto& [app, list] : titles.Items()) {
    if (groups.Find(app) == nullptr && app != fg.app) groups[app] = 0;
  }

  const std::vector<std::string_view>* fg_titles = titles.Find(fg.app);
  bool fg_has_titles = fg_titles != nullptr && !fg_titles->empty();
  if (groups.Items().empty() && !fg_has_titles) return out;

  out += " \u00b7 Open: ";
  std::unordered_set<std::string_view> listed;
  bool first = true;
  auto add = [&](std::string_view app, int count) {
    if (!listed.insert(app).second) return;
    if (!first) out += ", ";
    first = false;
    AppendEntry(out, app, titles.Find(app), count);
  };
  if (fg_has_titles) add(fg.app, 0);
  for (const auto& [app, count] : groups.Items()) add(app, count);
  return out;
}

}  // namespace vesk::ctxsnap
