/*
 * Drives a long-lived `app-server` child process over line-based JSON-RPC and turns one prompt
 * into one reply. RunTurn first asks Ready for a live connection, which starts the process, runs
 * the handshake and applies the back-off. It then asks TakeThread for a conversation thread: the
 * reused one, a spare from the one-slot `spare_` channel, or a fresh thread/start. Finally
 * CodexConn::Turn subscribes to that thread's notifications, sends turn/start and returns at
 * turn/completed through answerOf. A failure goes through Failed, which kills the server so the
 * next turn starts over; a success clears the back-off and, without reuse, has a background task
 * prepare the next spare thread.
 */
#include "vesk/agentadapter/codex_server.h"

#include <filesystem>
#include <map>
#include <utility>

#include "base/json.h"
#include "base/strings.h"
#include "quorvex/jsonrpc/connection.h"

namespace vesk::agentadapter {

namespace rpc = quorvex::jsonrpc;
using base::Json;

namespace {

// Used when Options::bin or Options::sandbox is empty; see Ready and StartThread.
constexpr std::string_view kDefaultBin = "codex";
constexpr std::string_view kDefaultSandbox = "read-only";
// Room for this many undelivered notifications per listening turn; when the queue is full, Deliver
// waits for the turn to drain it or for the server to be killed.
constexpr size_t kNotificationQueue = 1024;
// A spare thread that takes longer than this to start is given up.
constexpr auto kSpareLimit = std::chrono::minutes(2);

// The thread a notification is about, or "".
std::string threadOf(const rpc::Message& m) {
  std::string id;
  // Without a params object or a threadId the id stays "", and Deliver drops such notifications.
  if (m.params.is_object()) (void)base::ReadField(m.params, "threadId", &id);
  return id;
}

// The reply of a completed turn (the params of "turn/completed"); `errored` is the message of
// an "error" notification that came before it, `streamed` the last agent message the thread's
// item notifications carried (for a server that leaves the items out of the completed turn).
base::Result<std::string> answerOf(const Json& params, const std::string& errored,
                                   const std::string& streamed) {
  Json turn = Json::object();
  std::string status;
  Json turn_error;
  Json items = Json::array();
  // Reads turn, status, error and items in that order, stopping at the first read that fails or
  // the first value of the wrong shape; the caller wraps that error as "codex: turn/completed: …".
  auto decode = [&]() -> base::Result<void> {
    if (!params.is_object()) return base::Error("params are not an object");
    RETURN_IF_ERROR(base::ReadField(params, "turn", &turn));
    if (!turn.is_object()) return base::Error("turn is not an object");
    RETURN_IF_ERROR(base::ReadField(turn, "status", &status));
    RETURN_IF_ERROR(base::ReadField(turn, "error", &turn_error));
    RETURN_IF_ERROR(base::ReadField(turn, "items", &items));
    if (!items.is_array()) return base::Error("items is not a list");
    return base::Ok();
  };
  if (auto decoded = decode(); !decoded.ok()) {
    return base::Wrap(decoded.error(), "codex: turn/completed");
  }
  // Any status but "completed" fails, and the turn's own error message wins over the earlier
  // notification's. For example, status "failed" with no turn error and `errored` "boom" gives
  // "codex: turn failed: boom".
  if (status != "completed") {
    std::string message;
    if (turn_error.is_object()) (void)base::ReadField(turn_error, "message", &message);
    if (message.empty()) message = errored;
    return base::Error("codex: turn " + status + ": " + message);
  }
  std::string reply;
  // The last agentMessage item with non-blank text wins, trimmed; items that are not objects or
  // have another type are skipped.
  for (const Json& item : items) {
    std::string type;
    std::string text;
    if (!item.is_object()) continue;
    (void)base::ReadField(item, "type", &type);
    (void)base::ReadField(item, "text", &text);
    if (type == "agentMessage" && !base::TrimSpace(text).empty()) {
      reply = std::string(base::TrimSpace(text));
    }
  }
  // The streamed message is used only when no item gave text; when both are empty the turn has no
  // answer.
  if (reply.empty()) reply = streamed;
  if (reply.empty()) return ErrNoText();
  return reply;
}

}  // namespace

// One running server: its process, the JSON-RPC connection over its standard streams, and the
// turns listening to their threads' notifications. The reader task runs the connection until
// the server's output ends; then the server is dead and every listening turn learns it.
//
// Thread safety: every method may be called from any thread; the subscriptions are guarded by
// `mu_`.
class CodexConn {
 public:
  // The reader turns an empty NextLine into ctx's error when ctx has ended, and otherwise passes
  // the empty optional on as end of output. The writer sends to the child's standard input. Both
  // lambdas capture the shared Proc.
  explicit CodexConn(std::shared_ptr<Proc> proc)
      : proc_(std::move(proc)),
        rpc_(rpc::LineReader(
                 [p = proc_](const base::Context& ctx) -> base::Result<std::optional<std::string>> {
                   std::optional<std::string> line = p->NextLine(ctx);
                   if (!line) {
                     if (auto err = ctx.Err()) return *err;
                   }
                   return line;
                 },
                 rpc::Version::kOptional),
             rpc::LineWriter([p = proc_](const base::Context& ctx, std::string_view data) {
               return p->Write(ctx, data);
             }),
             Options()) {
    // When Run returns, the server counts as dead. dead_flag_ makes later Subscribe calls hand out
    // closed channels, and closing each current subscription wakes its waiting Turn with the
    // process-stopped error.
    reader_ = std::thread([this] {
      (void)rpc_.Run(base::Context::Background());
      std::lock_guard lock(mu_);
      dead_flag_ = true;
      for (auto& [id, sub] : subs_) sub->Close();
    });
  }

