/*
 * Runs an external agent program as a chat model over line-delimited JSON-RPC on its standard
 * input and output. `LoadACP` starts the process, builds a `jsonrpc::Connection` whose `Run` loop
 * lives on the `reader` thread, then performs `initialize`, `session/new` and an optional
 * `session/set_mode`. `GenerateStream` holds `prompt_mu` for a whole turn. `sendPrompt` publishes
 * a fresh `TurnSink` and turn context under `mu`, so `session/update` notifications and permission
 * questions arriving on the reader side reach the current turn. The prompt request runs on its own
 * thread, so a turn that times out or is cancelled can still be drained. `close` runs once: it
 * kills and reaps the agent, cancels the life context and joins the reader.
 */
#include "quorvex/acp/client.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/chan.h"
#include "base/format.h"
#include "base/process.h"
#include "quorvex/jsonrpc/connection.h"

namespace quorvex {
namespace {

using namespace std::chrono_literals;

// Every non-positive timeout in the options is replaced by this value through `orDefault`.
constexpr base::Duration kDefaultTimeout = 30s;
constexpr std::string_view kMarker = "SUPERSEDES-ALL-PRIOR:";
// How long a stopped agent is given to be reaped, so its exit can be named.
constexpr base::Duration kExitGrace = 2s;

// The member `key` of `obj` when `obj` is an object holding it, else nullptr.
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object() || !obj.contains(key)) return nullptr;
  return &obj.at(key);
}

// The string member `key` of `obj`, or "".
std::string text(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// Zero and negative durations both fall back: 0s and -1s become 30s, while 5s stays 5s.
base::Duration orDefault(base::Duration d) {
  return d > base::Duration::zero() ? d : kDefaultTimeout;
}

// The result of a permission request always nests the choice under `outcome`, as
// {"outcome":{"outcome":"selected","optionId":id}}.
Json selected(const std::string& option_id) {
  return Json{{"outcome", Json{{"outcome", "selected"}, {"optionId", option_id}}}};
}

Json cancelled() { return Json{{"outcome", Json{{"outcome", "cancelled"}}}}; }

// The id of the first option whose kind starts with `prefix`, or "".
std::string firstOptionOfKind(const Json& params, std::string_view prefix) {
  const Json* options = member(params, "options");
  if (options == nullptr || !options->is_array()) return "";
  for (const Json& option : *options) {
    if (text(option, "kind").starts_with(prefix)) {
      std::string id = text(option, "optionId");
      // An option whose kind matches but has no id is passed over, so the search goes on. With
      // kinds "allow_once" (no id) and "allow_always" (id "a2") and prefix "allow", the result is
      // "a2".
      if (!id.empty()) return id;
    }
  }
  return "";
}

// `answerPermissionFirstAllow` / the fallback of a host that could not decide.
Json answerWithKind(const Json& params, std::string_view prefix) {
  // When no option of that kind carries an id, the question is answered "cancelled".
  std::string id = firstOptionOfKind(params, prefix);
  return id.empty() ? cancelled() : selected(id);
}

// The text of a tool call's `content` list: the `content.text` of each element, joined.
std::string acpToolContentText(const Json* content) {
  std::string out;
  if (content == nullptr || !content->is_array()) return out;
  for (const Json& element : *content) {
    // Elements without an inner `content` add nothing, and the pieces are joined with no
    // separator.
    if (const Json* inner = member(element, "content")) out += text(*inner, "text");
  }
  return out;
}

// Content that is not a string, such as a list of parts, becomes its JSON text; missing content
// gives "".
std::pair<std::string, std::string> acpFlattenMessage(const Json& message) {
  std::string role = text(message, "role");
  std::string content;
  if (const Json* c = member(message, "content")) {
    content = c->is_string() ? c->get<std::string>() : base::Marshal(*c);
  }
  return {std::move(role), std::move(content)};
}

// These two error texts mean the agent's pipes are gone; callers turn them into `agentGone`, which
// names the exit.
bool isConnectionClosed(const base::Error& err) {
  return err.Text() == "jsonrpc: connection closed" ||
         err.Text().starts_with("write to process input");
}

// The update handler of one turn: collects the message text and passes updates on as stream
// events. Closed when the turn ends; later updates are dropped.
//
// Thread safety: guarded by its own lock, which is also held while `emit` runs, so that closing
// waits for an event being passed on.
class TurnSink {
 public:
  explicit TurnSink(const InProcessEmitter& emit) : emit_(emit) {}

  // The update is read before the lock is taken, and the lock is then held through `emit`, so
  // `Close` cannot return while an event is being delivered.
  void Handle(const Json& params) {
    const Json* update = member(params, "update");
    if (update == nullptr) return;
    const std::string kind = text(*update, "sessionUpdate");
    std::lock_guard lock(mu_);
    // After `Close`, late chunks from a cancelled turn neither grow the answer nor reach the
    // emitter.
    if (closed_) return;
    if (kind == "agent_message_chunk") {
      const Json* content = member(*update, "content");
      if (content == nullptr) return;
      const std::string piece = text(*content, "text");
      text_ += piece;
      // Text is collected even without an emitter, because it is the turn's answer; empty pieces
      // are not sent as events.
      if (emit_ && !piece.empty()) emit_(StreamEvent{.type = "text", .delta = piece});
    } else if (kind == "tool_call") {
      const std::string id = text(*update, "toolCallId");
      std::string title = text(*update, "title");
      if (title.empty()) title = text(*update, "kind");
      // The title is recorded even when there is no emitter, so that a later `tool_call_update`
      // without a title can reuse it.
      titles_[id] = title;
      if (!emit_) return;
      const Json* input = member(*update, "rawInput");
      emit_(StreamEvent{.type = "tool_call",
                        .name = title,
                        .via = "acp",
                        .id = id,
                        .args = input != nullptr && input->is_object() ? *input : Json()});
    } else if (kind == "tool_call_update") {
      const std::string status = text(*update, "status");
      // Only the two final statuses produce a `tool_result`; progress updates are ignored.
      if (!emit_ || (status != "completed" && status != "failed")) return;
      const std::string id = text(*update, "toolCallId");
      std::string title = text(*update, "title");
      if (title.empty() && titles_.contains(id)) title = titles_.at(id);
      emit_(StreamEvent{.type = "tool_result",
                        .name = title,
                        .via = "acp",
                        .id = id,
                        .output = acpToolContentText(member(*update, "content")),
                        .is_error = status == "failed"});
    }
  }

  // Stops passing updates on; waits for one being passed on now.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }

  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  // Guards `closed_`, `text_` and `titles_`; it is held for the whole of `Handle`, emitting
  // included.
  std::mutex mu_;
  const InProcessEmitter& emit_;  // the turn's; not used once closed
  bool closed_ = false;
  std::string text_;
  std::map<std::string, std::string> titles_;
};

}  // namespace

