/*
 * Fetches an agent's card over HTTP, picks the JSON-RPC endpoint it names, and makes each skill a
 * Tool whose execute lambda runs one Call. All tools of one card share a single Endpoint through a
 * shared_ptr that the lambdas capture, so it outlives the AgentTools call. A Call sends
 * SendMessage, turns the answer into a Reply with readReply, then polls GetTask until a final
 * state, the deadline or cancellation, and sends CancelTask when it gives up. The DecodeJson
 * overloads at the end map the wire fields onto the record structs used throughout.
 */
#include "quorvex/a2a.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <utility>

#include "base/env.h"
#include "base/format.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/log.h"
#include "base/random.h"
#include "base/strings.h"

namespace quorvex {

using base::ReadField;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The whole call's default bound, 300,000 ms (5 minutes), and the default wait of 1,000 ms between
// task reads.
constexpr int64_t kDefaultLimitMs = 300'000;
constexpr int64_t kDefaultPollMs = 1'000;
// Cap on any answer body read by fetch: 16 << 20 = 16,777,216 bytes (16 MiB).
constexpr size_t kMaxBody = size_t{16} << 20;
// How long a best-effort cancellation of an abandoned task may take.
constexpr milliseconds kCancelLimit{5'000};

// Where and how one agent is reached; shared by its tools.
struct Endpoint {
  std::string agent;            // the card's name
  std::string url;              // JSON-RPC endpoint
  base::http::Headers headers;  // expanded; empty when the endpoint is on another origin
  // Bounds the card fetch and every JSON-RPC request, and the whole call unless the tool context
  // sets its own timeout.
  int64_t limit_ms = kDefaultLimitMs;
  int64_t poll_ms = kDefaultPollMs;
};

// "HTTP 404: <body>" for an answer outside 2xx.
base::Error httpError(const base::http::FetchResult& got) {
  // The full body goes into the error text, so the message can be as large as kMaxBody.
  return base::Error(fmt::format("HTTP {}: {}", got.status, got.body));
}

// Redirects are followed, and `origin_headers` are passed apart from `req` so FollowRedirects gets
// them as the origin's headers. Transport and read errors come back unchanged.
base::Result<base::http::FetchResult> fetch(const base::Context& ctx, base::http::ClientRequest req,
                                            const base::http::Headers& origin_headers) {
  ASSIGN_OR_RETURN(
      base::http::Response resp,
      base::http::FollowRedirects(ctx, base::http::DefaultTransport(), req, origin_headers));
  base::http::FetchResult got{.status = resp.status, .headers = resp.headers, .url = resp.url};
  ASSIGN_OR_RETURN(got.body, resp.ReadAll(ctx, kMaxBody));
  return got;
}

base::Result<AgentCard> fetchCard(const base::Context& ctx, const std::string& url,
                                  const base::http::Headers& headers, int64_t limit_ms) {
  base::http::ClientRequest req{.url = url, .timeout = milliseconds(limit_ms)};
  ASSIGN_OR_RETURN(base::http::FetchResult got, fetch(ctx, req, headers));
  // Any status outside 200–299 fails before the body is parsed.
  if (got.status < 200 || got.status > 299) return httpError(got);
  auto parsed = base::Parse(got.body);
  if (!parsed.ok()) return base::Wrap(parsed.error(), "agent card");
  // Arrays, strings and numbers are rejected here, so the error names the card rather than a
  // field.
  if (!parsed->is_object()) return base::Error("agent card: not a JSON object");
  AgentCard card;
  if (auto decoded = base::DecodeValue(*parsed, &card); !decoded.ok()) {
    return base::Wrap(decoded.error(), "agent card");
  }
  return card;
}

// "scheme://host" of `url`; the URL itself when it lacks either part.
std::string originOf(const std::string& url) {
  const size_t scheme_end = url.find("://");
  // A missing "://" or an empty scheme ("://x") returns the input unchanged.
  if (scheme_end == std::string::npos || scheme_end == 0) return url;
  const size_t host_start = scheme_end + 3;
  const size_t host_end = url.find_first_of("/?#", host_start);
  std::string origin = url.substr(0, host_end);
  if (origin.size() == host_start) return url;
  return origin;
}

// The card's JSON-RPC endpoint: `url`; else its JSON-RPC interface (protocol 1.0 preferred);
// else the card address's origin.
std::string endpointOf(const AgentCard& card, const std::string& card_url) {
  if (!card.url.empty()) return card.url;
  const A2AInterface* chosen = nullptr;
  for (const A2AInterface& iface : card.supported_interfaces) {
    if (iface.url.empty() || !base::EqualFoldASCII(iface.protocol_binding, "JSONRPC")) continue;
    // The first usable JSONRPC interface is taken, and each later one whose version starts with
    // "1." replaces it. For versions [0.3, 1.0, 1.1] the 1.1 entry wins; for [0.3, 0.2] the 0.3
    // entry does.
    if (chosen == nullptr || iface.protocol_version.starts_with("1.")) chosen = &iface;
  }
  if (chosen != nullptr) return chosen->url;
  return originOf(card_url);
}

// `text` with every character other than ASCII letters, digits, "_" and "-" (a whole UTF-8
// sequence counting as one) turned into "_".
std::string toolNamePart(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // A multi-byte UTF-8 lead byte becomes one "_" and its continuation bytes are skipped, so "é"
    // (two bytes) gives "_". A stray continuation byte with no lead byte is dropped entirely.
    if ((c & 0xC0) == 0x80) continue;  // continuation byte of a character already replaced
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
    out += keep ? static_cast<char>(c) : '_';
  }
  return out;
}

// "completed" for "completed", "COMPLETED" and "TASK_STATE_COMPLETED"; "input-required" for
// "TASK_STATE_INPUT_REQUIRED".
std::string normalizeState(std::string_view state) {
  // Lowercasing comes first so that the prefix test catches every case spelling of "TASK_STATE_".
  std::string s = base::ToLowerASCII(state);
  if (s.starts_with("task_state_")) s.erase(0, std::string_view("task_state_").size());
  for (char& c : s) {
    if (c == '_') c = '-';
  }
  return s;
}

bool isTextPart(const A2APart& part) {
  // A part whose kind is set to something other than "text" is skipped even when it carries text.
  return part.text.has_value() && (part.kind.empty() || part.kind == "text");
}

std::string joinTexts(const std::vector<A2APart>& parts) {
  std::vector<std::string> texts;
  for (const A2APart& part : parts) {
    if (isTextPart(part)) texts.push_back(*part.text);
  }
  return base::Join(texts, "\n");
}

bool isAgentRole(std::string_view role) { return role == "agent" || role == "ROLE_AGENT"; }

std::string statusMessageText(const A2ATask& task) {
  if (!task.status.message) return "";
  return joinTexts(task.status.message->parts);
}

// The task's text argument: a string as is, anything else as its JSON text.
std::string taskText(const Json& args) {
  const Json* task = base::FindKey(args, "task");
  // A missing or null `task` sends the agent an empty message.
  if (task == nullptr || task->is_null()) return "";
  if (task->is_string()) return task->get<std::string>();
  // Objects, arrays and numbers are sent as their JSON text, e.g. {"n":1}.
  return base::Marshal(*task);
}

base::Result<Json> jsonRPC(const base::Context& ctx, const Endpoint& ep, const std::string& method,
                           Json params, int64_t limit_ms) {
  // Each request gets a fresh UUID as its id. The answer's id is not compared with it.
  Json request = {{"jsonrpc", "2.0"},
                  {"id", base::NewUUID()},
                  {"method", method},
                  {"params", std::move(params)}};
  base::http::ClientRequest req{.method = "POST",
                                .url = ep.url,
                                .body = base::Marshal(request),
                                .timeout = milliseconds(limit_ms)};
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("A2A-Version", "1.0");
  ASSIGN_OR_RETURN(base::http::FetchResult got, fetch(ctx, req, ep.headers));
  if (got.status < 200 || got.status > 299) return httpError(got);
  auto answer = base::Parse(got.body);
  if (!answer.ok()) return base::Wrap(answer.error(), "A2A answer");
  // A non-null `error` member fails the call. Its message is preferred, then its code:
  // {"code":-32601} gives "JSON-RPC error -32601". ReadField failures are ignored, so a malformed
  // error still fails.
  if (const Json* error = base::FindKey(*answer, "error"); error != nullptr && !error->is_null()) {
    std::string message;
    std::optional<int64_t> code;
    (void)ReadField(*error, "message", &message);
    (void)ReadField(*error, "code", &code);
    if (!message.empty()) return base::Error(message);
    return base::Error(code ? fmt::format("JSON-RPC error {}", *code) : "JSON-RPC error");
  }
  const Json* result = base::FindKey(*answer, "result");
  // An answer without `result` yields null JSON, which readReply turns into an empty Reply.
  return result == nullptr ? Json() : *result;
}

// What an answer to SendMessage or GetTask holds: a task (bare, or in `task`), or a direct
// reply message (in `message`, or bare with kind "message").
struct Reply {
  A2ATask task;
  std::optional<A2AMessage> message;
};

Reply readReply(const Json& result) {
  Reply reply;
  if (!result.is_object()) return reply;
  const Json* task = base::FindKey(result, "task");
  const Json* message = base::FindKey(result, "message");
  // The checks run in order: a `task` object; then a `message` object, but only when the result
  // has no `id` (a result with an id is read as a task); then kind "message"; else the bare result
  // as a task. Decode failures are ignored, so a partly read task keeps whatever fields were read
  // before the failure.
  if (task != nullptr && task->is_object()) {
    (void)base::DecodeValue(*task, &reply.task);
  } else if (message != nullptr && message->is_object() && base::FindKey(result, "id") == nullptr) {
    A2AMessage m;
    if (base::DecodeValue(*message, &m).ok()) reply.message = std::move(m);
  } else if (const Json* kind = base::FindKey(result, "kind");
             kind != nullptr && kind->is_string() && *kind == "message") {
    A2AMessage m;
    if (base::DecodeValue(result, &m).ok()) reply.message = std::move(m);
  } else {
    (void)base::DecodeValue(result, &reply.task);
  }
  return reply;
}

// One call of a skill tool, from the first message to the final result.
class Call {
 public:
  // `ep` is held by reference and must outlive the Call. The tool lambda's shared_ptr keeps it
  // alive. The clock for the deadline and for `ms` starts here.
  Call(const Endpoint& ep, const base::Context& ctx, int64_t limit_ms)
      : ep_(ep), ctx_(ctx), limit_ms_(limit_ms), start_(Clock::now()) {}

