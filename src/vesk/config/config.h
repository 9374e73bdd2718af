// The user's settings: `config.json` in the data folder, read at start-up and again after every
// save of the settings page. Missing keys take defaults, so an empty or absent file gives a
// working assistant on a free OpenRouter model; a broken file gives the defaults and an error
// that names it. `Save` checks the values first and replaces the file in one step.
//
// A few environment variables override the agent settings; their names are here, and they are
// applied where the backend is chosen (vesk/runtime/select.h).
//
// Nothing in this file logs. The account address and handle, and whatever a user pastes into
// `agent.key_env`, never appear in an error text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vesk::config {

inline constexpr std::string_view kFileName = "config.json";
// The user's MCP servers, `{"mcpServers": {...}}`, in the data folder unless the file names
// another (`mcp_servers`).
inline constexpr std::string_view kMcpFileName = "mcp.json";

inline constexpr std::string_view kDefaultHotkey = "Ctrl+Shift+Space";
inline constexpr std::string_view kDefaultBackend = "llm";
inline constexpr std::string_view kDefaultBaseURL = "https://openrouter.ai/api/v1";
inline constexpr std::string_view kDefaultModel = "openrouter/free";
inline constexpr std::string_view kDefaultKeyEnv = "OPENROUTER_API_KEY";
inline constexpr std::string_view kDefaultSkill = "zum-skill";

// Environment variables that override the agent settings when non-empty.
inline constexpr std::string_view kEnvAgent = "VESK_AGENT";           // agent.backend
inline constexpr std::string_view kEnvBaseURL = "VESK_LLM_BASE_URL";  // agent.base_url
inline constexpr std::string_view kEnvStyle = "VESK_LLM_STYLE";       // agent.style
inline constexpr std::string_view kEnvModel = "VESK_LLM_MODEL";       // agent.model
inline constexpr std::string_view kEnvKeyEnv = "VESK_LLM_KEY_ENV";    // agent.key_env
inline constexpr std::string_view kEnvACPCmd = "VESK_ACP_CMD";        // agent.acp_cmd
inline constexpr std::string_view kEnvACPArgs = "VESK_ACP_ARGS";      // no file key
inline constexpr std::string_view kEnvCLICmd = "VESK_CLI_CMD";        // no file key

// Which backend answers. JSON object `agent`.
struct AgentConfig {
  // "llm", "acp", a CLI name (claude, codex, copilot, opencode, devin, gemini), or "" for the
  // automatic choice.
  std::string backend{kDefaultBackend};
  std::string base_url{kDefaultBaseURL};  // of the model endpoint
  // The endpoint's dialect: "openai" (chat completions, also when empty) or "anthropic"
  // (messages). Left out of the file when empty.
  std::string style;
  std::string model{kDefaultModel};
  // The NAME of the environment variable holding the API key, never the key.
  std::string key_env{kDefaultKeyEnv};
  std::string acp_cmd;    // "" means claude-code-acp
  std::string cli_model;  // for a CLI backend; left out of the file when empty

  bool operator==(const AgentConfig&) const = default;
};

// Skill files offered to the agent. JSON object `skills`.
struct SkillsConfig {
  bool enabled = true;
  std::vector<std::string> dirs{"~/.vesk/skills", "~/.agents/skills"};  // `~` is expanded
  std::vector<std::string> enabled_names{std::string(kDefaultSkill)};
  std::vector<std::string> disabled;  // for the settings page; the backend choice ignores it

  bool operator==(const SkillsConfig&) const = default;
};

// Notes search. JSON object `memory`.
struct MemoryConfig {
  bool enabled = true;
  std::vector<std::string> dirs{"~/.claude/wiki"};  // besides the notes folder; `~` is expanded

  bool operator==(const MemoryConfig&) const = default;
};

// JSON object `privacy`.
struct PrivacyConfig {
  // Applications whose window and tab text is never read.
  std::vector<std::string> exclude_apps{"1Password",       "Bitwarden", "KeePass",
                                        "Keychain Access", "Dashlane",  "LastPass"};

  bool operator==(const PrivacyConfig&) const = default;
};

// The computer tools. JSON object `machine`.
struct MachineConfig {
  bool enabled = true;
  std::string approve;  // "ask" or anything else; left out of the file when empty