// Owned through a `shared_ptr`, while the connection callbacks and the reader thread hold a raw
// `self`. `close` joins the reader before the last owner can drop it.
struct ACPClient::Impl {
  ACPOptions options;
  base::Duration permission_timeout;
  base::Duration request_timeout;
  std::string session_id;

  std::unique_ptr<base::Process> process;
  base::CancelFunc stop;  // ends the agent's life context
  std::unique_ptr<jsonrpc::Connection> conn;
  std::thread reader;

  std::mutex mu;  // guards `sink` and `turn_ctx`
  // Non-null only during a turn; between turns, updates reach only `options.on_update`.
  std::shared_ptr<TurnSink> sink;
  std::optional<base::Context> turn_ctx;

  std::mutex prompt_mu;  // held for a whole turn

  std::once_flag close_once;
  // Written once inside `close_once`, so every later `close` returns the first outcome.
  base::Result<void> close_result = base::Ok();

  base::Result<base::Json> call(const base::Context& ctx, const std::string& method, Json params);
  base::Error agentGone();
  void onUpdate(const Json& params);
  base::Result<Json> onRequest(const base::Context& ctx, const jsonrpc::Message& request);
  base::Result<std::string> sendPrompt(const base::Context& ctx, const std::string& prompt,
                                       const InProcessEmitter& emit);
  base::Result<void> close();
};

base::Error ACPClient::Impl::agentGone() {
  auto [wait_ctx, cancel] = base::WithTimeout(base::Context::Background(), kExitGrace);
  // If the agent is not reaped within `kExitGrace`, the error carries no exit detail.
  if (!process->AwaitExit(wait_ctx).ok()) return base::Error("quorvex: acp: the agent stopped");
  (void)process->Kill();  // what it left running in its group
  // After the exit has been seen, `Wait` supplies its status; success is written out as "exit
  // status 0".
  auto exit = process->Wait(base::Context::Background());
  return base::Error("quorvex: acp: the agent stopped (" +
                     (exit.ok() ? std::string("exit status 0") : exit.error().Text()) + ")");
}

