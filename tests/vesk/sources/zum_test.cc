/*
 * Tests the ZUM source adapter, which runs the zum program and turns its JSON replies into mail
 * and calendar docs for a Feed. The first test swaps in a recording run function to pin the exact
 * argument lists. The ZUMProgram fixture runs a fake zum as a real child process, steered by files
 * written with fake_.Write ("find.json" for the mail reply, "mode" for ok, garbage, fail or hang).
 * MailPolling adds a registry of parsed agents and a scheduler over the same feed, then ticks at
 * minute offsets to check that mail triggers fire once per new message.
 */
#include "vesk/sources/zum.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/timefmt.h"
#include "testing/fake_programs.h"
#include "testing/log_capture.h"
#include "testing/matchers.h"
#include "vesk/agents/scheduler.h"
#include "vesk/sources/feed.h"

namespace vesk::sources {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing_vesk::ErrorIs;
using testing_vesk::IsOk;

using Argv = std::vector<std::string>;

// Takes the parsed value directly, so every literal passed here must be well-formed RFC 3339.
core::Time At(const char* rfc3339) { return base::ParseRFC3339(rfc3339).value(); }

TEST(ZUM, RunsExactlyTheseArgumentLists) {
  std::vector<Argv> calls;
  ZUM zum;
  zum.calendar_handle = "google:halvane";
  // Records the program followed by its arguments, and answers "find" with empty hits and anything
  // else with empty items, so each call decodes.
  zum.run = [&calls](const base::Context&, const std::string& program, const Argv& args) {
    Argv call{program};
    call.insert(call.end(), args.begin(), args.end());
    calls.push_back(call);
    return base::Result<std::string>(args[0] == "find" ? R"({"hits": []})" : R"({"items": []})");
  };
  Feed feed;
  // One ZUM object serves as both the search and the calendar source.
  feed.search = &zum;
  feed.cal = &zum;
  const base::Context ctx = base::Context::Background();

  // An empty query adds no query argument; Feed.Mail always appends "--only gmail --limit 20",
  // while the direct Search below passes only "--from".
  ASSERT_THAT(feed.Mail(ctx, ""), IsOk());
  ASSERT_THAT(feed.Mail(ctx, "is:unread from:ana"), IsOk());
  ASSERT_THAT(zum.Search(ctx, "", {.from = "ana@example.com"}), IsOk());
  // Midnight at +01:00 becomes 23:00Z of the day before in the URL, with colons percent-encoded
  // and the parameters in alphabetical order.
  ASSERT_THAT(feed.Calendar(ctx, At("2026-01-05T00:00:00+01:00"), At("2026-01-06T00:00:00+01:00")),
              IsOk());
  EXPECT_THAT(
      calls,
      ElementsAre(
          Argv{"zum", "find", "--json", "--only", "gmail", "--limit", "20"},
          Argv{"zum", "find", "is:unread from:ana", "--json", "--only", "gmail", "--limit", "20"},
          Argv{"zum", "find", "--json", "--from", "ana@example.com"},
          Argv{"zum", "call", "google:halvane", "GET",
               "https://www.googleapis.com/calendar/v3/calendars/primary/events"
               "?orderBy=startTime&singleEvents=true&timeMax=2026-01-05T23%3A00%3A00Z"
               "&timeMin=2026-01-04T23%3A00%3A00Z"}));

  // Without a handle nothing runs; without a calendar there are no entries.
  zum.calendar_handle.clear();
  // With an empty handle the call fails before running anything, which the unchanged count of four
  // calls confirms.
  EXPECT_THAT(feed.Calendar(ctx, At("2026-01-05T00:00:00Z"), At("2026-01-06T00:00:00Z")),
              ErrorIs("zum calendar: no handle configured"));
  EXPECT_EQ(calls.size(), 4u);
  // A feed with no calendar source returns an empty, successful result instead of an error.
  feed.cal = nullptr;
  auto none = feed.Calendar(ctx, At("2026-01-05T00:00:00Z"), At("2026-01-06T00:00:00Z"));
  ASSERT_THAT(none, IsOk());
  EXPECT_THAT(*none, IsEmpty());
}

// The adapter against the fake zum as a real child process.
class ZUMProgram : public ::testing::Test {
 protected:
  // Pointing bin at the fake makes every call start a real child process.
  ZUMProgram() {
    zum_.bin = fake_.path();
    zum_.calendar_handle = "google:halvane";
    feed_.search = &zum_;
    feed_.cal = &zum_;
  }

