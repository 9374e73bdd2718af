// The dialect-independent turn loop: key, message list and tools, then turns of request →
// response → tools until an ending ("done", "pending", "incomplete") or a failure, with the
// hooks, metrics and the events of streamed runs.

#include <string>

#include "quorvex/internal.h"

namespace quorvex::internal {

namespace {

bool IsResumePrompt(const Json& prompt) {
  return prompt.is_string() && prompt.get_ref<const std::string&>() == kResumePrompt;
}

RunResult ResultOf(const RunState& run, std::string status, std::string text) {
  RunResult r;
  r.text = std::move(text);
  r.messages = run.messages;
  r.tool_calls = run.tool_calls;
  r.files = FilesOf(run.tool_calls);
  r.tool_call_count = static_cast<int64_t>(run.tool_calls.size());
  r.turns = run.turns;
  r.usage = run.usage;
  r.model = run.model;
  r.status = std::move(status);
  return r;
}

void EmitRunMetric(const RunState& run, std::string error) {
  EmitMetric(run.c, MetricEvent{.event = "run",
                                .model = run.model,
                                .ms = MsSince(run.start),
                                .turns = run.turns,
                                .tool_calls = static_cast<int64_t>(run.tool_calls.size()),
                                .total_tokens = run.usage.total_tokens,
                                .error = std::move(error)});
}

// How a run that did not fail ended.
enum class Ending { kAnswered, kExhausted, kPending };

RunResult Finish(RunState& run, RunResult result, Ending ending) {
  EmitRunMetric(run, "");
  if (run.streaming()) {
    if (ending == Ending::kAnswered) run.Emit(StreamEvent{.type = "usage", .usage = run.usage});
    auto shared = std::make_shared<const RunResult>(result);
    run.Emit(StreamEvent{.type = "done", .usage = run.usage, .result = std::move(shared)});
  }
  return result;
}

// The run-end handling of every failure after key resolution.
base::Error Fail(RunState& run, base::Error err) {
  EmitRunMetric(run, err.Text());
  run.messages = KeepPartial(run.ctx, std::move(run.messages));
  const int64_t timeout_ms = run.c.opts.timeout_ms;
  std::optional<base::Error> ctx_err = run.ctx.Err();
  if (timeout_ms > 0 && ctx_err && ctx_err->Is(base::DeadlineExceeded())) {
    RunResult partial = ResultOf(run, "incomplete", "");
    partial.limit = "timeout";
    return MakeRunTimeoutError(timeout_ms, std::move(partial));
  }
  return err;
}

Usage Growth(const Usage& before, const Usage& after) {
  return Usage{.prompt_tokens = after.prompt_tokens - before.prompt_tokens,
               .completion_tokens = after.completion_tokens - before.completion_tokens};
}

}  // namespace

base::Result<RunResult> RunLoop(RunState& run, const Json& prompt, const Json& history) {
  const ClientCore& c = run.c;
  const ClientOptions& opts = c.opts;
  const Dialect* dialect = DialectFor(opts.style);
  if (dialect == nullptr) {
    return base::Error("quorvex: the \"anthropic\" style is not available in this build");
  }
  ASSIGN_OR_RETURN(run.key, ResolveKey(opts));

  const Toolkit* toolkit = run.toolkit.get();
  const std::string system = SystemText(c, toolkit);
  run.messages = history.is_array() ? history : Json::array();
  dialect->StartMessages(run.messages, system, run.messages.empty());
  if (!IsResumePrompt(prompt)) run.messages.push_back(Json{{"role", "user"}, {"content", prompt}});
  for (const Tool& tool : RequestTools(c, toolkit)) run.tools.push_back(dialect->ToolRecord(tool));

  run.start = Clock::now();
  run.model = opts.model;
  const int max_turns = opts.max_turns < 1 ? 10 : opts.max_turns;
  const std::string url = dialect->Endpoint(opts.base_url);
  const Hooks* hooks = opts.hooks.get();

  for (int turn = 0; turn < max_turns; ++turn) {
    ++run.turns;
    std::string model = opts.model;
    if (hooks != nullptr && hooks->before_llm) {
      base::Result<std::optional<LLMOverride>> ov = hooks->before_llm(
          run.ctx, BeforeLLMEvent{
                       .messages = run.messages, .tools = run.tools, .model = model, .turn = turn});
      if (!ov.ok()) return Fail(run, ov.error());
      if (*ov) {
        if ((*ov)->messages) run.messages = *(*ov)->messages;
        if ((*ov)->tools) run.tools = *(*ov)->tools;
        if (!(*ov)->model.empty()) model = (*ov)->model;
      }
    }
    base::Result<Json> wire = EmitMessages(c, run.messages);
    if (!wire.ok()) return Fail(run, wire.error());
    const Json body = FinalizeBody(opts, dialect->Body(run, model, *wire, system, run.streaming()));

    run.model = model;
    const Clock::time_point request_start = Clock::now();
    const Usage before = run.usage;
    base::Result<TurnReply> reply =
        run.streaming() ? dialect->Stream(run, url, body) : dialect->Complete(run, url, body);
    if (!reply.ok()) {
      EmitMetric(
          c, MetricEvent{
                 .event = "llm", .model = model, .status = "error", .ms = MsSince(request_start)});
      return Fail(run, reply.error());
    }
    const Usage turn_usage = run.streaming() ? Growth(before, run.usage) : reply->turn_usage;
    EmitMetric(c, MetricEvent{.event = "llm",
                              .model = model,
                              .status = "ok",
                              .ms = MsSince(request_start),
                              .prompt_tokens = turn_usage.prompt_tokens,
                              .completion_tokens = turn_usage.completion_tokens});
    if (hooks != nullptr && hooks->after_llm) {
      base::Result<void> r = hooks->after_llm(
          run.ctx, AfterLLMEvent{.response = reply->response, .model = model, .turn = turn});
      if (!r.ok()) return Fail(run, r.error());
    }
    if (reply->append) run.messages.push_back(std::move(reply->assistant));

    if (reply->calls.empty()) {
      return Finish(run, ResultOf(run, "done", std::move(reply->text)), Ending::kAnswered);
    }
    ToolTurn tools = RunToolCalls(run, *dialect, reply->calls, turn);
    for (ToolCall& record : tools.records) run.tool_calls.push_back(std::move(record));
    dialect->AppendResults(run.messages, std::move(tools.entries));
    if (tools.err) return Fail(run, *tools.err);
    if (tools.pending) {
      RunResult result = ResultOf(run, "pending", tools.pending->prompt);
      result.pending = tools.pending;
      return Finish(run, std::move(result), Ending::kPending);
    }
  }

  std::string text = dialect->ExhaustedText(run.messages);
  if (!text.empty()) return Finish(run, ResultOf(run, "done", std::move(text)), Ending::kExhausted);
  RunResult result = ResultOf(run, "incomplete", "");
  result.limit = "maxTurns";
  return Finish(run, std::move(result), Ending::kExhausted);
}

}  // namespace quorvex::internal
