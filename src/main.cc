// The vesk program: dispatches its subcommands.
#include <string>
#include <vector>

#include "base/context.h"
#include "vesk/cli/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  vesk::cli::IO io;
  return vesk::cli::Run(base::Context::Background(), args, io);
}
