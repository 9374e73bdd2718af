// The rules behind the computer tools, apart from the tools themselves: which `act` values are
// accepted and the `hux` arguments they become, which `zum` commands are read-only or never
// allowed, the labels of `zum` steps, the Downloads listing, and how the programs run and
// their output is cut for the model.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "quorvex/records.h"

namespace vesk::computer {

using Argv = std::vector<std::string>;

// The most characters (code points) of a program's output or error text the model gets; longer
// text is cut there and followed by "\n…(truncated)".
inline constexpr size_t kMaxOutputRunes = 8000;
// The most bytes read from either output stream of one call. A program that prints more is
// killed and the call fails with "process output exceeds 1048576 bytes".
inline constexpr size_t kMaxOutputBytes = size_t{1} << 20;
// The longest single value handed to a program (`act`'s value, `machine`'s argument, each of
// `zum`'s arguments).
inline constexpr size_t kMaxValueBytes = size_t{64} << 10;

// The `hux` arguments of the `act` action `action` with `value` (surrounding white space
// removed first), or the action's error text ("set_volume takes 0-100, +n or -n", "unknown
// action %q", ...). open_file looks at the file system: a folder, or a file without execute
// bits whose extension is not a program's. Not for play and kill_process's approval, which the
// tool handles.
base::Result<Argv> actArgv(std::string_view action, std::string_view value);

// Whether `text` is a number of one to seven digits (a pid, a display index).
bool isNumber(std::string_view text);

// The `act` value `value` as an http(s) address in its written form: control characters
// refused, characters that may not appear in an address percent-encoded, the scheme in lower
// case, the host not empty. Nothing when it is not such an address.
std::optional<std::string> WebAddress(std::string_view value);

// Whether `zum` with `args` only reads: call with GET as the third argument and no flag after
// it; find, doctor, version and accounts; contacts unless its second argument is "refresh";
// with, when the program after "--" is gh or wacli and no later argument is a change word
// (send, create, delete, -X, --method, -f ...; a flag also with its value attached, as
// -XPOST or --field=x) or "auth". Anything else changes something.
bool zumReadOnly(const Argv& args);

// Whether `args[0]` is a `zum` subcommand that is never allowed (login, logout, forget, ...).
bool zumNeverAllowed(std::string_view subcommand);

// True when an argument equals `flag` or starts with `flag` followed by "=".
bool hasFlag(const Argv& args, std::string_view flag);

// "" for an empty text; else a line feed and the text, cut to 300 characters plus "…".
std::string clipShort(std::string_view text);

// The step label of a `zum` call with the tool arguments `arguments` ("Gmail · halvane",
// "WhatsApp · biz · send", "Search mail, WhatsApp and GitHub", ...).
std::string ZumTitle(const base::Json& arguments);

// The 20 newest files in `home`/Downloads, one line each ("2026-01-02 15:04     123KB  path"),
// only names ending in "." + `extension` (lower-cased, one leading "." dropped) when it is not
// empty. Never fails: a folder that cannot be listed gives the listing error's text, no
// matching files "no matching files in <folder>".
std::string newestDownloads(const std::string& home, std::string_view extension);

// `text` cut to `kMaxOutputRunes` code points followed by "\n…(truncated)" when longer, never
// splitting a character; invalid UTF-8 replaced by U+FFFD.
std::string clipOutput(std::string_view text);

// Runs `hux` (`program`) with `argv` under `ctx` and `limit`. Success: the standard output
// without surrounding white space, clipped. Failure: the error result "hux <argv> failed:
// <message>", the message being the standard error without surrounding white space, or the
// failure's own text when that is empty ("exit status 2", "timed out after 10s", the start
// error), clipped.
quorvex::ToolResult runHUX(const base::Context& ctx, const std::string& program, const Argv& argv,
                           base::Duration limit);

// Runs `zum` like `runHUX`, writing `body` (when not empty) to its standard input. A failure
// reads "zum <args> failed: <message>", the message being the standard error, a line feed and
// the standard output without surrounding white space (or the failure's own text).
quorvex::ToolResult runZum(const base::Context& ctx, const std::string& program, const Argv& args,
                           std::string_view body, base::Duration limit);

}  // namespace vesk::computer
