/*
 * Loads, checks and saves the settings file. `Load` reads config.json, decodes it over a default
 * `Config` through the `DecodeJson` overloads, then repairs the hotkey and the backend. `Save`
 * runs `Validate`, serialises through the `to_json` overloads in a fixed key order and swaps the
 * file in with a rename. The private checks serve only `Validate`, and `Expand` underlies both
 * `ExpandAll` and `McpServersPath`. Error texts built here drop the parser's quoted input and
 * never echo `key_env`.
 */
#include "vesk/config/config.h"

#include <array>

#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/strings.h"

namespace vesk::config {

using base::Json;
using base::OrderedJson;
using base::PutOmitEmpty;
using base::ReadField;

namespace {

// nlohmann's syntax errors quote the text they stopped at ("last read: '...'"), which may be a
// key the user pasted into the file. The error keeps the position and drops the quoted text.
std::string withoutQuotedInput(std::string text) {
  // Example: "...invalid literal; last read: 'abc'; expected value" becomes "...invalid literal;
  // expected value".
  constexpr std::string_view kLastRead = "; last read: '";
  const size_t start = text.find(kLastRead);
  if (start == std::string::npos) return text;
  constexpr std::string_view kExpected = "'; expected ";
  // The search for the tail starts after the marker, so it cannot match text that comes before it.
  const size_t expected = text.find(kExpected, start + kLastRead.size());
  // The erased span ends on the closing quote at `expected`, so the kept text resumes with ";
  // expected ". When there is no such tail, everything from the marker to the end is cut.
  if (expected != std::string::npos) return text.erase(start, expected + 1 - start);
  return text.erase(start);
}

// The hotkey of the panel's own settings file, or empty.
std::string hotkeyOf(const std::string& path) {
  // Any failure to read, parse or find a string "Hotkey" yields empty, which `legacyHotkey` takes
  // as a cue to try the next file.
  auto text = base::ReadFile(path);
  if (!text.ok()) return "";
  auto doc = base::Parse(*text);
  // The document must be an object before a field can be read from it.
  if (!doc.ok() || !doc->is_object()) return "";
  std::string hotkey;
  if (!ReadField(*doc, "Hotkey", &hotkey).ok()) return "";
  return hotkey;
}

// The hotkey of winui.json, else of macui.json, else `fallback`.
std::string legacyHotkey(const std::string& folder, std::string_view fallback) {
  // The order matters: when both files give a hotkey, winui.json wins.
  for (std::string_view name : {"winui.json", "macui.json"}) {
    std::string hotkey = hotkeyOf(base::JoinPath(folder, name));
    if (!hotkey.empty()) return hotkey;
  }
  return std::string(fallback);
}

// The repairs of a decoded file. Lists that were absent or null in the file kept their
// defaults while decoding, which leaves `skills.disabled` empty and `skills.enabled_names`
// holding the default skill.
void repair(const std::string& folder, Config& c) {
  // Decoding keeps the default hotkey when the key is absent or null, so this fires only for an
  // explicit empty string in the file.
  if (c.hotkey.empty()) c.hotkey = legacyHotkey(folder, kDefaultHotkey);
  // A loaded "acp" is rewritten, so the next `Save` after a `Load` stores "claude". `validBackend`
  // still accepts "acp".
  if (c.agent.backend == "acp") c.agent.backend = "claude";
}

// ---------------------------------------------------------------------------------------------
// Checks

bool isModifier(std::string_view part) {
  // Matching is exact and case-sensitive, so "ctrl" is not a modifier.
  static constexpr std::array<std::string_view, 10> kModifiers = {
      "Ctrl", "Control", "Alt", "Option", "Opt", "Shift", "Win", "Cmd", "Command", "Super"};
  for (std::string_view m : kModifiers) {
    if (part == m) return true;
  }
  return false;
}

// Plain ASCII range tests, independent of the locale, unlike the <cctype> functions.
bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }
bool isASCIIAlnum(char c) { return isASCIILetter(c) || isASCIIDigit(c); }

// One or more modifiers, each followed by "+", then one or more ASCII letters or digits.
bool validHotkey(std::string_view hotkey) {
  std::vector<std::string> parts = base::Split(hotkey, "+");
  // A bare key such as "Space" gives one part and fails, so at least one modifier is required.
  if (parts.size() < 2) return false;
  // Every part but the last must be a modifier. For "Ctrl+Shift+Space", Ctrl and Shift are checked
  // here and Space becomes the key. Repeated modifiers are not rejected.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!isModifier(parts[i])) return false;
  }
  const std::string& key = parts.back();
  // An empty last part fails here.
  if (key.empty()) return false;
  // "Space" and "F5" pass; a key with punctuation such as "/" fails.
  for (char c : key) {
    if (!isASCIIAlnum(c)) return false;
  }
  return true;
}

