/*
 * Resolves the data folder, then hands the words after `router` and `io.out` to the router command
 * tools.
 */
#include "vesk/cli/router.h"

#include "vesk/api/dir.h"
#include "vesk/commands/router_command.h"

namespace vesk::cli {

base::Result<void> Router(const base::Context& ctx, const std::vector<std::string>& args, IO& io) {
  ASSIGN_OR_RETURN(std::string home, api::Dir());
  return commands::RouterCommand(ctx, home, args, io.out);
}

}  // namespace vesk::cli
