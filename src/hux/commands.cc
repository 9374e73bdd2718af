/*
 * Builds the table of hux commands on Linux. Each entry pairs a route, a help line, the flags it
 * accepts, how many words it takes and a 5-second budget with a handler. Handlers check their own
 * flag values and then call platform functions for windows, browser tabs, audio, displays and
 * system facts, answering in text or JSON. Refuse and Fact adapt a reason or a plain function to
 * the handler signature. The tab commands find the browsers' DevTools endpoints afresh on each
 * call. The tab list also waits at most one second for the window list, to mark active tabs.
 */
#include "hux/commands.h"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "hux/browser.h"
#include "hux/desktop.h"
#include "hux/output.h"
#include "hux/platform.h"

#ifndef HUX_VERSION
// Used in the "version" answer when the build defines no version.
#define HUX_VERSION "0.0.0"
#endif

namespace hux {

namespace {

using Run = std::function<base::Result<std::string>(Invocation&)>;

// A command that this platform does not offer, answering with why.
Run Refuse(std::string why) {
  // Always fails, so Main prints "hux: <route>: not available on Linux: <why>" and the exit status
  // is 1.
  return [why = std::move(why)](Invocation&) -> base::Result<std::string> {
    return base::Error("not available on Linux: " + why);
  };
}

// A command whose answer does not depend on its words or flags.
Run Fact(std::function<base::Result<std::string>()> fn) {
  // Drops the Invocation; Main has already rejected any words or flags the entry does not accept.
  return [fn = std::move(fn)](Invocation&) { return fn(); };
}

// The open windows, or none when the display does not answer within `limit` (a hung X server
// must not cost a tab list its answer). The lookup thread is left behind when it overruns; the
// process ends soon after.
std::vector<WindowInfo> WindowsWithin(Millis limit) {
  // With no DISPLAY set, no thread is started and the answer is an empty list.
  if (std::getenv("DISPLAY") == nullptr) return {};
  // The detached thread holds its own shared_ptr, so this state lives on after an overrun returns.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::vector<WindowInfo> windows;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared] {
    auto windows = ListWindows();
    std::lock_guard lock(shared->mu);
    if (windows.ok()) shared->windows = std::move(*windows);
    shared->done = true;
    shared->cv.notify_all();
  }).detach();
  std::unique_lock lock(shared->mu);
  // Returns as soon as the lookup reports done, or once `limit` has passed.
  shared->cv.wait_for(lock, limit, [&] { return shared->done; });
  // Copies the windows while holding the lock, because the lookup thread writes them under the
  // same lock.
  return shared->done ? shared->windows : std::vector<WindowInfo>();
}

base::Result<std::string> WindowList(Invocation& inv) {
  ASSIGN_OR_RETURN(std::vector<WindowInfo> windows, ListWindows());
  return inv.args.Has("json") ? WindowsJson(windows) : WindowsText(windows);
}

base::Result<std::string> WindowTextCommand(Invocation& inv) {
  const std::string id = inv.args.Get("id");
  if (id.empty()) return base::Error("needs --id=<window id from window list>");
  // Defaults to 6000 characters and accepts 1 to 10,000,000. The budget is passed along so the
  // lookup can set its fallback or watch its deadline.
  ASSIGN_OR_RETURN(int64_t max_chars, IntFlag(inv.args, "max-chars", 6000, 1, 10'000'000));
  return WindowText(id, max_chars, *inv.budget);
}

base::Result<std::string> WatchWindow(Invocation& inv) {
  ASSIGN_OR_RETURN(Millis interval,
                   DurationFlag(inv.args, "interval", Millis(300), Millis(0), Millis(60000)));
  bool stdout_closed = false;
  // The first callback disarms the budget, so the watch can run past its 5-second limit. The
  // second writes each change to standard output straight away and returns false once a write
  // fails.
  RETURN_IF_ERROR(WatchWindows([&] { inv.budget->Disarm(); },
                               [&](const WindowChange& change) {
                                 stdout_closed = !WriteFd(1, ChangeLine(change));
                                 return !stdout_closed;
                               },
                               interval, /*output_fd=*/1));
  // Every change has already been written, so the empty answer makes Finish write nothing more.
  return std::string();
}

