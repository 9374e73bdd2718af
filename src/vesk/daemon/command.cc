/*
 * Runs the daemon under a context that a signal cancels, then ends the signal watch.
 */
#include "vesk/daemon/command.h"

#include "base/signals.h"
#include "vesk/daemon/daemon.h"

namespace vesk::daemon {

base::Result<void> Command(const base::Context& ctx, const std::vector<std::string>&, cli::IO&) {
  auto [signalled, stop] = base::NotifyContext(ctx);
  // Run blocks until the signalled context ends or start-up fails.
  base::Result<void> result = Run(signalled);
  stop();  // stop listening for the signals
  return result;
}

}  // namespace vesk::daemon
