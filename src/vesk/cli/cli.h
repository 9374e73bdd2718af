// The `vesk` command: dispatch, usage text, exit statuses, and the client subcommands that talk
// to a running daemon over the local API (`ctx`, `ask`, `version`).
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vesk::cli {

inline constexpr char kUsage[] =
    "usage: vesk ctx [--json] | vesk ask \"<text>\" | vesk serve --stdio | vesk daemon | vesk "
    "router | vesk settings | vesk version";

// The version text: "main" unless the build sets another (VESK_VERSION at compile time).
const char* Version();

// The status line text of an HTTP status code: "404 Not Found".
std::string StatusLine(int code);

// Where a command reads and writes; the real program passes its standard streams.
struct IO {
  std::FILE* in = stdin;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// The daemon's token in `folder`. Fails with "no token (is veskd running?): <cause>".
base::Result<std::string> Token(const std::string& folder);

// A subcommand built by another area of the program (daemon, serve, router, settings); it gets
// the arguments after its name.
using Subcommand =
    std::function<base::Result<void>(const base::Context&, const std::vector<std::string>&, IO&)>;

// Runs the command line `args` (without the program name) and returns the exit status:
// 0 on success, 1 after writing "vesk: <error>" to `io.err`, 2 after the usage text.
int Run(const base::Context& ctx, const std::vector<std::string>& args, IO& io,
        const std::map<std::string, Subcommand>& extra = {});

// `vesk ctx [--json]` against the daemon of `folder`.
base::Result<void> Ctx(const base::Context& ctx, const std::string& folder, bool json, IO& io);

// `vesk ask <text>`; `actor` names the user in approval decisions.
base::Result<void> Ask(const base::Context& ctx, const std::string& folder, const std::string& text,
                       const std::string& actor, IO& io);

}  // namespace vesk::cli
