// The daemon `veskd`: builds every service in a fixed order, wires them together, starts the
// background tasks, serves the local API on the socket until its context ends, and closes the
// agent backend on the way out.
#pragma once

#include "base/context.h"
#include "base/error.h"

namespace vesk::daemon {

// Runs the daemon until `ctx` ends (Ctrl+C or SIGTERM in `vesk daemon`). Fails at start for the
// data folder, the token, the socket (another daemon running) and the memory store; otherwise
// returns success once serving stopped because the context ended.
base::Result<void> Run(const base::Context& ctx);

}  // namespace vesk::daemon
