// Tool calls of one turn: which tools a request offers, the scheduler that runs safe calls in
// parallel (up to the concurrency limit) and unsafe ones alone, one call through the tool hooks,
// and the collection of records, result entries and events in the model's order.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.h"
#include "quorvex/internal.h"

namespace quorvex::internal {

namespace {

std::thread StartThread(std::function<void()> body) { return std::thread(std::move(body)); }

std::atomic<ThreadStarter> thread_starter{&StartThread};

// A wait group and a counting semaphore. Safe tasks run on threads of their own, at most
// `limit` at a time; an unsafe task first waits for every task started so far, then runs on the
// caller's thread. A safe task whose thread cannot be started runs on the caller's thread too.
//
// Thread safety: `Go` and `Wait` are called by the loop's thread only; the tasks' threads touch
// the counters under `mu_`.
class ToolSched {
 public:
  // `tasks` is how many tasks `Go` will be given at most.
  ToolSched(int limit, size_t tasks) : free_(limit < 1 ? 1 : limit) { threads_.reserve(tasks); }
  ToolSched(const ToolSched&) = delete;
  ToolSched& operator=(const ToolSched&) = delete;
  ~ToolSched() {
    Wait();
    for (std::thread& t : threads_) t.join();
  }

  void Go(bool safe, std::function<void()> task) {
    if (!safe) {
      Wait();
      task();
      return;
    }
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return free_ > 0; });
      --free_;
      ++running_;
    }
    // Shared, so the task survives a thread that fails to start.
    auto shared = std::make_shared<std::function<void()>>(std::move(task));
    try {
      threads_.push_back(thread_starter.load()([this, shared] {
        (*shared)();
        Release();
      }));
      return;
    } catch (const std::system_error& e) {
      base::Logf("[quorvex] a tool call runs on the loop's thread: cannot start a thread: {}",
                 e.what());
    }
    Release();
    (*shared)();
  }

  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  // Gives back the slot and the wait-group count of one safe task.
  void Release() {
    {
      std::lock_guard lock(mu_);
      ++free_;
      --running_;
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
  int running_ = 0;
  std::vector<std::thread> threads_;
};

// What one call left behind.
struct Slot {
  bool filled = false;
  ToolCall record;
  Json entry;
  StreamEvent event;
  std::shared_ptr<const Request> pending;
};

// A call as it is reported (records, events, hooks): the tool it really reaches. With tool
// tiers, a `call_tool` call reaches the tool it names, with the arguments it gives.
struct Target {
  std::string name;
  Json args;
  std::string via;
};

bool Tiered(const RunState& run) { return run.c.opts.tool_tiers != nullptr; }

Target TargetOf(const RunState& run, const PlannedCall& call) {
  if (!Tiered(run) || call.name != kCallTool) return Target{.name = call.name, .args = call.args};
  InnerCall inner = UnwrapCall(call.args);
  return Target{
      .name = std::move(inner.name), .args = std::move(inner.args), .via = std::string(kCallTool)};
}

struct ToolRun {
  Json args;
  ToolResult result;
};

// One call of a toolkit tool, with hooks and the "tool" metric.
base::Result<ToolRun> RunToolDirect(RunState& run, const std::string& name, Json args,
                                    const std::string& call_id, int turn) {
  const Toolkit* toolkit = run.toolkit.get();
  std::optional<Tool> tool = toolkit != nullptr ? toolkit->Get(name) : std::nullopt;
  const std::string source = tool ? tool->source : "custom";
  const Clock::time_point start = Clock::now();
  const Hooks* hooks = run.c.opts.hooks.get();

  if (hooks != nullptr && hooks->before_tool) {
    ASSIGN_OR_RETURN(
        std::optional<ToolOverride> ov,
        hooks->before_tool(run.ctx, BeforeToolEvent{.name = name,
                                                    .args = args,
                                                    .id = call_id,
                                                    .turn = turn,
                                                    .hints = tool ? tool->hints : std::nullopt}));
    if (ov && ov->args) args = *ov->args;
    if (ov && ov->result) {
      EmitToolMetric(run, name, source, start, *ov->result);
      return ToolRun{.args = std::move(args), .result = *ov->result};
    }
  }

  ToolResult result;
  if (toolkit != nullptr) {
    ASSIGN_OR_RETURN(result, toolkit->ExecuteCall(run.ctx, name, args, call_id, nullptr));
  } else {
    result = ToolResult{.output = "Unknown tool: " + name, .is_error = true};
  }

  if (hooks != nullptr && hooks->after_tool && PendingOf(result) == nullptr) {
    ASSIGN_OR_RETURN(
        std::optional<ToolOverride> ov,
        hooks->after_tool(
            run.ctx,
            AfterToolEvent{
                .name = name, .args = args, .result = result, .id = call_id, .turn = turn}));
    if (ov && ov->result) result = *ov->result;
  }
  EmitToolMetric(run, name, source, start, result);
  return ToolRun{.args = std::move(args), .result = std::move(result)};
}

// One call, tier tools included: `tool_search` runs the search (no hooks, source "builtin"),
// `call_tool` runs the tool it names. The arguments returned are those the reached tool ran
// with.
base::Result<ToolRun> RunTool(RunState& run, const PlannedCall& call, const Target& target,
                              int turn) {
  if (Tiered(run) && call.name == kToolSearch) {
    const Clock::time_point start = Clock::now();
    ToolResult result = ToolSearch(run.toolkit.get(), call.args);
    EmitToolMetric(run, call.name, std::string(kSourceBuiltin), start, result);
    return ToolRun{.args = call.args, .result = std::move(result)};
  }
  return RunToolDirect(run, target.name, target.args, call.id, turn);
}

// Gives every relay call without an id the id of the model's call that produced it.
std::shared_ptr<const Request> StampRelayCallIDs(std::shared_ptr<const Request> request,
                                                 const std::string& call_id) {
  if (!IsRelayRequest(*request) || !request->data.is_object()) return request;
  const Json* calls = base::FindKey(request->data, "calls");
  if (calls == nullptr || !calls->is_array()) return request;
  auto stamped = std::make_shared<Request>(*request);
  for (Json& call : stamped->data["calls"]) {
    if (!call.is_object()) continue;
    const Json* id = base::FindKey(call, "id");
    if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty()) {
      call["id"] = call_id;
    }
  }
  return stamped;
}