bool validBackend(std::string_view backend) {
  // The empty string stands for the automatic choice; "acp" stays valid even though `Load`
  // rewrites it.
  static constexpr std::array<std::string_view, 9> kBackends = {
      "", "llm", "acp", "claude", "codex", "copilot", "opencode", "devin", "gemini"};
  for (std::string_view b : kBackends) {
    if (backend == b) return true;
  }
  return false;
}

// Prefixes of secret keys and tokens that users paste where a variable name belongs.
constexpr std::array<std::string_view, 8> kKeyPrefixes = {
    "sk-proj-",  // OpenAI project secret keys
    "sk-",       // OpenAI-style secret keys (OpenAI, OpenRouter, Anthropic)
    "ghp_",      // GitHub personal access tokens
    "gho_",      // GitHub OAuth tokens
    "xox",       // Slack tokens (xoxb-, xoxp-, xoxa-, ...)
    "AIza",      // Google API keys
    "AKIA",      // AWS access key ids
    "eyJ",       // JSON web tokens (base64 of `{"`)
};

// True when `text` starts like a secret, or holds 32 or more characters from a-z and 0-9 in a
// row (the body of most generated keys).
bool looksLikeKey(std::string_view text) {
  // Prefix matching is case-sensitive.
  for (std::string_view prefix : kKeyPrefixes) {
    if (text.starts_with(prefix)) return true;
  }
  // `run` counts consecutive lower-case letters or digits. Upper-case letters, '_' and '-' reset
  // it, so "OPENROUTER_API_KEY" never builds a run, while 32 hex digits in a row reach 32 on their
  // last character.
  size_t run = 0;
  for (char c : text) {
    const bool lower_alnum = (c >= 'a' && c <= 'z') || isASCIIDigit(c);
    run = lower_alnum ? run + 1 : 0;
    if (run >= 32) return true;
  }
  return false;
}

// A letter or underscore followed by at most 63 letters, digits or underscores.
bool validVariableName(std::string_view name) {
  // 64 is the first character plus the 63 allowed after it.
  if (name.empty() || name.size() > 64) return false;
  if (!isASCIILetter(name.front()) && name.front() != '_') return false;
  for (char c : name) {
    if (!isASCIIAlnum(c) && c != '_') return false;
  }
  return true;
}

bool validBaseURL(std::string_view url) {
  // Plain http is allowed only when the URL starts with a loopback host.
  return url.starts_with("https://") || url.starts_with("http://127.0.0.1") ||
         url.starts_with("http://localhost");
}

}  // namespace

void to_json(OrderedJson& j, const AgentConfig& a) {
  // Each `to_json` resets `j` to an empty object first, so the keys appear exactly in the order
  // assigned below.
  j = OrderedJson::object();
  j["backend"] = a.backend;
  j["base_url"] = a.base_url;
  // `style` and `cli_model` are dropped when empty, while the other agent keys are always written,
  // even as empty strings.
  PutOmitEmpty(j, "style", a.style);
  j["model"] = a.model;
  j["key_env"] = a.key_env;
  j["acp_cmd"] = a.acp_cmd;
  PutOmitEmpty(j, "cli_model", a.cli_model);
}

void to_json(OrderedJson& j, const SkillsConfig& s) {
  j = OrderedJson::object();
  // Lists are written whole; when the file is read back, a list in it replaces the whole default
  // list.
  j["enabled"] = s.enabled;
  j["dirs"] = s.dirs;
  j["enabled_names"] = s.enabled_names;
  j["disabled"] = s.disabled;
}

void to_json(OrderedJson& j, const MemoryConfig& m) {
  j = OrderedJson::object();
  j["enabled"] = m.enabled;
  j["dirs"] = m.dirs;
}

void to_json(OrderedJson& j, const PrivacyConfig& p) {
  j = OrderedJson::object();
  j["exclude_apps"] = p.exclude_apps;
}

void to_json(OrderedJson& j, const MachineConfig& m) {
  j = OrderedJson::object();
  j["enabled"] = m.enabled;
  PutOmitEmpty(j, "approve", m.approve);
}

void to_json(OrderedJson& j, const AccountConfig& a) {
  j = OrderedJson::object();
  PutOmitEmpty(j, "email", a.email);
  PutOmitEmpty(j, "handle", a.handle);
}

