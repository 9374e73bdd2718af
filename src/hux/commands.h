// The commands hux answers on this platform, for `Main` (cli.h).
#pragma once

#include <vector>

#include "hux/cli.h"

namespace hux {

std::vector<Command> Commands();

}  // namespace hux