base::Result<base::Json> ACPClient::Impl::call(const base::Context& ctx, const std::string& method,
                                               Json params) {
  // The per-request limit is nested in `ctx`, so whichever ends first stops the call.
  auto [call_ctx, cancel] = base::WithTimeout(ctx, request_timeout);
  auto result = conn->Call(call_ctx, method, std::move(params));
  if (result.ok()) return result;
  // The caller's own end is checked first: `call_ctx` derives from `ctx`, so both are done when
  // `ctx` ends, and the caller's error is reported rather than a timeout.
  if (ctx.Done()) return *ctx.Err();
  if (call_ctx.Done()) {
    return base::Error("acp: " + method + " timed out after " +
                       base::FormatDuration(request_timeout));
  }
  // A JSON-RPC error object keeps its code and message in the text and is attached as the payload.
  if (const auto* e = result.error().As<jsonrpc::ErrorObject>()) {
    return base::Error("acp error " + std::to_string(e->code) + ": " + e->message).WithPayload(*e);
  }
  if (isConnectionClosed(result.error())) return agentGone();
  return std::move(result).error();
}

void ACPClient::Impl::onUpdate(const Json& params) {
  if (options.on_update) options.on_update(params);
  std::shared_ptr<TurnSink> current;
  {
    std::lock_guard lock(mu);
    current = sink;
  }
  if (current) current->Handle(params);
}

base::Result<Json> ACPClient::Impl::onRequest(const base::Context& ctx,
                                              const jsonrpc::Message& request) {
  if (request.method != "session/request_permission") {
    // No capability was offered: file reads and writes, terminals and anything newer are not
    // served here.
    return jsonrpc::RpcError(jsonrpc::kMethodNotFound, "Method not found: " + request.method);
  }
  const Json& params = request.params;
  // With no callback, the first "allow" option is chosen without asking.
  if (!options.on_permission) return answerWithKind(params, "allow");

  // Outside a turn the question is bounded only by the request's own cancellation.
  base::Context turn = base::Context::Background();
  {
    std::lock_guard lock(mu);
    if (turn_ctx) turn = *turn_ctx;
  }
  // The question ends with the turn, and with the request (the agent went away).
  auto [ask_ctx, end_ask] = base::WithCancel(turn);
  // The registration lives until this function returns, tying the question to the request's
  // cancellation as well.
  base::CancelRegistration with_request = ctx.OnCancel(end_ask);
  auto choice = options.on_permission(ask_ctx, params);
  // A question still open when its turn ends (cancelled, timed out, or simply over) is
  // answered "cancelled"; a refusal or no choice selects the first reject option.
  if (ask_ctx.Done()) return cancelled();
  if (!choice.ok() || choice->empty()) return answerWithKind(params, "reject");
  return selected(*choice);
}

base::Result<std::string> ACPClient::Impl::sendPrompt(const base::Context& ctx,
                                                      const std::string& prompt,
                                                      const InProcessEmitter& emit) {
  auto turn_sink = std::make_shared<TurnSink>(emit);
  auto [turn, end_turn] = base::WithCancel(ctx);
  {
    std::lock_guard lock(mu);
    sink = turn_sink;
    turn_ctx = turn;
  }
  Json params = {{"sessionId", session_id},
                 {"prompt", Json::array({Json{{"type", "text"}, {"text", prompt}}})}};

  // The request runs on a thread of its own so that a turn that is cancelled or runs out of
  // time can still be awaited: its late updates must not leak into the next turn.
  auto [call_ctx, stop_call] = base::WithCancel(base::Context::Background());
  // Capacity 1 lets `TrySend` finish even when nobody is waiting any more.
  base::Chan<base::Result<Json>> answered(1);
  // The context is independent of `ctx`, so only `stop_call` aborts the request. Captures are by
  // reference, which is why `caller` is joined before any of them go out of scope.
  std::thread caller([&, prompt_ctx = call_ctx] {
    answered.TrySend(conn->Call(prompt_ctx, "session/prompt", std::move(params)));
  });

  base::Result<std::string> out = std::string();
  // One limit covers the whole turn, permission questions included, and `ctx` can end it sooner.
  auto [wait_ctx, stop_wait] = base::WithTimeout(ctx, permission_timeout);
  std::optional<base::Result<Json>> answer = answered.Receive(wait_ctx);
  if (!answer) {
    end_turn();  // open permission questions are answered "cancelled", as the protocol asks
    {
      auto [notify_ctx, c] = base::WithTimeout(base::Context::Background(), request_timeout);
      (void)conn->Notify(notify_ctx, "session/cancel", Json{{"sessionId", session_id}});
    }
    // The agent gets up to `request_timeout` to answer the cancelled prompt; that answer is
    // discarded.
    auto [grace, c] = base::WithTimeout(base::Context::Background(), request_timeout);
    (void)answered.Receive(grace);
    if (ctx.Done()) {
      out = *ctx.Err();
    } else {
      out = base::Error("quorvex: acp: turn hung waiting on session/request_permission for " +
                        base::FormatDuration(permission_timeout))
                .WithPayload(ACPPermissionTimeoutError{permission_timeout});
    }
  } else if (answer->ok()) {
    // The successful reply's body is not used: the answer is the text gathered from the streamed
    // chunks.
    out = turn_sink->Text();
  } else if (const auto* e = answer->error().As<jsonrpc::ErrorObject>()) {
    out = base::Error("acp error " + std::to_string(e->code) + ": " + e->message).WithPayload(*e);
  } else if (isConnectionClosed(answer->error())) {
    out = agentGone();
  } else {
    out = answer->error();
  }

  // Cancelling first makes `join` finish even if the agent never answers.
  stop_call();
  caller.join();
  {
    // The sink is unpublished before it is closed, so no new update finds it. `Close` then waits
    // out any event in flight, so nothing reaches `emit` after return.
    std::lock_guard lock(mu);
    sink.reset();
    turn_ctx.reset();
  }
  turn_sink->Close();
  // This also ends the context of any permission callback still running for this turn.
  end_turn();  // permission questions still open end with the turn
  return out;
}

