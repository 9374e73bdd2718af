/*
 * Serves the settings page and its JSON API: reading and saving the configuration, and listing
 * installed command-line programs, API models, skills, permissions, health and history. Handler
 * wraps everything in a loopback check of Host and Origin. It serves the page itself without a
 * token and requires the bearer token for every /settings/api/ route. A save is decoded strictly,
 * refusing unknown keys, then written and passed to on_save under one mutex. Model lists are
 * fetched from the configured base URL and cached per base URL and key variable, while hux and zum
 * run as child processes with time and output limits.
 */
#include "vesk/settings/settings.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/net.h"
#include "base/path.h"
#include "base/process.h"
#include "base/sort.h"
#include "base/strings.h"
#include "quorvex/skills.h"
#include "vesk/cli/cli.h"
#include "vesk/programs/programs.h"
#include "vesk/serve/front.h"

namespace vesk::settings {
namespace {

using base::Json;
using base::OrderedJson;
using base::http::Request;
using base::http::ResponseWriter;

constexpr char kNotLocal[] = "settings are only served on localhost";
constexpr char kBadToken[] = "open this page with `vesk settings` (missing or wrong token)";
// A 16 MiB cap on the model list response body, passed to Fetch.
constexpr size_t kMaxModelsBody = size_t{16} << 20;
// Bounds the model list request, so GetAvailable still answers, with an error field, when the
// server does not reply.
constexpr auto kListTimeout = std::chrono::seconds(8);

// The override variables the status reports, in its order.
constexpr std::string_view kOverrideVars[] = {config::kEnvAgent, config::kEnvBaseURL,
                                              config::kEnvModel, config::kEnvKeyEnv,
                                              config::kEnvACPCmd};

// A program the page can offer: the name searched for on disk, its display name and the model
// names suggested for it, empty when none are suggested.
struct KnownCLI {
  std::string_view id;
  std::string_view name;
  std::vector<std::string> models;
};

const std::vector<KnownCLI>& KnownCLIs() {
  // Allocated once and never freed, so the list outlives static destruction; InstalledCLIs reports
  // programs in this order.
  static const auto* known = new std::vector<KnownCLI>{
      {"claude", "Claude Code", {"sonnet", "opus", "haiku"}},
      {"codex", "Codex", {"gpt-5-codex", "gpt-5", "o4-mini"}},
      {"gemini", "Gemini", {"gemini-2.5-pro", "gemini-2.5-flash"}},
      {"copilot", "GitHub Copilot", {"claude-sonnet-4.5", "gpt-5"}},
      {"opencode", "OpenCode", {}},
      {"devin", "Devin", {}},
  };
  return *known;
}

// An unset variable and one set to "" both read as "", so callers treat them alike.
std::string Env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr ? v : "";
}

// ---- Strict decoding -----------------------------------------------------------------------

// A value that an encoding leaves out when it is empty.
bool IsEmptyValue(const Json& v) {
  // Null, "", [], {}, false and any zero number: the values an omit-when-empty encoding leaves
  // out.
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
         (v.is_array() && v.empty()) || (v.is_object() && v.empty()) ||
         (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v == 0);
}

// Refuses keys of `sent` that the configuration does not have. A key is the configuration's when
// decoding and encoding again keeps it (`kept`, matched without regard to case); a key with an
// empty value may be one the encoding leaves out, and is let through (it changes nothing).
// `path` names the object for the error: "" at the top, then "agent", ...
base::Result<void> CheckKeys(const Json& sent, const OrderedJson& kept, const std::string& path) {
  // Only the sent keys are walked; keys the configuration has but the request leaves out are
  // accepted.
  for (const auto& [key, value] : sent.items()) {
    const OrderedJson* match = base::FindKey(kept, key);
    const std::string name = path.empty() ? key : path + "." + key;
    if (match == nullptr) {
      // So {"foo": ""} passes, while {"foo": 1} fails with json: unknown field "foo".
      if (IsEmptyValue(value)) continue;
      return base::Error("json: unknown field " + base::Quote(name));
    }
    // A nested object is checked against the matching object of the re-encoded configuration, with
    // its path in errors, such as "agent.foo".
    if (value.is_object() && match->is_object()) {
      RETURN_IF_ERROR(CheckKeys(value, *match, name));
    }
  }
  return base::Ok();
}

// ---- Answers -------------------------------------------------------------------------------

void WriteJSON(ResponseWriter& w, const OrderedJson& value) {
  // no-store keeps the browser from caching configuration and status answers.
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write(base::Marshal(value) + "\n");
}

OrderedJson Status(const Deps& deps, const config::Config& cfg) {
  // The key variable named in the environment takes precedence over cfg.agent.key_env.
  std::string key_env = Env(config::kEnvKeyEnv);
  if (key_env.empty()) key_env = cfg.agent.key_env;
  OrderedJson overrides = OrderedJson::array();
  // Lists only override variables that are set and non-empty, in kOverrideVars order.
  for (std::string_view name : kOverrideVars) {
    if (!Env(name).empty()) overrides.push_back(name);
  }
  OrderedJson status = OrderedJson::object();
  // The backend callback is optional; without it the backend is reported as "".
  status["backend"] = deps.backend ? deps.backend() : "";
  status["key_env_set"] = !key_env.empty() && !Env(key_env).empty();
  status["env_overrides"] = std::move(overrides);
  status["path"] = base::JoinPath(deps.dir, config::kFileName);
  status["version"] = cli::Version();
  return status;
}

OrderedJson ConfigAnswer(const Deps& deps, const config::Config& cfg) {
  OrderedJson answer = OrderedJson::object();
  // Uses the configuration's own OrderedJson encoding, the same one CheckKeys compares against.
  answer["config"] = cfg;
  answer["status"] = Status(deps, cfg);
  return answer;
}

void GetConfig(const Deps& deps, ResponseWriter& w) {
  config::Loaded loaded = config::Load(deps.dir);
  // The configuration is shown only when Load reported no error; otherwise the answer is 500 with
  // the error text.
  if (loaded.error) {
    base::http::WriteError(w, 500, loaded.error->Text());
    return;
  }
  WriteJSON(w, ConfigAnswer(deps, loaded.config));
}

// Saves are written and applied one at a time, so that the daemon always runs the configuration
// that is on disk, also when two saves race.
void PutConfig(const Deps& deps, std::mutex& save_mu, ResponseWriter& w, const Request& r) {
  // A prefix test, so "application/json; charset=utf-8" passes, and any other type gets 415 before
  // the body is looked at.
  if (!r.headers.GetOr("Content-Type").starts_with("application/json")) {
    base::http::WriteError(w, 415, "content-type must be application/json");
    return;
  }
  // An oversized body gets the same "bad json:" prefix as a decoding error.
  if (r.body.size() > kMaxSaveBody) {
    base::http::WriteError(w, 400, "bad json: http: request body too large");
    return;
  }
  auto decoded = DecodeStrict(r.body);
  if (!decoded.ok()) {
    base::http::WriteError(w, 400, "bad json: " + decoded.error().Text());
    return;
  }
  {
    // Holding the lock across both Save and on_save keeps the order of writes and applications the
    // same: a second save waits until the first has also been applied.
    std::lock_guard lock(save_mu);
    // A failed save returns before on_save, so a configuration that was not written is not
    // applied.
    if (auto saved = config::Save(deps.dir, *decoded); !saved.ok()) {
      base::http::WriteError(w, 400, saved.error().Text());
      return;
    }
    if (deps.on_save) deps.on_save(*decoded);
  }
  // Answers with the decoded configuration rather than reading it back from disk.
  WriteJSON(w, ConfigAnswer(deps, *decoded));
}

void GetAvailable(const Deps& deps, ResponseWriter& w, const Request& r) {
  // Load errors are ignored here; defaults fill an empty base URL or key variable of whatever
  // configuration Load returned.
  const config::Config cfg = config::Load(deps.dir).config;
  std::string base_url = cfg.agent.base_url;
  if (base_url.empty()) base_url = config::kDefaultBaseURL;
  std::string key_env = cfg.agent.key_env;
  if (key_env.empty()) key_env = config::kDefaultKeyEnv;

  OrderedJson api = OrderedJson::object();
  api["base_url"] = base_url;
  api["key_env"] = key_env;
  api["key_set"] = !Env(key_env).empty();
  api["models"] = OrderedJson::array();
  // Derived from the request context, so a request that ends early also cancels the listing.
  auto [ctx, cancel] = base::WithTimeout(r.ctx, kListTimeout);
  // deps.http, when set, replaces the default transport.
  base::http::Transport& transport = deps.http ? *deps.http : base::http::DefaultTransport();
  auto models = ListModels(ctx, transport, base_url, key_env);
  // A listing failure still answers 200, with an empty models list and the error text beside it.
  if (models.ok()) {
    api["models"] = *models;
  } else {
    api["error"] = models.error().Text();
  }

  OrderedJson answer = OrderedJson::object();
  // deps.cli_dirs, when set, replaces the default search directories.
  answer["clis"] = InstalledCLIs(deps.cli_dirs ? *deps.cli_dirs : DefaultCLIDirs());
  answer["api"] = std::move(api);
  WriteJSON(w, answer);
}

void GetHistory(const Deps& deps, ResponseWriter& w, const Request& r) {
  // Without a history source the answer is an empty list, not an error.
  if (!deps.history) {
    WriteJSON(w, OrderedJson::array());
    return;
  }
  const base::http::QueryValues query = r.Query();
  // An absent or unreadable count is 0, which asks for the default.
  const std::string n = query.Get("n");
  long long count = 0;
  // The whole value must be consumed: "12" gives 12, while "12x", "" or "abc" give 0 and so the
  // default.
  if (auto [end, err] = std::from_chars(n.data(), n.data() + n.size(), count);
      err != std::errc() || end != n.data() + n.size()) {
    count = 0;
  }
  // Zero and negative counts mean kDefaultHistory; larger ones are capped at kMaxHistory.
  if (count <= 0) count = kDefaultHistory;
  count = std::min<long long>(count, kMaxHistory);
  OrderedJson items = deps.history(query.Get("q"), static_cast<int>(count));
  // A source that returns anything but an array is answered with an empty list.
  if (!items.is_array()) items = OrderedJson::array();
  WriteJSON(w, items);
}

// Origin, when a browser sends it, must be this computer's own page.
bool LocalOrigin(std::string_view origin) {
  // Only lowercase scheme prefixes match here. The host, with its port removed when SplitHostPort
  // succeeds, must be a loopback host; when it fails, as for "localhost" with no port, the whole
  // rest is tested.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!origin.starts_with(scheme)) continue;
    std::string_view rest = origin.substr(scheme.size());
    // An empty host or any path, query, fragment or userinfo character refuses the origin.
    if (rest.empty() || rest.find_first_of("/?#@") != std::string_view::npos) return false;
    auto split = base::SplitHostPort(rest);
    return serve::IsLoopbackHost(split.ok() ? std::string_view(split->first) : rest);
  }
  return false;
}