base::Result<void> DecodeJson(const Json& j, AgentConfig* out) {
  // Fields are read in order and the first failure returns at once, leaving the earlier fields
  // already written into `out`.
  RETURN_IF_ERROR(ReadField(j, "backend", &out->backend));
  RETURN_IF_ERROR(ReadField(j, "base_url", &out->base_url));
  RETURN_IF_ERROR(ReadField(j, "style", &out->style));
  RETURN_IF_ERROR(ReadField(j, "model", &out->model));
  RETURN_IF_ERROR(ReadField(j, "key_env", &out->key_env));
  RETURN_IF_ERROR(ReadField(j, "acp_cmd", &out->acp_cmd));
  RETURN_IF_ERROR(ReadField(j, "cli_model", &out->cli_model));
  return base::Ok();
}

base::Result<void> DecodeJson(const Json& j, SkillsConfig* out) {
  RETURN_IF_ERROR(ReadField(j, "enabled", &out->enabled));
  RETURN_IF_ERROR(ReadField(j, "dirs", &out->dirs));
  RETURN_IF_ERROR(ReadField(j, "enabled_names", &out->enabled_names));
  RETURN_IF_ERROR(ReadField(j, "disabled", &out->disabled));
  return base::Ok();
}

base::Result<void> DecodeJson(const Json& j, MemoryConfig* out) {
  RETURN_IF_ERROR(ReadField(j, "enabled", &out->enabled));
  RETURN_IF_ERROR(ReadField(j, "dirs", &out->dirs));
  return base::Ok();
}

base::Result<void> DecodeJson(const Json& j, PrivacyConfig* out) {
  // With a single field, its result is returned directly.
  return ReadField(j, "exclude_apps", &out->exclude_apps);
}

base::Result<void> DecodeJson(const Json& j, MachineConfig* out) {
  RETURN_IF_ERROR(ReadField(j, "enabled", &out->enabled));
  RETURN_IF_ERROR(ReadField(j, "approve", &out->approve));
  return base::Ok();
}

base::Result<void> DecodeJson(const Json& j, AccountConfig* out) {
  RETURN_IF_ERROR(ReadField(j, "email", &out->email));
  RETURN_IF_ERROR(ReadField(j, "handle", &out->handle));
  return base::Ok();
}

void to_json(OrderedJson& j, const Config& c) {
  j = OrderedJson::object();
  j["hotkey"] = c.hotkey;
  j["agent"] = c.agent;
  j["skills"] = c.skills;
  j["memory"] = c.memory;
  j["privacy"] = c.privacy;
  j["machine"] = c.machine;
  // `account` is written only when at least one of its fields is set. `mcp_servers` is written
  // only when non-empty.
  if (!c.account.email.empty() || !c.account.handle.empty()) j["account"] = c.account;
  if (!c.mcp_servers.empty()) j["mcp_servers"] = c.mcp_servers;
}

base::Result<void> DecodeJson(const Json& j, Config* out) {
  RETURN_IF_ERROR(ReadField(j, "hotkey", &out->hotkey));
  RETURN_IF_ERROR(ReadField(j, "agent", &out->agent));
  RETURN_IF_ERROR(ReadField(j, "skills", &out->skills));
  RETURN_IF_ERROR(ReadField(j, "memory", &out->memory));
  RETURN_IF_ERROR(ReadField(j, "privacy", &out->privacy));
  RETURN_IF_ERROR(ReadField(j, "machine", &out->machine));
  RETURN_IF_ERROR(ReadField(j, "account", &out->account));
  RETURN_IF_ERROR(ReadField(j, "mcp_servers", &out->mcp_servers));
  return base::Ok();
}

Loaded Load(const std::string& folder) {
  // The joined path also prefixes the parse and decode errors below.
  const std::string path = base::JoinPath(folder, kFileName);
  auto text = base::ReadFile(path);
  if (!text.ok()) {
    // Only a missing file is quiet, and it still gets the legacy hotkey, as if the file had given
    // none.
    if (base::IsNotExist(text.error())) {
      Config c;
      c.hotkey = legacyHotkey(folder, kDefaultHotkey);
      return {std::move(c), std::nullopt};
    }
    // Any other read error, such as a permission failure, gives the defaults with the plain
    // default hotkey, plus the error.
    return {Config{}, text.error()};
  }
  auto doc = base::Parse(*text);
  if (!doc.ok()) {
    // Not wrapped: the parser's own text may quote what the user typed.
    return {Config{}, base::Error(path + ": " + withoutQuotedInput(doc.error().Text()))};
  }
  Config c;
  // `c` starts as the defaults, so keys absent from the file keep their default values.
  auto decoded = base::DecodeValue(*doc, &c);
  // A fresh `Config{}` is returned rather than the partly decoded `c`, so a broken file never
  // yields half its values.
  if (!decoded.ok()) return {Config{}, base::Wrap(decoded.error(), path)};
  // Repairs run only after a complete decode.
  repair(folder, c);
  return {std::move(c), std::nullopt};
}