  ToolResult Run(const std::string& text) {
    Json message = {{"role", "ROLE_USER"},
                    {"messageId", base::NewUUID()},
                    {"parts", Json::array({Json{{"kind", "text"}, {"text", text}}})}};
    // `blocking` for agents of protocol 0.3, `returnImmediately` for 1.0.
    Json params = {{"message", std::move(message)},
                   {"configuration", {{"blocking", false}, {"returnImmediately", true}}}};
    auto sent = jsonRPC(ctx_, ep_, "SendMessage", std::move(params), limit_ms_);
    if (!sent.ok()) return failedRequest(sent.error());
    Reply reply = readReply(*sent);
    // A direct reply message ends the call at once with state "completed" and zero polls.
    if (reply.message) {
      state_ = "completed";
      return result(joinTexts(reply.message->parts), false);
    }
    take(std::move(reply.task));
    return poll();
  }

 private:
  ToolResult poll() {
    for (;;) {
      // State is checked before any wait, so a task already completed in the SendMessage answer
      // returns without sleeping or polling.
      if (state_ == "completed") return result(extractOutput(task_), false);
      if (isFailure(state_)) {
        std::string text = fmt::format("A2A task {} {}", task_id_, state_);
        if (std::string why = statusMessageText(task_); !why.empty()) text += ": " + why;
        return result(text, true);
      }
      if (ctx_.Done()) return canceled();
      // The deadline counts from construction and includes the SendMessage time. Because the check
      // comes before the sleep and the GetTask request (which has its own timeout of limit_ms_),
      // the call can end later than limit_ms_.
      if (Clock::now() - start_ >= milliseconds(limit_ms_)) {
        cancelRemote();
        return result(
            fmt::format("A2A task {} timed out after {}ms (state={})", task_id_, limit_ms_, state_),
            true);
      }
      // Sleep fails when the context is cancelled, and that is treated like a cancellation seen at
      // the top of the loop.
      if (!ctx_.Sleep(milliseconds(ep_.poll_ms)).ok()) return canceled();
      auto got = jsonRPC(ctx_, ep_, "GetTask", Json{{"id", task_id_}}, limit_ms_);
      if (!got.ok()) return failedRequest(got.error());
      // Only successful GetTask answers are counted.
      ++polls_;
      // An answer that reads as a message gives an empty task. take then keeps the known id and
      // state, although task_ itself is replaced.
      take(readReply(*got).task);
    }
  }

