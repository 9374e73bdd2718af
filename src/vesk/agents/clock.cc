/*
 * Supplies the two clocks behind `Clock`: one shared wall clock, and a scaled clock that reads
 * `start` when made and then advances `speed` times faster than elapsed steady time. Both wait
 * through the context, so ending it cuts a wait short.
 */
#include "vesk/agents/clock.h"

#include <chrono>

namespace vesk::agents {
namespace {

class Real : public Clock {
 public:
  core::Time Now() override { return std::chrono::system_clock::now(); }
  bool After(const base::Context& ctx, base::Duration d) override { return !ctx.WaitFor(d); }
};

class Scaled : public Clock {
 public:
  Scaled(core::Time start, double speed)
      : start_(start), began_(std::chrono::steady_clock::now()), speed_(speed) {}

  core::Time Now() override {
    // Elapsed time is taken from the steady clock, so wall-clock adjustments do not move the
    // scaled reading.
    const auto real = std::chrono::steady_clock::now() - began_;
    return start_ + std::chrono::duration_cast<core::Time::duration>(
                        std::chrono::duration<double, std::nano>(real) * speed_);
  }
  bool After(const base::Context& ctx, base::Duration d) override {
    // A wait of d on this clock takes d divided by speed in real time; at speed 60, one minute
    // passes in one second.
    const auto real = std::chrono::duration_cast<base::Duration>(
        std::chrono::duration<double, std::nano>(d) / speed_);
    return !ctx.WaitFor(real);
  }

 private:
  core::Time start_;
  std::chrono::steady_clock::time_point began_;
  double speed_;
};

}  // namespace

Clock& RealClock() {
  static Real clock;
  return clock;
}

std::unique_ptr<Clock> ScaledClock(core::Time start, double speed) {
  return std::make_unique<Scaled>(start, speed > 0 ? speed : 1);
}

}  // namespace vesk::agents
