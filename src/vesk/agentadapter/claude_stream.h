// Claude Code kept running in stream-JSON mode: one process reads one user message per turn on
// its standard input and answers with a "result" line. Without `reuse`, every turn runs in a
// fresh process that was started in advance, right after the previous turn, so no conversation
// carries over and no turn waits for a start-up.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vesk/agentadapter/agent.h"
#include "vesk/agentadapter/proc.h"

namespace vesk::agentadapter {

// Thread safety: one turn at a time (the turn lock, also taken by `Warm`); the current process,
// the back-off and the closed flag are guarded by the state lock, which is never held while
// waiting for the program. `Close` may run during a turn: it kills the process, which ends the
// turn with an error.
class ClaudeStream : public WarmAgent {
 public:
  struct Options {
    std::string bin;  // "" means "claude"
    std::string model;
    std::vector<std::string> extra_args;
    std::vector<std::string> env;  // "NAME=value" entries after our own environment
    std::string workdir;
    bool reuse = false;       // keep one process (and its conversation) across turns
    std::string warm_prompt;  // when set, `Warm` runs a turn with it
  };

  explicit ClaudeStream(Options options);
  ~ClaudeStream() override;
  ClaudeStream(const ClaudeStream&) = delete;
  ClaudeStream& operator=(const ClaudeStream&) = delete;

  std::string Name() const override { return "claude"; }

  // Sends `turn.prompt` as one user message (to the model `options.model`, else `turn.model`)
  // and waits for the result line. Fails with "claude: <subtype>: <result>" for a failed
  // result, `ErrNoText()` for an empty one, the process-stopped error when the program dies,
  // `ctx`'s error, or `ErrClosed()`.
  base::Result<std::string> Execute(const base::Context& ctx, const Turn& turn) override;

  // Runs the warm prompt, or just makes sure a process for `options.model` is running.
  base::Result<void> Warm(const base::Context& ctx) override;

  base::Result<void> Close() override;

  // The process id of the running program; 0 when there is none.
  int CurrentPid();

  // The arguments a process for `model` is started with.
  std::vector<std::string> Arguments(const std::string& model) const;

 private:
  base::Result<std::shared_ptr<Proc>> Ready(const base::Context& ctx, const std::string& model);
  base::Result<std::shared_ptr<Proc>> StartLocked(const std::string& model);
  base::Result<std::string> RunTurn(const base::Context& ctx, const std::string& model,
                                    const std::string& prompt);
  base::Result<std::string> Talk(const base::Context& ctx, Proc& proc, const std::string& prompt);
  void AfterTurn(const std::shared_ptr<Proc>& proc, const std::string& model, bool ok);

  const Options options_;
  std::mutex turn_mu_;
  std::mutex state_mu_;
  std::shared_ptr<Proc> current_;  // guarded by state_mu_
  Backoff backoff_;
  bool closed_ = false;  // guarded by state_mu_
};

}  // namespace vesk::agentadapter