// The first pending relay request of the turn collects the calls of every later one.
void MergeRelayCalls(std::vector<Slot>& slots) {
  Slot* first = nullptr;
  Json merged;
  for (Slot& slot : slots) {
    if (!slot.pending || !IsRelayRequest(*slot.pending)) continue;
    const Json* calls =
        slot.pending->data.is_object() ? base::FindKey(slot.pending->data, "calls") : nullptr;
    const bool list = calls != nullptr && calls->is_array();
    if (first == nullptr) {
      first = &slot;
      merged = list ? *calls : Json::array();
      continue;
    }
    if (list) {
      for (const Json& call : *calls) merged.push_back(call);
    }
  }
  if (first == nullptr) return;
  auto request = std::make_shared<Request>(*first->pending);
  if (!request->data.is_object()) request->data = Json::object();
  request->data["calls"] = std::move(merged);
  first->pending = request;
}

}  // namespace

void SetThreadStarterForTesting(ThreadStarter starter) {
  thread_starter.store(starter != nullptr ? starter : &StartThread);
}

std::vector<Tool> RequestTools(const ClientCore& c, const std::shared_ptr<const Toolkit>& toolkit) {
  std::shared_ptr<const TierPlan> plan = PlanFor(c, toolkit);
  if (!plan) return ToolsOf(toolkit.get());
  std::vector<Tool> tools;
  tools.reserve(plan->core.size() + 2);
  for (const std::string& name : plan->core) {
    if (std::optional<Tool> tool = toolkit->Get(name)) tools.push_back(std::move(*tool));
  }
  tools.push_back(plan->search);
  tools.push_back(plan->call);
  return tools;
}

bool IsCallSafe(const ClientCore& c, const Toolkit* toolkit, const std::string& name,
                const Json& args) {
  if (c.opts.tool_tiers) {
    if (name == kToolSearch) return true;
    if (name == kCallTool) {
      const InnerCall inner = UnwrapCall(args);
      return IsConcurrencySafe(toolkit, inner.name, inner.args);
    }
  }
  return IsConcurrencySafe(toolkit, name, args);
}