// A Host value with a port is tested by its host part; otherwise the whole value is tested, and an
// empty one is refused.
bool LocalHost(std::string_view host_header) {
  std::string_view host = host_header;
  if (auto split = base::SplitHostPort(host_header); split.ok()) {
    return serve::IsLoopbackHost(split->first);
  }
  return !host.empty() && serve::IsLoopbackHost(host);
}

// Every helper program run goes through here, with the caller's context, a per-call time limit and
// at most 1 MiB of captured output.
base::ProcessOutput RunProgram(const base::Context& ctx, const std::string& program,
                               programs::Argv argv, std::chrono::seconds limit) {
  base::ProcessOptions opts(program, std::move(argv));
  opts.time_limit = limit;
  opts.max_output = size_t{1} << 20;
  return base::Process::Run(ctx, opts);
}

}  // namespace

// These encoders fix the key order of the JSON the page receives.
void to_json(OrderedJson& j, const APIModel& m) {
  j = OrderedJson::object();
  j["id"] = m.id;
  j["free"] = m.free;
}

void to_json(OrderedJson& j, const CLIInfo& c) {
  j = OrderedJson::object();
  j["id"] = c.id;
  j["name"] = c.name;
  j["path"] = c.path;
  j["models"] = c.models;
}

void to_json(OrderedJson& j, const Skill& s) {
  j = OrderedJson::object();
  j["name"] = s.name;
  j["description"] = s.description;
  j["location"] = s.location;
  j["enabled"] = s.enabled;
}

