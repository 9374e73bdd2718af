// `vesk router`: inspects and teaches the command router of a data folder.
//
//   vesk router try "<text>"          the top 3 commands for a text, with the routing time
//   vesk router add "<text>" <id>     teach it: the text means command <id>
//   vesk router test "<text>" <id>    add an evaluation case (never trained on)
//   vesk router eval                  score the router on every evaluation case
//   vesk router ids [word]            list command ids
//   vesk router train [--dim N] [--i8] [--epochs N] [--seed N] [--if-missing]
//                                     train the router's own model (see router_train.h)
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vesk::commands {

inline constexpr char kRouterUsage[] =
    "usage:\n"
    "  vesk router try \"<text>\"          show the top 3 commands for text\n"
    "  vesk router add \"<text>\" <id>     teach it: text means command <id> (used at once; "
    "trained on next time)\n"
    "  vesk router test \"<text>\" <id>    add a test case (never trained on)\n"
    "  vesk router eval                  score the router on every test case\n"
    "  vesk router ids [word]            list command ids\n"
    "  vesk router train [--dim N] [--i8] train the router's own model from the commands and "
    "the taught phrases";

// Runs `vesk router` with `args` (the words after "router") for the data folder `home`,
// printing to `out`. A malformed use fails with `kRouterUsage` as the message; `add` and
// `test` with an id the catalogue lacks fail with "no command "<id>" (vesk router ids <word>
// lists them)" and write nothing. `train` writes models/vesk-router (with `--if-missing` only
// when the data folder has no model yet) and prints what it learnt from and the held-out score.
base::Result<void> RouterCommand(const base::Context& ctx, const std::string& home,
                                 const std::vector<std::string>& args, std::FILE* out);

}  // namespace vesk::commands