base::Result<void> Validate(const Config& config) {
  // The hotkey is quoted in its error, unlike `key_env`, whose messages never contain the value.
  if (!validHotkey(config.hotkey)) {
    return base::Error("hotkey " + base::Quote(config.hotkey) +
                       ": use modifiers and a key, e.g. Ctrl+Shift+Space");
  }
  if (!validBackend(config.agent.backend)) {
    return base::Error(
        "agent.backend must be llm, acp, a CLI (claude, codex, copilot, opencode, devin, gemini) "
        "or empty (auto)");
  }
  const std::string& key_env = config.agent.key_env;
  if (!key_env.empty()) {
    // This runs before the name check so that a pasted key gets the specific warning. "sk-abc..."
    // would also fail the name check because of '-', but with the generic message.
    if (looksLikeKey(key_env)) {
      return base::Error(
          "agent.key_env looks like a key value; enter the NAME of the environment variable "
          "(e.g. OPENROUTER_API_KEY), never the key");
    }
    if (!validVariableName(key_env)) {
      return base::Error(
          "agent.key_env must be an environment variable name like OPENROUTER_API_KEY");
    }
  }
  // An empty base_url is not checked here.
  if (!config.agent.base_url.empty() && !validBaseURL(config.agent.base_url)) {
    return base::Error("agent.base_url must be https:// (or http on localhost)");
  }
  const std::string& style = config.agent.style;
  // An empty style is accepted.
  if (!style.empty() && style != "openai" && style != "anthropic") {
    return base::Error("agent.style must be openai, anthropic or empty (openai)");
  }
  return base::Ok();
}

base::Result<void> Save(const std::string& folder, const Config& config) {
  // Validation comes first, so an invalid config leaves config.json untouched.
  RETURN_IF_ERROR(Validate(config));
  // `OrderedJson` keeps the key order set by the `to_json` overloads; a final line feed is
  // appended.
  const std::string text = base::MarshalIndent(OrderedJson(config), "", "  ") + "\n";
  // The temporary file is created in the same folder, so the rename below stays on one file system
  // and replaces config.json in one step.
  ASSIGN_OR_RETURN(const std::string temp, base::WriteTempFile(folder, ".config-*.json", text));
  auto renamed = base::Rename(temp, base::JoinPath(folder, kFileName));
  if (!renamed.ok()) {
    (void)base::Remove(temp);
    return renamed;
  }
  return base::Ok();
}

std::string Expand(std::string_view path, std::string_view home) {
  // Only an exact "~" or a "~" followed by a separator is expanded; "~other/x" is returned
  // unchanged.
  if (path == "~") return std::string(home);
  if (path.starts_with("~/") || path.starts_with("~\\"))
    return base::JoinPath(home, path.substr(2));
  return std::string(path);
}

std::vector<std::string> ExpandAll(const std::vector<std::string>& paths) {
  // When the home folder cannot be found, expansion uses an empty home.
  const std::string home = base::HomeDir().value_or("");
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) {
    // Trimming happens before the blank check, so "   " is dropped and " ~/x " is expanded as
    // "~/x".
    std::string_view trimmed = base::TrimSpace(p);
    if (trimmed.empty()) continue;
    out.push_back(Expand(trimmed, home));
  }
  return out;
}

std::string McpServersPath(const Config& config, const std::string& folder) {
  const std::string_view named = base::TrimSpace(config.mcp_servers);
  if (named.empty()) return base::JoinPath(folder, kMcpFileName);
  auto home = base::HomeDir();
  // A failed home lookup expands against an empty home, as in `ExpandAll`.
  const std::string path = Expand(named, home.ok() ? *home : "");
  // For example, "~/m.json" is returned as is once it expands to an absolute path, while
  // "servers.json" becomes `folder` joined with "servers.json".
  if (base::IsAbsPath(path)) return path;
  return base::JoinPath(folder, path);
}

}  // namespace vesk::config
