// The Codex CLI as a long-lived `codex app-server`: JSON-RPC 2.0, one JSON object per line, on
// the child's standard input and output. Each turn runs in a conversation thread of the server:
// start a thread, start a turn with the prompt as text input, follow the thread's
// notifications, and take the last agent message of the completed turn as the reply. A spare
// thread is kept ready for the next turn, so that a turn waits for neither the server nor a
// thread. When the server dies, the turn fails and the next one starts a new server.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "vesk/agentadapter/agent.h"
#include "vesk/agentadapter/proc.h"

namespace vesk::agentadapter {

class CodexConn;

// A conversation thread of one server.
struct CodexThread {
  std::shared_ptr<CodexConn> conn;
  std::string id;
  std::string model;
};

// Thread safety: one turn at a time (the turn lock, also taken by `Warm`); the connection, the
// back-off, the reused thread and the closed flag are guarded by the state lock, which is never
// held while waiting for the server. The spare thread is prepared by a background task beside
// the next turn; `Close` ends such tasks.
class CodexServer : public WarmAgent {
 public:
  struct Options {
    std::string bin;  // "" means "codex"
    std::string model;
    std::string sandbox;           // "" means "read-only"
    std::vector<std::string> env;  // "NAME=value" entries after our own environment
    std::string workdir;           // the threads' folder; "" means ours
    bool reuse = false;            // keep one thread (and its conversation) per model
    std::string warm_prompt;       // when set, `Warm` runs a turn with it
  };

  explicit CodexServer(Options options);
  ~CodexServer() override;
  CodexServer(const CodexServer&) = delete;
  CodexServer& operator=(const CodexServer&) = delete;

  std::string Name() const override { return "codex"; }

  // Runs `turn.prompt` in a thread for the model `options.model`, else `turn.model`. Fails with
  // "codex: <method>: <message>" for an error answer, "codex: turn <status>: <message>" for a
  // turn that did not complete, `ErrNoText()`, the process-stopped error when the server dies,
  // `ctx`'s error, or `ErrClosed()`; after any failure the server is stopped.
  base::Result<std::string> Execute(const base::Context& ctx, const Turn& turn) override;

  // Runs the warm prompt, or starts the server and a spare thread for `options.model`.
  base::Result<void> Warm(const base::Context& ctx) override;

  base::Result<void> Close() override;

  // The process id of the running server; 0 when there is none.
  int CurrentPid();

  // Whether a spare thread waits for the next turn.
  bool HasSpare() const { return spare_.Size() > 0; }

 private:
  base::Result<std::shared_ptr<CodexConn>> Ready(const base::Context& ctx);
  base::Result<CodexThread> TakeThread(const base::Context& ctx,
                                       const std::shared_ptr<CodexConn>& conn,
                                       const std::string& model);
  base::Result<CodexThread> StartThread(const base::Context& ctx,
                                        const std::shared_ptr<CodexConn>& conn,
                                        const std::string& model) const;
  base::Result<std::string> RunTurn(const base::Context& ctx, const std::string& model,
                                    const std::string& prompt);
  void Failed(const std::shared_ptr<CodexConn>& conn);
  void PrepareSpare(std::shared_ptr<CodexConn> conn, std::string model);

  const Options options_;
  std::mutex turn_mu_;
  std::mutex state_mu_;
  std::shared_ptr<CodexConn> conn_;  // guarded by state_mu_
  Backoff backoff_;
  base::Chan<CodexThread> spare_{1};
  std::optional<CodexThread> reused_;  // guarded by state_mu_
  bool closed_ = false;                // guarded by state_mu_

  // Background spare-thread tasks; they end with `life_`.
  base::Context life_ = base::Context::Background();
  base::CancelFunc end_life_;
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex tasks_mu_;
  std::vector<Task> tasks_;  // guarded by tasks_mu_
};

}  // namespace vesk::agentadapter
