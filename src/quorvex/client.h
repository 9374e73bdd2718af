// The model client: runs tool-using conversations against a chat model. A `Client` sends the
// conversation, lets the model call tools from a `Toolkit`, feeds the results back and repeats
// until the model answers without calling a tool, a limit is reached, a human decision is
// needed, or something fails. It speaks the OpenAI chat-completions dialect, or the Anthropic
// messages dialect with `style` "anthropic". Prompts and tool results may carry content parts
// (images, documents, audio; parts.h), which become the dialect's blocks on the wire.
//
//   quorvex::Client client = quorvex::CreateClient({.base_url = "https://openrouter.ai/api/v1",
//                                                   .model = "openai/gpt-4o-mini"});
//   ASSIGN_OR_RETURN(quorvex::RunResult r, client.Run(ctx, "What time is it?", toolkit));
//
// The conversation is a JSON list of messages in the dialect's own shape; it is what the
// conversation store saves, what hooks see and replace, and what `RunResult::messages` holds.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "quorvex/provider.h"
#include "quorvex/records.h"
#include "quorvex/store.h"
#include "quorvex/tool.h"

namespace base::http {
class Transport;
}

namespace quorvex {

// The dialect. Every value except the exact "anthropic", "" included, selects the OpenAI one.
//
// OpenAI: POST <base_url>/chat/completions with `Authorization: Bearer <key>`; the system text is
// the first message of a new conversation.
// Anthropic: POST <base_url>/messages when the base URL ends in "/v1", else
// <base_url>/v1/messages, with `anthropic-version: 2023-06-01` and `x-api-key: <key>`; the
// system text goes in the body's `system` on every turn and never into the message list. Only
// text and tool-use blocks of an answer enter the list (thinking blocks are dropped); a streamed
// answer's tool-use blocks run only with the stop reason "tool_use"; a stream that ends before
// its stop event, or carries an error event, fails the turn. A streamed answer's usage is that
// of its start event, each count replaced by the total its delta event reports.
using ClientStyle = std::string;
inline constexpr std::string_view kStyleOpenAI = "openai";
inline constexpr std::string_view kStyleAnthropic = "anthropic";

// A prompt that is exactly this text adds no user message: the run continues from its history
// alone (after a pending request was answered outside the run).
inline constexpr std::string_view kResumePrompt{"\0quorvex:resume\0", 16};

// Hook records. Each hook receives the run's context first; an error from any hook ends the run
// with that error.
struct BeforeLLMEvent {
  Json messages;  // the list about to be sent, tool results still with their private "parts"
  Json tools;     // the dialect's tool records about to be sent
  std::string model;
  int turn = 0;
};
struct LLMOverride {
  std::optional<Json> messages;  // replaces the run's message list from now on
  std::optional<Json> tools;     // replaces the run's tool records from now on
  std::string model;             // when non-empty, the model of this turn's request only
};
struct AfterLLMEvent {
  Json response;  // the decoded response object (null when not an object); {"streamed":true}
  std::string model;
  int turn = 0;
};
struct BeforeToolEvent {
  std::string name;
  Json args;
  std::string id;
  int turn = 0;
  std::optional<ToolHints> hints;  // absent for unknown tools
};
struct AfterToolEvent {
  std::string name;
  Json args;
  ToolResult result;
  std::string id;
  int turn = 0;
};
struct ToolOverride {
  std::optional<Json> args;          // replacement arguments
  std::optional<ToolResult> result;  // replacement result
};

struct Hooks {
  // Before every model request.
  std::function<base::Result<std::optional<LLMOverride>>(const base::Context&,
                                                         const BeforeLLMEvent&)>
      before_llm;
  // After every successful model response.
  std::function<base::Result<void>(const base::Context&, const AfterLLMEvent&)> after_llm;
  // Before every tool execution; an override with a result skips the tool and `after_tool`.
  std::function<base::Result<std::optional<ToolOverride>>(const base::Context&,
                                                          const BeforeToolEvent&)>
      before_tool;
  // After every tool execution whose result is not pending.
  std::function<base::Result<std::optional<ToolOverride>>(const base::Context&,
                                                          const AfterToolEvent&)>
      after_tool;
};

// Provider prompt caching.
struct PromptCacheOptions {
  // Sent as the body's `prompt_cache_key` when non-empty and `style` is exactly "openai" (an
  // empty style, though it speaks OpenAI, sends none).
  std::string key;
  // With `style` "anthropic" every request carries up to three cache breakpoints, each
  // `cache_control` {"type":"ephemeral"}: on the last tool, on the system text (sent as one
  // text block) and on the last block of the newest message (a text content becomes one text
  // block). This adds `"ttl":"1h"` to each: the one-hour lifetime instead of the default.
  bool long_ttl = false;
};

// Tiered tool lists for toolkits with many tools. A request then offers the "core" tools in
// full (in name order), then `tool_search`, whose description names the "listed" tools with the
// first line of their description and the "deferred" ones by name only, then `call_tool`, a
// proxy that calls any tool by name. The model may also call any toolkit tool by its own name.
// A call through `call_tool` is reported (events, records, hooks, metrics, safety) as the tool
// it reaches, with `via` "call_tool". The split is made once per client and toolkit: every tool
// is listed, `deferred` names are deferred and `core` names core (names the toolkit lacks are
// ignored); then, while the offered definitions cost more tokens than the budget, core tools
// become listed and then listed tools deferred, least used first, then largest, then by name.
// Without tiers, `tool_search` and `call_tool` are ordinary tool names.
struct ToolTierOptions {
  std::vector<std::string> core;
  std::vector<std::string> deferred;
  // The token budget of the offered definitions; 0 means `context_window` / 20 (no budget when
  // that is 0 too); below 0 means no budget.
  int64_t budget_tokens = 0;
  int64_t context_window = 0;
  // How often a tool was used; absent means 0 for every tool. Read when the split is made.
  std::function<int64_t(const std::string& tool)> usage_count;
  // The token estimate of a value; absent means (length of its JSON text + 3) / 4.
  std::function<int64_t(const Json& value)> count_tokens;
};

// Everything is optional; defaults are applied where a value is used, never stored back.
struct ClientOptions {
  // Provider base URL; the dialect appends its path. Also decides which provider key variable
  // may be read.
  std::string base_url;
  ClientStyle style;
  std::string model;
  std::string api_key;      // the key itself; wins over everything else
  std::string api_key_env;  // the name of a variable holding the key
  // Extra request headers, set after the dialect's own, so they override them.
  std::map<std::string, std::string> headers;
  std::string system_prompt;
  int max_turns = 0;             // model calls per run; below 1 means 10
  int max_tool_concurrency = 0;  // parallel tool calls; see MaxToolConcurrency
  std::shared_ptr<const Hooks> hooks;
  int retries = 0;                      // retries after the first attempt; 0 or < -1: 2; -1: none
  int retry_base_ms = 0;                // base back-off; below 1 means 500
  std::vector<int> retryable_statuses;  // retried besides 429, 500, 502, 503, 504, 529
  int64_t timeout_ms = 0;               // deadline of a whole run; 0 or less: none
  // For runs with a conversation id; absent means a new in-memory store per client.
  std::shared_ptr<ConversationStore> store;
  // Receives every metric event, synchronously, possibly from several tool tasks at once.
  std::function<void(const MetricEvent&)> on_metric;
  // Resolve a pending human request while the run waits; `wait_for_ctx` wins when both are set.
  std::function<base::Result<Answer>(const Request&)> wait_for;
  std::function<base::Result<Answer>(const base::Context&, const Request&)> wait_for_ctx;
  // Extra top-level request-body keys (object); "messages", "tools" and "stream" are ignored
  // with a log line.
  Json request_params;
  // Last rewrite of every request body; returning nothing keeps the body.
  std::function<std::optional<Json>(const Json& body)> body_transform;
  std::shared_ptr<const PromptCacheOptions> prompt_cache;
  std::shared_ptr<const ToolTierOptions> tool_tiers;
  // The transport to use; absent means the shared default client with no overall time limit.
  std::shared_ptr<base::http::Transport> http_client;
  // Retry decision per failed attempt; absent means retry exactly the retryable ones.
  std::function<Tier(const ErrorInfo&)> on_error;
  // The size cap of a binary content part in decoded bytes; 0 or less means none.
  int64_t max_part_bytes = 0;
  // What happens to a part the dialect cannot carry or that is over the cap (parts.h): "error"
  // fails the run, "text" replaces it by a placeholder text, anything else replaces tool-result
  // parts and fails on the caller's own prompt parts.
  std::string on_unsupported_part;
};

// The payload of the error a run returns when `timeout_ms` ran out (find it with
// `err.As<RunTimeoutError>()`). The error's text is "run timeout after <ms>ms" and it wraps the
// context's deadline-exceeded error, so `err.Is(base::DeadlineExceeded())` holds too.
struct RunTimeoutError {
  int64_t timeout_ms = 0;
  // What the run got to: status "incomplete", limit "timeout", empty text, the message list and
  // the tool calls, turns, usage and model so far.
  RunResult partial;
};

base::Error MakeRunTimeoutError(int64_t timeout_ms, RunResult partial);

// A queue of streamed events with room for 16; see `Client::StreamWithID`.
using EventQueue = base::Chan<StreamEvent>;
inline constexpr size_t kEventQueueSize = 16;

// Receives every text delta of a streamed run, in order.
using TextCallback = std::function<void(std::string_view delta)>;

// Sends `event` into the stream of the streamed run whose context is `ctx` (or derives from it),
// for providers that have events of their own to report. Dropped silently when `ctx` belongs to
// no streamed run or that run's loop has ended. Blocks while the run's queue is full.
void EmitSideEvent(const base::Context& ctx, StreamEvent event);

// Built once by `CreateClient` and shared freely: a client keeps no per-run state, so one client
// serves any number of concurrent runs. Copies share the same client.
//
// Thread safety: every method may be called from any thread at once.
class Client {
 public:
  struct Impl;