  static bool isFailure(const std::string& state) {
    // States that need input or authentication end the call, because the tool cannot supply
    // either. Both spellings of cancelled are accepted.
    return state == "failed" || state == "canceled" || state == "cancelled" ||
           state == "rejected" || state == "input-required" || state == "auth-required";
  }

  void take(A2ATask task) {
    task_ = std::move(task);
    // Empty fields never erase an id or state learned from an earlier answer.
    if (!task_.id.empty()) task_id_ = task_.id;
    if (!task_.status.state.empty()) state_ = normalizeState(task_.status.state);
  }

  ToolResult failedRequest(const base::Error& err) {
    // A request that fails after the context is done is reported as a cancellation, which also
    // cancels remotely, instead of showing the transport error.
    if (ctx_.Done()) return canceled();
    return result(err.Text(), true);
  }

  ToolResult canceled() {
    cancelRemote();
    // The state is set after cancelRemote, so the result's metadata reads "canceled".
    state_ = "canceled";
    return result(fmt::format("A2A task {} canceled", task_id_), true);
  }

  // Asks the agent to stop a task this call gives up on; its answer does not matter.
  void cancelRemote() {
    // With no task id, as when SendMessage itself failed, there is nothing to cancel.
    if (task_id_.empty()) return;
    // WithoutCancel lets the request go out even when ctx_ is already cancelled. It is bounded by
    // kCancelLimit (5,000 ms), which is also passed as the request timeout. stop() releases the
    // timeout context afterwards.
    auto [ctx, stop] = base::WithTimeout(base::WithoutCancel(ctx_), kCancelLimit);
    (void)jsonRPC(ctx, ep_, "CancelTask", Json{{"id", task_id_}}, kCancelLimit.count());
    stop();
  }