base::Result<void> ACPClient::Impl::close() {
  std::call_once(close_once, [this] {
    if (process) {
      // Closing input first and then killing the group means `Wait` always has an exit to report.
      process->CloseStdin();
      (void)process->Kill();
      close_result = process->Wait(base::Context::Background());
      if (!close_result.ok()) {
        const auto* exit = close_result.error().As<base::ExitInfo>();
        // A death by signal, which the `Kill` above causes, counts as a clean close; only a
        // non-zero exit is returned.
        if (exit != nullptr && exit->signal != 0) close_result = base::Ok();
      }
    }
    // Cancelling the life context ends `conn->Run`, which lets the reader thread be joined.
    stop();
    if (reader.joinable()) reader.join();
  });
  return close_result;
}

ACPClient::~ACPClient() { (void)impl_->close(); }

base::Result<void> ACPClient::Close() { return impl_->close(); }

// 0 when no process was started.
int ACPClient::Pid() const { return impl_->process ? impl_->process->Pid() : 0; }

base::Result<InProcessResponse> ACPClient::GenerateStream(const base::Context& ctx,
                                                          const InProcessEmitter& emit,
                                                          const InProcessRequest& request) {
  // The prompt is rendered before taking the lock, which then serialises whole turns.
  const std::string prompt = RenderACPPrompt(request.messages);
  std::lock_guard turn(impl_->prompt_mu);
  ASSIGN_OR_RETURN(std::string answer, impl_->sendPrompt(ctx, prompt, emit));
  return InProcessResponse{.content = std::move(answer)};
}