void EmitToolMetric(const RunState& run, const std::string& tool, const std::string& source,
                    Clock::time_point start, const ToolResult& result) {
  if (!run.c.opts.on_metric) return;
  const bool pending = PendingOf(result) != nullptr;
  EmitMetric(run.c, MetricEvent{.event = "tool",
                                .ms = MsSince(start),
                                .tool = tool,
                                .source = source,
                                .is_error = pending ? false : result.is_error,
                                .pending = pending});
}

ToolTurn RunToolCalls(RunState& run, const Dialect& dialect, const std::vector<PlannedCall>& calls,
                      int turn) {
  std::vector<Target> targets;
  targets.reserve(calls.size());
  for (const PlannedCall& call : calls) targets.push_back(TargetOf(run, call));
  if (run.streaming()) {
    for (size_t i = 0; i < calls.size(); ++i) {
      run.Emit(StreamEvent{.type = "tool_call",
                           .name = targets[i].name,
                           .via = targets[i].via,
                           .id = calls[i].id,
                           .args = targets[i].args});
    }
  }

  std::vector<Slot> slots(calls.size());
  std::mutex err_mu;
  std::optional<base::Error> first_err;
  auto record_error = [&](base::Error err) {
    std::lock_guard lock(err_mu);
    if (!first_err) first_err = std::move(err);
  };

  auto call_one = [&](size_t i) {
    const PlannedCall& call = calls[i];
    const Target& target = targets[i];
    base::Result<ToolRun> ran = RunTool(run, call, target, turn);
    if (!ran.ok()) return record_error(ran.error());
    ToolResult result = std::move(ran->result);
    std::shared_ptr<const Request> still_pending;
    if (std::shared_ptr<const Request> request = PendingOf(result)) {
      request = StampRelayCallIDs(std::move(request), call.id);
      if (run.streaming()) run.Emit(StreamEvent{.type = "pending", .request = request});
      base::Result<Resolved> resolved =
          ResolvePending(run, target.name, ran->args, call.id, request, turn);
      if (!resolved.ok()) return record_error(resolved.error());
      result = std::move(resolved->result);
      still_pending = std::move(resolved->pending);
    }
    if (auto err = run.ctx.Err()) return record_error(*err);

    Slot& slot = slots[i];
    slot.record = ToolCall{.name = target.name,
                           .args = ran->args,
                           .output = result.output,
                           .is_error = result.is_error,
                           .metadata = result.metadata,
                           .parts = result.parts,
                           .call_id = call.id};
    slot.entry = dialect.ResultEntry(call, result);
    slot.pending = std::move(still_pending);
    if (run.streaming()) {
      slot.event = StreamEvent{.type = "tool_result",
                               .name = target.name,
                               .via = target.via,
                               .id = call.id,
                               .output = result.output,
                               .is_error = result.is_error,
                               .metadata = result.metadata};
    }
    slot.filled = true;
  };

  {
    ToolSched sched(MaxToolConcurrency(run.c.opts.max_tool_concurrency), calls.size());
    for (size_t i = 0; i < calls.size(); ++i) {
      const bool safe = IsCallSafe(run.c, run.toolkit.get(), calls[i].name, calls[i].args);
      sched.Go(safe, [&call_one, i] { call_one(i); });
    }
  }  // waits for every call

  ToolTurn out;
  if (first_err) {
    out.err = first_err;
    for (Slot& slot : slots) {
      if (!slot.filled) continue;
      if (dialect.KeepsRecordsOnToolError()) out.records.push_back(std::move(slot.record));
      out.entries.push_back(std::move(slot.entry));
    }
    return out;
  }
  // Every call of the turn keeps its record and its answer, also after a call left pending: the
  // later calls did run, and a transcript with a call and no answer is refused by the provider
  // when the conversation goes on. The first pending request is the run's.
  MergeRelayCalls(slots);
  for (Slot& slot : slots) {
    out.records.push_back(std::move(slot.record));
    out.entries.push_back(std::move(slot.entry));
    if (run.streaming()) run.Emit(std::move(slot.event));
    if (slot.pending && !out.pending) out.pending = slot.pending;
  }
  return out;
}

}  // namespace quorvex::internal
