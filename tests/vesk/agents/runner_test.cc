/*
 * Tests the agent runner and what it builds a run from. That covers which tool names need the
 * user's approval, how the prompt lays out body, input and sources, how mail and calendar are
 * gathered through a feed, how risky steps wait on an approvals store, and how the HTTP handler
 * streams a run as server-sent events. Fakes stand in for the feed, the clock and the answering
 * pipeline. StepAsker sends each tool step through runtime::AwaitStep, where the runner's gate
 * holds or denies it. Events flattens each event into one line, so a run is compared as an ordered
 * list.
 */
#include "vesk/agents/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/http_server.h"
#include "base/timefmt.h"
#include "testing/eventually.h"
#include "testing/matchers.h"
#include "testing/scoped_env.h"
#include "testing/sse.h"
#include "vesk/approvals/store.h"
#include "vesk/runtime/agent.h"

namespace vesk::agents {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_vesk::ErrorIs;
using testing_vesk::Eventually;
using testing_vesk::IsOk;

// Builds an agent named brief from the given front-matter lines. On a parse failure the test is
// marked failed and an empty Agent is returned, so the caller can still go on.
Agent Named(const std::string& front) {
  auto agent = Parse("---\nname: brief\n" + front + "---\nSummarise my day.\n");
  EXPECT_THAT(agent, IsOk());
  return agent.ok() ? *agent : Agent{};
}

// The rows expect risky verbs to count as whole words between underscores, with case ignored. So
// send_email and gmail_send need approval, while resend, sender and sendmail do not. A name listed
// under approvals.before is added without regard to case, so resend_link needs approval only for
// agent. send_ still holds the word send, and an empty name needs nothing.
TEST(NeedsApproval, RiskyVerbsAndListedTools) {
  const Agent agent = Named("approvals:\n  before: [Resend_Link]\n");
  const Agent plain = Named("");
  struct Case {
    const char* tool;
    bool want;        // for `agent`
    bool want_plain;  // for `plain`
  };
  const Case kCases[] = {
      {"send", true, true},         {"send_email", true, true},   {"gmail_send", true, true},
      {"Send_Message", true, true}, {"DELETE", true, true},       {"pay_invoice", true, true},
      {"blog_publish", true, true}, {"resend", false, false},     {"sender", false, false},
      {"sendmail", false, false},   {"resend_link", true, false}, {"send_", true, true},
      {"read_mail", false, false},  {"", false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tool);
    EXPECT_EQ(NeedsApproval(agent, c.tool), c.want);
    EXPECT_EQ(NeedsApproval(plain, c.tool), c.want_plain);
  }
}

TEST(Prompt, LaysOutBodyInputAndSources) {
  const Agent agent = Named("");
  // With no input and no sources, only the body is given, without its trailing newline. An agent
  // with no body gives an empty prompt.
  EXPECT_EQ(Prompt(agent, "", {}), "Summarise my day.");
  EXPECT_EQ(Prompt(Agent{}, "", {}), "");

  // Runs of spaces, newlines and tabs in a source's text collapse to single spaces. The time is
  // printed with the offset it was parsed with.
  Doc mail{.source = "gmail",
           .who = "Ana <ana@example.com>",
           .where = "Invoice",
           .text = "Please   find\nattached\t the invoice.",
           .ref = "m-1",
           .when = base::ParseRFC3339WithOffset("2026-01-05T09:30:00+01:00").value()};
  // Text longer than 300 bytes is cut to 300 and ends in an ellipsis. Unset fields leave empty
  // slots between the separators, and an unset time prints as the zero time.
  Doc long_text{.source = "calendar", .text = std::string(400, 'a'), .ref = "gcal:1"};
  EXPECT_EQ(Prompt(agent, "New mail.", {mail, long_text}),
            "Summarise my day.\n\n## Input\nNew mail."
            "\n\n## Sources (cite each claim by its ref; say so if a source is missing)\n"
            "[1] gmail \u00b7 2026-01-05T09:30:00+01:00 \u00b7 Ana <ana@example.com> \u00b7 "
            "Invoice \u2014 Please find attached the invoice. (ref: m-1)\n"
            "[2] calendar \u00b7 0001-01-01T00:00:00Z \u00b7  \u00b7  \u2014 " +
                std::string(300, 'a') + "\u2026 (ref: gcal:1)\n");

  // A cut never splits a character: 299 ASCII bytes and a two-byte letter keep 299 bytes.
  Doc accented{.text = std::string(299, 'a') + "\u00e9" + "tail"};
  // 299 ASCII bytes plus the two-byte letter would end at byte 301, past the 300 limit. So the cut
  // falls before the letter and the ellipsis follows byte 299.
  EXPECT_NE(Prompt(Agent{}, "", {accented}).find(std::string(299, 'a') + "\u2026"),
            std::string::npos);
}

// A feed whose mail or calendar fails on request, recording what it was asked.
class FakeFeed : public Feed {
 public:
  // Set between runs to make the next Mail call fail.
  bool mail_fails = false;
  // Each call's kind and arguments in call order, with times in UTC, so a test can check the query
  // and the calendar window.
  std::vector<std::string> asked;

