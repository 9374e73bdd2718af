// The model-client agent: answers prompts through the quorvex client against an
// OpenAI-compatible HTTP endpoint, offering the user's skills and the computer tools, or (the
// CLI path) through an installed coding-agent program playing the model.
//
// The client and the toolkit are built once, on first use by any operation; concurrent first
// uses wait for that one build, and a failed build fails every later prompt with the same
// error. On the CLI path the build also makes the program's agent, the prompt-and-reply adapter
// over it and an in-process client whose model is the adapter; Claude and Codex keep their
// process between answers, are started by `Warm` and stopped by `Close`.
//
// Thread safety: every method may be called from any thread at once. Prompts take no lock
// while they run (the model client allows concurrent runs). The build is guarded by a once-flag;
// `Close` and the end of the build share one small lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quorvex/client.h"
#include "quorvex/mcp_tools.h"
#include "quorvex/tool.h"
#include "vesk/agentadapter/adapter.h"
#include "vesk/runtime/backend.h"

namespace vesk::runtime {

// Makes the computer tools for the hux program `hux_bin` ("" means `hux` on PATH), in the order
// the model is offered them. The daemon supplies it (the tools live above this layer).
using MachineTools = std::function<std::vector<quorvex::Tool>(const std::string& hux_bin)>;

struct LLMAgentOptions {
  // For the HTTP path: base URL, style "openai", model and key variable name.
  quorvex::ClientOptions opts;
  std::vector<std::string> skills_dirs;     // existing skill folders; empty when skills are off
  std::vector<std::string> enabled_skills;  // skills to offer; empty when skills are off
  bool machine = false;                     // offer the computer tools
  std::string hux_bin;                      // hux for the computer tools; "" means `hux`
  MachineTools machine_tools;               // the computer tools; none when empty
  // The user's MCP servers file: their tools join the toolkit. An absent file means none; a
  // file that does not parse is logged and left out; a server that fails is logged and skipped.
  std::string mcp_file;
  std::string cli;  // a CLI backend's name, or "" for the HTTP path
  std::string cli_cmd;
  std::string cli_model;
  // On the HTTP path, the error of a prompt when the key variable is empty or unset (what the
  // user can do about it); "" leaves the model client's own error.
  std::string missing_key_hint;
};

class LLMAgent : public StreamAgent, public Warmer, public Closer {
 public:
  explicit LLMAgent(LLMAgentOptions options);
  ~LLMAgent() override;
  LLMAgent(const LLMAgent&) = delete;
  LLMAgent& operator=(const LLMAgent&) = delete;

  const LLMAgentOptions& options() const { return options_; }

  // `PromptStream` without callbacks.
  base::Result<std::string> Prompt(const base::Context& ctx, const std::string& prompt) override;

  // Runs `prompt` as a fresh conversation with the toolkit; `on_chunk` (may be empty) receives
  // the answer text as it streams (on the CLI path: once, the whole answer). `permit` is not used:
  // tools ask through the approver in `ctx`. Returns the final text, or the build's or the run's
  // error. Blocks until the run ends.
  base::Result<std::string> PromptStream(const base::Context& ctx, const std::string& prompt,
                                         const OnChunk& on_chunk, const Permit& permit) override;

  // Builds if needed and returns the build's error; on the CLI path starts the program of
  // Claude or Codex and returns its error.
  base::Result<void> Warm(const base::Context& ctx) override;

  // Stops the CLI program kept between answers (with everything it started) and releases the
  // toolkit's tool-server connections. Always succeeds; prompts already running go on with what
  // they hold, and fail when they need the stopped program.
  base::Result<void> Close() override;

  // The toolkit of the build: null before the build, and when neither skills nor the computer
  // tools are on.
  std::shared_ptr<const quorvex::Toolkit> toolkit();

 private:
  void Build();
  void BuildToolkit();
  // The servers of `mcp_file`, or nothing (no file, no servers, or a file that does not parse).
  std::optional<quorvex::McpConfig> mcpServers() const;
  void BuildCLI();

  const LLMAgentOptions options_;
  std::once_flag built_;
  // Written only by the build, read only after it.
  std::optional<quorvex::Client> client_;
  std::shared_ptr<quorvex::Toolkit> toolkit_;
  std::optional<base::Error> build_error_;
  std::shared_ptr<agentadapter::Adapter> adapter_;     // the CLI path's model
  std::shared_ptr<agentadapter::WarmAgent> warm_cli_;  // the CLI program kept between answers

  std::mutex close_mu_;
  bool closed_ = false;  // guarded by close_mu_
  bool ready_ = false;   // guarded by close_mu_: the build has finished
};

}  // namespace vesk::runtime
