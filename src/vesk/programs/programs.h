// The command lines of the two outside programs the daemon drives, `hux` (OS automation:
// windows, tabs, screen text, system facts and actions) and `zum` (mail, calendar, WhatsApp and
// GitHub through the user's stored logins), and the outputs of theirs the daemon reads.
//
// Every argument vector sent to either program is built here and nowhere else: the context
// store, the computer tools, the quick asker's volume action, the mail and calendar source and
// the settings page all call these functions, and the stand-in programs in tests/fakes answer
// exactly these command lines. Arguments are separate words for a child process started
// without a shell; the program's name is not part of a vector.
//
// What the daemon reads back:
//   hux window list --json              a JSON array of window objects (keys of `core::Window`)
//   hux tab list --kind=browser --json  a JSON array of tab objects (keys of `core::Tab`)
//   hux tab read --id=ID --md           the tab's page as Markdown
//   hux window text --id=ID --plain --max-chars=6000 [--timeout=2000]
//                                       the window's visible text, at most 6000 characters
//   hux watch window --interval=300ms   runs until killed; one line per window change
//   hux audio volume                    the output level as a whole number
//   hux display active                  the index of the active display as a number
//   hux version                         the program's version
//   hux permission check                one line per permission: its name, then its state as
//                                       the last field ("granted" and "n/a" count as granted)
//   other hux commands                  human-readable text passed on unchanged
//   zum find ... --json                 a JSON object whose "hits" lists the found items
//   zum call HANDLE METHOD ADDRESS      the service's JSON reply (a body comes on standard input)
//   zum accounts --check                one line per account: "provider:account state"
//   zum with ACCOUNT -- PROGRAM ARGS    whatever the program prints
// Success is exit status 0 for both programs; standard error only feeds error messages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vesk/core/records.h"

namespace vesk::programs {

// One argument vector, without the program's name.
using Argv = std::vector<std::string>;

namespace hux {

// The program's bare name, looked up on the executable search path.
inline constexpr std::string_view kName = "hux";

// The program to run for the configured path `bin`: `bin` itself, or "hux" when it is empty.
std::string Program(std::string_view bin);

// The configured path from the environment variable VESK_HUX; empty when unset.
std::string BinFromEnv();

// --- Desktop context (the context store's bridge) -------------------------------------------

Argv WindowList();                  // window list --json
Argv TabList();                     // tab list --kind=browser --json
Argv TabRead(std::string_view id);  // tab read --id=<id> --md
// window text --id=<id> --plain --max-chars=6000 --timeout=2000: the context store's read,
// bounded by the program to 2000 ms.
Argv WindowText(std::string_view id);
Argv WatchWindow();  // watch window --interval=300ms

// The most characters a window text read asks for, and the program's own time budget for it.
inline constexpr int kMaxWindowChars = 6000;
inline constexpr int kWindowTextTimeoutMs = 2000;

// The JSON outputs of `window list --json` and `tab list --kind=browser --json`, in the
// program's order. Keys match without regard to case, unknown keys are ignored, and `null`
// gives an empty list. Fails with the JSON decoder's error.
base::Result<std::vector<core::Window>> DecodeWindowList(std::string_view output);
base::Result<std::vector<core::Tab>> DecodeTabList(std::string_view output);

// --- Read-only commands of the agent's `machine` tool ---------------------------------------

// One command the `machine` tool accepts.
struct Command {
  std::string_view route;        // the command words, e.g. "window text"
  std::string_view description;  // what it reads, for the tool's description
  std::string_view arg;          // what its one argument is; empty when it takes none
  std::string_view flags;        // extra flags appended after the argument, blank-separated
};

// The accepted commands in the order the tool describes them. "downloads newest" is answered
// by the daemon itself (it lists the Downloads folder) and never reaches the program.
const std::vector<Command>& MachineCommands();

// The argument vector of the `machine` command `command` with the argument `arg` (surrounding
// white space removed). Fails with "unknown command %q; use one of the listed read-only
// commands", "%s takes no argument", "%s needs an argument: %s" or "argument may not be a
// flag". "window text" and "tab read" take the id as --id=<arg>.
base::Result<Argv> MachineArgv(std::string_view command, std::string_view arg);

// --- Actions (the agent's `act` tool and the quick asker) -----------------------------------
// The values are passed as given; checking them is the caller's business.

Argv AudioVolume();                           // audio volume (prints the level)
Argv SetAudioVolume(std::string_view level);  // audio volume <level> (30, +5, -10)
Argv AudioMute(std::string_view state);       // audio mute <on|off|toggle>
Argv Media(std::string_view action);          // media <play|pause|toggle|next|prev>
Argv Notify(std::string_view text);           // notify Vesk <text>
// draw text <text> --position=center --size=XL --weight=bold --duration=5 --detach
Argv Bubble(std::string_view text);
Argv Open(std::string_view target);               // open <url or path>
Argv AppearanceDark(std::string_view state);      // appearance dark <on|off|toggle>
Argv DisplayBrightness(std::string_view level);   // display brightness <level>
Argv Launch(std::string_view app);                // launch <app>
Argv ProcessKill(std::string_view target);        // process kill <pid or name>
Argv DisplayActive();                             // display active (prints the display's index)
std::string MonitorFlag(std::string_view index);  // --monitor=<index>, appended to Bubble

// --- Health and permissions (the settings page) ---------------------------------------------

Argv Version();          // version
Argv PermissionCheck();  // permission check
// permission request, then `which` ("screen" or "accessibility") when not empty.
Argv PermissionRequest(std::string_view which = {});

// The level printed by `audio volume`: the output without surrounding white space read as a
// whole number; 0 when it is not one.
int ParseVolume(std::string_view output);

// One line of `permission check`.
struct Permission {
  std::string name;      // every field but the last, joined by single blanks
  std::string state;     // the last field
  bool granted = false;  // state "granted" or "n/a"
};

// The permissions of `permission check`'s output, one per line with at least two white-space
// separated fields; other lines are skipped.
std::vector<Permission> ParsePermissions(std::string_view output);

}  // namespace hux

namespace zum {

// The program's name, looked up on the executable search path.
inline constexpr std::string_view kName = "zum";

// Filters of a search.
struct FindOptions {
  std::string from;  // sender filter; none when empty
  std::string only;  // one source such as "gmail"; none when empty
  int limit = 0;     // at most this many hits; no limit argument when 0 or less
};

// find [<query>] --json [--from <from>] [--only <only>] [--limit <n>]; an empty query is left
// out, never passed as an empty word.
Argv Find(std::string_view query, const FindOptions& options);

// call <handle> <method> <address>: one request with the account's login.
Argv Call(std::string_view handle, std::string_view method, std::string_view address);

// --body-file - --content-type application/json: appended to a `call` whose JSON body comes on
// standard input.
Argv BodyFromStdinFlags();

// The address of the primary Google calendar's events between `from` and `to`, one event per
// occurrence, ordered by start: the query parameters orderBy, singleEvents, timeMax and timeMin
// in that order, times in UTC to the second, URL-encoded.
std::string CalendarEventsAddress(core::Time from, core::Time to);

// call <handle> GET <CalendarEventsAddress(from, to)>.
Argv CalendarEvents(std::string_view handle, core::Time from, core::Time to);

// accounts --check
Argv AccountsCheck();

// with <account> -- <program> <args...>: runs the program with the account's login.
Argv With(std::string_view account, std::string_view program, const Argv& args);

}  // namespace zum

}  // namespace vesk::programs