  base::Result<std::vector<Doc>> Mail(const base::Context&, const std::string& query) override {
    asked.push_back("mail " + query);
    // This text is passed up as the error and shows again in the gather error event.
    if (mail_fails) return base::Error("zum find: exit status 1: not signed in");
    return std::vector<Doc>{{.source = "gmail", .where = "Hello", .ref = "m-1"}};
  }
  base::Result<std::vector<Doc>> Calendar(const base::Context&, core::Time from,
                                          core::Time to) override {
    asked.push_back("calendar " + base::FormatRFC3339(from, base::Zone::kUTC) + " " +
                    base::FormatRFC3339(to, base::Zone::kUTC));
    return std::vector<Doc>{{.source = "calendar", .where = "Standup", .ref = "https://cal/1"}};
  }
};

// The local time zone as UTC while it lives.
class UTCZone {
 public:
  // tzset makes the C library reread TZ at once. The destructor restores the old value and calls
  // tzset again, so later tests see the original zone.
  UTCZone() : tz_("TZ", "UTC") { tzset(); }
  ~UTCZone() {
    tz_.Restore();
    tzset();
  }

 private:
  testing_vesk::ScopedEnv tz_;
};

// A clock that stands still.
class FixedClock : public Clock {
 public:
  explicit FixedClock(core::Time t) : t_(t) {}
  core::Time Now() override { return t_; }
  // Time never moves. The wait only reports whether the run may go on, which is false once the
  // context is done.
  bool After(const base::Context& ctx, base::Duration) override { return !ctx.Done(); }

 private:
  core::Time t_;
};

// The answering pipeline as the computer tools meet it: each named tool step announces itself
// through `runtime::AwaitStep` and acts only when that lets it; then "done" and an answer.
class StepAsker : public core::Asker {
 public:
  explicit StepAsker(std::vector<std::string> tools) : tools_(std::move(tools)) {}

  base::Result<void> Ask(const base::Context& ctx, const core::Query& query,
                         const core::SnapshotRef&, const core::Emit& emit) override {
    {
      // Ask and the test's readers may run on different threads, so queries_ is kept under mu_.
      std::lock_guard lock(mu_);
      queries_.push_back(query);
    }
    // The pipeline places its own step emitter, as the ask pipeline does.
    const base::Context hooked = runtime::WithHooks(ctx, emit, nullptr);
    for (const std::string& tool : tools_) {
      core::Event running{.type = "tool", .name = tool, .status = "running"};
      // A failed await means the step was denied or the run ended. The tool is then reported as an
      // error and skipped, so acted_ lists only tools the gate let through.
      if (auto may = runtime::AwaitStep(hooked, running); !may.ok()) {
        running.status = "error";
        emit(running);
        continue;
      }
      acted_.push_back(tool);
      running.status = "done";
      emit(running);
    }
    // Each run of this asker ends with one answer event, which is why every expected list below
    // ends with it.
    emit(core::Event{.type = "answer", .text = "ok"});
    return base::Ok();
  }

