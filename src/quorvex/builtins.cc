/*
 * Turns a builtins setting, whichever form it takes, into one shared tool environment and the list
 * of built-in tools, and holds the helpers those tools use. NewBuiltinEnv reads the setting and
 * detects a shell when none is given. CreateBuiltinToolsWith hands that one environment to every
 * tool it makes. SelectBuiltinsChecked adds the on/off check, drops tools switched off by name and
 * refuses a kept bash with no shell. Confinement runs on each ResolvePath call, which
 * canonicalises base and target from their nearest existing ancestors and compares them by path
 * element.
 */
#include "quorvex/builtins.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <utility>

#include <re2/re2.h>

#include "base/fs.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "quorvex/builtins_internal.h"

namespace quorvex {

using base::IsAbsPath;
using builtins::RealPath;

namespace {

// The config a setting holds as a record, or null.
const BuiltinsConfig* configOf(const BuiltinsSetting& setting) {
  // A shared record holding null yields null here, so it reads as an absent setting.
  if (const auto* c = std::get_if<BuiltinsConfig>(&setting)) return c;
  if (const auto* p = std::get_if<std::shared_ptr<const BuiltinsConfig>>(&setting)) {
    return p->get();
  }
  return nullptr;
}

// The setting's decoded JSON object, or null.
const Json* objectOf(const BuiltinsSetting& setting) {
  const Json* j = std::get_if<Json>(&setting);
  return j != nullptr && j->is_object() ? j : nullptr;
}

// A value that is not a JSON boolean, such as "true" or 1, counts as absent, so the caller's
// default applies.
std::optional<bool> boolKey(const Json& object, const char* key) {
  if (!object.contains(key)) return std::nullopt;
  const Json& v = object.at(key);
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}

// The first candidate whose program is on the search path, or the no-shell message.
base::Result<std::vector<std::string>> detectShell() {
  // Only the first element of each candidate, the program, is looked up; the rest are its
  // arguments. The error names every program tried.
  std::vector<std::string> tried;
  for (auto& candidate : builtins::ShellCandidates()) {
    if (base::LookPath(candidate.front()).ok()) return candidate;
    tried.push_back(candidate.front());
  }
  return base::Error("no shell interpreter found (tried: " + base::Join(tried, ", ") +
                     "); set Builtins.Shell, or disable the bash builtin with "
                     "Builtins.Tools{\"bash\": false}");
}

// Looks only at the last element, cut at its first dot, trimmed and read without case, so
// "sub/nul.txt", "Con" and "COM1.log" count while "COM0" and "console" do not. The check runs on
// every platform.
bool reservedDevice(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  last = last.substr(0, last.find('.'));
  std::string name(base::TrimSpace(last));
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (name == "CON" || name == "PRN" || name == "AUX" || name == "NUL") return true;
  return name.size() == 4 && (name.starts_with("COM") || name.starts_with("LPT")) &&
         name[3] >= '1' && name[3] <= '9';
}

// `real` (a path the system has resolved) followed by `rest`, walked the way the system walks
// it once the missing folders have been made: ".." steps up from where the walk is, not from
// the text before it, and every element that exists has its links resolved.
std::string walkRest(std::string real, std::string_view rest) {
  // Example: with real "/a" and rest "b/../c", "/a/b" does not resolve and stays, ".." returns to
  // "/a", and the result is "/a/c"; but if "/a/b" is a link to "/x/y", the ".." lands in "/x" and
  // the result is "/x/c".
  for (const std::string& elem : base::Split(rest, "/")) {
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      size_t slash = real.find_last_of('/');
      if (slash != std::string::npos) real = slash == 0 ? "/" : real.substr(0, slash);
      continue;
    }
    real = real.ends_with('/') ? real + elem : real + "/" + elem;
    if (auto r = RealPath(real); r.ok()) real = std::move(*r);
  }
  return real;
}

// The path made absolute with its links resolved as far as it exists: the real path of the
// nearest existing ancestor, then the rest walked element by element, so ".." below a folder
// that does not exist yet cannot climb out unnoticed. Every separator is read as '/' first, so
// "..\\x" on Windows climbs as "../x" does.
base::Result<std::string> canonicalPath(std::string_view path) {
  std::string abs = builtins::ForwardSlashes(
      IsAbsPath(path) ? std::string(path) : base::JoinPath(builtins::CurrentDir(), path));
  if (abs.empty() || !IsAbsPath(abs)) return base::Error("cannot make " + abs + " absolute");
  std::string cur = abs;
  std::string rest;
  // Strips trailing elements into `rest` until what is left resolves. With only "/base" existing,
  // "/base/new/../../etc" resolves "/base" and walks the rest to "/etc", which the containment
  // check then refuses.
  while (true) {
    auto real = RealPath(cur);
    if (real.ok()) return rest.empty() ? *real : walkRest(std::move(*real), rest);
    size_t slash = cur.find_last_of('/');
    // Nothing up to the root resolves, so the path is only cleaned as text.
    if (slash == std::string::npos || cur == "/") return base::CleanPath(abs);
    std::string last = cur.substr(slash + 1);
    rest = rest.empty() ? last : last + "/" + rest;
    cur = slash == 0 ? "/" : cur.substr(0, slash);
  }
}

// The character after the prefix must be a separator, so "/base2" is not inside "/base"; a base of
// "/" contains every path.
bool inside(const std::string& base, const std::string& target) {
  if (target == base || base == "/") return true;
  return target.size() > base.size() && target.starts_with(base) && target[base.size()] == '/';
}

}  // namespace

