// Runs that stop half-way: pending results and their resolution, and what a failed run leaves
// for its conversation.

#include <atomic>
#include <chrono>
#include <string>

#include "quorvex/internal.h"
#include "quorvex/pending.h"

namespace quorvex {

namespace {

std::atomic<uint64_t> pending_counter{0};

std::string Base36(uint64_t v) {
  constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[v % 36]);
    v /= 36;
  } while (v != 0);
  return out;
}

std::string NewPendingID() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return "pnd-" + Base36(static_cast<uint64_t>(ms)) + "-" + std::to_string(++pending_counter);
}

}  // namespace

ToolResult Pending(Request request) {
  if (request.id.empty()) request.id = NewPendingID();
  std::string output = request.prompt;
  if (!request.url.empty()) output += "\n" + request.url;
  return ToolResult{.output = std::move(output),
                    .is_error = true,
                    .metadata = Json{{"pending", ToJson(request)}}};
}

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
  if (!opts.wait_for_ctx && !opts.wait_for) {
    return Resolved{.result = ToolResult{.output = request->prompt, .is_error = true},
                    .pending = std::move(request)};
  }
  ASSIGN_OR_RETURN(Answer answer, opts.wait_for_ctx ? opts.wait_for_ctx(run.ctx, *request)
                                                    : opts.wait_for(*request));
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
    if (ov && ov->result) result = *ov->result;
  }
  EmitToolMetric(run, name, tool ? tool->source : "custom", start, result);
  if (PendingOf(result) != nullptr) {
    result = ToolResult{.output = "unresolved: " + request->prompt, .is_error = true};
  }
  return Resolved{.result = std::move(result)};
}

Json KeepPartial(const base::Context& ctx, Json messages) {
  // Sealing the calls left without an answer belongs here (interrupted-transcript handling).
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
  if (std::optional<Json> kept = sink.Get()) {
    (void)c.store->Save(id, *kept);
    return;
  }
  Json messages = history.is_array() ? history : Json::array();
  if (messages.empty() && c.opts.style != kStyleAnthropic) {
    const std::string system = SystemText(c, toolkit);
    if (!system.empty()) messages.push_back(Json{{"role", "system"}, {"content", system}});
  }
  messages.push_back(Json{{"role", "user"}, {"content", std::string(prompt)}});
  (void)c.store->Save(id, messages);
}

}  // namespace internal
}  // namespace quorvex
