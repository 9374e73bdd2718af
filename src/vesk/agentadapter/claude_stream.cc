/*
 * Drives a Claude Code process over stream JSON: each turn writes one user-message line to its
 * input and reads output lines until a "result" line. Execute and Warm run one at a time under
 * turn_mu_. Ready reuses or starts the process for a model under state_mu_, waiting out the
 * back-off unlocked. AfterTurn records the outcome in the back-off and, unless the process is
 * kept, kills it and starts the next one early. Close may run during a turn and kills the current
 * process.
 */
#include "vesk/agentadapter/claude_stream.h"

#include <utility>

#include "base/json.h"
#include "base/strings.h"

namespace vesk::agentadapter {
namespace {

constexpr std::string_view kDefaultBin = "claude";

// The line that carries one user message.
std::string userLine(const std::string& prompt) {
  // One JSON object per line, ending in a newline, since the program reads one message per line.
  const base::Json msg{
      {"type", "user"},
      {"message", base::Json{{"role", "user"},
                             {"content", base::Json::array(
                                             {base::Json{{"type", "text"}, {"text", prompt}}})}}}};
  return base::Marshal(msg) + "\n";
}

// The reply a result line gives.
base::Result<std::string> resultOf(const base::Json& line) {
  std::string subtype;
  std::string result;
  bool is_error = false;
  (void)base::ReadField(line, "subtype", &subtype);
  (void)base::ReadField(line, "result", &result);
  (void)base::ReadField(line, "is_error", &is_error);
  // Missing fields keep their defaults, so a result line without "subtype" counts as failed, e.g.
  // "claude: : <text>"; a success whose text trims to empty gives ErrNoText.
  const std::string text(base::TrimSpace(result));
  if (!is_error && subtype == "success") {
    if (text.empty()) return ErrNoText();
    return text;
  }
  return base::Error("claude: " + subtype + ": " + text);
}

}  // namespace

ClaudeStream::ClaudeStream(Options options) : options_(std::move(options)) {}

ClaudeStream::~ClaudeStream() { (void)Close(); }

std::vector<std::string> ClaudeStream::Arguments(const std::string& model) const {
  std::vector<std::string> args = {"-p",
                                   "--input-format",
                                   "stream-json",
                                   "--output-format",
                                   "stream-json",
                                   "--verbose",
                                   "--tools",
                                   "",
                                   "--disable-slash-commands",
                                   "--strict-mcp-config",
                                   "--setting-sources",
                                   "",
                                   "--no-session-persistence"};
  if (!model.empty()) {
    args.push_back("--model");
    args.push_back(model);
  }
  // Extra arguments come last, after any --model pair.
  args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
  return args;
}

base::Result<std::shared_ptr<Proc>> ClaudeStream::StartLocked(const std::string& model) {
  const std::string bin = options_.bin.empty() ? std::string(kDefaultBin) : options_.bin;
  return Proc::Start(bin, Arguments(model), options_.env, options_.workdir, model);
}

base::Result<std::shared_ptr<Proc>> ClaudeStream::Ready(const base::Context& ctx,
                                                        const std::string& model) {
  std::unique_lock lock(state_mu_);
  if (closed_) return ErrClosed();
  // A live process started for the same model is kept; one for another model, or one that has
  // exited, is killed and dropped.
  if (current_ && !current_->Finished() && current_->tag() == model) return current_;
  if (current_) {
    current_->Kill();
    current_.reset();
  }
  // The back-off is waited for without the lock, so that `Close` is never held up by it.
  lock.unlock();
  RETURN_IF_ERROR(backoff_.Wait(ctx));
  lock.lock();
  if (closed_) return ErrClosed();
  // Checked again because Close or a start may have happened while the lock was released.
  if (current_ && !current_->Finished() && current_->tag() == model) return current_;
  auto started = StartLocked(model);
  if (!started.ok()) {
    // A failed start is recorded in the back-off before the error is returned.
    backoff_.Failed();
    return started;
  }
  current_ = *started;
  return current_;
}

base::Result<std::string> ClaudeStream::Talk(const base::Context& ctx, Proc& proc,
                                             const std::string& prompt) {
  // When the write fails, an ended context is reported first; otherwise the process's exit error
  // is returned.
  if (!proc.Write(ctx, userLine(prompt)).ok()) {
    if (auto err = ctx.Err()) return *err;
    return proc.ExitErr("claude");
  }
  for (;;) {
    std::optional<std::string> line = proc.NextLine(ctx);
    if (!line) {
      if (auto err = ctx.Err()) return *err;
      return proc.ExitErr("claude");
    }
    base::Result<base::Json> msg = base::Parse(*line);
    // Lines that are not JSON objects or not of type "result" are skipped, and the first result
    // line ends the turn.
    if (!msg.ok() || !msg->is_object()) continue;
    std::string type;
    if (!base::ReadField(*msg, "type", &type).ok() || type != "result") continue;
    return resultOf(*msg);
  }
}

void ClaudeStream::AfterTurn(const std::shared_ptr<Proc>& proc, const std::string& model, bool ok) {
  std::lock_guard lock(state_mu_);
  if (ok) {
    backoff_.Ok();
  } else if (proc->Finished()) {
    backoff_.Failed();
  }
  // With reuse, a process that answered stays for the next turn; in every other case it is killed.
  if (ok && options_.reuse) return;
  proc->Kill();
  if (current_ == proc) current_.reset();
  // No early start after Close, while back-off failures are pending (Ready then waits before
  // starting), or when current_ already holds a process.
  if (closed_ || backoff_.failures() > 0 || current_) return;
  // The next turn's process starts now, while nobody waits for it. A failure shows at that
  // turn, which then starts one itself.
  if (auto next = StartLocked(model); next.ok()) current_ = *next;
}

base::Result<std::string> ClaudeStream::RunTurn(const base::Context& ctx, const std::string& model,
                                                const std::string& prompt) {
  ASSIGN_OR_RETURN(std::shared_ptr<Proc> proc, Ready(ctx, model));
  base::Result<std::string> reply = Talk(ctx, *proc, prompt);
  AfterTurn(proc, model, reply.ok());
  return reply;
}

base::Result<std::string> ClaudeStream::Execute(const base::Context& ctx, const Turn& turn) {
  std::lock_guard lock(turn_mu_);
  // The agent's configured model overrides the turn's model.
  return RunTurn(ctx, options_.model.empty() ? turn.model : options_.model, turn.prompt);
}

base::Result<void> ClaudeStream::Warm(const base::Context& ctx) {
  std::lock_guard lock(turn_mu_);
  if (!options_.warm_prompt.empty()) {
    // The warm prompt runs as a full turn with options_.model, which may be empty.
    auto reply = RunTurn(ctx, options_.model, options_.warm_prompt);
    if (!reply.ok()) return reply.error();
    return base::Ok();
  }
  auto ready = Ready(ctx, options_.model);
  if (!ready.ok()) return ready.error();
  return base::Ok();
}

int ClaudeStream::CurrentPid() {
  std::lock_guard lock(state_mu_);
  return current_ ? current_->pid() : 0;
}

// Never fails; later Ready calls return ErrClosed, and the destructor calls this too.
base::Result<void> ClaudeStream::Close() {
  std::lock_guard lock(state_mu_);
  closed_ = true;
  if (current_) current_->Kill();
  current_.reset();
  return base::Ok();
}

}  // namespace vesk::agentadapter