  // Runs `prompt` as the first user message of a new conversation; the toolkit may be null.
  base::Result<RunResult> Run(const base::Context& ctx, std::string_view prompt,
                              std::shared_ptr<const Toolkit> toolkit) const;

  // The general entry: `prompt` is text (or the resume sentinel), or a JSON list that becomes
  // the user message's content (a list of content parts is sent as the dialect's blocks);
  // `history` a message list, possibly empty. A history that ends with tool calls that have no
  // answer is sealed first (each gets an error answer saying it was interrupted), so the
  // provider accepts it. Applies the run deadline. Blocks until the run ends. On time-out the
  // error carries a `RunTimeoutError` with the partial result.
  base::Result<RunResult> RunWithHistory(const base::Context& ctx, const Json& prompt,
                                         std::shared_ptr<const Toolkit> toolkit,
                                         const Json& history) const;

  // `Run` within the conversation `conversation_id`: the saved history is sent first and the
  // new list is saved after a successful run, a "pending" one included (or, after a failure,
  // what the run got to, with the calls it left without answers sealed).
  base::Result<RunResult> Ask(const base::Context& ctx, std::string_view prompt,
                              std::shared_ptr<const Toolkit> toolkit,
                              std::string_view conversation_id) const;

  // With `on_text`: runs the streamed form of the run on the calling thread, passing every text
  // delta to `on_text` in order, and returns the result of its "done" event or the error of its
  // "error" event (saving the conversation as `StreamWithID` does). Without: `Ask` when
  // `conversation_id` is non-empty, else `Run`.
  base::Result<RunResult> AskStream(const base::Context& ctx, std::string_view prompt,
                                    std::shared_ptr<const Toolkit> toolkit,
                                    std::string_view conversation_id,
                                    const TextCallback& on_text) const;

