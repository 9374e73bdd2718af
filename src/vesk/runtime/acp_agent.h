// The ACP backend: every prompt goes whole to an external agent program that speaks the Agent
// Client Protocol (by default `claude-code-acp`), through the model-client library's ACP client.
// The agent works with its own tools; this backend streams its message text back as answer
// pieces and turns its permission requests into the user's approval questions (the `permit`
// callback of the prompt, which reaches the approvals store).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "quorvex/acp/client.h"
#include "vesk/runtime/backend.h"

namespace vesk::runtime {

// Thread safety: prompts run one at a time (the turn lock); the client lock guards the client,
// the handler lock the current prompt's callbacks and the count of callbacks running. The ACP
// client calls `onUpdate` on its reading thread and `onPermission` on a thread of its own while
// a prompt runs; a prompt returns only after every callback into it has returned.
class ACPAgent : public StreamAgent, public Closer {
 public:
  // `options.on_update` and `options.on_permission` are replaced by the agent's own.
  // `missing_hint` is put before the start error when the program cannot be found (what the
  // user can do about it); "" for none.
  explicit ACPAgent(quorvex::ACPOptions options, std::string missing_hint = "");
  ~ACPAgent() override;

  // `PromptStream` without callbacks: permission requests are then refused.
  base::Result<std::string> Prompt(const base::Context& ctx, const std::string& prompt) override;

  // Starts the agent program on first use (and after a failed prompt), sends `prompt` as one
  // turn, passes the agent's message text to `on_chunk` as it streams and asks `permit` about
  // each permission request (the options' names; the choice selects the option of that name or
  // id; a request without options is refused without asking). Fails with the ACP client's error,
  // after which the program is stopped and the next prompt starts a new one. Blocks for the whole
  // turn.
  base::Result<std::string> PromptStream(const base::Context& ctx, const std::string& prompt,
                                         const OnChunk& on_chunk, const Permit& permit) override;

  // Stops the program (its whole process group) if one runs; its exit error, if any.
  base::Result<void> Close() override;

  const quorvex::ACPOptions& options() const { return options_; }
  // The running program's process id; 0 when none runs.
  int Pid() const;

 private:
  base::Result<std::string> run(const base::Context& ctx, const std::string& prompt);
  void onUpdate(const base::Json& params);
  base::Result<std::string> onPermission(const base::Context& ctx, const base::Json& params);

  quorvex::ACPOptions options_;
  const std::string missing_hint_;

  std::mutex turn_mu_;

  mutable std::mutex client_mu_;
  std::shared_ptr<quorvex::ACPClient> client_;  // guarded by client_mu_

  std::mutex handler_mu_;
  std::condition_variable handler_cv_;
  OnChunk on_chunk_;         // guarded by handler_mu_; called under it
  Permit permit_;            // guarded by handler_mu_
  int permits_running_ = 0;  // guarded by handler_mu_
};

}  // namespace vesk::runtime
