// Runs that stop half-way: pending results and their resolution, and what a failed run leaves
// for its conversation.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "quorvex/internal.h"
#include "quorvex/pending.h"

namespace quorvex {

namespace {

// Atomic, so two ids made in the same millisecond still differ by their counter suffix.
std::atomic<uint64_t> pending_counter{0};

// The result is "pnd-", the wall-clock milliseconds in base 36, a dash and the counter, which
// restarts at 1 with the process.
std::string NewPendingID() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return "pnd-" + internal::Base36(static_cast<uint64_t>(ms)) + "-" +
         std::to_string(++pending_counter);
}

}  // namespace

// Each digit is found least significant first and put at the front, and the do-while yields "0"
// for zero; e.g. 71 gives 71 % 36 = 35 ('z'), then 1 ('1'), so "1z".
std::string internal::Base36(uint64_t v) {
  constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[v % 36]);
    v /= 36;
  } while (v != 0);
  return out;
}

// The result is flagged as an error and carries the request under "pending" in its metadata, where
// PendingOf reads it back. The URL, when present, goes on its own line after the prompt.
ToolResult Pending(Request request) {
  if (request.id.empty()) request.id = NewPendingID();
  std::string output = request.prompt;
  if (!request.url.empty()) output += "\n" + request.url;
  return ToolResult{.output = std::move(output),
                    .is_error = true,
                    .metadata = Json{{"pending", ToJson(request)}}};
}

// Results without an object "pending" entry and entries that do not decode as a Request both give
// null, so a malformed marker counts as an ordinary result.
std::shared_ptr<const Request> PendingOf(const ToolResult& result) {
  if (!result.metadata.is_object()) return nullptr;
  const Json* pending = base::FindKey(result.metadata, "pending");
  if (pending == nullptr || !pending->is_object()) return nullptr;
  auto request = std::make_shared<Request>();
  if (!base::DecodeValue(*pending, request.get()).ok()) return nullptr;
  return request;
}

bool IsRelayRequest(const Request& request) { return request.kind == "tool_call"; }