  // The fake's default replies hold the two mails and two events checked below.
  testing_vesk::FakeProgram fake_{"zum"};
  ZUM zum_;
  Feed feed_;
};

TEST_F(ZUMProgram, ReadsMailAndCalendarReplies) {
  const base::Context ctx = base::Context::Background();
  auto mail = feed_.Mail(ctx, "");
  ASSERT_THAT(mail, IsOk());
  ASSERT_EQ(mail->size(), 2u);
  const agents::Doc& first = (*mail)[0];
  EXPECT_EQ(first.source, "gmail");
  EXPECT_EQ(first.who, "Ana Ruiz <ana@example.com>");
  EXPECT_EQ(first.where, "Invoice 2026-001");
  EXPECT_EQ(first.text, "Please find the January invoice attached.");
  EXPECT_EQ(first.ref, "gmail:18c2f0a1b2");
  EXPECT_EQ(first.when.time, At("2026-01-05T09:30:00Z"));

  auto events = feed_.Calendar(ctx, At("2026-01-05T00:00:00Z"), At("2026-01-06T00:00:00Z"));
  ASSERT_THAT(events, IsOk());
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].source, "calendar");
  EXPECT_EQ((*events)[0].who, "lead@example.com");
  EXPECT_EQ((*events)[0].where, "Team sync");
  EXPECT_EQ((*events)[0].text, "Team sync");
  EXPECT_EQ((*events)[0].ref, "https://www.google.com/calendar/event?eid=ZXZ0MQ");
  // The event keeps its own +01:00 offset, so formatting with it reproduces the local start time.
  EXPECT_EQ(base::FormatRFC3339((*events)[0].when.time, (*events)[0].when.offset),
            "2026-01-05T10:00:00+01:00");
  // An all-day entry starts at midnight UTC of its date; no link gives a "gcal:" reference.
  EXPECT_EQ((*events)[1].when.time, At("2026-01-06T00:00:00Z"));
  EXPECT_EQ((*events)[1].ref, "gcal:evt2");

  // A reply without hits is no mail and no error.
  fake_.Write("find.json", R"({"total": 0})");
  auto empty = feed_.Mail(ctx, "");
  ASSERT_THAT(empty, IsOk());
  EXPECT_THAT(*empty, IsEmpty());
}

TEST_F(ZUMProgram, FailuresSayWhatWentWrong) {
  const base::Context ctx = base::Context::Background();
  const core::Time from = At("2026-01-05T00:00:00Z");
  const core::Time to = At("2026-01-06T00:00:00Z");

  fake_.Write("mode", "garbage");
  // The garbage mode gives output that fails to decode, and each error names the subcommand
  // followed by "decode: ".
  EXPECT_THAT(feed_.Mail(ctx, ""), testing_vesk::ErrorContains("zum find: decode: "));
  EXPECT_THAT(feed_.Calendar(ctx, from, to), testing_vesk::ErrorContains("zum calendar: decode: "));

  fake_.Write("mode", "fail");
  // A failing run reports the binary path, the subcommand, the exit status and what the program
  // printed.
  EXPECT_THAT(feed_.Mail(ctx, ""),
              ErrorIs(fake_.path() + " find: exit status 1: zum: find: failing as told"));
  EXPECT_THAT(feed_.Calendar(ctx, from, to),
              ErrorIs(fake_.path() + " call: exit status 1: zum: call: failing as told"));

  fake_.Write("mode", "hang");
  // limit bounds each run, so the hanging fake is cut off after 300ms.
  zum_.limit = 300ms;
  EXPECT_THAT(feed_.Mail(ctx, ""), ErrorIs(fake_.path() + " find: timed out after 300ms"));

  fake_.Write("mode", "ok");
  // With the binary hidden the error comes from starting the process, not from an exit status;
  // Restore puts the binary back.
  fake_.Hide();
  auto missing = feed_.Mail(ctx, "");
  EXPECT_FALSE(missing.ok());
  EXPECT_THAT(missing, ::testing::Not(testing_vesk::ErrorContains("find: exit status")));
  fake_.Restore();
}

// Mail triggers through the scheduler, with the zum feed over the fake program.
class MailPolling : public ZUMProgram {
 protected:
  MailPolling() {
    std::vector<agents::Agent> agents;
    // Billing has two mail triggers ("billing*" and "*"), anyone matches all mail, ana matches
    // "ana*", and timed pairs a heartbeat with a mail event.
    for (const char* text : {
             "---\nname: billing\ntriggers:\n  - event:\n      mail:\n        from: billing*\n"
             "  - event:\n      mail:\n        from: \"*\"\n---\nPay attention.\n",
             "---\nname: anyone\ntriggers:\n  - event:\n      mail: {}\n---\n",
             "---\nname: ana\ntriggers:\n  - event:\n      mail:\n        from: ana*\n---\n",
             "---\nname: timed\ntriggers:\n  - heartbeat: 1h\n    event:\n      mail: {}\n---\n",
         }) {
      auto agent = agents::Parse(text);
      EXPECT_THAT(agent, IsOk());
      if (agent.ok()) agents.push_back(*agent);
    }
    // The scheduler keeps pointers to the registry and feed_; registry_ is declared before
    // scheduler_, so it outlives it.
    registry_ = std::make_unique<agents::Registry>(std::move(agents));
    scheduler_ = std::make_unique<agents::Scheduler>(
        agents::Scheduler::Options{.registry = registry_.get(), .feed = &feed_});
  }

