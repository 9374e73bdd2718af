/*
 * Defines the agent interface's two sentinel errors, each allocated once and kept for the
 * program's whole run.
 */
#include "vesk/agentadapter/agent.h"

namespace vesk::agentadapter {

const base::Error& ErrClosed() {
  static const base::Error* err = new base::Error("agentadapter: agent is closed");
  return *err;
}

const base::Error& ErrNoText() {
  static const base::Error* err = new base::Error("the session produced no text");
  return *err;
}

}  // namespace vesk::agentadapter
