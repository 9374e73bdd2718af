// Tool calls of a turn: scheduling (parallel where safe, up to the limit), hooks, unknown tools,
// failing tools and pending results, through whole runs against a scripted provider.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "quorvex/client.h"
#include "quorvex/fake_provider.h"
#include "quorvex/internal.h"
#include "quorvex/pending.h"
#include "testing/log_capture.h"
#include "testing/matchers.h"
#include "testing/scoped_env.h"

namespace quorvex {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_quorvex::CallSpec;
using testing_quorvex::FakeProvider;
using testing_quorvex::JsonReply;
using testing_quorvex::StreamReply;
using testing_quorvex::TextChunk;
using testing_quorvex::TextCompletion;
using testing_quorvex::ToolCompletion;
using testing_vesk::ErrorIs;
using testing_vesk::IsOk;
using testing_vesk::LogCapture;

// Counts how many calls run at once and logs when each starts and ends.
struct Tracker {
  // Guards running, most and log, since parallel calls update them from several threads.
  std::mutex mu;
  int running = 0;
  // Highest number of calls seen running at once.
  int most = 0;
  std::vector<std::string> log;

  // The tool bumps running, updates most and logs "start <call id>" under the lock. It then sleeps
  // for work without the lock, so other calls can overlap, and logs "end <call id>" before
  // returning "<name> done".
  Tool Make(std::string name, std::optional<ToolHints> hints,
            std::chrono::milliseconds work = std::chrono::milliseconds(30)) {
    return Tool{
        .name = name,
        .execute = [this, name, work](const Json&, ToolContext& tc) -> base::Result<ToolResult> {
          {
            std::lock_guard lock(mu);
            most = std::max(most, ++running);
            log.push_back("start " + tc.call_id);
          }
          std::this_thread::sleep_for(work);
          std::lock_guard lock(mu);
          --running;
          log.push_back("end " + tc.call_id);
          return ToolResult{.output = name + " done"};
        },
        .hints = hints};
  }
};

class ToolsTest : public ::testing::Test {
 protected:
  ClientOptions Options() {
    // on_metric keeps only "tool" events, appending under mu_.
    return ClientOptions{.base_url = provider_.BaseURL(),
                         .model = "m",
                         .api_key = "k",
                         .retries = -1,
                         .on_metric = [this](const MetricEvent& m) {
                           std::lock_guard lock(mu_);
                           if (m.event == "tool") tool_metrics_.push_back(m);
                         }};
  }
  // Scripts one tool turn with `calls` followed by the answer "fin".
  void Script(const std::vector<CallSpec>& calls) {
    // The provider answers requests in push order: first the tool calls, then the final text.
    provider_.Push(JsonReply(ToolCompletion(calls)));
    provider_.Push(JsonReply(TextCompletion("fin")));
  }
  base::Result<RunResult> Run(const ClientOptions& opts, std::shared_ptr<const Toolkit> tk) {
    // Each run uses a fresh client with the user prompt "q".
    return CreateClient(opts).Run(base::Context::Background(), "q", std::move(tk));
  }
  // The tool messages of the second request.
  std::vector<Json> ToolMessages() {
    std::vector<Json> out;
    // Bodies().at(1) is the second request, the one that carries the first turn's tool results; at
    // throws if fewer than two requests were sent.
    const Json body = provider_.Bodies().at(1);
    for (const Json& m : body["messages"]) {
      if (m["role"] == "tool") out.push_back(m);
    }
    return out;
  }

  FakeProvider provider_;
  std::mutex mu_;
  std::vector<MetricEvent> tool_metrics_;
};

// Read-only hints, which IsConcurrencySafe treats as safe to run beside other calls.
const ToolHints kReadOnly{.read_only = true};

// A positive option wins outright. Otherwise the variable must be a whole positive number,
// optionally with a leading "+". Words, zero, negatives, trailing characters or an empty value
// fall back to 10.
TEST(MaxToolConcurrency, OptionThenEnvironmentThenTen) {
  testing_vesk::ScopedEnv env;
  env.Unset("QUORVEX_MAX_TOOL_CONCURRENCY");
  EXPECT_EQ(MaxToolConcurrency(0), 10);
  EXPECT_EQ(MaxToolConcurrency(3), 3);
  struct Case {
    const char* env;
    int want;
  };
  const Case kCases[] = {{"4", 4},   {"+6", 6},  {"abc", 10}, {"0", 10},
                         {"-2", 10}, {"5x", 10}, {"", 10}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.env);
    env.Set("QUORVEX_MAX_TOOL_CONCURRENCY", c.env);
    EXPECT_EQ(MaxToolConcurrency(0), c.want);
    // A positive option ignores the environment whatever it holds.
    EXPECT_EQ(MaxToolConcurrency(2), 2);
  }
}

