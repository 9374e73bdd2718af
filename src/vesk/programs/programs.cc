/*
 * Builds argument lists for the hux and zum programs and decodes some of their output. The hux
 * functions return only the arguments; Program and BinFromEnv choose the program to run them with.
 * MachineArgv lets through only the routes listed in MachineCommands, checks the argument, then
 * adds the route's fixed flags. The zum functions build find and call requests, and With wraps
 * another program's arguments to run under an account. The decoders turn JSON window and tab lists
 * into core records and read volume and permission text.
 */
#include "vesk/programs/programs.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <limits>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "base/url.h"

namespace vesk::programs {

namespace hux {

// An empty bin, such as BinFromEnv's result when VESK_HUX is unset or empty, falls back to kName.
std::string Program(std::string_view bin) {
  return bin.empty() ? std::string(kName) : std::string(bin);
}

std::string BinFromEnv() {
  const char* value = std::getenv("VESK_HUX");
  return value == nullptr ? std::string() : std::string(value);
}

Argv WindowList() { return {"window", "list", "--json"}; }

Argv TabList() { return {"tab", "list", "--kind=browser", "--json"}; }

// The id travels inside one "--id=" token rather than as a separate argument.
Argv TabRead(std::string_view id) { return {"tab", "read", fmt::format("--id={}", id), "--md"}; }

Argv WindowText(std::string_view id) {
  return {"window",
          "text",
          fmt::format("--id={}", id),
          "--plain",
          fmt::format("--max-chars={}", kMaxWindowChars),
          fmt::format("--timeout={}", kWindowTextTimeoutMs)};
}

Argv WatchWindow() { return {"watch", "window", "--interval=300ms"}; }

namespace {

// Parse errors and decode errors are both returned as they are; no partial list is given.
template <typename T>
base::Result<std::vector<T>> DecodeList(std::string_view output) {
  ASSIGN_OR_RETURN(base::Json value, base::Parse(output));
  std::vector<T> list;
  RETURN_IF_ERROR(base::DecodeValue(value, &list));
  return list;
}

}  // namespace

base::Result<std::vector<core::Window>> DecodeWindowList(std::string_view output) {
  return DecodeList<core::Window>(output);
}

base::Result<std::vector<core::Tab>> DecodeTabList(std::string_view output) {
  return DecodeList<core::Tab>(output);
}

// Each entry is a route, a description, an argument hint (empty when the route takes no argument)
// and fixed flags split on white space; the table is built once, on first use.
const std::vector<Command>& MachineCommands() {
  static const std::vector<Command> kCommands = {
      {"battery status", "battery charge and whether it is charging", "", ""},
      {"power status", "power source: ac or battery", "", ""},
      {"system info", "OS, host name, CPU model and hardware facts", "", ""},
      {"system memory", "total, used, available RAM and swap", "", ""},
      {"system load", "CPU busy % and load averages", "", ""},
      {"system uptime", "how long the machine has been up", "", ""},
      {"system thermal", "thermal state and temperatures", "", ""},
      {"disk list", "volumes with total, used and free space", "", ""},
      {"trash size", "items and space in the Trash", "", ""},
      {"app list", "running applications", "", "--running"},
      {"file recent", "recently opened documents, newest first", "", ""},
      {"downloads newest",
       "the 20 newest files in ~/Downloads with dates (arg: optional extension like pdf)", "", ""},
      {"file search", "find files by name through the OS index", "name or part of it", ""},
      {"media now", "the track playing now", "", ""},
      {"focus status", "whether Do Not Disturb is on", "", ""},
      {"appearance dark", "whether dark mode is on", "", ""},
      {"display brightness", "screen brightness 0-100", "", ""},
      {"network ports", "listening TCP ports and their processes", "", ""},
      {"network public-ip", "public IP address", "", ""},
      {"network vpn status", "VPN connections", "", ""},
      {"bluetooth list", "paired Bluetooth devices and whether connected", "", ""},
      {"power awake status", "whether keep-awake is on", "", ""},
      {"network status", "active interface, IP address and Wi-Fi network", "", ""},
      {"network wifi", "the Wi-Fi network currently joined", "", ""},
      {"audio volume", "output volume (read only)", "", ""},
      {"audio mute", "whether output is muted (read only)", "", ""},
      {"display list", "attached monitors with geometry and focus", "", ""},
      {"process list", "top processes by CPU", "", "--sort=cpu --top=15"},
      {"process find", "processes whose name contains text", "name", ""},
      {"window list", "open windows with ids, apps and titles", "", ""},
      {"window text", "all the text of one window (accessibility, OCR fallback)",
       "window id from window list", "--plain --max-chars=6000"},
      {"tab list", "tabs of every browser and terminal window", "", ""},
      {"tab read", "a browser tab's page as markdown", "tab id from tab list", "--md"},
      {"clipboard paste", "the text on the clipboard", "", ""},
      {"pkg list", "installed packages", "", ""},
      {"service list", "services hux manages", "", ""},
      {"permission check", "whether accessibility and screen capture are granted", "", ""},
      {"obs summary", "how much this machine is used through hux, and by what", "", ""},
      {"font list", "installed font families", "", ""},
      {"version", "hux version", "", ""},
  };
  return kCommands;
}

base::Result<Argv> MachineArgv(std::string_view command, std::string_view arg) {
  // Routes match exactly: "Battery status" or "battery  status" is unknown.
  const Command* found = nullptr;
  for (const Command& c : MachineCommands()) {
    if (c.route == command) {
      found = &c;
      break;
    }
  }
  if (found == nullptr) {
    return base::Error(fmt::format("unknown command {}; use one of the listed read-only commands",
                                   base::Quote(command)));
  }
  // The route's words become separate arguments: "network vpn status" gives three.
  Argv argv = base::Split(found->route, " ");
  // A white-space-only argument counts as none.
  arg = base::TrimSpace(arg);
  if (found->arg.empty() && !arg.empty()) {
    return base::Error(fmt::format("{} takes no argument", command));
  }
  if (!found->arg.empty() && arg.empty()) {
    return base::Error(fmt::format("{} needs an argument: {}", command, found->arg));
  }
  // "-x" is refused while "a-b" passes, so the argument cannot be read as a flag.
  if (!arg.empty() && arg.front() == '-') return base::Error("argument may not be a flag");
  // "window text" with "42" gives {"window","text","--id=42","--plain","--max-chars=6000"}; other
  // routes take the argument as a positional word.
  if (command == "window text" || command == "tab read") {
    argv.push_back(fmt::format("--id={}", arg));
  } else if (!arg.empty()) {
    argv.emplace_back(arg);
  }
  // Fixed flags come after the argument: "process list" gives
  // {"process","list","--sort=cpu","--top=15"}.
  for (std::string& flag : base::Fields(found->flags)) argv.push_back(std::move(flag));
  return argv;
}

Argv AudioVolume() { return {"audio", "volume"}; }

Argv SetAudioVolume(std::string_view level) { return {"audio", "volume", std::string(level)}; }

Argv AudioMute(std::string_view state) { return {"audio", "mute", std::string(state)}; }

Argv Media(std::string_view action) { return {"media", std::string(action)}; }

Argv Notify(std::string_view text) { return {"notify", "Vesk", std::string(text)}; }

// The whole text is one argument, so its spaces do not split it.
Argv Bubble(std::string_view text) {
  return {"draw",      "text",          std::string(text), "--position=center",
          "--size=XL", "--weight=bold", "--duration=5",    "--detach"};
}

Argv Open(std::string_view target) { return {"open", std::string(target)}; }

Argv AppearanceDark(std::string_view state) { return {"appearance", "dark", std::string(state)}; }

Argv DisplayBrightness(std::string_view level) {
  return {"display", "brightness", std::string(level)};
}

Argv Launch(std::string_view app) { return {"launch", std::string(app)}; }

Argv ProcessKill(std::string_view target) { return {"process", "kill", std::string(target)}; }

Argv DisplayActive() { return {"display", "active"}; }

// A single flag, for callers to append to another argument list.
std::string MonitorFlag(std::string_view index) { return fmt::format("--monitor={}", index); }

Argv Version() { return {"version"}; }

Argv PermissionCheck() { return {"permission", "check"}; }

// An empty `which` asks without naming a permission.
Argv PermissionRequest(std::string_view which) {
  Argv argv = {"permission", "request"};
  if (!which.empty()) argv.emplace_back(which);
  return argv;
}

// "+45" and " 70\n" give 45 and 70; "70%", an empty output or an out-of-range number give 0, the
// same as a real volume of 0; "-5" gives -5.
int ParseVolume(std::string_view output) {
  std::string_view text = base::TrimSpace(output);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int level = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), level);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return level;
}

