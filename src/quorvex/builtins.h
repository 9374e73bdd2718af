// The built-in coding tools: the setting that switches them on, the environment they share
// (shell, base directory, confinement, kill grace, background shells), the file tools `read`,
// `write`, `edit`, `grep`, `glob` and (when switched on) `notebook_edit`, the patch tool
// `apply_patch`, the shell tools `bash`, `bash_output` and `kill_shell`, and `webfetch`,
// `websearch`, `question` and `todowrite`. Stopping
// a command stops its whole process group: a polite signal first, the forceful one after the kill
// grace.
//
// Every built-in tool reports failure as an error result whose text starts with the tool's name
// and a colon ("read: path is required"); none returns an error value. Paths given to a tool
// resolve against the base directory; with confinement on, a path that leaves it (through "..",
// an absolute path or a symbolic link pointing out) is refused.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "quorvex/records.h"
#include "quorvex/tool.h"

namespace quorvex {

class BackgroundShells;

// One hit of a web search.
struct WebSearchResult {
  std::string title;
  std::string url;
  std::string snippet;
};
// The host's web search: the run's context, the query and the most results wanted.
using WebSearchFunc = std::function<base::Result<std::vector<WebSearchResult>>(
    const base::Context& ctx, const std::string& query, int limit)>;

// The builtins setting in its record form.
struct BuiltinsConfig {
  std::optional<bool> enabled;        // false switches every built-in tool off
  std::optional<bool> disabled;       // true switches every built-in tool off; checked first
  std::map<std::string, bool> tools;  // a name mapped to false is left out
  // Shell program and its leading arguments; the command is appended as the last argument.
  std::vector<std::string> shell;
  std::string base_dir;              // JSON `baseDir`: what relative paths resolve against
  bool confine_to_base_dir = false;  // JSON `confineToBaseDir`
  int64_t kill_grace_ms = 0;         // JSON `killGraceMs`; 0 or less means 2000
  bool notebook_edit = false;        // JSON `notebookEdit`: adds the `notebook_edit` tool
  // When set, `bash` gains `run_in_background` and `bash_output` and `kill_shell` exist. Not
  // part of the JSON form.
  std::shared_ptr<BackgroundShells> background;
  // When set, the `websearch` tool exists. Not part of the JSON form.
  WebSearchFunc web_search;
};

// The builtins setting: absent (every built-in tool, default environment), a boolean, a record,
// a shared record (a null one counts as absent) or a decoded JSON object with the record's keys
// (a decoded JSON boolean counts as that boolean).
using BuiltinsSetting =
    std::variant<std::monostate, bool, Json, BuiltinsConfig, std::shared_ptr<const BuiltinsConfig>>;

// The environment the tools made by one call share.
struct BuiltinEnv {
  std::vector<std::string> shell;
  std::string shell_err;  // why shell detection failed, when it did
  std::string base_dir;
  bool confine = false;
  int64_t kill_grace_ms = 2000;
  bool notebook = false;
  std::shared_ptr<BackgroundShells> bg;
  WebSearchFunc web_search;

  // The base directory, else the process's current directory, else ".".
  std::string Dir() const;
  // `path` resolved against the base directory; with confinement, refused when it names a
  // reserved device or resolves (links followed, as far as the path exists) outside the base.
  // The result is the joined path, not the canonical one.
  base::Result<std::string> ResolvePath(std::string_view path) const;
  // The shell's arguments joined by spaces, or "" when detection failed.
  std::string ShellLabel() const;
};

// Background shell commands started by `bash` with `run_in_background`, under ids "bg1", "bg2"
// and so on, never reused. Jobs stay listed after they end. Owned by whoever owns the builtins
// setting; a command still running when the registry goes keeps running until it ends.
//
// Thread safety: every method may be called from any thread.
class BackgroundShells {
 public:
  BackgroundShells();
  ~BackgroundShells();
  BackgroundShells(const BackgroundShells&) = delete;
  BackgroundShells& operator=(const BackgroundShells&) = delete;

  struct Job;
  // Starts `command` through `shell` in `dir`; `grace` is the wait between the polite and the
  // forceful stop of its process group.
  base::Result<std::shared_ptr<Job>> Start(const std::vector<std::string>& shell,
                                           const std::string& command, const std::string& dir,
                                           base::Duration grace);
  std::shared_ptr<Job> Get(std::string_view id) const;

 private:
  mutable std::mutex mu_;
  int64_t next_ = 0;
  std::map<std::string, std::shared_ptr<Job>, std::less<>> jobs_;
};

// The environment a setting describes. Detects a shell when none is configured; a failed
// detection is kept in `shell_err`, not returned.
BuiltinEnv NewBuiltinEnv(const BuiltinsSetting& setting);

// Whether the setting switches built-in tools on.
bool BuiltinsEnabled(const BuiltinsSetting& setting);

// The built-in tools the setting switches on, in their fixed order. Fails with the no-shell
// message when `bash` is kept and no shell is configured or found.
base::Result<std::vector<Tool>> SelectBuiltinsChecked(const BuiltinsSetting& setting);

// Every built-in tool the setting's environment allows, unfiltered.
std::vector<Tool> CreateBuiltinToolsWith(const BuiltinsSetting& setting);

// The shell argument list, or the detection error.
base::Result<std::vector<std::string>> BuiltinShell(const BuiltinsSetting& setting);

// The names of the always-present built-in tools, which relay tools may never take.
const std::set<std::string, std::less<>>& BuiltinToolNames();

// The anchored RE2 pattern of a glob: "**" matches anything (with the "/" after it, so it may
// match nothing), "*" anything but "/", "?" one character but "/"; no classes or braces.
std::string GlobToRegExp(std::string_view glob);

// Whether `path` matches `glob`: the last element of the path when the glob has no "/", else
// the whole path with backslashes read as "/".
bool MatchGlob(std::string_view path, std::string_view glob);

// The regular files under `root`, depth first in lexical order, leaving out directories named
// `node_modules` or `.git` below the root; entries that cannot be read are skipped.
std::vector<std::string> WalkBuiltinFiles(const std::string& root);

}  // namespace quorvex
