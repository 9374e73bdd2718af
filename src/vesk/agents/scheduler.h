// The scheduler wakes background agents. Every 30 seconds it looks at every trigger of every
// agent: a cron schedule fires once in each matching minute, a heartbeat fires when its
// interval has passed since it last fired (the first time one interval after start), and mail
// triggers fire for each message that arrived since the previous mail poll and whose sender
// matches their pattern. Each firing runs the agent in a task of its own; everything the run
// reports goes, with the agent's name, to one event sink.
//
// A trigger is a schedule, a heartbeat or a mail trigger, in that order of precedence: a trigger
// with a schedule ignores its heartbeat and mail keys, and one with a heartbeat its mail key.
// Mail is polled only while some agent has a mail trigger, at most once every `poll_every`. The
// first successful poll only learns which messages exist; a failed poll fires nothing, is
// logged as "mail poll: ..." (once until the failure changes or a poll succeeds) and is tried
// again after `poll_every`. A minute in which no tick happens (the computer slept) is skipped,
// not made up. Nothing survives a restart: heartbeats wait a full interval again and the first
// poll re-learns the mailbox.
//
// Thread safety: ticks are serialised by a lock, also held during a mail poll (the feed must
// bound its calls; the daemon's zum feed gives up after 20 s, within one tick interval). Runs
// happen outside it, concurrently, and `emit` may be called from several of them at once.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "vesk/agents/clock.h"
#include "vesk/agents/registry.h"
#include "vesk/agents/runner.h"

namespace vesk::agents {

// How often the scheduler ticks, and the default spacing of mail polls.
inline constexpr base::Duration kTickEvery = std::chrono::seconds(30);
inline constexpr base::Duration kDefaultPollEvery = std::chrono::minutes(2);

// One decision to run an agent.
struct Fire {
  std::shared_ptr<const Agent> agent;
  std::string reason;  // "schedule", "heartbeat" or "mail"
  std::string input;   // the run's input; only mail firings have one
};

// Whether the sender `sender` matches the pattern `pattern`: an empty pattern or "*" matches
// anyone; otherwise both are lower-cased (the sender also trimmed) and the pattern must match
// the whole sender, with "*" for any run of characters but "/", "?" for one such character,
// "[...]" for one of a set (ranges; "^" or "!" first negates) and "\" escaping the next
// character. A malformed pattern matches nothing.
bool globMatch(std::string_view pattern, std::string_view sender);

class Scheduler {
 public:
  using EmitFn = std::function<void(const std::string& agent, const core::Event& event)>;

  struct Options {
    const Registry* registry = nullptr;  // required
    const Runner* runner = nullptr;      // required for `Run`
    Feed* feed = nullptr;                // mail for mail triggers; may be absent
    Clock* clock = nullptr;              // the wall clock when absent
    base::Duration poll_every{};         // kDefaultPollEvery when zero or less
    EmitFn emit;                         // where run events go; dropped when absent
  };

  explicit Scheduler(Options options);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Ticks at once and then every 30 seconds of the clock, starting one task per firing, until
  // `ctx` ends; then waits for every run it started (their contexts end with `ctx`) and
  // returns.
  void Run(const base::Context& ctx);

  // One pass over every trigger at the time `now`, including a mail poll when one is due. The
  // firings in the order found: per agent in registry order, per trigger in its order, then
  // mail firings per message and agent.
  std::vector<Fire> Tick(const base::Context& ctx, core::Time now);

  // Runs one firing to its end, reporting "tool" "trigger:<reason>" "started", the run's
  // events, an "error" event when the run failed, and "done". Blocks.
  void Dispatch(const base::Context& ctx, const Fire& fire);

 private:
  struct TriggerState {
    std::optional<core::Time> last_minute;  // the last minute a schedule fired
    std::optional<core::Time> last_beat;    // the last heartbeat, or its first sighting
  };
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  std::vector<Fire> pollMail(const base::Context& ctx);
  void reapFinished(bool all);

  Options options_;
  Clock& clock_;

  std::mutex mu_;                                 // serialises ticks; guards everything below
  std::vector<std::vector<TriggerState>> state_;  // per agent, per trigger, in registry order
  std::optional<core::Time> last_poll_;
  std::set<std::string, std::less<>> seen_;  // references of messages already handled
  bool seeded_ = false;                      // whether a mail poll has succeeded
  std::string last_poll_error_;              // the failure last logged, until a poll succeeds

  std::vector<Task> tasks_;  // only touched by the thread in `Run`
};

}  // namespace vesk::agents