std::string BuiltinEnv::Dir() const {
  if (!base_dir.empty()) return base_dir;
  std::string cwd = builtins::CurrentDir();
  return cwd.empty() ? "." : cwd;
}

// Without confinement the joined path is returned with no further check, so absolute paths reach
// anywhere. With it, the device check runs on the joined text first, then base and target are both
// canonicalised on every call.
base::Result<std::string> BuiltinEnv::ResolvePath(std::string_view given) const {
  // A NUL byte would cut the path short at the system call, so the file touched would not be
  // the one checked here.
  if (given.find('\0') != std::string_view::npos) {
    return base::Error("path contains a NUL byte");
  }
  if (confine && base_dir.empty()) {
    return base::Error("confineToBaseDir is set but baseDir is empty");
  }
  std::string path(given);
  if (!base_dir.empty() && !IsAbsPath(path)) path = base::JoinPath(base_dir, path);
  if (!confine) return path;
  if (reservedDevice(path)) {
    return base::Error(std::string(given) +
                       " names a reserved device, which is not a file inside " + base_dir);
  }
  auto base = canonicalPath(base_dir);
  if (!base.ok()) {
    return base::Error("cannot canonicalise baseDir " + base_dir + ": " + base.error().Text());
  }
  auto target = canonicalPath(path);
  if (!target.ok()) {
    return base::Error("cannot canonicalise " + std::string(given) + ": " + target.error().Text());
  }
  if (!inside(*base, *target)) {
    return base::Error(std::string(given) + " resolves outside baseDir " + base_dir);
  }
  return path;
}

std::string BuiltinEnv::ShellLabel() const { return base::Join(shell, " "); }

// The record form is copied as is; the JSON form skips keys of the wrong type and non-string shell
// elements, and never sets background shells or web search. killGraceMs 1500.7 truncates to 1500,
// while 0, a negative or an out-of-range number falls back to 2000.
BuiltinEnv NewBuiltinEnv(const BuiltinsSetting& setting) {
  BuiltinEnv env;
  int64_t grace = 0;
  if (const BuiltinsConfig* c = configOf(setting)) {
    env.shell = c->shell;
    env.base_dir = c->base_dir;
    env.confine = c->confine_to_base_dir;
    grace = c->kill_grace_ms;
    env.notebook = c->notebook_edit;
    env.bg = c->background;
    env.web_search = c->web_search;
  } else if (const Json* o = objectOf(setting)) {
    if (o->contains("shell") && o->at("shell").is_array()) {
      for (const Json& v : o->at("shell")) {
        if (v.is_string()) env.shell.push_back(v.get<std::string>());
      }
    }
    if (o->contains("baseDir") && o->at("baseDir").is_string()) {
      env.base_dir = o->at("baseDir").get<std::string>();
    }
    env.confine = boolKey(*o, "confineToBaseDir").value_or(false);
    env.notebook = boolKey(*o, "notebookEdit").value_or(false);
    if (o->contains("killGraceMs")) {
      const Json& g = o->at("killGraceMs");
      if (g.is_number_integer()) {
        grace = g.get<int64_t>();
      } else if (g.is_number_float()) {
        double d = std::trunc(g.get<double>());
        if (std::isfinite(d) && d > -9.2e18 && d < 9.2e18) grace = static_cast<int64_t>(d);
      }
    }
  }
  env.kill_grace_ms = grace > 0 ? grace : 2000;
  // Detection runs only when no shell is configured, and a failure is recorded rather than
  // returned, so the other tools can still be built.
  if (env.shell.empty()) {
    auto detected = detectShell();
    if (detected.ok()) {
      env.shell = std::move(*detected);
    } else {
      env.shell_err = detected.error().Text();
    }
  }
  return env;
}

