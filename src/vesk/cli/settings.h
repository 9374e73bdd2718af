// `vesk settings`: opens the daemon's settings page in the user's browser, with the access token
// in the address fragment so that the page can call its API.
#pragma once

#include <string>
#include <vector>

#include "vesk/cli/cli.h"

namespace vesk::cli {

// The `settings` subcommand (arguments are ignored). Reads the token, takes the serve address
// (VESK_SERVE_ADDR, else 127.0.0.1:7878), starts the system's URL handler on
// "http://<addr>/settings#token=<token>" without waiting, and prints "opened <page address>"
// without the token. Fails with "settings need the serve address; VESK_SERVE_ADDR is off" and
// "could not open a browser for <page address>: <cause>".
base::Result<void> Settings(const base::Context& ctx, const std::vector<std::string>& args, IO& io);

}  // namespace vesk::cli