// A concurrency_safe callback decides from the call's arguments when set, and read-only hints
// decide otherwise. Destructive hints, no hints, an unknown name or a null toolkit all count as
// unsafe.
TEST(IsConcurrencySafe, CallbackThenHintsElseUnsafe) {
  Toolkit tk(std::vector<Tool>{
      Tool{.name = "ro", .hints = kReadOnly},
      Tool{.name = "rw", .hints = ToolHints{.destructive = true}},
      Tool{.name = "plain"},
      Tool{.name = "by_args",
           .hints = kReadOnly,
           .concurrency_safe = [](const Json& args) { return args.value("safe", false); }},
  });
  EXPECT_TRUE(IsConcurrencySafe(&tk, "ro", Json::object()));
  EXPECT_FALSE(IsConcurrencySafe(&tk, "rw", Json::object()));
  EXPECT_FALSE(IsConcurrencySafe(&tk, "plain", Json::object()));
  EXPECT_FALSE(IsConcurrencySafe(&tk, "missing", Json::object()));
  EXPECT_TRUE(IsConcurrencySafe(&tk, "by_args", Json{{"safe", true}}));
  // by_args has read-only hints, yet its callback returning false makes it unsafe, so the callback
  // outranks the hints.
  EXPECT_FALSE(IsConcurrencySafe(&tk, "by_args", Json{{"safe", false}}));
  EXPECT_FALSE(IsConcurrencySafe(nullptr, "ro", Json::object()));
}

TEST_F(ToolsTest, ReadOnlyCallsRunInParallelUpToTheLimit) {
  // Each call holds on until a second one runs beside it (the last call, which can only start
  // when a slot frees, goes straight through), so the overlap does not depend on timing.
  Tracker t;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  int started = 0;
  // With a limit of 2, c1 and c2 both start, see running reach 2, and go on. c3 can only start
  // after one of them finishes, and started == 3 lets it pass without waiting. The 5 s wait only
  // bounds a hang.
  auto meet = [&](const Json&, ToolContext& tc) -> base::Result<ToolResult> {
    {
      std::unique_lock lock(mu);
      ++running;
      ++started;
      // t.most reuses the Tracker field as the peak counter; Tracker.Make is not used here.
      t.most = std::max(t.most, running);
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(5), [&] { return running >= 2 || started == 3; });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard lock(mu);
    --running;
    return ToolResult{.output = "met " + tc.call_id};
  };
  auto tk = std::make_shared<Toolkit>(
      std::vector<Tool>{Tool{.name = "ro", .execute = meet, .hints = kReadOnly}});
  Script({{"c1", "ro", "{}"}, {"c2", "ro", "{}"}, {"c3", "ro", "{}"}});
  ClientOptions opts = Options();
  opts.max_tool_concurrency = 2;
  auto result = Run(opts, tk);
  ASSERT_THAT(result, IsOk());
  // The peak is exactly 2: the calls did overlap, yet never all three at once, though all are
  // read-only.
  EXPECT_EQ(t.most, 2);
  ASSERT_EQ(result->tool_calls.size(), 3u);
  // Records and tool messages keep the model's call order, not the order in which the threads
  // finished.
  EXPECT_EQ(result->tool_calls[0].call_id, "c1");
  EXPECT_EQ(result->tool_calls[2].call_id, "c3");
  auto msgs = ToolMessages();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0]["tool_call_id"], "c1");
  EXPECT_EQ(msgs[1]["tool_call_id"], "c2");
  EXPECT_EQ(msgs[2]["tool_call_id"], "c3");
}

