// The hux program: the desktop bridge the daemon runs for windows, tabs, screen text, system
// facts and actions.
#include <string>
#include <vector>

#include "hux/cli.h"
#include "hux/commands.h"

int main(int argc, char** argv) {
  return hux::Main(std::vector<std::string>(argv + 1, argv + argc), hux::Commands());
}