  // Killing first ends the child's output, so Run returns and the reader thread can be joined.
  ~CodexConn() {
    proc_->Kill();
    if (reader_.joinable()) reader_.join();
  }

  CodexConn(const CodexConn&) = delete;
  CodexConn& operator=(const CodexConn&) = delete;

  Proc& proc() { return *proc_; }
  void Kill() { proc_->Kill(); }

  // Sends a request and waits for its answer: the result, "codex: <method>: <message>" for an
  // error answer, the process-stopped error when the server dies, or `ctx`'s error.
  base::Result<Json> Call(const base::Context& ctx, const std::string& method, Json params) {
    base::Result<Json> result = rpc_.Call(ctx, method, std::move(params));
    if (result.ok()) return result;
    // ctx's own error comes first, then the server's error object. Anything else means the
    // connection broke, and it is reported by ExitErr, which may wait up to 2 s for the process to
    // be reaped.
    if (auto err = ctx.Err()) return *err;
    if (const auto* answer = result.error().As<rpc::ErrorObject>()) {
      return base::Error("codex: " + method + ": " + answer->message);
    }
    return proc_->ExitErr("codex");
  }

  base::Result<void> Notify(const base::Context& ctx, const std::string& method) {
    // Sends with null params; any failure that is not ctx's is reported as the process having
    // stopped.
    if (rpc_.Notify(ctx, method, nullptr).ok()) return base::Ok();
    if (auto err = ctx.Err()) return *err;
    return proc_->ExitErr("codex");
  }