TEST_F(ToolsTest, UnsafeCallRunsAloneBetweenSafeOnes) {
  Tracker t;
  auto tk = std::make_shared<Toolkit>(
      std::vector<Tool>{t.Make("ro", kReadOnly), t.Make("rw", ToolHints{.destructive = true})});
  Script({{"s1", "ro", "{}"}, {"u", "rw", "{}"}, {"s2", "ro", "{}"}});
  ASSERT_THAT(Run(Options(), tk), IsOk());
  // The unsafe call is a barrier: s1 ends before u starts, and u ends before s2 starts, so the
  // safe calls on either side are not batched together.
  EXPECT_THAT(t.log, ElementsAre("start s1", "end s1", "start u", "end u", "start s2", "end s2"));
}

TEST_F(ToolsTest, ToolsWithoutHintsNeverOverlap) {
  Tracker t;
  auto tk = std::make_shared<Toolkit>(std::vector<Tool>{t.Make("plain", std::nullopt)});
  Script({{"a", "plain", "{}"}, {"b", "plain", "{}"}, {"c", "plain", "{}"}});
  ASSERT_THAT(Run(Options(), tk), IsOk());
  // Calls without hints are unsafe, so the three 30 ms calls run one after another and the peak
  // stays 1.
  EXPECT_EQ(t.most, 1);
}

TEST_F(ToolsTest, UnknownToolIsAnErrorResultAndTheRunGoesOn) {
  Script({{"c1", "nope", "{}"}});
  // A null toolkit makes every name unknown. The unknown name becomes an error result sent back to
  // the model, and the run goes on to "fin".
  auto result = Run(Options(), nullptr);
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->text, "fin");
  EXPECT_EQ(result->tool_calls[0].output, "Unknown tool: nope");
  EXPECT_TRUE(result->tool_calls[0].is_error);
  EXPECT_EQ(ToolMessages()[0]["content"], "Unknown tool: nope");
  ASSERT_EQ(tool_metrics_.size(), 1u);
  // The metric for an unknown tool reports the source "custom".
  EXPECT_EQ(tool_metrics_[0].source, "custom");
  EXPECT_TRUE(tool_metrics_[0].is_error);
}

TEST_F(ToolsTest, ExecuteErrorFailsTheRunAfterEveryCallFinished) {
  std::atomic<int> finished = 0;
  auto slow_ok = [&finished](const Json&, ToolContext&) -> base::Result<ToolResult> {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ++finished;
    return ToolResult{.output = "ok"};
  };
  auto tk = std::make_shared<Toolkit>(std::vector<Tool>{
      Tool{.name = "ok", .execute = slow_ok, .hints = kReadOnly},
      Tool{.name = "bad",
           .execute = [](const Json&, ToolContext&) -> base::Result<ToolResult> {
             return base::Error("disk on fire");
           },
           .hints = kReadOnly},
  });
  Script({{"a", "ok", "{}"}, {"b", "bad", "{}"}, {"c", "ok", "{}"}});
  // A failing execute fails the whole run with its error, but only after both ok calls have
  // finished.
  EXPECT_THAT(Run(Options(), tk), ErrorIs("disk on fire"));
  EXPECT_EQ(finished, 2);
  // Only one request was sent, so no tool results went back to the model.
  EXPECT_EQ(provider_.Count(), 1u);
  EXPECT_EQ(tool_metrics_.size(), 2u);  // no metric for the failed execution
}

// Thread starters for the scheduler: one that never gets a thread, one whose second start fails.
std::atomic<int> thread_starts = 0;
[[noreturn]] void ThrowNoThread() {
  // Throws the error std::thread raises when the system cannot create a thread.
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}
std::thread NoThread(std::function<void()>) { ThrowNoThread(); }
std::thread SecondStartFails(std::function<void()> body) {
  // The first start works, the second throws, and the third works again.
  if (++thread_starts == 2) ThrowNoThread();
  return std::thread(std::move(body));
}