  // True exactly when actions that change something need the user's approval first.
  bool AskFirst() const { return approve == "ask"; }

  bool operator==(const MachineConfig&) const = default;
};

// The owner's mail account named in the agent's instructions for the zum tool: the e-mail
// address and the handle under which zum knows it. JSON object `account` with the keys `email`
// and `handle`, each left out when empty (and the object when both are). Personal data: never
// logged.
struct AccountConfig {
  std::string email;
  std::string handle;

  bool operator==(const AccountConfig&) const = default;
};

// The whole file; a default-constructed `Config` holds the defaults (with the plain default
// hotkey; `Load` looks up the panel's legacy hotkey where the file gives none).
struct Config {
  std::string hotkey{kDefaultHotkey};
  AgentConfig agent;
  SkillsConfig skills;
  MemoryConfig memory;
  PrivacyConfig privacy;
  MachineConfig machine;
  AccountConfig account;
  // The MCP servers file whose tools join the agent's: "~" is expanded, a relative path is in
  // the data folder; "" means `kMcpFileName` there. JSON `mcp_servers`, left out when empty.
  std::string mcp_servers;

  bool operator==(const Config&) const = default;
};

// What `Load` gives: always a usable configuration, and the error met on the way, if any.
struct Loaded {
  Config config;
  std::optional<base::Error> error;
};

// Reads `config.json` in `folder` over the defaults (keys matched without regard to case,
// unknown keys ignored, a list in the file replacing the whole default list) and repairs it: an
// empty hotkey becomes the panel's legacy hotkey (winui.json, then macui.json) or the default,
// and the backend "acp" becomes "claude". A missing file gives the defaults with the legacy
// hotkey and no error. A file that cannot be read gives the defaults and the read error; one
// that does not decode gives the plain defaults and "<path>: <cause>". Never validates.
Loaded Load(const std::string& folder);

// Validates `config` and writes it to `config.json` in `folder` (which must exist) with
// two-blank indentation and a final line feed: into a new ".config-<digits>.json" file (mode
// 0600) that then replaces `config.json` in one rename. Nothing is written when validation
// fails; the temporary file is removed on any later failure.
base::Result<void> Save(const std::string& folder, const Config& config);

// Checks the hotkey, the backend name, the key variable name, the base URL and the style, in
// that order; the first failure is the error. The texts never repeat the offending value of
// `key_env`.
base::Result<void> Validate(const Config& config);

// "~" becomes `home`; "~/rest" and "~\rest" become `home` joined with rest, cleaned; any other
// path is returned unchanged.
std::string Expand(std::string_view path, std::string_view home);

// The MCP servers file of `config` for the data folder `folder` (see `Config::mcp_servers`).
std::string McpServersPath(const Config& config, const std::string& folder);

// Each path trimmed of white space and expanded against the user's home folder (empty when it
// cannot be found); blank entries are dropped. Order is kept.
std::vector<std::string> ExpandAll(const std::vector<std::string>& paths);

// The JSON forms, keys in file order. Decoding fills only the keys present (matched without
// regard to case); an absent or null value keeps what the record held.
void to_json(base::OrderedJson& j, const Config& c);
void to_json(base::OrderedJson& j, const AgentConfig& a);
void to_json(base::OrderedJson& j, const SkillsConfig& s);
void to_json(base::OrderedJson& j, const MemoryConfig& m);
void to_json(base::OrderedJson& j, const PrivacyConfig& p);
void to_json(base::OrderedJson& j, const MachineConfig& m);
void to_json(base::OrderedJson& j, const AccountConfig& a);
base::Result<void> DecodeJson(const base::Json& j, Config* out);
base::Result<void> DecodeJson(const base::Json& j, AgentConfig* out);
base::Result<void> DecodeJson(const base::Json& j, SkillsConfig* out);
base::Result<void> DecodeJson(const base::Json& j, MemoryConfig* out);
base::Result<void> DecodeJson(const base::Json& j, PrivacyConfig* out);
base::Result<void> DecodeJson(const base::Json& j, MachineConfig* out);
base::Result<void> DecodeJson(const base::Json& j, AccountConfig* out);

}  // namespace vesk::config
