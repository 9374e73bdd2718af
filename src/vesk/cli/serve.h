// `vesk serve --stdio`: the running daemon offered to another program as an MCP server on
// standard input and output.
#pragma once

#include <string>
#include <vector>

#include "vesk/cli/cli.h"

namespace vesk::cli {

inline constexpr char kServeUsage[] =
    "usage: vesk serve --stdio   (HTTP: veskd serves http://127.0.0.1:7878/mcp and /v1)";

// The `serve` subcommand. With "--stdio" first: serves MCP on `io.in` and `io.out` for the daemon
// of the data folder, through the daemon client, until the input ends; fails at once when the
// token cannot be read. Otherwise fails with `kServeUsage`.
base::Result<void> Serve(const base::Context& ctx, const std::vector<std::string>& args, IO& io);

}  // namespace vesk::cli
