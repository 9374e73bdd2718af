// The settings page and its JSON API, served by the HTTP front under "/settings": the page
// itself (one self-contained HTML document compiled into the program), reading and saving
// `config.json`, the daemon's status, the skills, the installed coding-agent programs and the
// models of the configured OpenAI-compatible service, the health of `hux` and the accounts of
// `zum`, the operating-system permissions, and the question history.
//
// Every request must name this computer in its Host header ("localhost" or a loopback address)
// and come from no other site (an Origin header, when sent, must be a loopback origin); every
// API request must carry the daemon's token as a bearer token. The page reads the token from its
// address fragment (`vesk settings` opens it so) and sends it with each call.
//
// Thread safety: requests run concurrently. The state is the process-wide model-list cache,
// guarded by one lock that is never held during a fetch, and each handler's save lock, held
// while a save writes the file and the daemon applies it, so that saves land in one order.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/json.h"
#include "vesk/config/config.h"

namespace vesk::settings {

// The page, as compiled into the program.
std::string_view PageHTML();

// The largest body a save accepts.
inline constexpr size_t kMaxSaveBody = 65536;
// How long a fetched model list is reused.
inline constexpr auto kModelCacheTTL = std::chrono::minutes(10);
// The most history items one request returns; the count when none is given.
inline constexpr int kMaxHistory = 2000;
inline constexpr int kDefaultHistory = 200;

// What the handler is built from.
struct Deps {
  // The question history: items newest first that match the text, at most `count`. None: the
  // history is an empty list.
  std::function<base::OrderedJson(const std::string& query, int count)> history;
  std::string dir;    // the data folder holding config.json
  std::string token;  // the daemon's access token; empty admits no API call
  // Told about every saved configuration (the daemon applies it at once). May be none.
  std::function<void(const config::Config&)> on_save;
  // The name of the backend answering now. None: reported as "".
  std::function<std::string()> backend;
  // The transport for listing models; none: the process-wide curl transport. Listing is always
  // bounded to 8 seconds.
  std::shared_ptr<base::http::Transport> http;
  // Folders searched for coding-agent programs after PATH; none: the usual user folders.
  std::optional<std::vector<std::string>> cli_dirs;
  // The hux program (VESK_HUX, else "hux" on PATH) and the zum program ("zum" on PATH).
  std::string hux;
  std::string zum;
};

// One model of the OpenAI-compatible service.
struct APIModel {
  std::string id;
  bool free = false;
};

// One installed coding-agent program.
struct CLIInfo {
  std::string id;    // "claude", "codex", ...
  std::string name;  // "Claude Code", ...
  std::string path;
  std::vector<std::string> models;  // suggested models
};

// One skill as the page lists it.
struct Skill {
  std::string name;
  std::string description;
  std::string location;
  bool enabled = false;
};

// One operating-system permission.
struct Permission {
  std::string name;
  bool granted = false;
  std::string state;  // the raw state word
};

// One line of the health list.
struct Part {
  std::string name;
  bool ok = false;
  std::string note;
};

void to_json(base::OrderedJson& j, const APIModel& m);
void to_json(base::OrderedJson& j, const CLIInfo& c);
void to_json(base::OrderedJson& j, const Skill& s);
void to_json(base::OrderedJson& j, const Permission& p);
void to_json(base::OrderedJson& j, const Part& p);

// The handler for "/settings" and everything under "/settings/".
base::http::Handler Handler(Deps deps);

// The models at `base_url` + "/models", free ones first, each group by id. A list fetched less
// than kModelCacheTTL ago for the same base URL and key variable is returned without a request.
// Sends the key from the variable `key_env` when it is named and set. Fails with the transport's
// error, "the server answered <status text>" for a status other than 200, or the decoding
// error; a failure is not cached. Blocks for the request.
base::Result<std::vector<APIModel>> ListModels(const base::Context& ctx,
                                               base::http::Transport& transport,
                                               std::string_view base_url, std::string_view key_env);

// The known coding-agent programs found on PATH or in one of `dirs` (as <id>, <id>.exe, .cmd,
// .bat), in the order claude, codex, gemini, copilot, opencode, devin.
std::vector<CLIInfo> InstalledCLIs(const std::vector<std::string>& dirs);

// The folders `InstalledCLIs` searches when none are given: the user's usual program folders.
std::vector<std::string> DefaultCLIDirs();

// The skills in the existing folders of `config.skills.dirs`, first of each name, by name.
std::vector<Skill> ListSkills(const config::Config& config);

// `hux permission check` (10 s); an empty list when it fails without output.
std::vector<Permission> Permissions(const base::Context& ctx, const std::string& hux);
// `hux permission request screen|accessibility` (20 s) for a permission whose name contains
// "screen" or not; the outcome is not reported.
void Grant(const base::Context& ctx, const std::string& hux, std::string_view kind);
// `hux permission request` (60 s).
void GrantAll(const base::Context& ctx, const std::string& hux);

// `hux version` (5 s), then the accounts of `zum accounts --check` (30 s).
std::vector<Part> Health(const base::Context& ctx, const std::string& hux, const std::string& zum);

// The account lines of `zum accounts --check`: a later line for the same account replaces the
// earlier one in place.
std::vector<Part> ParseAccounts(std::string_view output);

// Decodes a saved configuration strictly: a key the configuration does not have, anywhere, or a
// value of the wrong type fails ("json: unknown field \"agent.modle\""). The known keys are
// those the configuration's own encoding writes, so a key added to `config::Config` is accepted
// here with no change; an unknown key with an empty value ("", [], {}, null, false, 0) changes
// nothing and is let through. Keys absent from `body` take the defaults, except that absent
// skill name lists are empty.
base::Result<config::Config> DecodeStrict(std::string_view body);

}  // namespace vesk::settings