  // Runs one turn of `thread_id` with `text` as its input and returns the reply.
  base::Result<std::string> Turn(const base::Context& ctx, const std::string& thread_id,
                                 const std::string& text) {
    // Subscribing before turn/start means notifications that arrive while the request is in flight
    // are queued rather than dropped by Deliver.
    std::shared_ptr<base::Chan<rpc::Message>> notes = Subscribe(thread_id);
    // Unsubscribes on every return path, including a failed turn/start.
    struct Unsubscribe {
      CodexConn& conn;
      const std::string& id;
      ~Unsubscribe() { conn.Unsubscribe(id); }
    } unsubscribe{*this, thread_id};

    // Nothing in the turn/start result is used; the reply comes only from the notifications.
    ASSIGN_OR_RETURN(Json started,
                     Call(ctx, "turn/start",
                          Json{{"threadId", thread_id},
                               {"input", Json::array({Json{{"type", "text"}, {"text", text}}})}}));
    (void)started;
    std::string errored;
    std::string streamed;
    for (;;) {
      std::optional<rpc::Message> note = notes->Receive(ctx);
      // An empty Receive means either that ctx ended or that the reader closed the channel because
      // the server died.
      if (!note) {
        if (auto err = ctx.Err()) return *err;
        return proc_->ExitErr("codex");
      }
      // Keeps the last non-empty error message, which answerOf uses when the completed turn
      // carries none.
      if (note->method == "error") {
        Json error = Json::object();
        std::string message;
        if (base::ReadField(note->params, "error", &error).ok() && error.is_object() &&
            base::ReadField(error, "message", &message).ok() && !message.empty()) {
          errored = message;
        }
      } else if (note->method == "item/completed") {
        Json item = Json::object();
        std::string type;
        std::string item_text;
        if (base::ReadField(note->params, "item", &item).ok() && item.is_object() &&
            base::ReadField(item, "type", &type).ok() && type == "agentMessage" &&
            base::ReadField(item, "text", &item_text).ok() && !base::TrimSpace(item_text).empty()) {
          streamed = std::string(base::TrimSpace(item_text));
        }
      } else if (note->method == "turn/completed") {
        return answerOf(note->params, errored, streamed);
      }
    }
  }

 private:
  rpc::Connection::Options Options() {
    rpc::Connection::Options o;
    // Approvals and other questions of the server: the thread's policy keeps it from needing
    // them, and this client answers none.
    o.on_request = [](const base::Context&, const rpc::Message&) -> base::Result<Json> {
      return rpc::RpcError(rpc::kMethodNotFound, "not supported by this client");
    };
    o.on_notification = [this](const rpc::Message& m) { Deliver(m); };
    o.workers = 1;
    return o;
  }

  // Looks up the channel under mu_ but sends after releasing it, so a full queue never blocks
  // Subscribe, Unsubscribe or the reader's shutdown. Notifications for threads with no listening
  // turn are dropped.
  void Deliver(const rpc::Message& m) {
    const std::string thread_id = threadOf(m);
    if (thread_id.empty()) return;
    std::shared_ptr<base::Chan<rpc::Message>> sub;
    {
      std::lock_guard lock(mu_);
      auto it = subs_.find(thread_id);
      if (it == subs_.end()) return;
      sub = it->second;
    }
    // Waits for room, unless the server is being killed.
    (void)sub->Send(proc_->quit(), m);
  }

  // A second subscription for the same id replaces the first in subs_. Once the server is dead,
  // the channel comes back already closed, so Turn's first Receive returns at once.
  std::shared_ptr<base::Chan<rpc::Message>> Subscribe(const std::string& thread_id) {
    auto sub = std::make_shared<base::Chan<rpc::Message>>(kNotificationQueue);
    std::lock_guard lock(mu_);
    if (dead_flag_) sub->Close();
    subs_[thread_id] = sub;
    return sub;
  }

  // After this, Deliver discards the thread's later notifications.
  void Unsubscribe(const std::string& thread_id) {
    std::lock_guard lock(mu_);
    subs_.erase(thread_id);
  }