  // Every result, success or error, carries the same five metadata keys.
  ToolResult result(std::string output, bool is_error) const {
    const auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - start_).count();
    ToolResult r{.output = std::move(output), .is_error = is_error};
    r.metadata = Json{{"agent", ep_.agent},
                      {"taskId", task_id_},
                      {"state", state_},
                      {"polls", polls_},
                      {"ms", static_cast<int64_t>(ms)}};
    return r;
  }

  const Endpoint& ep_;
  base::Context ctx_;
  int64_t limit_ms_;
  Clock::time_point start_;
  A2ATask task_;
  std::string task_id_;
  // Stays "submitted" until an answer reports a state.
  std::string state_ = "submitted";
  int64_t polls_ = 0;
};

Tool skillTool(const std::shared_ptr<const Endpoint>& ep, const A2ASkill& skill) {
  // Fallbacks: "agent" for an unnamed card, and the skill's name when it has no id.
  const std::string agent = ep->agent.empty() ? "agent" : ep->agent;
  const std::string skill_name = skill.id.empty() ? skill.name : skill.id;
  Tool tool;
  tool.name = toolNamePart(agent) + "_" + toolNamePart(skill_name);
  // Description falls back from description to name to id.
  tool.description = !skill.description.empty() ? skill.description
                     : !skill.name.empty()      ? skill.name
                                                : skill.id;
  tool.input_schema =
      Json{{"type", "object"},
           {"properties",
            {{"task",
              {{"type", "string"},
               {"description", "The task to send to the agent, in natural language."}}}}},
           {"required", Json::array({"task"})},
           {"additionalProperties", false}};
  tool.execute = [ep](const Json& args, ToolContext& tc) -> base::Result<ToolResult> {
    // A tool-context timeout of 1 ms or more overrides the endpoint's limit. Zero or negative uses
    // the limit from AgentTools.
    const int64_t limit = tc.timeout >= 1 ? tc.timeout : ep->limit_ms;
    Call call(*ep, tc.ctx, limit);
    try {
      // Exceptions are caught and turned into an error result with fixed zero metadata, so execute
      // always returns a ToolResult.
      return call.Run(taskText(args));
    } catch (const std::exception& fault) {
      ToolResult r{.output = fault.what(), .is_error = true};
      r.metadata = Json{
          {"agent", ep->agent}, {"taskId", ""}, {"state", "submitted"}, {"polls", 0}, {"ms", 0}};
      return r;
    }
  };
  return tool;
}

}  // namespace

