/*
 * Runs the `zum` program as a child process and decodes its JSON output into `Item` lists. `call`
 * bounds each run by `limit` and uses `run` or `ExecRunner`. `Search` builds the `find` arguments
 * and returns the reply's hits. `Events` needs a calendar handle and turns each calendar entry
 * into an `Item`. Decode failures get a "zum find: decode" or "zum calendar: decode" prefix.
 */
#include "vesk/sources/zum.h"

#include <fmt/format.h>

#include "base/format.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "vesk/programs/programs.h"

namespace vesk::sources {
namespace {

// 8 << 20 bytes is 8 MiB; output beyond this makes the run fail.
constexpr size_t kMaxOutputBytes = size_t{8} << 20;

// The JSON shapes `zum` prints, decoded as the system decodes JSON (keys without regard to
// case, unknown keys ignored).
struct FindReply {
  std::vector<Item> hits;
};
struct CalendarPerson {
  std::string email;
};
struct CalendarStart {
  std::string date_time;  // RFC 3339
  std::string date;       // year-month-day, for all-day entries
};
struct CalendarEntry {
  std::string id;
  std::string summary;
  std::string html_link;
  CalendarPerson organizer;
  CalendarStart start;
};
struct CalendarReply {
  std::vector<CalendarEntry> items;
};

}  // namespace

// Fields are read in order and the first failure stops the decode. An absent or empty `when`
// leaves the time at zero, but a malformed one fails the item and so the whole search reply.
base::Result<void> DecodeJson(const base::Json& j, Item* out) {
  std::string when;
  RETURN_IF_ERROR(base::ReadField(j, "source", &out->source));
  RETURN_IF_ERROR(base::ReadField(j, "when", &when));
  RETURN_IF_ERROR(base::ReadField(j, "who", &out->who));
  RETURN_IF_ERROR(base::ReadField(j, "where", &out->where));
  RETURN_IF_ERROR(base::ReadField(j, "text", &out->text));
  RETURN_IF_ERROR(base::ReadField(j, "ref", &out->ref));
  if (!when.empty()) ASSIGN_OR_RETURN(out->when, base::ParseRFC3339WithOffset(when));
  return base::Ok();
}

namespace {

base::Result<void> DecodeJson(const base::Json& j, FindReply* out) {
  return base::ReadField(j, "hits", &out->hits);
}
base::Result<void> DecodeJson(const base::Json& j, CalendarPerson* out) {
  return base::ReadField(j, "email", &out->email);
}
base::Result<void> DecodeJson(const base::Json& j, CalendarStart* out) {
  // Timed entries carry `dateTime` and all-day entries carry `date`; both are read, and
  // `calendarItem` picks one.
  RETURN_IF_ERROR(base::ReadField(j, "dateTime", &out->date_time));
  return base::ReadField(j, "date", &out->date);
}
base::Result<void> DecodeJson(const base::Json& j, CalendarEntry* out) {
  RETURN_IF_ERROR(base::ReadField(j, "id", &out->id));
  RETURN_IF_ERROR(base::ReadField(j, "summary", &out->summary));
  RETURN_IF_ERROR(base::ReadField(j, "htmlLink", &out->html_link));
  RETURN_IF_ERROR(base::ReadField(j, "organizer", &out->organizer));
  return base::ReadField(j, "start", &out->start);
}
base::Result<void> DecodeJson(const base::Json& j, CalendarReply* out) {
  return base::ReadField(j, "items", &out->items);
}

// Parse errors and shape errors both come back unwrapped, so callers add their own prefix.
template <typename T>
base::Result<T> decode(std::string_view output) {
  ASSIGN_OR_RETURN(base::Json value, base::Parse(output));
  T out;
  RETURN_IF_ERROR(base::DecodeValue(value, &out));
  return out;
}

base::Result<Item> calendarItem(const CalendarEntry& e) {
  Item item{.source = "calendar", .who = e.organizer.email, .where = e.summary, .text = e.summary};
  // `dateTime` wins over `date`. A malformed `dateTime` fails the entry and thus the whole
  // `Events` call, while a malformed all-day date is only skipped.
  if (!e.start.date_time.empty()) {
    ASSIGN_OR_RETURN(item.when, base::ParseRFC3339WithOffset(e.start.date_time));
  } else if (!e.start.date.empty()) {
    // An all-day entry: midnight UTC of its date; a date that does not read leaves zero.
    if (auto day = base::ParseRFC3339WithOffset(e.start.date + "T00:00:00Z"); day.ok()) {
      item.when = *day;
    }
  }
  // An entry with no link and id "abc" gets the ref "gcal:abc".
  item.ref = !e.html_link.empty() ? e.html_link : "gcal:" + e.id;
  return item;
}

// Entries keep the reply's order, and one failing entry fails the whole list.
base::Result<std::vector<Item>> decodeEvents(std::string_view output) {
  ASSIGN_OR_RETURN(CalendarReply reply, decode<CalendarReply>(output));
  std::vector<Item> items;
  for (const CalendarEntry& e : reply.items) {
    ASSIGN_OR_RETURN(Item item, calendarItem(e));
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

base::Result<std::string> ExecRunner(const base::Context& ctx, const std::string& program,
                                     const std::vector<std::string>& args) {
  base::ProcessOptions opts(program, args);
  opts.stdout_mode = base::Stdio::kPipe;
  opts.stderr_mode = base::Stdio::kPipe;
  opts.max_output = kMaxOutputBytes;
  base::ProcessOutput out = base::Process::Run(ctx, opts);
  // On success only standard output is returned; standard error is dropped.
  if (out.status.ok()) return std::move(out.stdout_text);
  const base::Error& failure = out.status.error();
  // Failures without exit information, such as a missing program, pass through unchanged. An
  // unsuccessful exit is wrapped so callers can still match the original error, e.g. "zum find:
  // <exit error>: <trimmed stderr>".
  if (failure.As<base::ExitInfo>() == nullptr) return failure;
  return base::Error::Wrapping(
      fmt::format("{} {}: {}: {}", program, args.empty() ? "" : args.front(), failure.Text(),
                  base::TrimSpace(out.stderr_text)),
      failure);
}

base::Result<std::string> ZUM::call(const base::Context& ctx,
                                    const std::vector<std::string>& args) {
  const std::string program = bin.empty() ? std::string(programs::zum::kName) : bin;
  // `cancel` is released when `call` returns, so the timer lasts only for this one run.
  auto [bounded, cancel] = base::WithTimeout(ctx, limit);
  auto out = run ? run(bounded, program, args) : ExecRunner(bounded, program, args);
  // The timeout message is given only when the bound expired while the caller's own context is
  // still live. A cancellation by the caller returns the runner's error as it is.
  if (!out.ok() && !ctx.Done() && bounded.Done()) {
    return base::Error(fmt::format("{} {}: timed out after {}", program,
                                   args.empty() ? "" : args.front(), base::FormatDuration(limit)));
  }
  return out;
}

base::Result<std::vector<Item>> ZUM::Search(const base::Context& ctx, const std::string& query,
                                            const SearchOpts& options) {
  const programs::Argv argv = programs::zum::Find(
      query, {.from = options.from, .only = options.only, .limit = options.limit});
  ASSIGN_OR_RETURN(std::string output, call(ctx, argv));
  auto reply = decode<FindReply>(output);
  // A reply with no `hits` key decodes to an empty list rather than failing.
  if (!reply.ok()) return base::Wrap(reply.error(), "zum find: decode");
  return std::move(reply->hits);
}

base::Result<std::vector<Item>> ZUM::Events(const base::Context& ctx, core::Time from,
                                            core::Time to) {
  // This is checked before anything is spawned, so no process runs without a handle.
  if (calendar_handle.empty()) return base::Error("zum calendar: no handle configured");
  ASSIGN_OR_RETURN(std::string output,
                   call(ctx, programs::zum::CalendarEvents(calendar_handle, from, to)));
  auto items = decodeEvents(output);
  if (!items.ok()) return base::Wrap(items.error(), "zum calendar: decode");
  return items;
}

}  // namespace vesk::sources