  std::shared_ptr<Proc> proc_;
  rpc::Connection rpc_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<base::Chan<rpc::Message>>> subs_;  // guarded by mu_
  bool dead_flag_ = false;                                                 // guarded by mu_
  std::thread reader_;
};

CodexServer::CodexServer(Options options) : options_(std::move(options)) {
  // Close cancels life_ through end_life_, and each spare-thread task derives its context from
  // life_.
  std::tie(life_, end_life_) = base::WithCancel(base::Context::Background());
}

// Close cancels life_ and kills the server, so each task's StartThread ends and the joins can
// finish. The tasks are swapped out under tasks_mu_ and joined without holding it.
CodexServer::~CodexServer() {
  (void)Close();
  std::vector<Task> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  for (Task& t : tasks) t.thread.join();
  // Spare threads hold their connections; drop them before the rest goes.
  while (spare_.TryReceive()) {
  }
}

base::Result<std::shared_ptr<CodexConn>> CodexServer::Ready(const base::Context& ctx) {
  std::unique_lock lock(state_mu_);
  if (closed_) return ErrClosed();
  // A connection whose process has not finished is returned as is; a finished one is killed and
  // dropped.
  if (conn_ && !conn_->proc().Finished()) return conn_;
  if (conn_) {
    conn_->Kill();
    conn_.reset();
  }
  // The back-off wait and the handshake run without state_mu_. closed_ is checked again after
  // each, so a Close during them wins and the new process is killed.
  lock.unlock();
  // Sleeps out the delay left by earlier failures; for example, after three consecutive failures
  // the wait is 1 s from the last one.
  RETURN_IF_ERROR(backoff_.Wait(ctx));
  lock.lock();
  if (closed_) return ErrClosed();
  const std::string bin = options_.bin.empty() ? std::string(kDefaultBin) : options_.bin;
  auto proc = Proc::Start(bin, {"app-server"}, options_.env, options_.workdir, "");
  if (!proc.ok()) {
    // A failed start or initialize lengthens the back-off, while a failed "initialized"
    // notification does not.
    backoff_.Failed();
    return proc.error();
  }
  auto conn = std::make_shared<CodexConn>(std::move(proc).value());
  lock.unlock();

  // The handshake is the initialize request followed by the initialized notification. Only after
  // both is the connection published in conn_.
  auto init =
      conn->Call(ctx, "initialize",
                 Json{{"clientInfo", Json{{"name", "tovrask-agentadapter"}, {"version", "1"}}}});
  if (!init.ok()) {
    conn->Kill();
    backoff_.Failed();
    return init.error();
  }
  if (auto sent = conn->Notify(ctx, "initialized"); !sent.ok()) {
    conn->Kill();
    return sent.error();
  }

  lock.lock();
  if (closed_) {
    conn->Kill();
    return ErrClosed();
  }
  conn_ = conn;
  return conn;
}

base::Result<CodexThread> CodexServer::StartThread(const base::Context& ctx,
                                                   const std::shared_ptr<CodexConn>& conn,
                                                   const std::string& model) const {
  std::string cwd = options_.workdir;
  if (cwd.empty()) {
    std::error_code ec;
    // If the current directory cannot be read, ec is set and cwd stays empty.
    cwd = std::filesystem::current_path(ec).string();
  }
  Json params{
      {"sandbox", options_.sandbox.empty() ? std::string(kDefaultSandbox) : options_.sandbox},
      {"approvalPolicy", "never"},
      {"cwd", cwd},
      // Questions carry the user's screen and notes: the server keeps no record of them.
      {"ephemeral", true}};
  // The model key is sent only when a model is given.
  if (!model.empty()) params["model"] = model;
  ASSIGN_OR_RETURN(Json result, conn->Call(ctx, "thread/start", std::move(params)));
  Json thread = Json::object();
  std::string id;
  // Reads result.thread.id; a missing or malformed step leaves id empty, which fails below.
  if (result.is_object()) (void)base::ReadField(result, "thread", &thread);
  if (thread.is_object()) (void)base::ReadField(thread, "id", &id);
  if (id.empty()) return base::Error("codex: thread/start returned no thread id");
  return CodexThread{.conn = conn, .id = std::move(id), .model = model};
}

base::Result<CodexThread> CodexServer::TakeThread(const base::Context& ctx,
                                                  const std::shared_ptr<CodexConn>& conn,
                                                  const std::string& model) {
  if (options_.reuse) {
    std::lock_guard lock(state_mu_);
    // The remembered thread is returned only for the same connection and model, so a restarted
    // server or another model gets a new thread.
    if (reused_ && reused_->conn == conn && reused_->model == model) return *reused_;
  }
  // Takes at most one spare without waiting. A spare for another connection or model is dropped
  // here rather than put back.
  if (std::optional<CodexThread> spare = spare_.TryReceive()) {
    if (spare->conn == conn && spare->model == model) return std::move(*spare);
  }
  ASSIGN_OR_RETURN(CodexThread thread, StartThread(ctx, conn, model));
  if (options_.reuse) {
    std::lock_guard lock(state_mu_);
    // The new thread replaces any reused thread, including one for another model.
    reused_ = thread;
  }
  return thread;
}

void CodexServer::Failed(const std::shared_ptr<CodexConn>& conn) {
  std::lock_guard lock(state_mu_);
  // Counts a back-off failure only when the process has already exited. A turn that fails against
  // a live server, such as on an error answer or when ctx ends, does not delay the next start. The
  // server is killed and the reused thread forgotten in every case.
  if (conn->proc().Finished()) backoff_.Failed();
  conn->Kill();
  if (conn_ == conn) conn_.reset();
  reused_.reset();
}

void CodexServer::PrepareSpare(std::shared_ptr<CodexConn> conn, std::string model) {
  std::lock_guard lock(tasks_mu_);
  // First joins and removes the tasks that have set their finished flag, so tasks_ does not grow
  // with finished tasks.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (!it->finished->load()) {
      ++it;
      continue;
    }
    it->thread.join();
    it = tasks_.erase(it);
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{
      .thread = std::thread([this, conn = std::move(conn), model = std::move(model), finished] {
        // Both kSpareLimit and Close (through life_) bound the thread start.
        auto [ctx, cancel] = base::WithTimeout(life_, kSpareLimit);
        auto thread = StartThread(ctx, conn, model);
        cancel();
        // Offered without waiting: when the one slot is already full, the new thread is dropped.
        if (thread.ok()) (void)spare_.TrySend(std::move(thread).value());
        finished->store(true);
      }),
      .finished = finished});
}