std::string extractOutput(const A2ATask& task) {
  std::vector<std::string> texts;
  for (const A2AArtifact& artifact : task.artifacts) {
    for (const A2APart& part : artifact.parts) {
      if (isTextPart(part)) texts.push_back(*part.text);
    }
  }
  if (!texts.empty()) return base::Join(texts, "\n");
  for (auto it = task.history.rbegin(); it != task.history.rend(); ++it) {
    if (!isAgentRole(it->role)) continue;
    std::string text = joinTexts(it->parts);
    bool any = false;
    // `any` tells a message with no text parts, which the loop skips, from one whose text parts
    // are empty. An agent message holding only empty text returns "" and ends the search.
    for (const A2APart& part : it->parts) any = any || isTextPart(part);
    if (any) return text;
  }
  return "";
}

base::Result<std::vector<Tool>> AgentTools(const base::Context& ctx, const std::string& card_url,
                                           const std::map<std::string, std::string>& headers,
                                           int64_t timeout_ms, int64_t poll_every_ms) {
  // The same limit serves the card fetch and, through the endpoint, every later request.
  const int64_t limit = timeout_ms > 0 ? timeout_ms : kDefaultLimitMs;
  base::http::Headers expanded;
  // Environment references are expanded once, here. Later changes to the variables do not reach
  // tools already made.
  for (const auto& [name, value] : headers) expanded.Set(name, base::ExpandEnvRefs(value));

  ASSIGN_OR_RETURN(AgentCard card, fetchCard(ctx, card_url, expanded, limit));
  auto ep = std::make_shared<Endpoint>();
  ep->agent = card.name;
  ep->url = endpointOf(card, card_url);
  ep->limit_ms = limit;
  ep->poll_ms = poll_every_ms > 0 ? poll_every_ms : kDefaultPollMs;
  // The expanded headers go to the endpoint only on the card's own origin. Otherwise the endpoint
  // gets none, and the log line is written only when headers were configured.
  if (base::http::SameOrigin(ep->url, card_url)) {
    ep->headers = std::move(expanded);
  } else if (!headers.empty()) {
    base::Logf(
        "[quorvex] A2A agent {}: its endpoint {} is on another origin than its card; the "
        "configured headers are not sent there",
        base::Quote(card_url), base::Quote(ep->url));
  }

  std::vector<Tool> tools;
  tools.reserve(card.skills.size());
  // Every tool captures the same `ep`, so they share one Endpoint.
  for (const A2ASkill& skill : card.skills) tools.push_back(skillTool(ep, skill));
  return tools;
}

