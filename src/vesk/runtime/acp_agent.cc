/*
 * Runs each prompt as one turn on a shared ACP client that is started on first use under
 * `client_mu_` and dropped after a failed turn. The constructor routes the client's update and
 * permission callbacks into `onUpdate` and `onPermission`, which read the current turn's
 * `on_chunk_` and `permit_` under `handler_mu_`. `PromptStream` installs those callbacks before
 * `run`, clears them after it, and then waits until `permits_running_` is back to zero.
 */
#include "vesk/runtime/acp_agent.h"

#include "base/format.h"
#include "base/process.h"

namespace vesk::runtime {
namespace {

// The string value of `key` in `obj`. It is "" when `obj` is not an object, the key is missing or
// the value is not a string, so callers compare the result without checking types.
std::string text(const base::Json& obj, std::string_view key) {
  if (!obj.is_object() || !obj.contains(key)) return "";
  const base::Json& v = obj.at(key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// A pointer to the member `key` of `obj`, valid only as long as `obj` is. It is nullptr when `obj`
// is not an object or has no such key.
const base::Json* member(const base::Json& obj, std::string_view key) {
  if (!obj.is_object() || !obj.contains(key)) return nullptr;
  return &obj.at(key);
}

}  // namespace

ACPAgent::ACPAgent(quorvex::ACPOptions options, std::string missing_hint)
    : options_(std::move(options)), missing_hint_(std::move(missing_hint)) {
  // The lambdas capture `this`, so the client built from `options_` calls back into this agent.
  options_.on_update = [this](const base::Json& params) { onUpdate(params); };
  options_.on_permission = [this](const base::Context& ctx, const base::Json& params) {
    return onPermission(ctx, params);
  };
}

ACPAgent::~ACPAgent() { (void)Close(); }

base::Result<std::string> ACPAgent::Prompt(const base::Context& ctx, const std::string& prompt) {
  return PromptStream(ctx, prompt, OnChunk(), Permit());
}

base::Result<std::string> ACPAgent::PromptStream(const base::Context& ctx,
                                                 const std::string& prompt, const OnChunk& on_chunk,
                                                 const Permit& permit) {
  // `turn_mu_` is held for the whole turn, so a second prompt blocks until this one returns. The
  // callbacks are installed before `run`, so the first update of the turn already reaches the
  // caller.
  std::lock_guard turn(turn_mu_);
  {
    std::lock_guard lock(handler_mu_);
    on_chunk_ = on_chunk;
    permit_ = permit;
  }
  // `run` is called without `handler_mu_`, because `onUpdate` and `onPermission` take that lock
  // from other threads while the turn runs.
  auto result = run(ctx, prompt);
  // The client ended the turn's context, so a question still open gives up; wait for it.
  std::unique_lock lock(handler_mu_);
  on_chunk_ = nullptr;
  permit_ = nullptr;
  // `permit_` is cleared under the lock before waiting, so a permission request arriving now fails
  // with "no approver for this turn" instead of raising the count again.
  handler_cv_.wait(lock, [this] { return permits_running_ == 0; });
  return result;
}

base::Result<std::string> ACPAgent::run(const base::Context& ctx, const std::string& prompt) {
  std::shared_ptr<quorvex::ACPClient> client;
  {
    std::lock_guard lock(client_mu_);
    // A client is started only when none is held: on the first prompt, or after a failed turn or
    // `Close` has dropped it.
    if (!client_) {
      auto loaded = quorvex::LoadACP(ctx, options_);
      if (!loaded.ok()) {
        // Only a not-found start error gets `missing_hint_` wrapped around it. Every other start
        // error is returned unchanged.
        if (!missing_hint_.empty() && loaded.error().Is(base::ExecNotFound())) {
          return base::Wrap(loaded.error(), missing_hint_);
        }
        return std::move(loaded).error();
      }
      client_ = std::move(loaded).value();
    }
    // A copy of the pointer is kept so that `GenerateStream` runs outside `client_mu_`, and `Pid`
    // and `Close` are not held up during a turn.
    client = client_;
  }
  quorvex::InProcessRequest request;
  request.messages = base::Json::array({base::Json{{"role", "user"}, {"content", prompt}}});
  auto answer = client->GenerateStream(ctx, quorvex::InProcessEmitter(), request);
  if (answer.ok()) return std::move(answer->content);

  // A broken session never carries over: the next prompt starts a new program.
  {
    std::lock_guard lock(client_mu_);
    // The pointers are compared first, because `Close` may already have taken the client during
    // the turn.
    if (client_ == client) client_.reset();
  }
  (void)client->Close();
  return std::move(answer).error();
}

void ACPAgent::onUpdate(const base::Json& params) {
  const base::Json* update = member(params, "update");
  // Only `agent_message_chunk` updates whose content has type "text" reach `on_chunk_`. Every
  // other update is ignored.
  if (update == nullptr || text(*update, "sessionUpdate") != "agent_message_chunk") return;
  const base::Json* content = member(*update, "content");
  if (content == nullptr || text(*content, "type") != "text") return;
  std::lock_guard lock(handler_mu_);
  // The chunk is delivered with `handler_mu_` held, so a chunk in progress finishes before
  // `PromptStream` clears the callback.
  if (on_chunk_) on_chunk_(text(*content, "text"));
}

base::Result<std::string> ACPAgent::onPermission(const base::Context& ctx,
                                                 const base::Json& params) {
  if (!params.is_object()) return base::Error("permission request is not an object");
  const base::Json* options = member(params, "options");
  // Nothing to choose from: the user is not asked a question they cannot answer.
  if (options == nullptr || !options->is_array() || options->empty()) {
    return base::Error("permission request without options");
  }
  // `permit_` is copied so the user is asked without holding `handler_mu_`. The count lets
  // `PromptStream` wait for this question to end.
  Permit permit;
  {
    std::lock_guard lock(handler_mu_);
    if (!permit_) return base::Error("no approver for this turn");
    permit = permit_;
    ++permits_running_;
  }
  auto done = [this] {
    std::lock_guard lock(handler_mu_);
    --permits_running_;
    handler_cv_.notify_all();
  };

  // The title is the tool call's title, falling back to its kind. It stays empty when the tool
  // call has neither.
  std::string title;
  if (const base::Json* call = member(params, "toolCall")) {
    title = text(*call, "title");
    if (title.empty()) title = text(*call, "kind");
  }
  std::vector<std::string> names;
  for (const base::Json& option : *options) names.push_back(text(option, "name"));
  auto choice = permit(ctx, title, names);
  done();
  if (!choice.ok()) return std::move(choice).error();
  // Each option is checked by name and then by id, and the first match wins. For example, with
  // {name "Allow once", optionId "allow"}, a choice of either "Allow once" or "allow" returns
  // "allow".
  for (const base::Json& option : *options) {
    if (text(option, "name") == *choice || text(option, "optionId") == *choice) {
      return text(option, "optionId");
    }
  }
  return base::Error("unknown option " + base::Quote(*choice));
}

base::Result<void> ACPAgent::Close() {
  std::shared_ptr<quorvex::ACPClient> client;
  {
    std::lock_guard lock(client_mu_);
    // The client is closed after the lock is released, so stopping the program does not block
    // `Pid` or `run`.
    client = std::move(client_);
    client_.reset();
  }
  // With no client held, the result is Ok, so a second `Close` or the destructor's call after one
  // succeeds.
  if (!client) return base::Ok();
  return client->Close();
}

int ACPAgent::Pid() const {
  std::lock_guard lock(client_mu_);
  return client_ ? client_->Pid() : 0;
}

}  // namespace vesk::runtime