TEST_F(ToolsTest, SafeCallsWhoseThreadCannotStartRunOnTheLoopsThread) {
  struct Case {
    const char* name;
    internal::ThreadStarter starter;
  };
  const Case kCases[] = {{"no thread at all", &NoThread},
                         {"second start fails", &SecondStartFails}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    thread_starts = 0;
    // Swaps the scheduler's thread starter for this case.
    internal::SetThreadStarterForTesting(c.starter);
    LogCapture log;
    Tracker t;
    auto tk = std::make_shared<Toolkit>(std::vector<Tool>{t.Make("ro", kReadOnly)});
    Script({{"a", "ro", "{}"}, {"b", "ro", "{}"}, {"c", "ro", "{}"}});
    // A call whose thread cannot start runs on the loop's own thread.
    auto result = Run(Options(), tk);  // returns: nothing waits for a thread that never ran
    // Reset before the assertions, so a failing ASSERT cannot leave the fake starter in place for
    // later tests.
    internal::SetThreadStarterForTesting(nullptr);
    ASSERT_THAT(result, IsOk());
    EXPECT_EQ(result->text, "fin");
    ASSERT_EQ(result->tool_calls.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      // Ids are "a", "b", "c" in order, and each call still produced its output whether or not its
      // thread started.
      EXPECT_EQ(result->tool_calls[i].call_id, std::string(1, static_cast<char>('a' + i)));
      EXPECT_EQ(result->tool_calls[i].output, "ro done");
    }
    EXPECT_THAT(log.Lines(), Contains(HasSubstr("cannot start a thread")));
  }
}

TEST_F(ToolsTest, ToolHooks) {
  std::atomic<int> executed = 0;
  auto tk = std::make_shared<Toolkit>(std::vector<Tool>{
      Tool{.name = "t",
           .source = "custom-source",
           .execute = [&executed](const Json& args, ToolContext&) -> base::Result<ToolResult> {
             ++executed;
             return ToolResult{.output = "ran with " + base::Marshal(args)};
           },
           .hints = ToolHints{.open_world = true}}});
  auto hooks = std::make_shared<Hooks>();
  std::vector<std::string> after_seen;
  // before_tool sees the tool's hints. For "skip" it returns a finished result, so execute and
  // after_tool are not run for that call. For other calls it replaces the arguments.
  hooks->before_tool = [](const base::Context&,
                          const BeforeToolEvent& ev) -> base::Result<std::optional<ToolOverride>> {
    EXPECT_TRUE(ev.hints.has_value() && ev.hints->open_world);
    if (ev.id == "skip") {
      return std::optional<ToolOverride>(
          ToolOverride{.result = ToolResult{.output = "from the hook"}});
    }
    return std::optional<ToolOverride>(ToolOverride{.args = Json{{"rewritten", true}}});
  };
  // after_tool runs only for executed calls and appends " (checked)" to the result it was given.
  hooks->after_tool = [&after_seen](
                          const base::Context&,
                          const AfterToolEvent& ev) -> base::Result<std::optional<ToolOverride>> {
    after_seen.push_back(ev.id);
    ToolResult r = ev.result;
    r.output += " (checked)";
    return std::optional<ToolOverride>(ToolOverride{.result = r});
  };
  ClientOptions opts = Options();
  opts.hooks = hooks;
  Script({{"skip", "t", "{}"}, {"run", "t", R"({"x":1})"}});
  auto result = Run(opts, tk);
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(executed, 1);
  EXPECT_THAT(after_seen, ElementsAre("run"));
  EXPECT_EQ(result->tool_calls[0].output, "from the hook");
  // The rewritten arguments replaced {"x":1} both for execute and in the call record.
  EXPECT_EQ(result->tool_calls[1].output, R"(ran with {"rewritten":true} (checked))");
  EXPECT_EQ(result->tool_calls[1].args, (Json{{"rewritten", true}}));
  EXPECT_EQ(ToolMessages()[0]["content"], "from the hook");
  // Both calls produce a metric, including the one answered by the hook, carrying the tool's own
  // source.
  ASSERT_EQ(tool_metrics_.size(), 2u);
  EXPECT_EQ(tool_metrics_[0].source, "custom-source");

  // A before_tool error fails the whole run with that error.
  hooks->before_tool = [](const base::Context&,
                          const BeforeToolEvent&) -> base::Result<std::optional<ToolOverride>> {
    return base::Error("denied");
  };
  Script({{"x", "t", "{}"}});
  EXPECT_THAT(Run(opts, tk), ErrorIs("denied"));
}

