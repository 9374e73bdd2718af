/*
 * Tests the scheduler's tick logic, its glob matcher for senders and its run loop. The local zone
 * is set to Berlin time so that daylight-saving changes can be crossed. Tick tests step a time
 * forward by kTickEvery between two bounds and collect the local times at which Tick returned
 * firings. The run-loop test gives the scheduler a clock that jumps ahead on each wait and cancels
 * the context at a set end, so Run returns without real waiting. Fake asker and report sink record
 * what reached them under a lock.
 */
#include "vesk/agents/scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/timefmt.h"
#include "testing/matchers.h"
#include "testing/scoped_env.h"

namespace vesk::agents {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_vesk::IsOk;

// A named time zone with daylight saving (Berlin: +01:00, and +02:00 from the last Sunday of
// March 02:00 to the last Sunday of October 03:00); its POSIX rule where zone files are missing.
class BerlinTime : public ::testing::Test {
 protected:
  // Where the zone file exists its name is used, otherwise the matching POSIX rule; tzset makes
  // the change take effect for the local-time calls that follow.
  void SetUp() override {
#ifdef _WIN32
    // Windows reads only POSIX rules from TZ (and Wine shows it /usr/share/zoneinfo).
    tz_.Set("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
#else
    tz_.Set("TZ", base::Exists("/usr/share/zoneinfo/Europe/Berlin") ? "Europe/Berlin"
                                                                    : "CET-1CEST,M3.5.0,M10.5.0/3");
#endif
    tzset();
  }
  // Restoring TZ and calling tzset again keeps this zone from leaking into other tests.
  void TearDown() override {
    tz_.Restore();
    tzset();
  }

  // Seconds and sub-seconds are zero. The civil time is read in the local zone, so the result
  // depends on SetUp having set TZ.
  static core::Time Local(int year, int month, int day, int hour, int minute) {
    return base::FromCivil(year, month, day, hour, minute, 0, 0, base::Zone::kLocal);
  }
  static core::Time At(const char* rfc3339) { return base::ParseRFC3339(rfc3339).value(); }

 private:
  testing_vesk::ScopedEnv tz_;
};

// A registry of one agent named "a" with the given YAML trigger list items.
Registry OneAgent(const std::string& triggers) {
  // The triggers text is placed under triggers:, so each item must carry its own two-space indent
  // and dash.
  auto agent = Parse("---\nname: a\ntriggers:\n" + triggers + "---\nDo it.\n");
  EXPECT_THAT(agent, IsOk());
  std::vector<Agent> agents;
  // On a parse failure the registry is empty and the row fires nothing, beyond the failure already
  // recorded.
  if (agent.ok()) agents.push_back(*agent);
  return Registry(std::move(agents));
}

using SchedulerTicks = BerlinTime;

TEST_F(SchedulerTicks, SchedulesAndHeartbeatsFireOncePerDueTick) {
  struct Case {
    const char* name;
    const char* triggers;
    core::Time from;
    core::Time to;
    std::vector<std::string> want;  // the ticks that fired, in local time
  };
  // From 9:58 to 10:31, 10:00, 10:15 and 10:30 fire once each, even where two ticks share a
  // minute. On the spring day the skipped 2:30 fires only the next day, while 3:00 just after the
  // gap fires. On the autumn day 2:30 comes twice and fires at both offsets. A heartbeat first
  // fires one interval after the first tick and waits for the next tick when due between ticks:
  // 45s from 10:00 is due at 10:00:45 and fires at 10:01. It counts elapsed time, so 2h from
  // 23:00Z lands at 02:00 and 04:00 at +01:00.
  const Case kCases[] = {
      {"every quarter hour, once although two ticks fall in a minute",
       "  - schedule: \"*/15 * * * *\"\n",
       Local(2026, 1, 5, 9, 58),
       Local(2026, 1, 5, 10, 31),
       {"2026-01-05T10:00:00+01:00", "2026-01-05T10:15:00+01:00", "2026-01-05T10:30:00+01:00"}},
      {"weekdays at nine",
       "  - schedule: 0 9 * * 1-5\n",
       Local(2026, 1, 5, 0, 0),
       Local(2026, 1, 12, 0, 0),
       {"2026-01-05T09:00:00+01:00", "2026-01-06T09:00:00+01:00", "2026-01-07T09:00:00+01:00",
        "2026-01-08T09:00:00+01:00", "2026-01-09T09:00:00+01:00"}},
      {"the 1st or a Monday",
       "  - schedule: 0 9 1 * 1\n",
       Local(2026, 1, 31, 0, 0),
       Local(2026, 2, 10, 0, 0),
       {"2026-02-01T09:00:00+01:00", "2026-02-02T09:00:00+01:00", "2026-02-09T09:00:00+01:00"}},
      {"only the 1st",
       "  - schedule: 0 9 1 * *\n",
       Local(2026, 1, 31, 0, 0),
       Local(2026, 2, 10, 0, 0),
       {"2026-02-01T09:00:00+01:00"}},
      {"Sunday as 7",
       "  - schedule: 0 0 * * 7\n",
       Local(2026, 1, 9, 12, 0),
       Local(2026, 1, 12, 12, 0),
       {"2026-01-11T00:00:00+01:00"}},
      {"Sunday as 0",
       "  - schedule: 0 0 * * 0\n",
       Local(2026, 1, 9, 12, 0),
       Local(2026, 1, 12, 12, 0),
       {"2026-01-11T00:00:00+01:00"}},
      {"Friday to Sunday",
       "  - schedule: 0 0 * * 5-7\n",
       Local(2026, 1, 8, 12, 0),
       Local(2026, 1, 12, 12, 0),
       {"2026-01-09T00:00:00+01:00", "2026-01-10T00:00:00+01:00", "2026-01-11T00:00:00+01:00"}},
      {"across a month end",
       "  - schedule: 0 0 1 * *\n",
       Local(2026, 1, 31, 23, 58),
       Local(2026, 2, 1, 0, 3),
       {"2026-02-01T00:00:00+01:00"}},
      {"the 31st of a 30-day month",
       "  - schedule: 0 12 31 * *\n",
       Local(2026, 4, 29, 0, 0),
       Local(2026, 5, 2, 0, 0),
       {}},
      {"a leap day",
       "  - schedule: 0 8 29 2 *\n",
       Local(2028, 2, 27, 0, 0),
       Local(2028, 3, 2, 0, 0),
       {"2028-02-29T08:00:00+01:00"}},
      {"no leap day",
       "  - schedule: 0 8 29 2 *\n",
       Local(2027, 2, 26, 0, 0),
       Local(2027, 3, 2, 0, 0),
       {}},
      {"a day that never comes",
       "  - schedule: 0 0 31 2 *\n",
       Local(2028, 2, 27, 0, 0),
       Local(2028, 3, 2, 0, 0),
       {}},
      {"a minute skipped by the spring change",
       "  - schedule: 30 2 * * *\n",
       Local(2026, 3, 28, 12, 0),
       Local(2026, 3, 30, 12, 0),
       {"2026-03-30T02:30:00+02:00"}},
      {"the hour after the spring change",
       "  - schedule: 0 3 * * *\n",
       Local(2026, 3, 29, 0, 0),
       Local(2026, 3, 29, 12, 0),
       {"2026-03-29T03:00:00+02:00"}},
      {"a minute repeated by the autumn change fires in both",
       "  - schedule: 30 2 * * *\n",
       Local(2026, 10, 25, 0, 0),
       Local(2026, 10, 25, 6, 0),
       {"2026-10-25T02:30:00+02:00", "2026-10-25T02:30:00+01:00"}},
      {"hourly heartbeat, first after one interval",
       "  - heartbeat: 1h\n",
       Local(2026, 1, 5, 10, 0),
       Local(2026, 1, 5, 12, 30),
       {"2026-01-05T11:00:00+01:00", "2026-01-05T12:00:00+01:00"}},
      {"a heartbeat between ticks waits for the next tick",
       "  - heartbeat: 45s\n",
       Local(2026, 1, 5, 10, 0),
       Local(2026, 1, 5, 10, 2) + 10s,
       {"2026-01-05T10:01:00+01:00", "2026-01-05T10:02:00+01:00"}},
      {"a heartbeat counts real time across the autumn change",
       "  - heartbeat: 2h\n",
       At("2026-10-24T23:00:00Z"),
       At("2026-10-25T04:30:00Z"),
       {"2026-10-25T02:00:00+01:00", "2026-10-25T04:00:00+01:00"}},
      {"a schedule wins over the heartbeat of its trigger",
       "  - schedule: 0 10 * * *\n    heartbeat: 1m\n",
       Local(2026, 1, 5, 9, 58),
       Local(2026, 1, 5, 10, 5),
       {"2026-01-05T10:00:00+01:00"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Registry registry = OneAgent(c.triggers);
    // A fresh scheduler for each row, so heartbeat timing never carries over between rows.
    Scheduler scheduler({.registry = &registry});
    std::vector<std::string> fired;
    // now starts at from and stops before to, so to itself is never ticked; each firing records
    // the tick's local time.
    for (core::Time now = c.from; now < c.to; now += kTickEvery) {
      for (const Fire& f : scheduler.Tick(base::Context::Background(), now)) {
        EXPECT_EQ(f.agent->name, "a");
        EXPECT_EQ(f.input, "");
        fired.push_back(base::FormatRFC3339(now, base::Zone::kLocal));
      }
    }
    EXPECT_EQ(fired, c.want);
  }
}

// Agent b lists its heartbeat before its schedule and comes before a in the registry. At 10:00 all
// three fire, in registry order and then trigger order. At 9:59 nothing fires, since the heartbeat
// needs one full minute after this first tick.
TEST_F(SchedulerTicks, FiringsComeInAgentAndTriggerOrderWithTheirReasons) {
  std::vector<Agent> agents;
  for (const char* text : {"---\nname: b\ntriggers:\n  - heartbeat: 1m\n  - schedule: 0 10 * * *\n"
                           "---\n",
                           "---\nname: a\ntriggers:\n  - schedule: 0 10 * * *\n---\n"}) {
    auto agent = Parse(text);
    ASSERT_THAT(agent, IsOk());
    agents.push_back(*agent);
  }
  const Registry registry(std::move(agents));
  Scheduler scheduler({.registry = &registry});
  EXPECT_THAT(scheduler.Tick(base::Context::Background(), Local(2026, 1, 5, 9, 59)), IsEmpty());
  std::vector<std::string> fired;
  for (const Fire& f : scheduler.Tick(base::Context::Background(), Local(2026, 1, 5, 10, 0))) {
    fired.push_back(f.agent->name + " " + f.reason);
  }
  EXPECT_THAT(fired, ElementsAre("b heartbeat", "b schedule", "a schedule"));
}

// The rows expect case to be ignored, even for a non-ASCII letter, and leading spaces to be
// skipped. * matches any run except across a slash, ? matches one character, brackets give a class
// (negated by ! or ^), and a backslash makes the next character literal. An empty pattern matches
// anything, the whole sender must match (billing does not match billing dept), and a malformed
// pattern matches nothing.
TEST(GlobMatch, SenderPatterns) {
  struct Case {
    const char* pattern;
    const char* sender;
    bool want;
  };
  const Case kCases[] = {
      {"", "anyone@example.com", true},
      {"*", "", true},
      {"billing*", "BILLING Department", true},
      {"billing*", "  Billing <bills@example.com>  ", true},
      {"*@example.com", "ana@example.com", true},
      {"*@example.com", "Ana <ana@example.com>", false},
      {"*example.com*", "Ana <ana@example.com>", true},
      {"a?a*", "Ana Ruiz", true},
      {"[ab]*", "bo@example.com", true},
      {"[!ab]*", "bo@example.com", false},
      {"[^ab]*", "carl@example.com", true},
      {"[a-c]o*", "bo", true},
      {"\\**", "*star", true},
      {"\\**", "star", false},
      {"*", "a/b", true},
      {"a*", "a/b", false},  // "*" does not cross "/"
      {"ÉCOLE*", "école@example.fr", true},
      {"[", "[", false},  // malformed patterns match nothing
      {"[]", "x", false},
      {"x\\", "x\\", false},
      {"billing", "billing dept", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.sender);
    EXPECT_EQ(globMatch(c.pattern, c.sender), c.want);
  }
}

// An asker that answers at once, or fails, or holds until its context ends.
class FakeAsker : public core::Asker {
 public:
  // kHold waits until the context ends and returns its error, which the scheduler reports as
  // context canceled.
  enum class Mode { kAnswer, kFail, kHold };
  explicit FakeAsker(Mode mode) : mode_(mode) {}
  base::Result<void> Ask(const base::Context& ctx, const core::Query& query,
                         const core::SnapshotRef&, const core::Emit& emit) override {
    {
      std::lock_guard lock(mu_);
      queries_.push_back(query);
    }
    if (mode_ == Mode::kFail) return base::Error("model down");
    if (mode_ == Mode::kHold) {
      ctx.Wait();
      return *ctx.Err();
    }
    emit(core::Event{.type = "answer", .text = "done for " + query.agent});
    return base::Ok();
  }
  std::vector<core::Query> Queries() {
    std::lock_guard lock(mu_);
    return queries_;
  }

 private:
  Mode mode_;
  std::mutex mu_;
  std::vector<core::Query> queries_;
};

// A clock that jumps ahead by each wait at once, and ends the run when it reaches `end`.
class SteppingClock : public Clock {
 public:
  SteppingClock(core::Time start, core::Time end, base::CancelFunc stop)
      : now_(start), end_(end), stop_(std::move(stop)) {}
  core::Time Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Each wait moves the clock forward by the whole duration at once and cancels the run when the
  // end is reached. It returns false once the context is done, so the loop stops.
  bool After(const base::Context& ctx, base::Duration d) override {
    {
      std::lock_guard lock(mu_);
      now_ += std::chrono::duration_cast<core::Time::duration>(d);
      if (now_ >= end_) stop_();
    }
    return !ctx.Done();
  }

 private:
  std::mutex mu_;
  core::Time now_;
  core::Time end_;
  base::CancelFunc stop_;
};

// Events the scheduler reported, as "agent type name status text reason".
class Reports {
 public:
  // Empty fields still get their separators, so a bare done event shows as the agent, done and
  // four spaces.
  Scheduler::EmitFn Sink() {
    return [this](const std::string& agent, const core::Event& ev) {
      std::lock_guard lock(mu_);
      lines_.push_back(agent + " " + ev.type + " " + ev.name + " " + ev.status + " " + ev.text +
                       " " + ev.reason);
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The clock starts at 9:59 and cancels at 10:02, so the 10:00 schedule fires once. Each firing is
// reported as a started tool event named for its trigger, then the run's answer or error, then
// done. With kHold the run is still asking when the loop is cancelled, yet its error and done are
// already in the list when it is read right after Run.
TEST_F(SchedulerTicks, RunDispatchesEachFiringAndReportsItsEnd) {
  struct Case {
    const char* name;
    FakeAsker::Mode mode;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"an answer",
       FakeAsker::Mode::kAnswer,
       {"a tool trigger:schedule started  ", "a answer   done for a ", "a done    "}},
      {"a failure",
       FakeAsker::Mode::kFail,
       {"a tool trigger:schedule started  ", "a error    model down", "a done    "}},
      // The run still going when the scheduler stops ends with it, and is waited for.
      {"a run that outlives the loop",
       FakeAsker::Mode::kHold,
       {"a tool trigger:schedule started  ", "a error    context canceled", "a done    "}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Registry registry = OneAgent("  - schedule: 0 10 * * *\n");
    FakeAsker asker(c.mode);
    Runner runner{.asker = &asker};
    auto [ctx, stop] = base::WithCancel(base::Context::Background());
    SteppingClock clock(Local(2026, 1, 5, 9, 59), Local(2026, 1, 5, 10, 2), stop);
    Reports reports;
    Scheduler scheduler(
        {.registry = &registry, .runner = &runner, .clock = &clock, .emit = reports.Sink()});
    scheduler.Run(ctx);
    EXPECT_EQ(reports.Lines(), c.want);
    ASSERT_EQ(asker.Queries().size(), 1u);
    // The prompt is the agent body alone, since a scheduled firing carries no input.
    EXPECT_EQ(asker.Queries()[0].text, "Do it.");
    EXPECT_EQ(asker.Queries()[0].mode, "agent");
    EXPECT_EQ(asker.Queries()[0].agent, "a");
  }
}

}  // namespace
}  // namespace vesk::agents