void to_json(OrderedJson& j, const Permission& p) {
  j = OrderedJson::object();
  j["name"] = p.name;
  j["granted"] = p.granted;
  j["state"] = p.state;
}

void to_json(OrderedJson& j, const Part& p) {
  j = OrderedJson::object();
  j["name"] = p.name;
  j["ok"] = p.ok;
  j["note"] = p.note;
}

base::Result<config::Config> DecodeStrict(std::string_view body) {
  ASSIGN_OR_RETURN(Json doc, base::Parse(body));
  if (!doc.is_object()) return base::Error("the configuration must be a JSON object");
  config::Config cfg;
  // Both skill lists are cleared first, so after decoding they hold only what the body sent, not
  // what a fresh Config starts with.
  cfg.skills.enabled_names.clear();
  cfg.skills.disabled.clear();
  // CheckKeys compares the request with this configuration encoded again, so a key is accepted
  // only if the configuration carries it back.
  RETURN_IF_ERROR(config::DecodeJson(doc, &cfg));
  RETURN_IF_ERROR(CheckKeys(doc, OrderedJson(cfg), ""));
  return cfg;
}

// ---- Model list ----------------------------------------------------------------------------

namespace {

// One cached listing and when it was fetched. An entry past kModelCacheTTL is not removed, only
// replaced when the next fetch succeeds.
struct CachedModels {
  std::vector<APIModel> models;
  std::chrono::steady_clock::time_point fetched;
};

// Guards the cache map; it is not held during the network fetch.
std::mutex model_cache_mu;
std::map<std::string, CachedModels>& ModelCache() {
  // Allocated once and never freed, as with KnownCLIs.
  static auto* cache = new std::map<std::string, CachedModels>();
  return *cache;
}

std::string StringAt(const Json& obj, std::string_view key) {
  const Json* v = base::FindKey(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : "";
}

base::Result<std::vector<APIModel>> DecodeModels(std::string_view body) {
  ASSIGN_OR_RETURN(Json doc, base::Parse(body));
  if (!doc.is_object()) return base::Error("model list: not a JSON object");
  const Json* data = base::FindKey(doc, "data");
  std::vector<APIModel> models;
  // A missing or null "data" gives an empty list, not an error.
  if (data == nullptr || data->is_null()) return models;
  if (!data->is_array()) return base::Error("model list: \"data\" is not a list");
  for (const Json& item : *data) {
    // A single entry that is not an object fails the whole list.
    if (!item.is_object()) return base::Error("model list: an entry is not an object");
    APIModel m{.id = StringAt(item, "id")};
    const Json* pricing = base::FindKey(item, "pricing");
    // Free means the id ends in ":free", equals one fixed id, or both prompt and completion prices
    // are the string "0"; numeric prices are not read.
    const bool priced_free = pricing != nullptr && pricing->is_object() &&
                             StringAt(*pricing, "prompt") == "0" &&
                             StringAt(*pricing, "completion") == "0";
    m.free = m.id.ends_with(":free") || m.id == "openrouter/free" || priced_free;
    models.push_back(std::move(m));
  }
  // Free models first, then by id; stable, so equal keys keep their response order: [b, a:free, a]
  // sorts to [a:free, a, b].
  base::StableSort(models, [](const APIModel& a, const APIModel& b) {
    if (a.free != b.free) return a.free;
    return a.id < b.id;
  });
  return models;
}

}  // namespace

base::Result<std::vector<APIModel>> ListModels(const base::Context& ctx,
                                               base::http::Transport& transport,
                                               std::string_view base_url,
                                               std::string_view key_env) {
  // Joins the base URL and the key variable's name, so changing either fetches again; the key's
  // value is not part of it.
  const std::string key = std::string(base_url) + "|" + std::string(key_env);
  {
    std::lock_guard lock(model_cache_mu);
    auto& cache = ModelCache();
    if (auto it = cache.find(key);
        it != cache.end() &&
        std::chrono::steady_clock::now() - it->second.fetched < kModelCacheTTL) {
      return it->second.models;
    }
  }
  // Trailing slashes are removed, so "base/v1/" and "base/v1" both request "base/v1/models".
  std::string_view trimmed = base_url;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  base::http::ClientRequest req{.url = std::string(trimmed) + "/models"};
  if (!key_env.empty()) {
    // Authorization is sent only when the named variable holds a value; otherwise the request goes
    // out without it.
    if (std::string value = Env(key_env); !value.empty()) {
      req.headers.Set("Authorization", "Bearer " + value);
    }
  }
  ASSIGN_OR_RETURN(base::http::FetchResult got,
                   base::http::Fetch(ctx, transport, req, kMaxModelsBody));
  // Any status but 200 is an error named by its status text. Failures are not cached, so the next
  // call tries again.
  if (got.status != 200) {
    return base::Error("the server answered " + std::string(base::http::StatusText(got.status)));
  }
  ASSIGN_OR_RETURN(std::vector<APIModel> models, DecodeModels(got.body));
  // The lock is taken again only to store, so two concurrent misses both fetch and the later store
  // wins.
  std::lock_guard lock(model_cache_mu);
  ModelCache()[key] = CachedModels{models, std::chrono::steady_clock::now()};
  return models;
}

// ---- Programs, skills, permissions, health -------------------------------------------------

namespace {

std::string FindCLI(std::string_view id, const std::vector<std::string>& dirs) {
  // PATH is searched first; then each directory with ".exe", ".cmd" and ".bat" appended, and the
  // first existing non-directory wins. "" means not found.
  if (auto found = base::LookPath(id); found.ok()) return *found;
  for (const std::string& dir : dirs) {
    for (std::string_view ext : {".exe", ".cmd", ".bat"}) {
      const std::string path = base::JoinPath(dir, std::string(id) + std::string(ext));
      auto info = base::Stat(path);
      if (info.ok() && !info->is_dir) return path;
    }
  }
  return "";
}

}  // namespace

// Reported in KnownCLIs order; programs that are not found are left out.
std::vector<CLIInfo> InstalledCLIs(const std::vector<std::string>& dirs) {
  std::vector<CLIInfo> found;
  for (const KnownCLI& known : KnownCLIs()) {
    std::string path = FindCLI(known.id, dirs);
    if (path.empty()) continue;
    found.push_back({std::string(known.id), std::string(known.name), path, known.models});
  }
  return found;
}

std::vector<std::string> DefaultCLIDirs() {
  auto home = base::HomeDir();
  // Without a home directory, FindCLI only searches PATH.
  if (!home.ok() || home->empty()) return {};
  std::vector<std::string> dirs;
  for (std::string_view rel : {".local/bin", ".claude/local", ".opencode/bin", ".npm-global/bin"}) {
    dirs.push_back(base::JoinPath(*home, rel));
  }
  dirs.emplace_back("/opt/homebrew/bin");
  dirs.emplace_back("/usr/local/bin");
  // When APPDATA is set, the npm folder under it is searched too.
  if (std::string appdata = Env("APPDATA"); !appdata.empty()) {
    dirs.push_back(base::JoinPath(appdata, "npm"));
  }
  return dirs;
}

std::vector<Skill> ListSkills(const config::Config& config) {
  std::vector<std::string> dirs;
  for (const std::string& dir : config::ExpandAll(config.skills.dirs)) {
    // Only paths that exist as directories after expansion are passed to the skill listing.
    auto info = base::Stat(dir);
    if (info.ok() && info->is_dir) dirs.push_back(dir);
  }
  const std::set<std::string> enabled(config.skills.enabled_names.begin(),
                                      config.skills.enabled_names.end());
  quorvex::SkillInventory inventory = quorvex::ListSkills(dirs, {}, {}, 0);
  std::map<std::string, Skill> by_name;
  for (const quorvex::SkillInfo& info : inventory.skills) {
    // When two directories hold a skill of the same name, the first one listed wins. The map then
    // yields skills sorted by name, each enabled only when its name is in enabled_names.
    if (by_name.contains(info.name)) continue;
    by_name.emplace(info.name,
                    Skill{info.name, info.description, info.location, enabled.contains(info.name)});
  }
  std::vector<Skill> skills;
  for (auto& [name, skill] : by_name) skills.push_back(std::move(skill));
  return skills;
}

std::vector<Permission> Permissions(const base::Context& ctx, const std::string& hux) {
  // Standard output is parsed whatever the exit status, so a failed run yields whatever parses
  // from it, possibly nothing.
  base::ProcessOutput out =
      RunProgram(ctx, hux, programs::hux::PermissionCheck(), std::chrono::seconds(10));
  std::vector<Permission> list;
  for (const programs::hux::Permission& p : programs::hux::ParsePermissions(out.stdout_text)) {
    list.push_back({p.name, p.granted, p.state});
  }
  return list;
}

void Grant(const base::Context& ctx, const std::string& hux, std::string_view kind) {
  // Any kind containing "screen" in any case, such as "ScreenRecording", requests the screen
  // permission; every other non-empty kind requests accessibility.
  const bool screen = base::ToLowerASCII(kind).find("screen") != std::string::npos;
  (void)RunProgram(ctx, hux, programs::hux::PermissionRequest(screen ? "screen" : "accessibility"),
                   std::chrono::seconds(20));
}

// With no kind, every permission is requested in one run, under a longer 60 s limit.
void GrantAll(const base::Context& ctx, const std::string& hux) {
  (void)RunProgram(ctx, hux, programs::hux::PermissionRequest(), std::chrono::seconds(60));
}

std::vector<Part> ParseAccounts(std::string_view output) {
  static const std::map<std::string, std::string, std::less<>> kProviders = {
      {"google", "Google"}, {"ms", "Microsoft"}, {"whatsapp", "WhatsApp"}, {"github", "GitHub"}};
  std::vector<Part> parts;
  std::map<std::string, size_t> index;  // first field -> position in parts
  for (const std::string& line : base::Split(output, "\n")) {
    std::vector<std::string> fields = base::Fields(line);
    // Lines with fewer than two whitespace-separated fields are skipped.
    if (fields.size() < 2) continue;
    const std::string& first = fields[0];
    const size_t colon = first.find(':');
    // The first field must contain a colon, and a "HANDLE" header row is skipped.
    if (colon == std::string::npos || first == "HANDLE") continue;
    // Rows whose status field is "gh" or "wacli" are skipped.
    if (fields[1] == "gh" || fields[1] == "wacli") continue;
    Part part;
    // A prefix found in kProviders is replaced by its display name and joined to the rest with a
    // middle dot; an unknown prefix keeps the whole first field as the name.
    auto provider = kProviders.find(std::string_view(first).substr(0, colon));
    part.name = provider == kProviders.end()
                    ? first
                    : provider->second + " \u00b7 " + first.substr(colon + 1);
    // Any status other than "ok" becomes the note itself, so "expired" gives ok false and note
    // "expired".
    part.ok = fields[1] == "ok";
    part.note = part.ok ? "signed in" : fields[1];
    // A repeated first field replaces the earlier row in place: the last status wins and the first
    // position is kept.
    if (auto it = index.find(first); it != index.end()) {
      parts[it->second] = std::move(part);
    } else {
      index.emplace(first, parts.size());
      parts.push_back(std::move(part));
    }
  }
  return parts;
}

std::vector<Part> Health(const base::Context& ctx, const std::string& hux, const std::string& zum) {
  std::vector<Part> parts;
  constexpr char kHux[] = "hux (this computer)";
  // On success the trimmed version output goes into the note; any failure of the run is reported
  // as not installed.
  base::ProcessOutput version =
      RunProgram(ctx, hux, programs::hux::Version(), std::chrono::seconds(5));
  if (version.status.ok()) {
    parts.push_back({kHux, true, "version " + std::string(base::TrimSpace(version.stdout_text))});
  } else {
    parts.push_back({kHux, false, "not installed: Vesk can't read or act on this computer"});
  }
  base::ProcessOutput accounts =
      RunProgram(ctx, zum, programs::zum::AccountsCheck(), std::chrono::seconds(30));
  // zum counts as not installed only when it failed and printed nothing; a failing run with output
  // still has its account rows parsed.
  if (!accounts.status.ok() && base::TrimSpace(accounts.stdout_text).empty()) {
    parts.push_back({"zum (mail, calendar, WhatsApp, GitHub)", false, "not installed"});
    return parts;
  }
  for (Part& p : ParseAccounts(accounts.stdout_text)) parts.push_back(std::move(p));
  return parts;
}

// ---- The handler ---------------------------------------------------------------------------

base::http::Handler Handler(Deps deps) {
  // Empty program names are filled before Deps is shared, so every route sees the same hux and
  // zum.
  if (deps.hux.empty()) deps.hux = programs::hux::Program(programs::hux::BinFromEnv());
  if (deps.zum.empty()) deps.zum = std::string(programs::zum::kName);
  auto d = std::make_shared<const Deps>(std::move(deps));
  // One mutex per Handler call, shared by its PUT route, so saves through one handler are
  // serialized.
  auto save_mu = std::make_shared<std::mutex>();

  base::http::Router api;
  api.Handle("GET /settings/api/config", [d](ResponseWriter& w, Request&) { GetConfig(*d, w); });
  api.Handle("PUT /settings/api/config",
             [d, save_mu](ResponseWriter& w, Request& r) { PutConfig(*d, *save_mu, w, r); });
  api.Handle("GET /settings/api/skills", [d](ResponseWriter& w, Request&) {
    // Skills are listed from the configuration currently on disk, with load errors ignored.
    WriteJSON(w, ListSkills(config::Load(d->dir).config));
  });
  api.Handle("GET /settings/api/permissions",
             [d](ResponseWriter& w, Request& r) { WriteJSON(w, Permissions(r.ctx, d->hux)); });
  api.Handle("POST /settings/api/permissions/grant", [d](ResponseWriter& w, Request& r) {
    const std::string kind = r.Query().Get("kind");
    if (kind.empty()) {
      GrantAll(r.ctx, d->hux);
    } else {
      Grant(r.ctx, d->hux, kind);
    }
    // After the request, the permission state is read again and returned, so the page shows the
    // outcome.
    WriteJSON(w, Permissions(r.ctx, d->hux));
  });
  api.Handle("GET /settings/api/health",
             [d](ResponseWriter& w, Request& r) { WriteJSON(w, Health(r.ctx, d->hux, d->zum)); });
  api.Handle("GET /settings/api/available",
             [d](ResponseWriter& w, Request& r) { GetAvailable(*d, w, r); });
  api.Handle("GET /settings/api/history",
             [d](ResponseWriter& w, Request& r) { GetHistory(*d, w, r); });

  // Built once; as in RequireBearer, an empty token refuses every API request instead of matching
  // a bare "Bearer ".
  const std::string expected = "Bearer " + d->token;
  base::http::Router root;
  // The page needs no token. Its headers forbid framing, referrers and caching, and limit scripts
  // and styles to inline code and connections to the page's own origin.
  auto page = [](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.Header().Set("Content-Security-Policy",
                   "default-src 'self'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                   "connect-src 'self'");
    w.Header().Set("X-Frame-Options", "DENY");
    w.Header().Set("Referrer-Policy", "no-referrer");
    w.Header().Set("Cache-Control", "no-store");
    w.WriteHeader(200);
    (void)w.Write(PageHTML());
  };
  root.Handle("GET /settings", page);
  // {$} matches only "/settings/" itself, so other paths under /settings/ outside the API get the
  // router's 404.
  root.Handle("GET /settings/{$}", page);
  // The token is checked before the API router picks a route, so unknown API paths also need it.
  root.Handle("/settings/api/", [d, expected, api](ResponseWriter& w, Request& r) {
    if (d->token.empty() || !base::ConstantTimeEqual(r.headers.GetOr("Authorization"), expected)) {
      base::http::WriteError(w, 401, kBadToken);
      return;
    }
    api(w, r);
  });

  // The loopback check wraps everything, the page included, and runs before the token check, in
  // addition to any guard placed around this handler.
  return [root](ResponseWriter& w, Request& r) {
    const std::optional<std::string> origin = r.headers.Get("Origin");
    if (!LocalHost(r.headers.GetOr("Host")) || (origin && !LocalOrigin(*origin))) {
      base::http::WriteError(w, 403, kNotLocal);
      return;
    }
    root(w, r);
  };
}

}  // namespace vesk::settings