TEST_F(ToolsTest, ResultPartsReachRecordsFilesAndTheToolMessage) {
  auto tk = std::make_shared<Toolkit>(std::vector<Tool>{Tool{
      .name = "shot", .execute = [](const Json&, ToolContext&) -> base::Result<ToolResult> {
        return ToolResult{
            .output = "see image",
            .parts = {
                ContentPart{.type = "text", .text = "caption"},
                ContentPart{.type = "image", .mime_type = "image/png", .data = "iVBORw0KGgo="}}};
      }}});
  Script({{"c1", "shot", "{}"}});
  auto result = Run(Options(), tk);
  ASSERT_THAT(result, IsOk());
  // Only the image part becomes a file, tagged with the tool name and call id; the text part does
  // not.
  ASSERT_EQ(result->files.size(), 1u);
  EXPECT_EQ(result->files[0].type, "image");
  EXPECT_EQ(result->files[0].from, "shot");
  EXPECT_EQ(result->files[0].call_id, "c1");
  // The run keeps the parts; the private keys never go on the wire.
  EXPECT_EQ(result->messages[2]["parts"].size(), 2u);
  EXPECT_EQ(result->messages[2]["name"], "shot");
  EXPECT_FALSE(ToolMessages()[0].contains("parts"));
  // The file record serializes with camelCase keys (mimeType, callId) in this order.
  EXPECT_EQ(
      base::Marshal(OrderedJson(result->files[0])),
      R"({"type":"image","mimeType":"image/png","data":"iVBORw0KGgo=","from":"shot","callId":"c1"})");
}

// The first execution has no answer and returns a Pending question. When the run is resumed with
// tc.answer set, the tool stores the answer and finishes. runs counts executions.
std::shared_ptr<Toolkit> AskingToolkit(std::atomic<int>* runs,
                                       std::shared_ptr<const Answer>* last_answer) {
  return std::make_shared<Toolkit>(std::vector<Tool>{Tool{
      .name = "approve_me",
      .execute = [runs, last_answer](const Json&, ToolContext& tc) -> base::Result<ToolResult> {
        ++*runs;
        if (tc.answer) {
          *last_answer = tc.answer;
          return ToolResult{.output = "approved and done"};
        }
        return Pending(Request{.kind = "question", .prompt = "May I?", .url = "http://x/ok"});
      }}});
}

TEST_F(ToolsTest, PendingWithoutWaitForEndsTheRunPending) {
  std::atomic<int> runs = 0;
  std::shared_ptr<const Answer> answer;
  // Only one reply is pushed because a pending result ends the run before any second request.
  provider_.Push(JsonReply(ToolCompletion({{"c1", "approve_me", "{}"}})));
  auto result = Run(Options(), AskingToolkit(&runs, &answer));
  ASSERT_THAT(result, IsOk());
  // Without wait_for, the run stops as "pending". The request's prompt becomes the run text and
  // the last message, and the generated id starts with "pnd-".
  EXPECT_EQ(result->status, "pending");
  EXPECT_EQ(result->text, "May I?");
  ASSERT_NE(result->pending, nullptr);
  EXPECT_THAT(result->pending->id, StartsWith("pnd-"));
  EXPECT_EQ(result->messages.back()["content"], "May I?");
  EXPECT_EQ(runs, 1);
  ASSERT_EQ(tool_metrics_.size(), 1u);
  // The tool's metric is flagged as pending.
  EXPECT_TRUE(tool_metrics_[0].pending);
}