base::Result<std::string> TabList(Invocation& inv) {
  const std::string kind = inv.args.Has("kind") ? inv.args.Get("kind") : "all";
  if (kind != "browser" && kind != "terminal" && kind != "all") {
    return base::Error("--kind takes browser, terminal or all, not \"" + kind + "\"");
  }
  std::vector<TabInfo> tabs;
  if (kind != "terminal") {  // terminal windows have no tabs hux can see on Linux
    for (const DevToolsEndpoint& endpoint : FindDevToolsEndpoints()) {
      auto listed = ListTabs(inv.ctx(), endpoint);
      if (!listed.ok()) {
        // A browser that exited leaves its port file behind: nothing listens there any more.
        if (listed.error().Text().find("connection refused") != std::string::npos) continue;
        // Any other error ends the whole listing, including tabs already gathered from other
        // browsers.
        return listed.error();
      }
      tabs.insert(tabs.end(), listed->begin(), listed->end());
    }
  }
  // Skips the window lookup when there are no tabs. The one-second cap keeps a slow display from
  // using up the 5-second budget.
  if (!tabs.empty()) MarkActiveTabs(tabs, WindowsWithin(Millis(1000)));
  return inv.args.Has("json") ? TabsJson(tabs) : TabsText(tabs);
}

base::Result<std::string> TabRead(Invocation& inv) {
  const std::string id = inv.args.Get("id");
  if (id.empty()) return base::Error("needs --id=<tab id from tab list>");
  ASSIGN_OR_RETURN(TabRef ref, ParseTabId(id));
  // Only the ports of browsers found here are ever dialled.
  bool known = false;
  for (const DevToolsEndpoint& endpoint : FindDevToolsEndpoints())
    known |= endpoint.port == ref.port;
  if (!known) {
    return base::Error(fmt::format("no browser with a debugging port {} is running", ref.port));
  }
  return ReadTabMarkdown(inv.ctx(), ref);
}

base::Result<std::string> AudioVolume(Invocation& inv) {
  // With no word, reads the level. With one word, passes it as given to SetOutputVolume and prints
  // the level it returns. Main allows at most one word.
  if (inv.args.words.empty()) {
    ASSIGN_OR_RETURN(int level, OutputVolume(inv.ctx()));
    return std::to_string(level);
  }
  ASSIGN_OR_RETURN(int level, SetOutputVolume(inv.ctx(), inv.args.words[0]));
  return std::to_string(level);
}

base::Result<std::string> AudioMute(Invocation& inv) {
  if (inv.args.words.empty()) return OutputMute(inv.ctx());
  return SetOutputMute(inv.ctx(), inv.args.words[0]);
}

base::Result<std::string> DisplayList(Invocation&) {
  ASSIGN_OR_RETURN(std::vector<MonitorInfo> monitors, ListMonitors());
  ASSIGN_OR_RETURN(int64_t active, ActiveMonitor());
  std::string out;
  for (size_t i = 0; i < monitors.size(); ++i) {
    const MonitorInfo& m = monitors[i];
    // For example, "0: DP-1 2560x1440 at 0,0 [primary] [focused]". A monitor with no name is shown
    // as "monitor", and [focused] marks the index that ActiveMonitor returned.
    out += fmt::format("{}: {} {}x{} at {},{}{}{}\n", i, m.name.empty() ? "monitor" : m.name,
                       m.width, m.height, m.x, m.y, m.primary ? " [primary]" : "",
                       static_cast<int64_t>(i) == active ? " [focused]" : "");
  }
  return out;
}

base::Result<std::string> AppList(Invocation&) {
  ASSIGN_OR_RETURN(std::vector<WindowInfo> windows, ListWindows());
  std::vector<std::string> order;
  // The map sorts by name, so `order` keeps the order in which apps first appear. The pid stored
  // is that of the app's last window listed.
  std::map<std::string, std::pair<int, int64_t>> count;  // app -> windows, pid
  for (const WindowInfo& w : windows) {
    if (count.find(w.app) == count.end()) order.push_back(w.app);
    auto& c = count[w.app];
    c.first++;
    c.second = w.pid;
  }
  // No windows is a normal answer, not an error.
  if (order.empty()) return std::string("no applications with open windows");
  std::string out;
  for (const std::string& app : order) {
    out += fmt::format("{} ({} window{}, pid {})\n", app, count[app].first,
                       count[app].first == 1 ? "" : "s", count[app].second);
  }
  return out;
}