// Checks in order: a plain boolean, a JSON boolean, then the record or object, where "disabled"
// true beats "enabled", so {"enabled": true, "disabled": true} is off. Any other form, including
// no setting, a null shared record or a JSON array, means on.
bool BuiltinsEnabled(const BuiltinsSetting& setting) {
  if (const bool* b = std::get_if<bool>(&setting)) return *b;
  // A decoded JSON boolean (the `builtins` section of an MCP object) reads as the boolean.
  if (const Json* j = std::get_if<Json>(&setting); j != nullptr && j->is_boolean()) {
    return j->get<bool>();
  }
  if (const BuiltinsConfig* c = configOf(setting)) {
    if (c->disabled.value_or(false)) return false;
    return c->enabled.value_or(true);
  }
  if (const Json* o = objectOf(setting)) {
    if (boolKey(*o, "disabled").value_or(false)) return false;
    return boolKey(*o, "enabled").value_or(true);
  }
  return true;
}

// Each call builds a fresh environment, so shell detection repeats. The ten unconditional tools
// come first in a fixed order, the same names as BuiltinToolNames; background, web search and
// notebook tools follow only when their parts are configured.
std::vector<Tool> CreateBuiltinToolsWith(const BuiltinsSetting& setting) {
  auto env = std::make_shared<const BuiltinEnv>(NewBuiltinEnv(setting));
  std::vector<Tool> tools;
  auto add = [&](Tool tool, ToolHints hints) {
    tool.hints = hints;
    tools.push_back(std::move(tool));
  };
  add(builtins::MakeBash(env), {.destructive = true, .open_world = true});
  add(builtins::MakeRead(env), {.read_only = true});
  add(builtins::MakeWrite(env), {.destructive = true});
  add(builtins::MakeEdit(env), {.destructive = true});
  add(builtins::MakeGrep(env), {.read_only = true});
  add(builtins::MakeGlob(env), {.read_only = true});
  add(builtins::MakeWebFetch(env), {.read_only = true, .open_world = true});
  add(builtins::MakeQuestion(env), {.read_only = true});
  add(builtins::MakeApplyPatch(env), {.destructive = true});
  add(builtins::MakeTodoWrite(env), {.read_only = true});
  if (env->bg) {
    add(builtins::MakeBashOutput(env), {.read_only = true});
    add(builtins::MakeKillShell(env), {.destructive = true});
  }
  if (env->web_search) add(builtins::MakeWebSearch(env), {.read_only = true, .open_world = true});
  if (env->notebook) add(builtins::MakeNotebookEdit(env), {.destructive = true});
  return tools;
}

base::Result<std::vector<std::string>> BuiltinShell(const BuiltinsSetting& setting) {
  BuiltinEnv env = NewBuiltinEnv(setting);
  if (!env.shell.empty()) return env.shell;
  if (!env.shell_err.empty()) return base::Error(env.shell_err);
  return std::vector<std::string>{"sh", "-c"};
}

// Switches can only remove: a name absent from the map keeps its tool, and switching on a tool the
// environment lacks, such as websearch without a search function, adds nothing. Non-boolean JSON
// switch values are ignored. The shell check comes after filtering, so {"bash": false} avoids the
// no-shell error; it builds a second environment and detects again.
base::Result<std::vector<Tool>> SelectBuiltinsChecked(const BuiltinsSetting& setting) {
  if (!BuiltinsEnabled(setting)) return std::vector<Tool>{};
  std::map<std::string, bool> switches;
  if (const BuiltinsConfig* c = configOf(setting)) {
    switches = c->tools;
  } else if (const Json* o = objectOf(setting)) {
    if (o->contains("tools") && o->at("tools").is_object()) {
      for (const auto& [name, on] : o->at("tools").items()) {
        if (on.is_boolean()) switches[name] = on.get<bool>();
      }
    }
  }
  std::vector<Tool> kept;
  for (Tool& tool : CreateBuiltinToolsWith(setting)) {
    auto it = switches.find(tool.name);
    if (it == switches.end() || it->second) kept.push_back(std::move(tool));
  }
  bool has_bash =
      std::any_of(kept.begin(), kept.end(), [](const Tool& t) { return t.name == "bash"; });
  if (has_bash) {
    auto shell = BuiltinShell(setting);
    if (!shell.ok()) return shell.error();
  }
  return kept;
}

