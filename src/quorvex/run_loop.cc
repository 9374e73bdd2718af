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

// The result of a run that is over: the message list and the records move into it.
RunResult ResultOf(RunState& run, std::string status, std::string text) {
  RunResult r;
  r.text = std::move(text);
  r.messages = std::move(run.messages);
  r.tool_calls = std::move(run.tool_calls);
  r.files = FilesOf(r.tool_calls);
  r.tool_call_count = static_cast<int64_t>(r.tool_calls.size());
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

// Emits the run metric before `ResultOf` takes the records away.
RunResult Finish(RunState& run, std::string status, std::string text, Ending ending,
                 std::shared_ptr<const Request> pending = nullptr) {
  EmitRunMetric(run, "");
  RunResult result = ResultOf(run, std::move(status), std::move(text));
  result.pending = std::move(pending);
  if (ending == Ending::kExhausted && result.status == "incomplete") result.limit = "maxTurns";
  if (!run.streaming()) return result;
  if (ending == Ending::kAnswered) run.Emit(StreamEvent{.type = "usage", .usage = run.usage});
  auto shared = std::make_shared<const RunResult>(std::move(result));
  run.Emit(StreamEvent{.type = "done", .usage = run.usage, .result = std::move(shared)});
  return RunResult{};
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

// The encoded request body of a turn: parts converted, the body built and finished, then
// encoded. Without a body transform, large payloads skip the intermediate body (see Payloads).
base::Result<std::string> EncodeRequest(const RunState& run, const Dialect& dialect,
                                        const std::string& model, const std::string& system) {
  const ClientOptions& opts = run.c.opts;
  Payloads payloads = opts.body_transform ? Payloads() : Payloads::Enabled();
  ASSIGN_OR_RETURN(Json wire, EmitMessages(run.c, run.messages, payloads));
  std::string encoded = base::Marshal(
      FinalizeBody(opts, dialect.Body(run, model, std::move(wire), system, run.streaming())));
  if (payloads.empty()) return encoded;
  return payloads.Splice(std::move(encoded));
}

Usage Growth(const Usage& before, const Usage& after) {
  return Usage{.prompt_tokens = after.prompt_tokens - before.prompt_tokens,
               .completion_tokens = after.completion_tokens - before.completion_tokens};
}

}  // namespace

base::Result<RunResult> RunLoop(RunState& run, const Json& prompt, const Json& history) {
  const ClientCore& c = run.c;
  const ClientOptions& opts = c.opts;
  const Dialect& dialect = DialectFor(opts.style);
  ASSIGN_OR_RETURN(run.key, ResolveKey(opts));

  const Toolkit* toolkit = run.toolkit.get();
  const std::string system = SystemText(c, toolkit);
  // A history that ends with unanswered tool calls (a run that was cut off, a turn whose calls
  // were not run) is sealed first: the provider refuses calls without answers.
  run.messages = history.is_array() ? SealInterrupted(history) : Json::array();
  dialect.StartMessages(run.messages, system, run.messages.empty());
  if (!IsResumePrompt(prompt)) run.messages.push_back(Json{{"role", "user"}, {"content", prompt}});
  for (const Tool& tool : RequestTools(c, run.toolkit)) {
    run.tools.push_back(dialect.ToolRecord(tool));
  }

  run.start = Clock::now();
  run.model = opts.model;
  const int max_turns = opts.max_turns < 1 ? 10 : opts.max_turns;
  const std::string url = dialect.Endpoint(opts.base_url);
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
    base::Result<std::string> body = EncodeRequest(run, dialect, model, system);
    if (!body.ok()) return Fail(run, body.error());

    run.model = model;
    const Clock::time_point request_start = Clock::now();
    const Usage before = run.usage;
    base::Result<TurnReply> reply = run.streaming()
                                        ? dialect.Stream(run, url, std::move(body).value())
                                        : dialect.Complete(run, url, std::move(body).value());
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

    if (reply->calls.empty()) return Finish(run, "done", std::move(reply->text), Ending::kAnswered);
    ToolTurn tools = RunToolCalls(run, dialect, reply->calls, turn);
    for (ToolCall& record : tools.records) run.tool_calls.push_back(std::move(record));
    dialect.AppendResults(run.messages, std::move(tools.entries));
    if (tools.err) return Fail(run, *tools.err);
    if (tools.pending) {
      std::string prompt_text = tools.pending->prompt;
      return Finish(run, "pending", std::move(prompt_text), Ending::kPending, tools.pending);
    }
  }

  std::string text = dialect.ExhaustedText(run.messages);
  if (!text.empty()) return Finish(run, "done", std::move(text), Ending::kExhausted);
  return Finish(run, "incomplete", "", Ending::kExhausted);
}

}  // namespace quorvex::internal
