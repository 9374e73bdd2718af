// The shell tools: `bash` in the foreground and background, `bash_output`, `kill_shell`.
//
// Every command runs in a process group of its own. Stopping it sends the group SIGTERM, waits
// for the kill grace, and then sends SIGKILL to the group. The forceful signal also goes out
// when the command ended within the grace, before its status is collected, so nothing it
// started outlives the stop.
#include <condition_variable>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/format.h"
#include "base/process.h"
#include "quorvex/builtins_internal.h"

namespace quorvex {

namespace {

// Output of a command: both streams, in arrival order.
class LockedBuffer {
 public:
  // Called from the reader thread while callers may take String at the same time, so both hold the
  // mutex.
  void Write(std::string_view data) {
    std::lock_guard lock(mu_);
    text_.append(data);
  }
  // Returns a copy of all output so far, not just the newest part.
  std::string String() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Copies a child's output into a buffer on its own thread. `Finish` waits a short while for the
// output to end (something the command left running may hold it open) and then stops reading.
class Reader {
 public:
  // The thread reads until Read fails, which includes the cancellation sent by Finish, or returns
  // no value at end of output. `proc` is held by reference and must outlive the Reader.
  Reader(base::Process& proc, std::shared_ptr<LockedBuffer> buf)
      : ctx_(base::WithCancel(base::Context::Background())) {
    thread_ = std::thread([this, &proc, buf = std::move(buf)] {
      while (true) {
        auto chunk = proc.Read(ctx_.first);
        if (!chunk.ok() || !chunk->has_value()) break;
        buf->Write(**chunk);
      }
      // done_ is set under mu_ so that Finish's wait sees it and wakes up.
      std::lock_guard lock(mu_);
      done_ = true;
      cv_.notify_all();
    });
  }
  // Joining in the destructor means the thread is never left running on an early return.
  ~Reader() { Finish(); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Once the thread is joined it is no longer joinable, so calling Finish again returns at once.
  void Finish() {
    if (!thread_.joinable()) return;
    {
      std::unique_lock lock(mu_);
      // Waits at most 250 ms for the output to end, then cancels in either case.
      cv_.wait_for(lock, std::chrono::milliseconds(250), [&] { return done_; });
    }
    // The cancellation ends a Read held open by a leftover process that shares the pipe.
    ctx_.second(base::Error("output no longer read"));
    thread_.join();
  }

 private:
  std::pair<base::Context, base::CancelFunc> ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// The shell's first element is the program and the rest are its arguments, with the command added
// last: {"sh", "-c"} with "ls" runs sh -c ls. The shell must not be empty. stderr is merged into
// the stdout pipe, so one buffer holds both streams.
base::ProcessOptions commandOptions(const std::vector<std::string>& shell,
                                    const std::string& command, const std::string& dir) {
  base::ProcessOptions opts(shell.front(),
                            std::vector<std::string>(shell.begin() + 1, shell.end()));
  opts.args.push_back(command);
  opts.dir = dir;
  opts.stdout_mode = base::Stdio::kPipe;
  opts.stderr_mode = base::Stdio::kMerge;
  return opts;
}

// Stops the process group: SIGTERM, up to `grace` for the child to end, then SIGKILL to the
// group in any case, and waits for the child without limit. True when a signal reached it.
bool stopTree(base::Process& proc, base::Duration grace) {
  bool first = proc.Terminate().ok();
  // The wait is limited to the grace, and its result is ignored because SIGKILL follows anyway.
  auto [grace_ctx, cancel] = base::WithTimeout(base::Context::Background(), grace);
  (void)proc.AwaitExit(grace_ctx);
  cancel(base::Error("stopped"));
  // Sent even if the child ended during the grace, to reach the rest of its group.
  bool second = proc.Kill().ok();
  (void)proc.AwaitExit(base::Context::Background());
  // True when either signal was delivered.
  return first || second;
}

// Gives -1 when the error carries no ExitInfo.
int exitCodeOf(const base::Error& err) {
  const base::ExitInfo* info = err.As<base::ExitInfo>();
  return info != nullptr ? info->code : -1;
}

}  // namespace

// Shared by the registry, its watcher thread and callers; mu guards read, done, exit_code and
// killed, and cv signals done.
struct BackgroundShells::Job {
  std::string id;
  std::string command;
  base::Clock::time_point started;
  base::Process proc;
  std::shared_ptr<LockedBuffer> buf = std::make_shared<LockedBuffer>();
  base::Duration grace{};

  std::mutex mu;
  std::condition_variable cv;
  // Offset into the output up to which bash_output has already returned text.
  size_t read = 0;
  bool done = false;
  int exit_code = 0;
  // Set before stopping so that Status reports "killed" instead of an exit code.
  bool killed = false;

  explicit Job(base::Process p) : proc(std::move(p)) {}

  // bashOutput takes the first word of this string as its short status.
  std::string Status() {
    std::lock_guard lock(mu);
    if (!done) return "running";
    if (killed) return "killed";
    return fmt::format("exited with code {}", exit_code);
  }

