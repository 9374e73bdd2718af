// The vesk program: dispatches its subcommands.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#endif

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
#ifdef _WIN32
  // The standard streams carry the same bytes as on POSIX: text mode would turn each "\n" written
  // into "\r\n" and end input at a Ctrl-Z byte, which breaks the line protocols of serve --stdio.
  for (std::FILE* stream : {stdin, stdout, stderr}) (void)_setmode(_fileno(stream), _O_BINARY);
#endif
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