// The last field of each line is the state and the rest, joined by single spaces, the name:
// "screen capture denied" gives "screen capture", not granted; "n/a" counts as granted; lines with
// fewer than two fields are skipped.
std::vector<Permission> ParsePermissions(std::string_view output) {
  std::vector<Permission> out;
  for (const std::string& line : base::Split(output, "\n")) {
    std::vector<std::string> fields = base::Fields(line);
    if (fields.size() < 2) continue;
    Permission p;
    p.state = fields.back();
    fields.pop_back();
    p.name = base::Join(fields, " ");
    p.granted = p.state == "granted" || p.state == "n/a";
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace hux

namespace zum {

// Find("tax", options with only limit 3) gives {"find","tax","--json","--limit","3"}; an empty
// query, empty options and a limit of zero or below are left out.
Argv Find(std::string_view query, const FindOptions& options) {
  Argv argv = {"find"};
  if (!query.empty()) argv.emplace_back(query);
  argv.emplace_back("--json");
  if (!options.from.empty()) {
    argv.emplace_back("--from");
    argv.push_back(options.from);
  }
  if (!options.only.empty()) {
    argv.emplace_back("--only");
    argv.push_back(options.only);
  }
  if (options.limit > 0) {
    argv.emplace_back("--limit");
    argv.push_back(std::to_string(options.limit));
  }
  return argv;
}

Argv Call(std::string_view handle, std::string_view method, std::string_view address) {
  return {"call", std::string(handle), std::string(method), std::string(address)};
}

// The "-" body file is standard input, declared as JSON.
Argv BodyFromStdinFlags() { return {"--body-file", "-", "--content-type", "application/json"}; }

// Both times are formatted in UTC and query-escaped so that ':' and '+' survive; singleEvents=true
// expands recurring events, which the calendar API needs in order to order by start time.
std::string CalendarEventsAddress(core::Time from, core::Time to) {
  return fmt::format(
      "https://www.googleapis.com/calendar/v3/calendars/primary/events"
      "?orderBy=startTime&singleEvents=true&timeMax={}&timeMin={}",
      base::QueryEscape(base::FormatRFC3339(to, base::Zone::kUTC)),
      base::QueryEscape(base::FormatRFC3339(from, base::Zone::kUTC)));
}

Argv CalendarEvents(std::string_view handle, core::Time from, core::Time to) {
  return Call(handle, "GET", CalendarEventsAddress(from, to));
}

Argv AccountsCheck() { return {"accounts", "--check"}; }

// "--" separates the account from the wrapped command: With("work","hux",{"version"}) gives
// {"with","work","--","hux","version"}.
Argv With(std::string_view account, std::string_view program, const Argv& args) {
  Argv argv = {"with", std::string(account), "--", std::string(program)};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace zum

}  // namespace vesk::programs