  // The firings of one tick at `minutes` after the start, as "agent reason".
  std::vector<std::string> TickAt(int minutes) {
    std::vector<std::string> fired;
    // Ticks are counted in minutes from 09:00Z.
    const core::Time now = At("2026-01-05T09:00:00Z") + std::chrono::minutes(minutes);
    for (const agents::Fire& f : scheduler_->Tick(base::Context::Background(), now)) {
      fired.push_back(f.agent->name + " " + f.reason);
      // inputs_ gathers each firing's input in order across every tick.
      inputs_.push_back(f.input);
    }
    return fired;
  }

  // Replaces the fake's whole find reply, so each call sets the complete list of hits.
  void Mail(const std::string& hits) { fake_.Write("find.json", R"({"hits": [)" + hits + "]}"); }

  // who and ref are spliced in without escaping, so they must not contain quotes or backslashes.
  static std::string Hit(const std::string& who, const std::string& ref) {
    return R"({"source": "gmail", "when": "2026-01-05T09:30:00Z", "who": ")" + who +
           R"(", "where": "Hello", "text": "Hi there.", "ref": ")" + ref + R"("})";
  }

  std::unique_ptr<agents::Registry> registry_;
  std::unique_ptr<agents::Scheduler> scheduler_;
  std::vector<std::string> inputs_;
};

TEST_F(MailPolling, FirstPollLearnsAndNewMailFiresOnce) {
  Mail(Hit("BILLING Department <bills@example.com>", "m1") + "," + Hit("Ana", "m2"));
  // The first successful poll only records what is already there.
  EXPECT_THAT(TickAt(0), IsEmpty());  // learns m1 and m2
  EXPECT_EQ(fake_.Calls().size(), 1u);
  EXPECT_THAT(TickAt(1), IsEmpty());  // not yet two minutes since the last poll
  EXPECT_EQ(fake_.Calls().size(), 1u);
  EXPECT_THAT(fake_.Calls()[0], ElementsAre("find", "--json", "--only", "gmail", "--limit", "20"));

  // The hit with an empty ref fires nothing, and m1 fires nothing because it was already seen.
  Mail(Hit("billing@example.com", "m3") + "," + Hit("Ana <ana@example.com>", "m4") + "," +
       Hit("someone", "") + "," + Hit("BILLING Department <bills@example.com>", "m1"));
  // m3: "billing" once although both its triggers match; "anyone"; not "timed", whose
  // heartbeat makes its trigger no mail trigger. m4: everyone but "billing"'s first pattern.
  EXPECT_THAT(TickAt(2), ElementsAre("billing mail", "anyone mail", "billing mail", "anyone mail",
                                     "ana mail"));
  // This is the input of the first firing, "billing" on m3: a heading, a citation rule and one
  // numbered source line.
  EXPECT_EQ(inputs_[0],
            "\n\n## Input\nNew mail.\n\n## Sources (cite each claim by its ref; say so if a source "
            "is missing)\n[1] gmail \u00b7 2026-01-05T09:30:00Z \u00b7 billing@example.com "
            "\u00b7 Hello \u2014 Hi there. (ref: m3)\n");
  EXPECT_THAT(TickAt(4), IsEmpty());  // nothing new
}

TEST_F(MailPolling, AFailingOrHangingZumIsLoggedAndRetried) {
  // Captures log lines so the poll errors can be counted at the end.
  testing_vesk::LogCapture log;
  zum_.limit = 300ms;
  fake_.Write("mode", "fail");
  EXPECT_THAT(TickAt(0), IsEmpty());
  // Both failing ticks ran zum, yet the log check below finds the exit-status error only once.
  EXPECT_THAT(TickAt(2), IsEmpty());  // tried again; the same failure is not logged again
  EXPECT_EQ(fake_.Calls().size(), 2u);

  // The first poll that works only learns, even after failures.
  fake_.Write("mode", "ok");
  Mail(Hit("Ana", "m1"));
  // m1 is only recorded here, even though the earlier polls all failed.
  EXPECT_THAT(TickAt(4), IsEmpty());

  fake_.Write("mode", "hang");
  // The hang fails the poll at minute 6, so minute 7 is still too soon to poll again; m2 then
  // fires at minute 8.
  EXPECT_THAT(TickAt(6), IsEmpty());
  fake_.Write("mode", "ok");
  Mail(Hit("Ana", "m1") + "," + Hit("Ana", "m2"));
  EXPECT_THAT(TickAt(7), IsEmpty());  // a failed poll still spaces the next one
  EXPECT_THAT(TickAt(8), ElementsAre("billing mail", "anyone mail", "ana mail"));

  std::vector<std::string> polls;
  // Only "mail poll: " lines count; exactly two are expected, one for the exit status and one for
  // the timeout.
  for (const std::string& line : log.Lines()) {
    if (line.starts_with("mail poll: ")) polls.push_back(line);
  }
  EXPECT_THAT(polls, ElementsAre(StartsWith("mail poll: " + fake_.path() + " find: exit status 1"),
                                 "mail poll: " + fake_.path() + " find: timed out after 300ms"));
}

}  // namespace
}  // namespace vesk::sources