const std::set<std::string, std::less<>>& BuiltinToolNames() {
  static const std::set<std::string, std::less<>> kNames = {
      "bash", "read",     "write",    "edit",        "grep",
      "glob", "webfetch", "question", "apply_patch", "todowrite"};
  return kNames;
}

std::string GlobToRegExp(std::string_view glob) {
  std::string re = "^";
  for (size_t i = 0; i < glob.size(); ++i) {
    char c = glob[i];
    if (c == '*') {
      if (i + 1 < glob.size() && glob[i + 1] == '*') {
        re += ".*";
        ++i;
        if (i + 1 < glob.size() && glob[i + 1] == '/') ++i;
      } else {
        re += "[^/]*";
      }
    } else if (c == '?') {
      re += "[^/]";
    } else if (std::string_view("\\^$.|+()[]{}").find(c) != std::string_view::npos) {
      re += '\\';
      re += c;
    } else {
      re += c;
    }
  }
  re += "$";
  return re;
}

bool MatchGlob(std::string_view path, std::string_view glob) {
  RE2::Options opts;
  opts.set_dot_nl(true);
  opts.set_log_errors(false);
  RE2 re(GlobToRegExp(glob), opts);
  if (!re.ok()) return false;
  if (glob.find('/') == std::string_view::npos) {
    size_t slash = path.find_last_of("/\\");
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return RE2::FullMatch(last, re);
  }
  std::string whole(path);
  std::replace(whole.begin(), whole.end(), '\\', '/');
  return RE2::FullMatch(whole, re);
}

std::vector<std::string> WalkBuiltinFiles(const std::string& root) {
  std::vector<std::string> files;
  // Unreadable entries are passed over without stopping the walk; the root itself is never
  // skipped, even when it is named .git.
  base::Walk(root, [&](const base::WalkEntry& e) {
    if (e.error) return base::WalkAction::kContinue;
    if (e.info.is_dir) {
      bool skip = e.path != root && (e.info.name == "node_modules" || e.info.name == ".git");
      return skip ? base::WalkAction::kSkipDir : base::WalkAction::kContinue;
    }
    if (e.info.is_regular) files.push_back(e.path);
    return base::WalkAction::kContinue;
  });
  return files;
}

namespace builtins {

// Non-object arguments, a missing key or a non-string value give nothing; an empty string comes
// back as is, so callers check emptiness themselves.
std::optional<std::string> ArgString(const Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<double> ArgNumber(const Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<int64_t> ArgInt(const Json& args, std::string_view key) {
  auto d = ArgNumber(args, key);
  if (!d || !std::isfinite(*d)) return std::nullopt;
  double t = std::trunc(*d);
  if (t > 9.2e18) return INT64_MAX;
  if (t < -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(t);
}

// A missing or empty path falls back to the environment's directory without passing through
// ResolvePath; any other path goes through confinement.
base::Result<std::string> DirArg(const Json& args, const BuiltinEnv& env) {
  auto path = ArgString(args, "path");
  if (path && !path->empty()) return env.ResolvePath(*path);
  return env.Dir();
}

ToolResult Ok(std::string text, Json metadata) {
  return ToolResult{.output = std::move(text), .is_error = false, .metadata = std::move(metadata)};
}

ToolResult Err(std::string text, Json metadata) {
  return ToolResult{.output = std::move(text), .is_error = true, .metadata = std::move(metadata)};
}

// The returned callable never yields an error value: null arguments become an empty object so
// bodies can look up keys, and any exception becomes an error result prefixed with the tool name,
// "unknown fault" when it is not a std::exception.
ToolExecute Builtin(std::string name, Body body) {
  return [name = std::move(name), body = std::move(body)](
             const Json& args, ToolContext& tc) -> base::Result<ToolResult> {
    static const Json kEmpty = Json::object();
    try {
      return body(args.is_null() ? kEmpty : args, tc);
    } catch (const std::exception& e) {
      return Err(name + ": " + e.what());
    } catch (...) {
      return Err(name + ": unknown fault");
    }
  };
}

// Every tool schema made here rejects properties it does not list.
Json Schema(Json properties, std::vector<std::string> required) {
  return Json{{"type", "object"},
              {"properties", std::move(properties)},
              {"required", std::move(required)},
              {"additionalProperties", false}};
}

Json Prop(std::string_view type, std::string_view description) {
  return Json{{"type", type}, {"description", description}};
}

}  // namespace builtins
}  // namespace quorvex