base::Result<std::string> PermissionRequest(Invocation& inv) {
  const std::string which = inv.args.words.empty() ? "" : inv.args.words[0];
  // The optional word is checked, but the answer is the same for both kinds.
  if (!which.empty() && which != "screen" && which != "accessibility") {
    return base::Error("permission request takes screen or accessibility");
  }
  return std::string("nothing to grant on Linux: X11 needs no permission for these");
}

base::Result<std::string> DisplayBrightnessCommand(Invocation& inv) {
  if (inv.args.words.empty()) return DisplayBrightness();
  return SetDisplayBrightness(inv.args.words[0]);
}

}  // namespace

std::vector<Command> Commands() {
  // Each entry gives 5000ms, in place of Command's 10000ms default. The refused entries take 0 to
  // 8 words, so that any words still reach the refusal rather than a word-count error. "draw text"
  // lists its flags for the same reason.
  const Millis quick(5000);
  return {
      {"window list", "open windows with ids, apps and titles", {"json"}, 0, 0, quick, WindowList},
      {"window text",
       "the text of one window (--id=, --max-chars=)",
       {"id", "plain", "max-chars"},
       0,
       0,
       quick,
       WindowTextCommand},
      {"watch window",
       "one line per window change, until stopped",
       {"interval"},
       0,
       0,
       quick,
       WatchWindow},
      {"tab list",
       "tabs of browsers started with a debugging port",
       {"kind", "json"},
       0,
       0,
       quick,
       TabList},
      {"tab read", "a browser tab's page as Markdown (--id=)", {"id", "md"}, 0, 0, quick, TabRead},
      {"audio volume", "output volume 0-100; with a level, sets it", {}, 0, 1, quick, AudioVolume},
      {"audio mute",
       "whether output is muted; with on/off/toggle, sets it",
       {},
       0,
       1,
       quick,
       AudioMute},
      {"display active",
       "index of the monitor with the focused window",
       {},
       0,
       0,
       quick,
       [](Invocation&) -> base::Result<std::string> {
         // The index is the same one that "display list" marks as [focused].
         ASSIGN_OR_RETURN(int64_t index, ActiveMonitor());
         return std::to_string(index);
       }},
      {"display list", "attached monitors with geometry and focus", {}, 0, 0, quick, DisplayList},
      {"display brightness",
       "screen brightness 0-100; with a level, sets it",
       {},
       0,
       1,
       quick,
       DisplayBrightnessCommand},
      {"version", "hux version", {}, 0, 0, quick, Fact([] {
         // The adjacent string literals join at compile time into one string.
         return base::Result<std::string>(std::string("hux " HUX_VERSION " (linux)"));
       })},
      {"permission check", "what the system lets hux do", {}, 0, 0, quick, Fact([] {
         return base::Result<std::string>(std::string("accessibility n/a\nscreen capture n/a\n"));
       })},
      {"permission request",
       "asks for a permission (none are needed on Linux)",
       {},
       0,
       1,
       quick,
       PermissionRequest},
      {"battery status",
       "battery charge and whether it is charging",
       {},
       0,
       0,
       quick,
       Fact(BatteryStatus)},
      {"power status", "power source: ac or battery", {}, 0, 0, quick, Fact(PowerStatus)},
      {"system info",
       "OS, host name, CPU model and hardware facts",
       {},
       0,
       0,
       quick,
       Fact(SystemInfo)},
      {"system memory", "total, used, available RAM and swap", {}, 0, 0, quick, Fact(SystemMemory)},
      {"system load",
       "CPU busy % and load averages",
       {},
       0,
       0,
       quick,
       [](Invocation& inv) { return SystemLoad(inv.ctx()); }},
      {"system uptime", "how long the machine has been up", {}, 0, 0, quick, Fact(SystemUptime)},
      {"system thermal", "temperatures", {}, 0, 0, quick, Fact(SystemThermal)},
      {"disk list", "volumes with total, used and free space", {}, 0, 0, quick, Fact(DiskList)},
      {"trash size",
       "items and space in the Trash",
       {},
       0,
       0,
       quick,
       [](Invocation& inv) { return TrashSize(inv.ctx()); }},
      {"app list", "running applications (those with windows)", {"running"}, 0, 0, quick, AppList},
      {"downloads newest",
       "the 20 newest files in ~/Downloads",
       {},
       0,
       1,
       quick,
       [](Invocation& inv) {
         // An absent word is passed as an empty string.
         return DownloadsNewest(inv.args.words.empty() ? "" : inv.args.words[0]);
       }},
      {"file recent", "recently opened documents, newest first", {}, 0, 0, quick, Fact(FileRecent)},
      {"process list",
       "top processes by CPU (--sort=cpu|memory --top=n)",
       {"sort", "top"},
       0,
       0,
       quick,
       [](Invocation& inv) -> base::Result<std::string> {
         // Shows 15 processes by default, from 1 to 10000. "mem" is accepted next to "memory" and
         // passed on as given.
         ASSIGN_OR_RETURN(int64_t top, IntFlag(inv.args, "top", 15, 1, 10000));
         const std::string sort = inv.args.Has("sort") ? inv.args.Get("sort") : "cpu";
         if (sort != "cpu" && sort != "memory" && sort != "mem") {
           return base::Error("--sort takes cpu or memory");
         }
         return ProcessList(inv.ctx(), sort, top);
       }},
      {"process find",
       "processes whose name contains text",
       {},
       1,
       1,
       quick,
       [](Invocation& inv) { return ProcessFind(inv.args.words[0]); }},
      {"process kill",
       "stops a process by pid or exact name",
       {},
       1,
       1,
       quick,
       [](Invocation& inv) { return KillProcess(inv.args.words[0]); }},
      {"network status", "interfaces and the default route", {}, 0, 0, quick, Fact(NetworkStatus)},
      {"network ports",
       "listening TCP ports and their processes",
       {},
       0,
       0,
       quick,
       Fact(NetworkPorts)},
      {"network vpn status", "VPN connections", {}, 0, 0, quick, Fact(NetworkVpnStatus)},
      {"clipboard paste",
       "the text on the clipboard",
       {},
       0,
       0,
       quick,
       [](Invocation& inv) { return ClipboardText(inv.ctx()); }},
      {"pkg list", "installed packages", {}, 0, 0, quick, Fact(PackageList)},
      {"font list",
       "installed font families",
       {},
       0,
       0,
       quick,
       [](Invocation& inv) { return FontList(inv.ctx()); }},
      {"open",
       "opens an http(s) URL, a document or a folder",
       {},
       1,
       1,
       quick,
       [](Invocation& inv) { return Open(inv.ctx(), inv.args.words[0]); }},
      {"notify",
       "posts a desktop notification: notify <title> <text>",
       {},
       2,
       2,
       quick,
       [](Invocation& inv) { return Notify(inv.ctx(), inv.args.words[0], inv.args.words[1]); }},
      {"launch",
       "starts an application by its desktop entry id or name",
       {},
       1,
       1,
       quick,
       [](Invocation& inv) { return Launch(inv.ctx(), inv.args.words[0]); }},
      // What this platform does not offer; each says why.
      {"file search", "not on Linux", {}, 0, 8, quick, Refuse("hux has no file index here")},
      {"media",
       "not on Linux",
       {},
       0,
       8,
       quick,
       Refuse("media players are not controlled or read by hux here")},
      {"focus status",
       "not on Linux",
       {},
       0,
       8,
       quick,
       Refuse("Do Not Disturb is not read by hux here")},
      {"appearance dark",
       "not on Linux",
       {},
       0,
       8,
       quick,
       Refuse("dark mode is not read or set by hux here")},
      {"network public-ip",
       "not on Linux",
       {},
       0,
       8,
       quick,
       Refuse("hux does not ask services on the internet for the public address")},
      {"network wifi",
       "not on Linux",
       {},
       0,
       8,
       quick,
       Refuse("Wi-Fi network names are not read by hux here")},
      {"bluetooth list",
       "not on Linux",
       {},
       0,
       8,
       quick,
       Refuse("Bluetooth devices are not read by hux here")},
      {"power awake status",
       "not on Linux",
       {},
       0,
       8,
       quick,
       Refuse("keep-awake is not managed by hux here")},
      {"service list", "not on Linux", {}, 0, 8, quick, Refuse("hux manages no services here")},
      {"obs summary", "not on Linux", {}, 0, 8, quick, Refuse("hux keeps no usage record here")},
      {"draw text",
       "not on Linux",
       {"position", "size", "weight", "duration", "detach", "monitor"},
       0,
       8,
       quick,
       Refuse("hux cannot draw on the screen here")},
      {"clipboard copy",
       "not on Linux",
       {},
       0,
       8,
       quick,
       Refuse("hux cannot keep the clipboard's text after it exits")},
  };
}

}  // namespace hux