TEST_F(ToolsTest, PendingResolvedThroughWaitFor) {
  for (bool ok : {true, false}) {
    SCOPED_TRACE(ok ? "approved" : "declined");
    std::atomic<int> runs = 0;
    std::shared_ptr<const Answer> answer;
    ClientOptions opts = Options();
    // wait_for answers each request at once, with ok set by the case and the reason "because".
    opts.wait_for = [ok](const Request& r) -> base::Result<Answer> {
      return Answer{.id = r.id, .ok = ok, .reason = "because"};
    };
    Script({{"c1", "approve_me", "{}"}});
    auto result = Run(opts, AskingToolkit(&runs, &answer));
    ASSERT_THAT(result, IsOk());
    EXPECT_EQ(result->status, "done");
    // An approval runs the tool again with tc.answer set, so runs is 2. A refusal does not rerun
    // it, and the record reads "declined/expired: <prompt>". The run ends "done" either way.
    EXPECT_EQ(runs, ok ? 2 : 1);
    EXPECT_EQ(result->tool_calls[0].output, ok ? "approved and done" : "declined/expired: May I?");
    if (ok) {
      ASSERT_NE(answer, nullptr);
      EXPECT_EQ(answer->reason, "because");
    }
  }
}

TEST_F(ToolsTest, RelayCallsOfOneTurnMergeIntoOneRequest) {
  // Each relay call returns a Pending tool_call request listing only its own name and arguments,
  // with no call id.
  auto relay = [](const Json& args, ToolContext&) -> base::Result<ToolResult> {
    return Pending(Request{
        .kind = "tool_call",
        .prompt = "run it for me",
        .data = Json{{"calls", Json::array({Json{{"name", "relay"}, {"arguments", args}}})}}});
  };
  auto tk = std::make_shared<Toolkit>(std::vector<Tool>{
      Tool{.name = "relay", .source = "relay", .execute = relay, .hints = kReadOnly}});
  provider_.Push(StreamReply({testing_quorvex::CallDelta(0, "r1", "relay", R"({"n":1})"),
                              testing_quorvex::CallDelta(1, "r2", "relay", "{}")}));
  // Streams the run with an empty run id; Receive returns empty once the stream has ended.
  auto queue = CreateClient(Options()).StreamWithID(base::Context::Background(), "q", tk, "");
  ASSERT_THAT(queue, IsOk());
  std::vector<std::string> types;
  std::shared_ptr<const RunResult> done;
  while (auto ev = (*queue)->Receive()) {
    types.push_back(ev->type);
    if (ev->type == "done") done = ev->result;
  }
  // Each call emits a tool_call, then a pending, then a tool_result, grouped by kind, before the
  // single done.
  EXPECT_THAT(types, ElementsAre("tool_call", "tool_call", "pending", "pending", "tool_result",
                                 "tool_result", "done"));
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->status, "pending");
  // The two requests are merged into one whose data.calls holds both calls, each now tagged with
  // its call id (r1, r2).
  const Json& calls = done->pending->data["calls"];
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["id"], "r1");
  EXPECT_EQ(calls[1]["id"], "r2");
  // Both calls keep their records and answers, so the host can answer each one by its id.
  EXPECT_EQ(done->tool_calls.size(), 2u);
  const Json& messages = done->messages;
  // Messages: user, the assistant's two calls, then one tool message for each call.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[2]["tool_call_id"], "r1");
  EXPECT_EQ(messages[3]["tool_call_id"], "r2");
}

TEST(PendingResult, IdsAreUniqueAndOutputCarriesTheURL) {
  // The output is the prompt, a newline and the url when one is given, and is_error is set.
  ToolResult a = Pending(Request{.prompt = "p", .url = "https://login"});
  ToolResult b = Pending(Request{.prompt = "p"});
  EXPECT_EQ(a.output, "p\nhttps://login");
  EXPECT_TRUE(a.is_error);
  ASSERT_NE(PendingOf(a), nullptr);
  ASSERT_NE(PendingOf(b), nullptr);
  // Ids generated for two requests differ, plain results carry no pending request, and an id the
  // caller sets is kept as metadata["pending"]["id"].
  EXPECT_NE(PendingOf(a)->id, PendingOf(b)->id);
  EXPECT_EQ(PendingOf(ToolResult{.output = "plain"}), nullptr);
  EXPECT_EQ(Pending(Request{.id = "mine"}).metadata["pending"]["id"], "mine");
}

}  // namespace
}  // namespace quorvex