// ---------------------------------------------------------------------------------------------
// JSON forms

base::Result<void> DecodeJson(const Json& j, A2ASkill* out) {
  // Fields are read in order, and the first one that fails returns at once, leaving the earlier
  // fields set in `out`.
  RETURN_IF_ERROR(ReadField(j, "id", &out->id));
  RETURN_IF_ERROR(ReadField(j, "name", &out->name));
  RETURN_IF_ERROR(ReadField(j, "description", &out->description));
  RETURN_IF_ERROR(ReadField(j, "tags", &out->tags));
  RETURN_IF_ERROR(ReadField(j, "examples", &out->examples));
  return base::Ok();
}

base::Result<void> DecodeJson(const Json& j, A2AInterface* out) {
  RETURN_IF_ERROR(ReadField(j, "url", &out->url));
  RETURN_IF_ERROR(ReadField(j, "protocolBinding", &out->protocol_binding));
  RETURN_IF_ERROR(ReadField(j, "protocolVersion", &out->protocol_version));
  return base::Ok();
}

// A failure in any field here fails the whole card, which fetchCard then wraps as "agent card".
base::Result<void> DecodeJson(const Json& j, AgentCard* out) {
  RETURN_IF_ERROR(ReadField(j, "name", &out->name));
  RETURN_IF_ERROR(ReadField(j, "description", &out->description));
  RETURN_IF_ERROR(ReadField(j, "version", &out->version));
  RETURN_IF_ERROR(ReadField(j, "protocolVersion", &out->protocol_version));
  RETURN_IF_ERROR(ReadField(j, "capabilities", &out->capabilities));
  RETURN_IF_ERROR(ReadField(j, "defaultInputModes", &out->default_input_modes));
  RETURN_IF_ERROR(ReadField(j, "defaultOutputModes", &out->default_output_modes));
  RETURN_IF_ERROR(ReadField(j, "skills", &out->skills));
  RETURN_IF_ERROR(ReadField(j, "url", &out->url));
  RETURN_IF_ERROR(ReadField(j, "supportedInterfaces", &out->supported_interfaces));
  return base::Ok();
}

base::Result<void> DecodeJson(const Json& j, A2APart* out) {
  RETURN_IF_ERROR(ReadField(j, "kind", &out->kind));
  RETURN_IF_ERROR(ReadField(j, "text", &out->text));
  return base::Ok();
}

base::Result<void> DecodeJson(const Json& j, A2AMessage* out) {
  RETURN_IF_ERROR(ReadField(j, "role", &out->role));
  RETURN_IF_ERROR(ReadField(j, "messageId", &out->message_id));
  RETURN_IF_ERROR(ReadField(j, "parts", &out->parts));
  return base::Ok();
}

base::Result<void> DecodeJson(const Json& j, A2ATaskStatus* out) {
  RETURN_IF_ERROR(ReadField(j, "state", &out->state));
  RETURN_IF_ERROR(ReadField(j, "message", &out->message));
  return base::Ok();
}

base::Result<void> DecodeJson(const Json& j, A2AArtifact* out) {
  RETURN_IF_ERROR(ReadField(j, "artifactId", &out->artifact_id));
  RETURN_IF_ERROR(ReadField(j, "parts", &out->parts));
  return base::Ok();
}

// readReply ignores this result, so a task whose artifacts or history fail to read still keeps the
// id, contextId and status read before them.
base::Result<void> DecodeJson(const Json& j, A2ATask* out) {
  RETURN_IF_ERROR(ReadField(j, "id", &out->id));
  RETURN_IF_ERROR(ReadField(j, "contextId", &out->context_id));
  RETURN_IF_ERROR(ReadField(j, "status", &out->status));
  RETURN_IF_ERROR(ReadField(j, "artifacts", &out->artifacts));
  RETURN_IF_ERROR(ReadField(j, "history", &out->history));
  return base::Ok();
}

}  // namespace quorvex
