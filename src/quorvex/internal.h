// Pieces of the model client shared between its own source files: the client's state, the
// state of one run, the dialect interface the turn loop drives, the wire helpers both dialects
// share, the retrying transport, the tool-call scheduler, tool tiers, interrupted runs and the
// part emitter. Not for use outside src/quorvex (tests and benchmarks excepted).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/http_client.h"
#include "base/sse.h"
#include "quorvex/client.h"
#include "quorvex/pending.h"

namespace quorvex {

namespace internal {
struct TierPlan;
}

struct Client::Impl {
  ClientOptions opts;
  std::shared_ptr<base::http::Transport> http;
  std::shared_ptr<ConversationStore> store;
  // The tier plan of each toolkit, built on first use and kept for the client's life. Keyed by
  // the toolkit's ownership, so a new toolkit at a freed one's address gets a plan of its own.
  mutable std::mutex tier_mu;
  mutable std::map<std::weak_ptr<const Toolkit>, std::shared_ptr<const internal::TierPlan>,
                   std::owner_less<>>
      tier_plans;
};

namespace internal {

using ClientCore = Client::Impl;
using Clock = std::chrono::steady_clock;

// The HTTP client's request record.
using HttpRequest = base::http::ClientRequest;

// Milliseconds since `start`.
int64_t MsSince(Clock::time_point start);

// `v` in lower-case base 36, as request ids carry the time.
std::string Base36(uint64_t v);

// Passes `m` to the client's metric callback, when there is one.
void EmitMetric(const ClientCore& c, const MetricEvent& m);

// ---------------------------------------------------------------------------------------------
// Streaming

// Where a streamed run's loop writes its events. The side emitter shares it: `Close` (when the
// loop returns) makes later sends from either side drop their event.
//
// Thread safety: `Send` and `Close` may be called from any thread; deliveries are serialised.
class EventSink {
 public:
  using Deliver = std::function<void(StreamEvent)>;
  explicit EventSink(Deliver deliver) : deliver_(std::move(deliver)) {}

  // Delivers `ev` (blocking while the reader has no room). Dropped after `Close`.
  void Send(StreamEvent ev);
  void Close();

 private:
  std::mutex mu_;
  bool open_ = true;
  Deliver deliver_;
};

// The context value through which providers reach the sink of the run they serve.
inline const base::ContextKey<std::shared_ptr<EventSink>> kSideEmitterKey;

// ---------------------------------------------------------------------------------------------
// One run

// A call the model asked for, with its arguments parsed by the dialect's rules.
struct PlannedCall {
  std::string id;
  std::string name;  // as the model called it
  Json args = Json::object();
};

// What one model turn produced.
struct TurnReply {
  bool append = true;  // append `assistant` to the list (not for an empty choice list)
  Json assistant;      // the assistant message in dialect shape
  std::string text;    // the answer text of the turn
  std::vector<PlannedCall> calls;
  Json response;     // for the AfterLLM hook
  Usage turn_usage;  // prompt and completion tokens for the "llm" metric
};

struct RunState {
  RunState(const ClientCore& client, base::Context run_ctx) : c(client), ctx(std::move(run_ctx)) {}

  const ClientCore& c;
  base::Context ctx;
  std::shared_ptr<const Toolkit> toolkit;
  std::string key;
  Json messages = Json::array();
  Json tools = Json::array();  // the dialect's tool records
  std::vector<ToolCall> tool_calls;
  Usage usage;
  int turns = 0;
  std::string model;  // of the last request made
  Clock::time_point start = Clock::now();
  EventSink* events = nullptr;  // streamed runs only

  bool streaming() const { return events != nullptr; }
  void Emit(StreamEvent ev) const {
    if (events != nullptr) events->Send(std::move(ev));
  }
};

// The wire side of the turn loop.
class Dialect {
 public:
  virtual ~Dialect() = default;

