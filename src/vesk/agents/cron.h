// Five-field cron schedules: minute, hour, day of month, month and day of week, each a list of
// numbers, ranges and steps ("30 8 * * 1-5", "*/15 * * * *", "0 0 1,15 * *").
//
// Names such as MON or JAN are not accepted. In the day-of-week field 0 and 7 both mean Sunday.
// When both day fields are restricted, a day matching either one is enough; when either is "*",
// both must match. A schedule that can never match ("0 0 31 2 *") is valid and never matches.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"

namespace vesk::agents {

class Cron {
 public:
  // Whether the minute of `t` (in the local time zone) is one the schedule allows.
  bool Match(base::TimePoint t) const;
  // The same for a time already broken into calendar fields; cheaper for many schedules.
  bool Match(const base::CivilTime& t) const;

 private:
  friend base::Result<Cron> ParseCron(std::string_view text);
  bool allows(int field, int value) const;

  // Per field (minute, hour, day of month, month, day of week) bit v is set when v is allowed.
  std::array<uint64_t, 5> f_{};
  bool dom_star_ = false;  // the day-of-month field was exactly "*"
  bool dow_star_ = false;  // the day-of-week field was exactly "*"
};

// Reads a schedule. Fails with, the whole text quoted first:
//   schedule "0 9 * *": want 5 fields
//   schedule "*/0 * * * *": bad step
//   schedule "0 9 * * MON": bad field "MON"
//   schedule "0 24 * * *": field "24" out of range
base::Result<Cron> ParseCron(std::string_view text);

}  // namespace vesk::agents
