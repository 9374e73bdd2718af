/*
 * Turns five-field cron text into one 64-bit mask per field and matches calendar minutes against
 * those masks. `ParseCron` splits the text on whitespace and hands each field to `parseField`,
 * which expands comma-separated items, ranges and steps into set bits. `Match` then tests bits,
 * combining the two day fields by whether either was a plain star.
 */
#include "vesk/agents/cron.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "base/format.h"
#include "base/strings.h"

namespace vesk::agents {
namespace {

struct Range {
  int lo;
  int hi;
};
// Inclusive bounds in field order. Every value is below 64, so one uint64_t mask per field holds
// all of them.
constexpr std::array<Range, 5> kRanges = {{{0, 59}, {0, 23}, {1, 31}, {1, 12}, {0, 6}}};
constexpr int kDayOfWeek = 4;

// A decimal number of at most nine digits, nothing else.
std::optional<int> number(std::string_view s) {
  // Nine digits keep v * 10 within int: 999999999 is below 2^31.
  if (s.empty() || s.size() > 9) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// A step: a decimal number of at least 1; steps past any field's range allow only the start.
std::optional<int> step(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Ten to eighteen digits skip conversion. 1000 is wider than every range, so "0-59/99999999999"
  // sets only bit 0.
  if (s.size() > 9) return 1000;
  auto v = number(s);
  if (!v || *v < 1) return std::nullopt;
  return v;
}

// Adds the values of one field to `bits`, or fails with the schedule's error.
base::Result<void> parseField(std::string_view text, std::string_view field, int index,
                              uint64_t* bits) {
  const Range range = kRanges[static_cast<size_t>(index)];
  for (const std::string& item : base::Split(field, ",")) {
    std::string_view base_part = item;
    int every = 1;
    if (size_t slash = item.find('/'); slash != std::string::npos) {
      base_part = std::string_view(item).substr(0, slash);
      std::optional<int> s = step(std::string_view(item).substr(slash + 1));
      if (!s) return base::Error(fmt::format("schedule {}: bad step", base::Quote(text)));
      every = *s;
    }
    int lo = range.lo;
    int hi = range.hi;
    if (base_part != "*") {
      std::optional<int> a;
      std::optional<int> b;
      if (size_t dash = base_part.find('-'); dash != std::string_view::npos) {
        a = number(base_part.substr(0, dash));
        b = number(base_part.substr(dash + 1));
      } else {
        a = b = number(base_part);
      }
      if (!a || !b) {
        return base::Error(
            fmt::format("schedule {}: bad field {}", base::Quote(text), base::Quote(field)));
      }
      lo = *a;
      hi = *b;
      // A 7 sets Sunday's bit 0 and is then dropped from the range. For "1-7/2" this sets 0, 1, 3
      // and 5: Sunday is added whatever the step.
      if (index == kDayOfWeek && hi == 7) {
        *bits |= uint64_t{1};  // 7 is Sunday, which is 0
        if (lo == 7) continue;
        hi = 6;
      }
    }
    if (lo < range.lo || hi > range.hi || lo > hi) {
      return base::Error(
          fmt::format("schedule {}: field {} out of range", base::Quote(text), base::Quote(field)));
    }
    for (int v = lo; v <= hi; v += every) *bits |= uint64_t{1} << v;
  }
  return base::Ok();
}

}  // namespace

base::Result<Cron> ParseCron(std::string_view text) {
  const std::vector<std::string> fields = base::Fields(text);
  if (fields.size() != 5) {
    return base::Error(fmt::format("schedule {}: want 5 fields", base::Quote(text)));
  }
  Cron cron;
  for (size_t i = 0; i < fields.size(); ++i) {
    RETURN_IF_ERROR(parseField(text, fields[i], static_cast<int>(i), &cron.f_[i]));
  }
  cron.dom_star_ = fields[2] == "*";
  cron.dow_star_ = fields[4] == "*";
  return cron;
}

bool Cron::allows(int field, int value) const {
  return value >= 0 && value < 64 && ((f_[static_cast<size_t>(field)] >> value) & 1) != 0;
}

bool Cron::Match(const base::CivilTime& t) const {
  if (!allows(0, t.minute) || !allows(1, t.hour) || !allows(3, t.month)) return false;
  const bool dom = allows(2, t.day);
  const bool dow = allows(kDayOfWeek, t.weekday);
  // "0 0 1 * 1" matches any Monday or any 1st, while "0 0 * * 1" needs a Monday, since the star
  // day of month allows every day.
  if (dom_star_ || dow_star_) return dom && dow;
  return dom || dow;
}

bool Cron::Match(base::TimePoint t) const { return Match(base::ToCivil(t, base::Zone::kLocal)); }

}  // namespace vesk::agents
