// Mail and calendar through the `zum` program, which holds the user's logins: a mail search
// (`zum find ... --json`) and the events of the primary Google calendar between two times
// (`zum call <handle> GET <events address>`). The daemon keeps no mail or calendar credentials
// of its own. Each call is one child process; calls may overlap freely.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "vesk/core/records.h"

namespace vesk::sources {

// Runs `program` with `args` and returns its standard output.
using Runner = std::function<base::Result<std::string>(
    const base::Context& ctx, const std::string& program, const std::vector<std::string>& args)>;

// The production `Runner`: a child process with an argument vector (never a shell), bound to
// `ctx`, standard output collected (at most 8 MiB). An unsuccessful exit fails with
// "<program> <first argument>: <exit error>: <standard error, trimmed>"; other failures (the
// program missing, too much output) are returned unchanged.
base::Result<std::string> ExecRunner(const base::Context& ctx, const std::string& program,
                                     const std::vector<std::string>& args);

// Filters of a mail search.
struct SearchOpts {
  std::string from;  // sender filter; none when empty
  std::string only;  // one source such as "gmail"; all when empty
  int limit = 0;     // at most this many; no limit when 0
};

// One found mail or calendar entry, as `zum` prints it.
struct Item {
  std::string source;     // the mail service, or "calendar"
  base::OffsetTime when;  // sent or start time (zero when not given)
  std::string who;
  std::string where;
  std::string text;
  std::string ref;
};

// JSON form of an item (keys as in the struct; `when` as RFC 3339 text).
base::Result<void> DecodeJson(const base::Json& j, Item* out);

class Searcher {
 public:
  virtual ~Searcher() = default;
  virtual base::Result<std::vector<Item>> Search(const base::Context& ctx, const std::string& query,
                                                 const SearchOpts& options) = 0;
};

class Calendar {
 public:
  virtual ~Calendar() = default;
  virtual base::Result<std::vector<Item>> Events(const base::Context& ctx, core::Time from,
                                                 core::Time to) = 0;
};

// The longest one call may take before its process group is killed.
inline constexpr base::Duration kZumLimit = std::chrono::seconds(20);

// The `zum` adapter.
class ZUM : public Searcher, public Calendar {
 public:
  std::string bin;              // the program; "zum" on the search path when empty
  Runner run;                   // ExecRunner when empty
  std::string calendar_handle;  // the calendar account (VESK_CALENDAR_HANDLE); none when empty
  base::Duration limit = kZumLimit;

  // `find [query] --json [--from f] [--only o] [--limit n]`; the items of the printed object's
  // `hits` (none when it has no such key). Fails with the run's error or "zum find: decode: ...".
  base::Result<std::vector<Item>> Search(const base::Context& ctx, const std::string& query,
                                         const SearchOpts& options) override;

  // The primary calendar's events from `from` to `to`, one per occurrence, by start time:
  // source "calendar", when = the start (an all-day entry's date at midnight UTC), who = the
  // organiser's address, where and text = the summary, ref = the event's link or "gcal:<id>".
  // Fails with "zum calendar: no handle configured", the run's error, or
  // "zum calendar: decode: ...".
  base::Result<std::vector<Item>> Events(const base::Context& ctx, core::Time from,
                                         core::Time to) override;

 private:
  base::Result<std::string> call(const base::Context& ctx, const std::vector<std::string>& args);
};

}  // namespace vesk::sources