  // Stops a running job; false when it had already ended.
  bool Kill() {
    {
      std::lock_guard lock(mu);
      if (done) return false;
      killed = true;
    }
    // Called without holding mu, so the watcher thread can take it to mark the job done.
    stopTree(proc, grace);
    std::unique_lock lock(mu);
    // Waits until the watcher has recorded the exit, so Status is final when Kill returns.
    cv.wait(lock, [&] { return done; });
    return true;
  }
};

BackgroundShells::BackgroundShells() = default;
BackgroundShells::~BackgroundShells() = default;

base::Result<std::shared_ptr<BackgroundShells::Job>> BackgroundShells::Start(
    const std::vector<std::string>& shell, const std::string& command, const std::string& dir,
    base::Duration grace) {
  auto proc =
      base::Process::Start(base::Context::Background(), commandOptions(shell, command, dir));
  // On a failed start no job is registered and no id is used up.
  if (!proc.ok()) return proc.error();
  auto job = std::make_shared<Job>(std::move(*proc));
  job->command = command;
  job->started = base::Clock::now();
  job->grace = grace;
  {
    std::lock_guard lock(mu_);
    // Ids run bg1, bg2, and so on; next_ is only changed under mu_.
    job->id = "bg" + std::to_string(++next_);
    jobs_[job->id] = job;
  }
  // One thread copies the output and then collects the exit; the job keeps itself alive
  // until both are done.
  std::thread([job] {
    // The captured shared_ptr keeps job->proc alive for as long as the Reader uses it.
    Reader reader(job->proc, job->buf);
    (void)job->proc.AwaitExit(base::Context::Background());
    // The status is collected only once the output has ended or the short wait for it passed.
    reader.Finish();
    // A successful status is recorded as exit code 0; otherwise exitCodeOf may give -1.
    auto status = job->proc.Wait(base::Context::Background());
    std::lock_guard lock(job->mu);
    job->exit_code = status.ok() ? 0 : exitCodeOf(status.error());
    job->done = true;
    job->cv.notify_all();
  }).detach();
  return job;
}

// Returns null for an unknown id, including an empty one.
std::shared_ptr<BackgroundShells::Job> BackgroundShells::Get(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : it->second;
}

namespace builtins {

namespace {

ToolResult bash(const BuiltinEnv& env, const Json& args, ToolContext& tc) {
  auto command = ArgString(args, "command");
  if (!command || command->empty()) return Err("bash: command is required");
  // A configured shell that failed to load is an error; a shell left unset falls back to sh -c.
  if (env.shell.empty() && !env.shell_err.empty()) return Err("bash: " + env.shell_err);
  std::vector<std::string> shell =
      env.shell.empty() ? std::vector<std::string>{"sh", "-c"} : env.shell;
  std::string dir = env.Dir();
  if (auto workdir = ArgString(args, "workdir"); workdir && !workdir->empty()) {
    auto resolved = env.ResolvePath(*workdir);
    if (!resolved.ok()) return Err("bash: " + resolved.error().Text());
    dir = *resolved;
  }
  // The kill grace defaults to 2000 ms when kill_grace_ms is not positive.
  base::Duration grace =
      std::chrono::milliseconds(env.kill_grace_ms > 0 ? env.kill_grace_ms : 2000);
  Json meta{{"shell", env.ShellLabel()}};
  // Runs in the background only when the environment has a registry and the argument is boolean
  // true; a string "true" runs in the foreground.
  bool background = env.bg && args.contains("run_in_background") &&
                    args.at("run_in_background").is_boolean() &&
                    args.at("run_in_background").get<bool>();
  if (background) {
    auto job = env.bg->Start(shell, *command, dir, grace);
    if (!job.ok()) return Err("bash: " + job.error().Text(), std::move(meta));
    meta["backgroundId"] = (*job)->id;
    return Ok("Started background shell " + (*job)->id +
                  ". Read its output with bash_output, stop it with kill_shell.",
              std::move(meta));
  }
  // Timeout defaults to 60000 ms and applies only to foreground runs.
  int64_t limit_ms = ArgInt(args, "timeout").value_or(60000);
  auto proc =
      base::Process::Start(base::Context::Background(), commandOptions(shell, *command, dir));
  if (!proc.ok()) return Err("bash: " + proc.error().Text(), std::move(meta));
  auto buf = std::make_shared<LockedBuffer>();
  // Reading starts before the wait so the pipe keeps draining and the command does not block on a
  // full pipe.
  Reader reader(*proc, buf);
  // Derived from tc.ctx, so cancelling the tool also ends the wait. Negative limits are clamped to
  // 0.
  auto [limit_ctx, cancel] =
      base::WithTimeout(tc.ctx, std::chrono::milliseconds(std::max<int64_t>(limit_ms, 0)));
  // A limit of zero or less counts as an immediate timeout: timeout 0 stops the command at once.
  auto exited =
      limit_ms <= 0 ? base::Result<void>(base::Error("timed out")) : proc->AwaitExit(limit_ctx);
  cancel(base::Error("done"));
  if (exited.ok()) {
    // Finish comes before the buffer is read, so the output is complete or the 250 ms wait has
    // passed.
    reader.Finish();
    auto status = proc->Wait(base::Context::Background());
    if (status.ok()) {
      meta["exitCode"] = 0;
      return Ok(buf->String(), std::move(meta));
    }
    const base::ExitInfo* info = status.error().As<base::ExitInfo>();
    // A failure without exit information is reported as text without an exit code.
    if (info == nullptr) return Err("bash: " + status.error().Text(), std::move(meta));
    meta["exitCode"] = info->code;
    return Err(fmt::format("{}\nbash: command exited with code {}", buf->String(), info->code),
               std::move(meta));
  }
  // If the caller's context is not done, the wait ended because the limit ran out; otherwise the
  // caller cancelled.
  bool timed_out = !tc.ctx.Done();
  bool killed = stopTree(*proc, grace);
  reader.Finish();
  (void)proc->Wait(base::Context::Background());
  meta["timedOut"] = timed_out;
  meta["killedTree"] = killed;
  if (timed_out) {
    return Err(fmt::format("bash: command timed out after {}ms\n{}", limit_ms, buf->String()),
               std::move(meta));
  }
  return Err("bash: command cancelled\n" + buf->String(), std::move(meta));
}

// Returns only the output that arrived since the previous call for the same id, followed by the
// current status.
ToolResult bashOutput(const BuiltinEnv& env, const Json& args) {
  std::string id = ArgString(args, "id").value_or("");
  auto job = env.bg ? env.bg->Get(id) : nullptr;
  if (!job) return Err("bash_output: no background shell " + base::Quote(id));
  std::string text = job->buf->String();
  size_t from = 0;
  {
    std::lock_guard lock(job->mu);
    // The min keeps `from` within the text. Example: a first call sees 10 bytes, returns all of
    // them and sets read to 10; a later call seeing 15 bytes returns the last 5.
    from = std::min(job->read, text.size());
    job->read = text.size();
  }
  std::string status = job->Status();
  // The short status is "running", "killed" or "exited".
  Json meta{{"id", id}, {"status", status.substr(0, status.find(' '))}};
  if (status.starts_with("exited")) {
    std::lock_guard lock(job->mu);
    meta["exitCode"] = job->exit_code;
  }
  // The status line is added even when there is no new output.
  return Ok(text.substr(from) + "\n[status: " + status + "]", std::move(meta));
}

ToolResult killShell(const BuiltinEnv& env, const Json& args) {
  std::string id = ArgString(args, "id").value_or("");
  auto job = env.bg ? env.bg->Get(id) : nullptr;
  if (!job) return Err("kill_shell: no background shell " + base::Quote(id));
  // When the job had already ended, the reply quotes its status, for example "had already exited
  // with code 0".
  if (job->Kill()) return Ok("Killed background shell " + id, Json{{"id", id}, {"killed", true}});
  return Ok("Background shell " + id + " had already " + job->Status(),
            Json{{"id", id}, {"killed", false}});
}

Json idSchema() {
  return Schema({{"id", Prop("string", "The background shell id bash returned")}}, {"id"});
}

}  // namespace

Tool MakeBash(EnvPtr env) {
  Json props = {{"command", Prop("string", "The shell command to run")},
                {"workdir", Prop("string", "Working directory (default: process cwd)")},
                {"timeout", Prop("number", "Timeout in milliseconds (default 60000)")},
                {"description", Prop("string", "Human-readable description of the command")}};
  // run_in_background appears in the schema only when a background registry exists.
  if (env->bg) {
    props["run_in_background"] =
        Prop("boolean",
             "Start the command and return at once with a background shell id; read it with "
             "bash_output, stop it with kill_shell. No timeout applies.");
  }
  Tool t{
      .name = "bash",
      .description =
          "Run a shell command and return its combined stdout+stderr. Non-zero exit is an error.",
      .input_schema = Schema(std::move(props), {"command"})};
  t.execute = Builtin("bash", [env = std::move(env)](const Json& args, ToolContext& tc) {
    return bash(*env, args, tc);
  });
  return t;
}

Tool MakeBashOutput(EnvPtr env) {
  Tool t{.name = "bash_output",
         .description =
             "Read the output a background bash command (started with "
             "run_in_background) produced since the last read, and whether it is "
             "still running.",
         .input_schema = idSchema()};
  t.execute = Builtin("bash_output", [env = std::move(env)](const Json& args, ToolContext&) {
    return bashOutput(*env, args);
  });
  return t;
}

Tool MakeKillShell(EnvPtr env) {
  Tool t{.name = "kill_shell",
         .description = "Stop a background bash command and everything it started.",
         .input_schema = idSchema()};
  t.execute = Builtin("kill_shell", [env = std::move(env)](const Json& args, ToolContext&) {
    return killShell(*env, args);
  });
  return t;
}

}  // namespace builtins
}  // namespace quorvex
