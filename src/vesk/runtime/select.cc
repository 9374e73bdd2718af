/*
 * Turns the configuration and the environment into one agent. Each setting resolves to the
 * environment variable first, then the configured value, then a built-in default. The HTTP options
 * and the skill, tool and MCP settings are gathered into LLMAgentOptions before the backend is
 * chosen, so every branch that returns an LLMAgent uses them. The lower-cased backend name picks
 * the ACP agent, the HTTP model client or the model client driving a named CLI program; any other
 * name, including empty, falls to an automatic choice that checks PATH and the key variable.
 */
#include "vesk/runtime/select.h"

#include <array>
#include <cstdlib>

#include "base/format.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/strings.h"
#include "vesk/runtime/acp_agent.h"
#include "vesk/runtime/llm_agent.h"

namespace vesk::runtime {
namespace {

constexpr std::string_view kDefaultACPCmd = "claude-code-acp";

constexpr std::array<std::string_view, 6> kCLIBackends = {"claude",   "codex", "copilot",
                                                          "opencode", "devin", "gemini"};

// The environment variable `name`, or "".
std::string env(std::string_view name) {
  // An unset variable and one set to empty both give "", so an empty variable never overrides the
  // configuration.
  const char* value = std::getenv(std::string(name).c_str());
  return value != nullptr ? value : "";
}

// The first non-empty of the environment variable, the configured value and the default.
std::string resolve(std::string_view variable, const std::string& configured,
                    std::string_view fallback) {
  // For example, with VESK_LLM_MODEL unset and an empty configured model, the default model is
  // used.
  std::string value = env(variable);
  if (!value.empty()) return value;
  if (!configured.empty()) return configured;
  return std::string(fallback);
}

// A permission question may wait this long for the user before the turn is given up.
constexpr base::Duration kACPPermissionTimeout = std::chrono::minutes(10);

// The ACP agent with its command and arguments. `missing_hint` leads the error shown when the
// program cannot be found.
std::shared_ptr<Agent> makeACPAgent(const std::string& command,
                                    const std::vector<std::string>& args,
                                    std::string missing_hint) {
  return std::make_shared<ACPAgent>(
      quorvex::ACPOptions{
          .command = command, .args = args, .permission_timeout = kACPPermissionTimeout},
      std::move(missing_hint));
}

// What a user of the HTTP model without a key can do.
std::string missingKeyHint(const std::string& key_env, const std::string& acp_cmd) {
  const std::string head = "no API key: set " + key_env + " for the model endpoint, or ";
  // The wording depends on whether the ACP program is on PATH at the time of selection.
  if (base::LookPath(acp_cmd).ok()) {
    return head + "choose the automatic backend with \"vesk settings\" to answer through " +
           acp_cmd;
  }
  return head + "install " + acp_cmd + " and choose the automatic backend with \"vesk settings\"";
}

bool isCLIBackend(std::string_view name) {
  // The match is exact and case-sensitive; Select lower-cases the name first.
  for (std::string_view cli : kCLIBackends) {
    if (name == cli) return true;
  }
  return false;
}

}  // namespace

SelectOptions SelectOptionsFrom(const config::Config& config) {
  SelectOptions out{.backend = config.agent.backend,
                    .base_url = config.agent.base_url,
                    .style = config.agent.style,
                    .model = config.agent.model,
                    .key_env = config.agent.key_env,
                    .acp_cmd = config.agent.acp_cmd,
                    .cli_model = config.agent.cli_model,
                    .machine = config.machine.enabled};
  // With skills off, both skill lists stay empty, which LLMAgent treats as no skills.
  if (!config.skills.enabled) return out;
  for (const std::string& dir : config::ExpandAll(config.skills.dirs)) {
    // Expanded folders are kept only when they exist as directories; missing paths and plain files
    // are dropped without a message.
    auto info = base::Stat(dir);
    if (info.ok() && info->is_dir) out.skill_dirs.push_back(dir);
  }
  out.enabled_skills = config.skills.enabled_names;
  return out;
}

std::shared_ptr<Agent> Select(const SelectOptions& options) {
  const std::string base_url =
      resolve(config::kEnvBaseURL, options.base_url, config::kDefaultBaseURL);
  const std::string model = resolve(config::kEnvModel, options.model, config::kDefaultModel);
  const std::string style = resolve(config::kEnvStyle, options.style, quorvex::kStyleOpenAI);
  const std::string key_env = resolve(config::kEnvKeyEnv, options.key_env, config::kDefaultKeyEnv);
  const std::string acp_cmd = resolve(config::kEnvACPCmd, options.acp_cmd, kDefaultACPCmd);
  // ACP arguments come only from the environment, split at white space; an unset variable gives no
  // arguments.
  const std::vector<std::string> acp_args = base::Fields(env(config::kEnvACPArgs));

  // The key is passed only by variable name; api_key itself is left empty.
  LLMAgentOptions llm{
      .opts = {.base_url = base_url, .style = style, .model = model, .api_key_env = key_env},
      .skills_dirs = options.skill_dirs,
      .enabled_skills = options.enabled_skills,
      .machine = options.machine,
      .hux_bin = env("VESK_HUX"),
      .machine_tools = options.machine_tools,
      .mcp_file = options.mcp_file,
      .missing_key_hint = missingKeyHint(key_env, acp_cmd)};

  // VESK_AGENT wins over the configured backend, and the lower-casing makes "ACP" select the ACP
  // agent.
  std::string choice = env(config::kEnvAgent);
  if (choice.empty()) choice = options.backend;
  choice = base::ToLowerASCII(choice);

  if (choice == "acp") {
    return makeACPAgent(acp_cmd, acp_args,
                        "the ACP agent program " + base::Quote(acp_cmd) +
                            " is not installed: install it, or choose another backend with "
                            "\"vesk settings\"");
  }
  // "openrouter" takes the same HTTP path as "llm", with the endpoint resolved from the same
  // settings.
  if (choice == "llm" || choice == "openrouter") return std::make_shared<LLMAgent>(std::move(llm));
  if (isCLIBackend(choice)) {
    llm.cli = choice;
    llm.opts.style = std::string(quorvex::kStyleOpenAI);  // the CLI adapter answers that dialect
    // When VESK_CLI_CMD is unset, the backend name is the command; for example, the choice "codex"
    // runs "codex".
    llm.cli_cmd = env(config::kEnvCLICmd);
    if (llm.cli_cmd.empty()) llm.cli_cmd = choice;
    llm.cli_model = options.cli_model;
    return std::make_shared<LLMAgent>(std::move(llm));
  }
  // Automatic: an installed ACP agent, or no key for the HTTP endpoint, means ACP.
  if (base::LookPath(acp_cmd).ok() || env(key_env).empty()) {
    return makeACPAgent(acp_cmd, acp_args,
                        "no model is set up: set " + key_env + " for the model endpoint, install " +
                            acp_cmd +
                            " for the ACP agent, or choose a backend with \"vesk "
                            "settings\"");
  }
  // Reached only when the ACP program is not on PATH and the key variable is non-empty.
  return std::make_shared<LLMAgent>(std::move(llm));
}

AccountHint AccountHintFrom(const config::Config& config) {
  return AccountHint{.email = config.account.email, .handle = config.account.handle};
}

}  // namespace vesk::runtime
