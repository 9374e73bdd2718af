// The daemon `veskd`: builds every service in a fixed order, wires them together, starts the
// background tasks, serves the local API on the socket until its context ends, and closes the
// agent backend on the way out.
//
// For tests only, VESK_TEST_CLOCK="<RFC 3339 time>,<speed>" makes the background agents'
// scheduler and runner read a clock that starts at that time and runs <speed> times as fast as
// the wall clock, so a test sees a schedule fire without waiting for its real minute.
#pragma once

#include "base/context.h"
#include "base/error.h"

namespace vesk::daemon {

// Runs the daemon until `ctx` ends (Ctrl+C or SIGTERM in `vesk daemon`). Fails at start for the
// data folder, the token, the socket (another daemon running) and the memory store; otherwise
// returns success once serving stopped because the context ended.
base::Result<void> Run(const base::Context& ctx);

}  // namespace vesk::daemon
