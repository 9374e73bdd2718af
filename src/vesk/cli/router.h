// `vesk router`: the router tools of the command line, run against the data folder.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vesk/cli/cli.h"

namespace vesk::cli {

// The `router` subcommand: finds the data folder and runs the router tools with `args` (the
// words after "router"), printing to `io.out`.
base::Result<void> Router(const base::Context& ctx, const std::vector<std::string>& args, IO& io);

}  // namespace vesk::cli