base::Result<std::string> CodexServer::RunTurn(const base::Context& ctx, const std::string& model,
                                               const std::string& prompt) {
  // Callers hold turn_mu_, so only one turn or warm-up reaches here at a time.
  ASSIGN_OR_RETURN(std::shared_ptr<CodexConn> conn, Ready(ctx));
  base::Result<CodexThread> thread = TakeThread(ctx, conn, model);
  if (!thread.ok()) {
    Failed(conn);
    return thread.error();
  }
  base::Result<std::string> reply = conn->Turn(ctx, thread->id, prompt);
  if (!reply.ok()) {
    Failed(conn);
    return reply;
  }
  // Only a completed turn clears the back-off.
  backoff_.Ok();
  // Without reuse, each thread serves one turn, so the next one is started in the background while
  // this reply goes back.
  if (!options_.reuse) PrepareSpare(conn, model);
  return reply;
}

base::Result<std::string> CodexServer::Execute(const base::Context& ctx, const Turn& turn) {
  std::lock_guard lock(turn_mu_);
  // options_.model, when set, overrides the turn's model.
  return RunTurn(ctx, options_.model.empty() ? turn.model : options_.model, turn.prompt);
}

base::Result<void> CodexServer::Warm(const base::Context& ctx) {
  std::lock_guard lock(turn_mu_);
  // With a warm prompt a whole turn runs, which without reuse also leaves a spare behind.
  // Otherwise the server is started and a thread for options_.model is put in the spare slot, or
  // dropped if the slot is full.
  if (!options_.warm_prompt.empty()) {
    auto reply = RunTurn(ctx, options_.model, options_.warm_prompt);
    if (!reply.ok()) return reply.error();
    return base::Ok();
  }
  ASSIGN_OR_RETURN(std::shared_ptr<CodexConn> conn, Ready(ctx));
  ASSIGN_OR_RETURN(CodexThread thread, TakeThread(ctx, conn, options_.model));
  (void)spare_.TrySend(std::move(thread));
  return base::Ok();
}

int CodexServer::CurrentPid() {
  std::lock_guard lock(state_mu_);
  // Also 0 after Close or a failed turn, since both drop conn_.
  return conn_ ? conn_->proc().pid() : 0;
}

// Setting closed_ makes a Ready in progress kill the server it is starting. Cancelling life_ ends
// the spare tasks' contexts; this returns before they end, and the destructor joins them.
base::Result<void> CodexServer::Close() {
  {
    std::lock_guard lock(state_mu_);
    closed_ = true;
    if (conn_) conn_->Kill();
    conn_.reset();
    reused_.reset();
  }
  end_life_();
  return base::Ok();
}

}  // namespace vesk::agentadapter
