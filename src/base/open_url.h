// Opening an address in the user's default browser through the desktop's own URL handler.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace base {

// Hands `url` to the system's URL handler (`xdg-open` on Linux, found on PATH) and waits for the
// handler to finish, or for `ctx` to end (its error then; the handler finishes on its own).
// Nothing the handler starts is ever killed: the browser outlives the call. Fails with the
// handler's start error (`exec: "xdg-open": executable file not found in $PATH`) or its exit
// ("exit status 3"). On Windows the handler is the system's `rundll32 url.dll,FileProtocolHandler`,
// which would run a local path too: anything but an address with a scheme other than file: fails
// with "open url: not an address with a scheme: <url>" before anything starts.
Result<void> OpenURL(const Context& ctx, std::string_view url);

// Starts the URL handler for `url` as `OpenURL` does, without waiting for it: success means it
// started. A background thread collects it when it ends; the handler is never killed, also when
// this program exits first. Fails only with the start error.
Result<void> StartOpenURL(std::string_view url);

}  // namespace base