  std::vector<std::string> Acted() {
    std::lock_guard lock(mu_);
    return acted_;
  }
  std::vector<core::Query> Queries() {
    std::lock_guard lock(mu_);
    return queries_;
  }

 private:
  std::vector<std::string> tools_;
  std::mutex mu_;
  std::vector<std::string> acted_;
  std::vector<core::Query> queries_;
};

// Events of one run as "type name status reason", in order; "approval" events keep their id.
class Events {
 public:
  // The sink may be called from the run's threads while the test reads, so each append and the id
  // capture happen under mu_. The lambda holds this, so Events must outlive the run.
  core::Emit Sink() {
    return [this](const core::Event& ev) {
      std::lock_guard lock(mu_);
      if (ev.type == "approval") last_id_ = ev.id;
      // Fields are joined with single spaces even when empty, which is why a bare answer shows as
      // "answer" followed by three spaces.
      lines_.push_back(ev.type + " " + ev.name + " " + ev.status + " " + ev.reason);
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string ApprovalId() {
    std::lock_guard lock(mu_);
    return last_id_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::string last_id_;
};

TEST(Runner, GathersMailAndTodaysCalendarIntoThePrompt) {
  FakeFeed feed;
  // The clock reads 15:00 UTC and the zone is UTC. So "today" spans from that midnight to the
  // next, as the calendar call below shows.
  FixedClock clock(base::ParseRFC3339("2026-01-05T15:00:00Z").value());
  StepAsker asker({});
  Runner runner{.asker = &asker, .feed = &feed, .clock = &clock};
  // Set before the run, so the day bounds are worked out in UTC.
  UTCZone utc;

  Events events;
  const Agent agent = Named("gather:\n  mail: is:unread\n  calendar: today\n");
  ASSERT_THAT(runner.Run(base::Context::Background(), agent, "", nullptr, events.Sink()), IsOk());
  EXPECT_THAT(feed.asked,
              ElementsAre("mail is:unread", "calendar 2026-01-05T00:00:00Z 2026-01-06T00:00:00Z"));
  // Each gathered source gives one result event before the answer, so the two sources give two.
  EXPECT_THAT(events.Lines(), ElementsAre("result   ", "result   ", "answer   "));
  ASSERT_EQ(asker.Queries().size(), 1u);
  EXPECT_EQ(asker.Queries()[0].mode, "agent");
  EXPECT_EQ(asker.Queries()[0].agent, "brief");
  EXPECT_NE(asker.Queries()[0].text.find("[1] gmail"), std::string::npos);
  EXPECT_NE(asker.Queries()[0].text.find("[2] calendar"), std::string::npos);

  // Mail failing: one gather error, the calendar items still come; "tomorrow" gathers nothing.
  feed.mail_fails = true;
  feed.asked.clear();
  Events failed;
  ASSERT_THAT(runner.Run(base::Context::Background(), agent, "", nullptr, failed.Sink()), IsOk());
  EXPECT_THAT(failed.Lines(),
              ElementsAre("tool gather error mail: zum find: exit status 1: not signed in",
                          "result   ", "answer   "));
  feed.asked.clear();
  Events tomorrow;
  ASSERT_THAT(runner.Run(base::Context::Background(), Named("gather:\n  calendar: tomorrow\n"), "",
                         nullptr, tomorrow.Sink()),
              IsOk());
  // The feed is not called at all, so only the answer event remains.
  EXPECT_THAT(feed.asked, IsEmpty());
  EXPECT_THAT(tomorrow.Lines(), ElementsAre("answer   "));
}

TEST(Runner, RiskyStepsWaitForTheUsersDecision) {
  const Agent agent = Named("approvals:\n  before: [remember]\n");
  struct Case {
    const char* name;
    const char* option;  // what the user answers; empty: nobody answers before the run ends
    std::vector<std::string> acted;
    std::vector<std::string> want;
  };
  // send_email holds a risky verb, so the gate asks. Approving lets it act, and the decision
  // carries the resolving user's name as its reason. Rejecting denies it, the step fails, and only
  // read_mail acted.
  const Case kCases[] = {
      {"approved",
       "approve",
       {"read_mail", "send_email"},
       {"tool read_mail running ", "tool read_mail done ", "tool send_email awaiting_approval ",
        "approval   ", "tool send_email approved tester", "tool send_email done ", "answer   "}},
      {"rejected",
       "reject",
       {"read_mail"},
       {"tool read_mail running ", "tool read_mail done ", "tool send_email awaiting_approval ",
        "approval   ", "tool send_email denied tester", "tool send_email error ", "answer   "}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    approvals::Store store;
    StepAsker asker({"read_mail", "send_email"});
    Runner runner{.asker = &asker, .approvals = &store};
    Events events;
    // The user thread waits until the approval event has handed out an id, which means the step is
    // held, and then resolves it. Run meanwhile blocks on the same store.
    std::thread user([&] {
      ASSERT_TRUE(Eventually([&] { return !events.ApprovalId().empty(); }));
      // Nothing acted while the question was open.
      EXPECT_THAT(asker.Acted(), ElementsAre("read_mail"));
      EXPECT_THAT(store.Resolve(events.ApprovalId(), c.option, "tester"), IsOk());
    });
    EXPECT_THAT(runner.Run(base::Context::Background(), agent, "", nullptr, events.Sink()), IsOk());
    // Joined before the checks, so the thread's own expectations finish before this row's store,
    // asker and events go out of scope.
    user.join();
    EXPECT_EQ(asker.Acted(), c.acted);
    EXPECT_EQ(events.Lines(), c.want);
  }
}

// With no store, each risky step is denied with that reason and then fails, and no approval event
// is sent. The listed REMEMBER still catches the tool remember, since case is ignored.
TEST(Runner, WithoutAnApprovalsStoreRiskyStepsNeverAct) {
  StepAsker asker({"Send_Message", "remember"});
  Runner runner{.asker = &asker};
  Events events;
  ASSERT_THAT(runner.Run(base::Context::Background(), Named("approvals:\n  before: [REMEMBER]\n"),
                         "", nullptr, events.Sink()),
              IsOk());
  EXPECT_THAT(asker.Acted(), IsEmpty());
  EXPECT_THAT(events.Lines(),
              ElementsAre("tool Send_Message awaiting_approval ",
                          "tool Send_Message denied no approvals configured",
                          "tool Send_Message error ", "tool remember awaiting_approval ",
                          "tool remember denied no approvals configured", "tool remember error ",
                          "answer   "));
}

TEST(Runner, EndingTheRunWhileAStepWaitsDeniesIt) {
  approvals::Store store;
  StepAsker asker({"delete"});
  Runner runner{.asker = &asker, .approvals = &store};
  Events events;
  // The run gets a cancellable context; cancelling it while delete waits must deny the step.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread user([&, cancel = cancel] {
    // A pending count of one means the question is open; only then is the run cancelled.
    ASSERT_TRUE(Eventually([&] { return store.Pending() == 1; }));
    cancel();
  });
  (void)runner.Run(ctx, Named(""), "", nullptr, events.Sink());
  user.join();
  EXPECT_THAT(asker.Acted(), IsEmpty());
  EXPECT_THAT(events.Lines(),
              ElementsAre("tool delete awaiting_approval ", "approval   ", "tool delete denied ",
                          "tool delete error ", "answer   "));
  // Ending the run also withdraws its question, so nothing is left pending in the store.
  EXPECT_EQ(store.Pending(), 0u);
}

// A step event that reaches the run's sink without passing the step gate (a backend that does
// not hold its steps) is still put to the user once; later statuses pass unchanged.
TEST(Runner, RunningEventsOnTheSinkAreAskedAboutToo) {
  class SinkAsker : public core::Asker {
   public:
    base::Result<void> Ask(const base::Context&, const core::Query&, const core::SnapshotRef&,
                           const core::Emit& emit) override {
      // pay holds a risky verb. Its running event reaches the sink directly and is denied there.
      // Its later done passes through unchanged.
      emit(core::Event{.type = "tool", .name = "pay", .status = "running"});
      emit(core::Event{.type = "tool", .name = "pay", .status = "done"});
      // look is not risky, so its running event passes as it is.
      emit(core::Event{.type = "tool", .name = "look", .status = "running"});
      return base::Ok();
    }
  } asker;
  Runner runner{.asker = &asker};
  Events events;
  ASSERT_THAT(runner.Run(base::Context::Background(), Named(""), "", nullptr, events.Sink()),
              IsOk());
  EXPECT_THAT(events.Lines(),
              ElementsAre("tool pay awaiting_approval ", "tool pay denied no approvals configured",
                          "tool pay done ", "tool look running "));
}

TEST(RunHandler, StreamsTheRunAndRefusesUnknownAgentsAndBadBodies) {
  StepAsker asker({});
  Runner runner{.asker = &asker};
  std::vector<Agent> agents{Named("")};
  const Registry registry(std::move(agents));
  const base::http::Handler handler = RunHandler(registry, nullptr, runner);
  auto serve = [&](base::http::ResponseRecorder& w, const std::string& name,
                   const std::string& body) {
    // The agent is picked by the name in the path; nobody gives a 404 before the body is read.
    base::http::Request r{.method = "POST", .path = "/agents/" + name + "/run", .body = body};
    handler(w, r);
  };

  base::http::ResponseRecorder unknown;
  serve(unknown, "nobody", "");
  EXPECT_EQ(unknown.status(), 404);
  // Refusals are plain text ending in a newline.
  EXPECT_EQ(unknown.body(), "unknown agent\n");
  base::http::ResponseRecorder bad;
  serve(bad, "brief", "{not json");
  EXPECT_EQ(bad.status(), 400);
  EXPECT_EQ(bad.body(), "bad json\n");

  base::http::ResponseRecorder ran;
  serve(ran, "brief", R"({"text": "Only the urgent ones."})");
  EXPECT_EQ(ran.status(), 200);
  EXPECT_EQ(ran.headers().GetOr("Content-Type"), "text/event-stream");
  EXPECT_EQ(ran.headers().GetOr("Cache-Control"), "no-cache");
  // The stream holds one answer frame and then a done frame whose data is a JSON object of type
  // done.
  auto frames = testing_vesk::ParseEvents(ran.body());
  ASSERT_THAT(frames, IsOk());
  ASSERT_EQ(frames->size(), 2u);
  EXPECT_EQ((*frames)[0].event, "answer");
  EXPECT_EQ((*frames)[1], (testing_vesk::Frame{"done", R"({"type":"done"})"}));
  ASSERT_EQ(asker.Queries().size(), 1u);
  // The JSON text field becomes the prompt's Input section.
  EXPECT_EQ(asker.Queries()[0].text, "Summarise my day.\n\n## Input\nOnly the urgent ones.");

  // No body: no input.
  base::http::ResponseRecorder plain;
  // An empty body is not refused as bad JSON; the prompt is then the body alone.
  serve(plain, "brief", "");
  EXPECT_EQ(plain.status(), 200);
  ASSERT_EQ(asker.Queries().size(), 2u);
  EXPECT_EQ(asker.Queries()[1].text, "Summarise my day.");
}

}  // namespace
}  // namespace vesk::agents
