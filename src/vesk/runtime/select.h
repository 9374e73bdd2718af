// Backend selection: which agent answers, from the configuration and the environment. The
// daemon selects at start and again after every settings save, and keeps the result in a
// `Live` holder (live.h).
//
// Environment variables win over the configuration when they are non-empty: VESK_AGENT (the
// backend), VESK_LLM_BASE_URL, VESK_LLM_STYLE, VESK_LLM_MODEL, VESK_LLM_KEY_ENV, VESK_ACP_CMD,
// VESK_ACP_ARGS (split at white space), VESK_CLI_CMD (the program of a CLI backend) and VESK_HUX.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vesk/config/config.h"
#include "vesk/runtime/agent.h"
#include "vesk/runtime/llm_agent.h"
#include "vesk/runtime/runtime.h"

namespace vesk::runtime {

// The configuration values selection reads.
struct SelectOptions {
  std::string backend;  // "" chooses automatically
  std::string base_url;
  std::string style;  // the HTTP endpoint's dialect; "" means "openai"
  std::string model;
  std::string key_env;  // the name of the variable holding the API key
  std::string acp_cmd;
  std::string cli_model;
  std::vector<std::string> skill_dirs;      // existing folders only
  std::vector<std::string> enabled_skills;  // both lists empty when skills are off
  bool machine = false;
  MachineTools machine_tools;  // makes the computer tools when `machine` is on
  std::string mcp_file;        // the user's MCP servers file; "" or absent means none
};

// The selection inputs of a configuration: skill folders expanded and narrowed to those that
// exist, both skill lists empty when skills are off.
SelectOptions SelectOptionsFrom(const config::Config& config);

// The backend for `options` and the environment: the ACP agent for "acp"; the model-client
// agent on the HTTP path for "llm" or "openrouter"; the model-client agent on the CLI path for
// claude, codex, copilot, opencode, devin or gemini; otherwise (names matched without regard to
// case) the ACP agent when its command is on PATH or the key variable is empty or unset, else
// the HTTP path. Nothing is started: the agent builds on first use.
std::shared_ptr<Agent> Select(const SelectOptions& options);

// The owner's mail account as the instruction text names it.
AccountHint AccountHintFrom(const config::Config& config);

}  // namespace vesk::runtime