  // Starts a streamed run in the background and returns its event queue at once; the only
  // synchronous errors are a failed history load and a thread that cannot start. The caller must
  // read the queue until it is closed (a slow reader slows the run down). Events:
  //   "text"        `delta`: each non-empty piece of answer text as it arrives;
  //   "tool_call"   `id`, `name`, `args`, `via`: each call of a turn, before any of them runs
  //                 (a call through `call_tool` names the tool it reaches, `via` "call_tool");
  //   "pending"     `request`: as soon as a tool returns a pending request;
  //   "tool_result" `id`, `name`, `output`, `is_error`, `metadata`, `via`: after all calls of a
  //                 turn finished, one per call in call order;
  //   "usage"       `usage`: just before the "done" of a run that ended with an answer;
  //   "done"        `result`, `usage`: the last event of a successful run (pending and
  //                 incomplete endings included);
  //   "error"       `err`: the run failed; no "done" follows.
  base::Result<std::shared_ptr<EventQueue>> StreamWithID(const base::Context& ctx,
                                                         std::string_view prompt,
                                                         std::shared_ptr<const Toolkit> toolkit,
                                                         std::string_view conversation_id) const;

  // The options the client was built with.
  const ClientOptions& Options() const;

 private:
  friend Client CreateClient(ClientOptions options);
  explicit Client(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// A client holding a copy of `options`, the HTTP transport (the option, else the shared default)
// and the conversation store (the option, else a new in-memory store).
Client CreateClient(ClientOptions options);

}  // namespace quorvex
