// The one small interface through which the prompt-and-reply adapter talks to an installed
// coding-agent program: given a turn (a prompt, the file holding it, a model, a working folder),
// return the program's reply text. `WarmAgent` is the kind that keeps a process running between
// turns and can start it ahead of the first one.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace vesk::agentadapter {

// One attempt at answering one model request.
struct Turn {
  int64_t index = 0;  // the request's turn number, from 1
  int attempt = 1;    // from 1
  std::string model;  // empty: the program's own default
  std::string prompt_file;
  std::string prompt;
  std::string workdir;
};

// A coding-agent program.
class Agent {
 public:
  virtual ~Agent() = default;
  virtual std::string Name() const = 0;
  // The program's reply to `turn`. Blocks until the program has answered, failed or `ctx` ended.
  virtual base::Result<std::string> Execute(const base::Context& ctx, const Turn& turn) = 0;
};

// An agent that keeps a process between turns.
class WarmAgent : public Agent {
 public:
  // Starts what the first turn needs, so that it does not wait for it. Blocks until then.
  virtual base::Result<void> Warm(const base::Context& ctx) = 0;
  // Stops the process (and everything it started); later turns fail with `ErrClosed()`. Never
  // fails.
  virtual base::Result<void> Close() = 0;
};

// "agentadapter: agent is closed".
const base::Error& ErrClosed();
// "the session produced no text": the program ended its turn without a reply.
const base::Error& ErrNoText();

}  // namespace vesk::agentadapter