  // The system message (when the run starts without history and the dialect keeps one).
  virtual void StartMessages(Json& messages, const std::string& system, bool no_history) const = 0;
  // The tool record offered to the model.
  virtual Json ToolRecord(const Tool& tool) const = 0;
  // The request body of a turn, before finishing.
  virtual Json Body(const RunState& run, const std::string& model, Json wire_messages,
                    const std::string& system, bool stream) const = 0;
  virtual std::string Endpoint(std::string_view base_url) const = 0;
  virtual base::http::Headers CallHeaders(std::string_view key) const = 0;

  // One turn, complete or streamed, given the encoded request body. Adds the response's usage
  // to `run.usage`; a streamed turn sends its "text" events. Errors are the run's error.
  virtual base::Result<TurnReply> Complete(RunState& run, const std::string& url,
                                           std::string body) const = 0;
  virtual base::Result<TurnReply> Stream(RunState& run, const std::string& url,
                                         std::string body) const = 0;

  // The tool-result entry of one finished call (a message or a block). `name` is the tool as
  // the model called it.
  virtual Json ResultEntry(const PlannedCall& call, const ToolResult& result) const = 0;
  // Appends the result entries of a turn to the list.
  virtual void AppendResults(Json& messages, Json entries) const = 0;
  // Whether the execution records of finished calls are kept when a call of the turn failed.
  virtual bool KeepsRecordsOnToolError() const = 0;
  // The answer text of a run that reached its turn limit.
  virtual std::string ExhaustedText(const Json& messages) const = 0;
};

const Dialect& OpenAIDialect();
const Dialect& AnthropicDialect();
// The dialect for `style`: only the exact value "anthropic" selects the Anthropic dialect.
const Dialect& DialectFor(std::string_view style);

// The loop of one run; `history` may be empty. Ending events ("usage", "done") are sent when
// `run.events` is set; a streamed run delivers its result in the "done" event only and returns
// an empty one. On failure after key resolution the run-end handling has happened.
base::Result<RunResult> RunLoop(RunState& run, const Json& prompt, const Json& history);

// ---------------------------------------------------------------------------------------------
// Wire helpers shared by the dialects

inline constexpr size_t kMaxStreamLine = size_t{1} << 20;
// How much of a stream's non-event text is kept to explain a stream that carried no events.
inline constexpr size_t kMaxStrayBytes = size_t{64} << 10;

// A usage number: truncated to an integer; anything that is not a number counts as 0.
int64_t UsageNumber(const Json& obj, std::string_view key);

// Arguments text as an object: empty text, invalid JSON and anything but an object give {}.
Json ParseArgs(std::string_view text);

// The error of a successful-status answer whose body is an error report rather than a
// response (some gateways answer 200 with {"error": ...}; Anthropic streams carry error
// events): "quorvex: provider answered with an error: " and the redacted report.
std::optional<base::Error> ErrorInBody(const Json& body);

// Reads a streamed answer line by line (up to 1 MiB a line, the run's context checked before
// each), handing every line to `on_line` until it answers false or the body ends. Errors from
// reading, from the context and from `on_line` end the turn.
template <typename OnLine>
base::Result<void> ForEachLine(RunState& run, base::http::Response& resp, OnLine&& on_line) {
  base::sse::LineReader lines(kMaxStreamLine);
  for (;;) {
    ASSIGN_OR_RETURN(std::string piece, resp.Read(run.ctx));
    if (piece.empty()) {
      if (std::optional<std::string> last = lines.Finish()) {
        RETURN_IF_ERROR(run.ctx.Check());
        ASSIGN_OR_RETURN(bool more, on_line(std::string_view(*last)));
        (void)more;
      }
      return base::Ok();
    }
    lines.Feed(piece);
    for (;;) {
      ASSIGN_OR_RETURN(std::optional<std::string_view> line, lines.Next());
      if (!line) break;
      RETURN_IF_ERROR(run.ctx.Check());
      ASSIGN_OR_RETURN(bool more, on_line(*line));
      if (!more) return base::Ok();
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Transport

// The API key (the option, the named variable, or the provider's variable).
base::Result<std::string> ResolveKey(const ClientOptions& opts);
// Prompt cache, extra parameters, transform.
Json FinalizeBody(const ClientOptions& opts, Json body);
// The Anthropic prompt-cache markers of `body`: the last tool, the system text and the last
// block of the newest message marked with `cache_control`.
Json MarkAnthropicCache(const PromptCacheOptions& cache, Json body);
// The delay before the retry after `attempt`.
std::chrono::milliseconds Backoff(const ClientOptions& opts, int attempt,
                                  std::string_view retry_after);
// The retrying POST. Any status is returned (the caller reads failing ones with ReadFailure).
base::Result<base::http::Response> LlmFetch(const base::Context& ctx, const ClientCore& c,
                                            const std::string& url,
                                            const base::http::Headers& call_headers,
                                            std::string body);
// The error of a non-2xx answer: the body read whole and redacted, Retry-After kept.
base::Error ReadFailure(const base::Context& ctx, base::http::Response& resp);
// Posts the encoded `body` with LlmFetch and reads the answer whole; a non-2xx answer is a
// ProviderError.
base::Result<std::string> PostJSON(const base::Context& ctx, const ClientCore& c,
                                   const std::string& url, const base::http::Headers& call_headers,
                                   std::string body);

// ---------------------------------------------------------------------------------------------
// Tools

// The tools a request offers: every toolkit tool in the toolkit's order, or with tool tiers the
// plan's core tools in name order, then `tool_search`, then `call_tool`.
std::vector<Tool> RequestTools(const ClientCore& c, const std::shared_ptr<const Toolkit>& toolkit);

// Whether the call may run in parallel with others; with tool tiers `tool_search` is safe and
// `call_tool` is judged as the tool it names.
bool IsCallSafe(const ClientCore& c, const Toolkit* toolkit, const std::string& name,
                const Json& args);

// A turn's calls after scheduling, in the model's order.
struct ToolTurn {
  std::vector<ToolCall> records;
  Json entries = Json::array();            // dialect result entries
  std::shared_ptr<const Request> pending;  // of the first call left pending
  std::optional<base::Error> err;          // the first error recorded
};

// Runs the calls of one turn (in parallel where safe, up to the limit), sends the "tool_call",
// "pending" and "tool_result" events of a streamed run, and collects the records and result
// entries of every call (with a failed call, only those that finished) and the first request
// left pending. Blocks until every call it started has finished.
ToolTurn RunToolCalls(RunState& run, const Dialect& dialect, const std::vector<PlannedCall>& calls,
                      int turn);

// Starts the background thread of one safe call. Throws std::system_error, as std::thread
// does, when the system cannot start a thread; the scheduler then runs the call on the loop's
// own thread.
using ThreadStarter = std::thread (*)(std::function<void()> body);

// For tests: replaces how the scheduler starts threads; nullptr restores std::thread. Not for
// use while runs are in progress.
void SetThreadStarterForTesting(ThreadStarter starter);

// ---------------------------------------------------------------------------------------------
// Tool tiers

inline constexpr std::string_view kToolSearch = "tool_search";
inline constexpr std::string_view kCallTool = "call_tool";

// How one client offers the tools of one toolkit: the tier of every tool, the names of each
// tier sorted, and the two tier tools as built for those tiers. Immutable once built.
struct TierPlan {
  std::map<std::string, std::string, std::less<>> tier;  // "core", "listed" or "deferred"
  std::vector<std::string> core;
  std::vector<std::string> listed;
  std::vector<std::string> deferred;
  Tool search;
  Tool call;
};

// The plan of `opts` for `tools` (a toolkit's tools in its order): the configured tiers, then
// core and listed tools demoted, least used and largest first, until the offered definitions
// fit the token budget (or nothing is left to demote).
TierPlan BuildTierPlan(const ToolTierOptions& opts, const std::vector<Tool>& tools);

// The client's plan for `toolkit`, built on first use; null without tool tiers or toolkit.
std::shared_ptr<const TierPlan> PlanFor(const ClientCore& c,
                                        const std::shared_ptr<const Toolkit>& toolkit);

// The `tool_search` tool: full schemas of the tools named ("select:a,b") or matching keywords.
ToolResult ToolSearch(const Toolkit* toolkit, const Json& args);

// The tool a `call_tool` call reaches and its arguments (an empty object when missing).
struct InnerCall {
  std::string name;
  Json args;
};
InnerCall UnwrapCall(const Json& args);

// The length of base::Marshal(value), measured without encoding (floats and binary values
// excepted); the default token count of a tool definition rests on it.
size_t EncodedSize(const Json& value);

// The text up to the first newline, cut to at most 120 bytes (at a character start) and "…".
std::string FirstLine(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Interrupted runs

// A pending result after resolution: the call's result, and the request when it is still
// pending for the run.
struct Resolved {
  ToolResult result;
  std::shared_ptr<const Request> pending;
};

// Resolves the pending `request` of one call: without a wait callback the request stays pending
// and the result is its prompt as an error result; otherwise the run's task waits for the
// answer, and an approval runs the tool again with it. Errors are the call's error.
base::Result<Resolved> ResolvePending(RunState& run, const std::string& name, const Json& args,
                                      const std::string& call_id,
                                      std::shared_ptr<const Request> request, int turn);

// Emits the "tool" metric of one execution.
void EmitToolMetric(const RunState& run, const std::string& tool, const std::string& source,
                    Clock::time_point start, const ToolResult& result);

// The note every tool call left without an answer gets when its transcript is sealed.
inline constexpr std::string_view kInterruptedNote =
    "interrupted: the turn ended before this tool returned. Whether its side effects happened "
    "is unknown. Do not re-run it automatically; check first.";

// `messages` with an answer for every tool call of the last assistant message that has none:
// a "tool" message (OpenAI form) or a `tool_result` block with `is_error` (Anthropic form),
// carrying the interrupted note. Unchanged when nothing is missing.
Json SealInterrupted(Json messages);

// The failure step of the run loop: the transcript sealed for interruption, handed to the
// context's partial-transcript sink when there is one.
Json KeepPartial(const base::Context& ctx, Json messages);

// The sink `Ask` and `StreamWithID` put into a run's context when they have a conversation id.
//
// Thread safety: guarded by its own lock.
class PartialTranscript {
 public:
  void Set(Json messages);
  // The kept list, if one was set.
  std::optional<Json> Get() const;

 private:
  mutable std::mutex mu_;
  std::optional<Json> messages_;
};
inline const base::ContextKey<std::shared_ptr<PartialTranscript>> kPartialKey;

// Saves what a failed conversation-id run got to: the kept transcript, or else the history, the
// system message and the prompt. Save errors are ignored.
void SavePartial(const ClientCore& c, std::string_view id, const Json& history,
                 std::string_view prompt, const Toolkit* toolkit, const PartialTranscript& sink);

// Large base64 payloads kept out of a wire body while it is built and encoded, and spliced
// into the encoded text afterwards, so that a payload is copied once, into the request. Each
// payload stands in the body as a placeholder made with a fresh random nonce.
//
// The referenced payloads must stay alive and unchanged until `Splice`.
class Payloads {
 public:
  // Payloads of at least this many bytes are kept out.
  static constexpr size_t kMinBytes = size_t{16} << 10;

  // Off: `Put` copies every payload into the body.
  Payloads() = default;
  // On, unless no nonce can be made.
  static Payloads Enabled();

  // The text to put into the body: `prefix` followed by `data`, or by a placeholder for it
  // when it is large and plain base64.
  std::string Put(std::string_view prefix, std::string_view data);

  // `encoded` (the body's JSON text) with every placeholder replaced by its payload.
  std::string Splice(std::string encoded) const;

  bool empty() const { return data_.empty(); }

 private:
  std::string Token(size_t i) const;

  std::string nonce_;
  std::vector<std::string_view> data_;
};

// The message list as it goes on the wire: content parts converted to the dialect's blocks and
// the library's private keys ("parts", "name" of tool results) removed. A list without parts is
// returned unchanged. Payloads go through `payloads`. Fails on an invalid part, and on one the
// policy does not let degrade.
base::Result<Json> EmitMessages(const ClientCore& c, const Json& messages, Payloads& payloads);

// The system text of a run: the system prompt and the toolkit's skills prompt, joined by a
// blank line, each only when non-empty.
std::string SystemText(const ClientCore& c, const Toolkit* toolkit);

}  // namespace internal
}  // namespace quorvex
