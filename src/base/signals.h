// Turning the operating system's interrupt and termination requests (Ctrl+C, SIGINT, SIGTERM)
// into the end of a `Context`, the way Go's signal.NotifyContext does, so that a long-running
// program shuts down through its ordinary cancellation paths.
#pragma once

#include <utility>

#include "base/context.h"

namespace base {

// A child of `parent` that ends ("context canceled") when the program receives an interrupt or
// termination signal, when `parent` ends, or when the returned function is called. While any
// such context is live the signals are caught instead of ending the program; once a signal has
// arrived, or the last such context has ended, their previous handling is restored, so a second
// Ctrl+C stops the program at once. Call the returned function when done watching.
//
// Thread safety: may be called from any thread; one watcher thread serves the whole program.
std::pair<Context, CancelFunc> NotifyContext(const Context& parent);

}  // namespace base
