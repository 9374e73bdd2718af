// `vesk daemon`: runs the daemon in the foreground until Ctrl+C or SIGTERM.
#pragma once

#include <string>
#include <vector>

#include "vesk/cli/cli.h"

namespace vesk::daemon {

// The `daemon` subcommand; other arguments are ignored. The daemon's error is the command's.
base::Result<void> Command(const base::Context& ctx, const std::vector<std::string>& args,
                           cli::IO& io);

}  // namespace vesk::daemon
