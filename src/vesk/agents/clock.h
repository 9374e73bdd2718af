// The time source of the scheduler and the runner: the wall clock in the daemon, and clocks that
// tests (and `vesk daemon` under test) start at a chosen moment.
#pragma once

#include <memory>

#include "base/context.h"
#include "vesk/core/records.h"

namespace vesk::agents {

class Clock {
 public:
  virtual ~Clock() = default;
  // The current time.
  virtual core::Time Now() = 0;
  // Blocks until `d` has passed on this clock or `ctx` ends; true when `d` passed.
  virtual bool After(const base::Context& ctx, base::Duration d) = 0;
};

// The wall clock. Schedules are matched in the local time zone.
Clock& RealClock();

// A clock that reads `start` when made and then runs `speed` times as fast as the wall clock;
// `After` waits correspondingly less. For running the daemon against a chosen date in tests.
std::unique_ptr<Clock> ScaledClock(core::Time start, double speed);

}  // namespace vesk::agents