base::Result<std::unique_ptr<ACPClient>> LoadACP(const base::Context& ctx, ACPOptions options) {
  if (options.command.empty()) return base::Error("quorvex: acp: ACPOptions.Command is required");
  std::string cwd = options.cwd;
  if (cwd.empty()) {
    std::error_code ec;
    // The error-code overload is used, so a failure becomes an error instead of an exception.
    cwd = std::filesystem::current_path(ec).string();
    if (ec) return base::Error("quorvex: acp: resolve cwd: " + ec.message());
  }
  if (!std::filesystem::path(cwd).is_absolute()) {
    return base::Error("quorvex: acp: Cwd must be absolute, got " + base::Quote(cwd));
  }

  auto impl = std::make_shared<ACPClient::Impl>();
  impl->permission_timeout = orDefault(options.permission_timeout);
  impl->request_timeout = orDefault(options.request_timeout);
  // Read before `options` is moved into `impl`; 0 becomes 1.
  const int protocol_version = options.protocol_version != 0 ? options.protocol_version : 1;
  impl->options = std::move(options);

  // The agent lives until `Close`, not as long as the first caller's context.
  auto [life, stop] = base::WithCancel(base::Context::Background());
  impl->stop = stop;
  base::ProcessOptions popts(impl->options.command, impl->options.args);
  popts.extra_env = impl->options.env;
  popts.stdin_mode = base::Stdio::kPipe;
  popts.stdout_mode = base::Stdio::kPipe;
  // The agent's stderr is discarded, so it can never fill a pipe and stall the agent.
  popts.stderr_mode = base::Stdio::kNull;
  auto started = base::Process::Start(life, popts);
  if (!started.ok()) {
    // The life context is cancelled even though no process exists, releasing it.
    stop();
    return base::Wrap(started.error(), "quorvex: acp: start " + base::Quote(impl->options.command));
  }
  impl->process = std::make_unique<base::Process>(std::move(started).value());
  base::Process* process = impl->process.get();

  ACPClient::Impl* self = impl.get();
  // Lines longer than `kMaxLineBytes` are cut off by the reader's limit.
  jsonrpc::LineReader reader(jsonrpc::ChunkLines(
      [process](const base::Context& c) { return process->Read(c); }, jsonrpc::kMaxLineBytes));
  jsonrpc::LineWriter writer(
      [process](const base::Context& c, std::string_view data) { return process->Write(c, data); });
  impl->conn = std::make_unique<jsonrpc::Connection>(
      std::move(reader), std::move(writer),
      jsonrpc::Connection::Options{
          .on_request = [self](const base::Context& c,
                               const jsonrpc::Message& m) { return self->onRequest(c, m); },
          .on_notification =
              [self](const jsonrpc::Message& m) {
                if (m.method == "session/update") self->onUpdate(m.params);
              },
      });
  // Runs until `stop` cancels `life`; each request and notification handler is called from this
  // loop.
  impl->reader = std::thread([self, run_ctx = life] { (void)self->conn->Run(run_ctx); });

  std::unique_ptr<ACPClient> client(new ACPClient(impl));
  // Every client capability is declared false, matching `onRequest`, which serves only permission
  // requests.
  Json init = {{"protocolVersion", protocol_version},
               {"clientCapabilities",
                Json{{"fs", Json{{"readTextFile", false}, {"writeTextFile", false}}}}}};
  // Each handshake step is bounded by `request_timeout` through `call`; on failure the half-made
  // client is closed before returning.
  if (auto r = impl->call(ctx, "initialize", std::move(init)); !r.ok()) {
    (void)client->Close();
    return base::Wrap(r.error(), "quorvex: acp: initialize");
  }
  auto made = impl->call(ctx, "session/new", Json{{"cwd", cwd}, {"mcpServers", Json::array()}});
  if (!made.ok()) {
    (void)client->Close();
    return base::Wrap(made.error(), "quorvex: acp: session/new");
  }
  // A missing or non-string id reads as "", which is rejected below.
  impl->session_id = text(*made, "sessionId");
  if (impl->session_id.empty()) {
    (void)client->Close();
    return base::Error("quorvex: acp: session/new: no sessionId in response");
  }
  // Copied into the client so that `session_id()` reads it without going through `impl_`.
  client->session_id_ = impl->session_id;
  if (!impl->options.mode.empty()) {
    auto set = impl->call(ctx, "session/set_mode",
                          Json{{"sessionId", impl->session_id}, {"modeId", impl->options.mode}});
    if (!set.ok()) {
      (void)client->Close();
      return base::Wrap(set.error(), "quorvex: acp: session/set_mode");
    }
  }
  return client;
}

// Example: [{"role":"user","content":"hi"},{"role":"assistant","content":"yo"}] gives "user:
// hi\nassistant: yo\n\nSUPERSEDES-ALL-PRIOR: hi". An empty or non-array input gives
// "\nSUPERSEDES-ALL-PRIOR: ".
std::string RenderACPPrompt(const Json& messages) {
  std::string out;
  std::string last_user;
  std::string last;
  bool any_user = false;
  if (messages.is_array()) {
    for (const Json& message : messages) {
      // Skipped entries leave `last` unchanged.
      if (!message.is_object()) continue;
      auto [role, content] = acpFlattenMessage(message);
      // A message with neither role nor content writes no line but still sets `last` to "".
      if (!role.empty() || !content.empty()) out += role + ": " + content + "\n";
      if (role == "user" && !content.empty()) {
        last_user = content;
        any_user = true;
      }
      last = content;
    }
  }
  out += "\n";
  out += kMarker;
  out += " ";
  // Without any non-empty user content, the last message's content, possibly "", is repeated.
  out += any_user ? last_user : last;
  return out;
}

}  // namespace quorvex