namespace internal {

base::Result<Resolved> ResolvePending(RunState& run, const std::string& name, const Json& args,
                                      const std::string& call_id,
                                      std::shared_ptr<const Request> request, int turn) {
  const ClientOptions& opts = run.c.opts;
  // With neither wait callback, the request is handed back so that the run keeps it pending.
  if (!opts.wait_for_ctx && !opts.wait_for) {
    return Resolved{.result = ToolResult{.output = request->prompt, .is_error = true},
                    .pending = std::move(request)};
  }
  // `wait_for_ctx` is preferred when both callbacks are set. A callback error becomes the call's
  // error.
  ASSIGN_OR_RETURN(Answer answer, opts.wait_for_ctx ? opts.wait_for_ctx(run.ctx, *request)
                                                    : opts.wait_for(*request));
  // A declined or expired answer runs nothing and leaves no pending request.
  if (!answer.ok) {
    return Resolved{
        .result = ToolResult{.output = "declined/expired: " + request->prompt, .is_error = true}};
  }
  const Toolkit* toolkit = run.toolkit.get();
  std::optional<Tool> tool = toolkit != nullptr ? toolkit->Get(name) : std::nullopt;
  const Clock::time_point start = Clock::now();
  ToolResult result;
  if (toolkit != nullptr) {
    ASSIGN_OR_RETURN(result, toolkit->ExecuteCall(run.ctx, name, args, call_id,
                                                  std::make_shared<const Answer>(answer)));
  } else {
    // Without a toolkit the approved call cannot run. The metric source below falls back to
    // "custom" whenever the tool is not found.
    result = ToolResult{.output = "Unknown tool: " + name, .is_error = true};
  }
  const Hooks* hooks = opts.hooks.get();
  if (hooks != nullptr && hooks->after_tool) {
    ASSIGN_OR_RETURN(
        std::optional<ToolOverride> ov,
        hooks->after_tool(
            run.ctx,
            AfterToolEvent{
                .name = name, .args = args, .result = result, .id = call_id, .turn = turn}));
    // An override without a result keeps the tool's own result.
    if (ov && ov->result) result = *ov->result;
  }
  EmitToolMetric(run, name, tool ? tool->source : "custom", start, result);
  // A tool that asks again after being answered is not queued a second time: its result becomes an
  // "unresolved" error, so each call gets one resolution.
  if (PendingOf(result) != nullptr) {
    result = ToolResult{.output = "unresolved: " + request->prompt, .is_error = true};
  }
  return Resolved{.result = std::move(result)};
}

namespace {

// Gives an empty string for a non-object, a missing key or a non-string value, so callers can
// compare without type checks.
std::string TextOf(const Json& obj, std::string_view key) {
  const Json* v = obj.is_object() ? base::FindKey(obj, key) : nullptr;
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// OpenAI form: a "tool" message for every call of `assistant` (at `at`) without one, placed
// after the tool messages that follow it.
void SealToolMessages(Json& messages, size_t at) {
  const Json& calls = messages[at]["tool_calls"];
  std::vector<std::string> answered;
  // `end` advances only while tool messages follow the assistant message without a gap. Later tool
  // messages still count as answered. E.g. with the assistant at 3, tools at 4 and 5, a user
  // message at 6 and a tool at 7, `end` is 6 and the id at 7 is answered.
  size_t end = at + 1;
  for (size_t i = at + 1; i < messages.size(); ++i) {
    if (TextOf(messages[i], "role") != "tool") continue;
    answered.push_back(TextOf(messages[i], "tool_call_id"));
    if (i == end) end = i + 1;
  }
  Json missing = Json::array();
  for (const Json& call : calls) {
    const std::string id = TextOf(call, "id");
    if (id.empty() || std::find(answered.begin(), answered.end(), id) != answered.end()) continue;
    // Recording the id means a call id listed twice gets only one note.
    answered.push_back(id);
    missing.push_back(Json{{"role", "tool"}, {"tool_call_id", id}, {"content", kInterruptedNote}});
  }
  if (missing.empty()) return;
  messages.insert(messages.begin() + static_cast<std::ptrdiff_t>(end), missing.begin(),
                  missing.end());
}

// Anthropic form: a `tool_result` block for every `tool_use` block of the assistant message at
// `at` without one, in the user message right after it (tool results ahead of other blocks).
void SealToolResults(Json& messages, size_t at) {
  std::vector<std::string> ids;
  for (const Json& block : messages[at]["content"]) {
    if (TextOf(block, "type") != "tool_use") continue;
    if (std::string id = TextOf(block, "id"); !id.empty()) ids.push_back(std::move(id));
  }
  if (ids.empty()) return;
  const size_t next = at + 1;
  // The following message is reused only when it is a user message with array content; otherwise a
  // new user message is inserted.
  const bool reuse = next < messages.size() && TextOf(messages[next], "role") == "user" &&
                     messages[next].contains("content") && messages[next]["content"].is_array();
  Json results = Json::array();
  Json others = Json::array();
  std::vector<std::string> answered;
  if (reuse) {
    for (const Json& block : messages[next]["content"]) {
      if (TextOf(block, "type") == "tool_result") {
        answered.push_back(TextOf(block, "tool_use_id"));
        results.push_back(block);
      } else {
        others.push_back(block);
      }
    }
  }
  bool added = false;
  for (const std::string& id : ids) {
    if (std::find(answered.begin(), answered.end(), id) != answered.end()) continue;
    answered.push_back(id);
    results.push_back(Json{{"type", "tool_result"},
                           {"tool_use_id", id},
                           {"content", kInterruptedNote},
                           {"is_error", true}});
    added = true;
  }
  if (!added) return;
  // Existing results come first, then the new notes, then the message's other blocks. When nothing
  // was added, the original block order is left as it was.
  for (Json& block : others) results.push_back(std::move(block));
  if (reuse) {
    messages[next]["content"] = std::move(results);
    return;
  }
  messages.insert(messages.begin() + static_cast<std::ptrdiff_t>(next),
                  Json{{"role", "user"}, {"content", std::move(results)}});
}

}  // namespace

Json SealInterrupted(Json messages) {
  if (!messages.is_array()) return messages;
  // Only the last assistant message is examined; earlier ones are never sealed. A non-empty
  // `tool_calls` selects the OpenAI form, and otherwise array content selects the Anthropic form.
  for (size_t i = messages.size(); i-- > 0;) {
    if (TextOf(messages[i], "role") != "assistant") continue;
    const Json* calls = base::FindKey(messages[i], "tool_calls");
    if (calls != nullptr && calls->is_array() && !calls->empty()) {
      if (!messages[i].contains("tool_calls")) return messages;  // spelt in another case
      SealToolMessages(messages, i);
      return messages;
    }
    if (messages[i].contains("content") && messages[i]["content"].is_array()) {
      SealToolResults(messages, i);
    }
    return messages;
  }
  return messages;
}

Json KeepPartial(const base::Context& ctx, Json messages) {
  messages = SealInterrupted(std::move(messages));
  // The transcript is sealed even when no sink is set, and the sink receives the sealed copy.
  if (const auto* sink = ctx.Value(kPartialKey); sink != nullptr && *sink) (*sink)->Set(messages);
  return messages;
}

void PartialTranscript::Set(Json messages) {
  std::lock_guard lock(mu_);
  messages_ = std::move(messages);
}

std::optional<Json> PartialTranscript::Get() const {
  std::lock_guard lock(mu_);
  return messages_;
}

// E.g. the system prompt "Be brief" and the skills "Use X" give "Be brief\n\nUse X"; with either
// one empty, the other is returned alone.
std::string SystemText(const ClientCore& c, const Toolkit* toolkit) {
  std::string text = c.opts.system_prompt;
  const std::string skills = toolkit != nullptr ? toolkit->SkillsPrompt() : "";
  if (!skills.empty()) {
    if (!text.empty()) text += "\n\n";
    text += skills;
  }
  return text;
}

void SavePartial(const ClientCore& c, std::string_view id, const Json& history,
                 std::string_view prompt, const Toolkit* toolkit, const PartialTranscript& sink) {
  // A transcript kept by the run loop takes precedence over one rebuilt from the inputs.
  if (std::optional<Json> kept = sink.Get()) {
    (void)c.store->Save(id, *kept);
    return;
  }
  Json messages = history.is_array() ? history : Json::array();
  // A system message is added only for a fresh conversation outside the Anthropic style. A history
  // that is not an array is treated as empty.
  if (messages.empty() && c.opts.style != kStyleAnthropic) {
    const std::string system = SystemText(c, toolkit);
    if (!system.empty()) messages.push_back(Json{{"role", "system"}, {"content", system}});
  }
  messages.push_back(Json{{"role", "user"}, {"content", std::string(prompt)}});
  (void)c.store->Save(id, messages);
}

}  // namespace internal
}  // namespace quorvex
