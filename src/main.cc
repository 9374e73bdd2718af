// The vesk program: dispatches its subcommands.
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "vesk/cli/cli.h"
#include "vesk/cli/router.h"
#include "vesk/cli/serve.h"
#include "vesk/cli/settings.h"
#include "vesk/daemon/command.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  vesk::cli::IO io;
  const std::map<std::string, vesk::cli::Subcommand> extra = {
      {"daemon", vesk::daemon::Command},
      {"router", vesk::cli::Router},
      {"serve", vesk::cli::Serve},
      {"settings", vesk::cli::Settings},
  };
  return vesk::cli::Run(base::Context::Background(), args, io, extra);
}
