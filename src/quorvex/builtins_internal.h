// What the built-in tools share inside the library: argument helpers, result shapes, the wrapper
// that turns a tool body into a `Tool`, each tool's maker, and the platform's path and shell
// rules (builtins_posix.cc).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "quorvex/builtins.h"
#include "quorvex/tool.h"

namespace quorvex::builtins {

using EnvPtr = std::shared_ptr<const BuiltinEnv>;

// The value of `key` when it is a string.
std::optional<std::string> ArgString(const Json& args, std::string_view key);
// The value of `key` when it is a number of any JSON kind.
std::optional<double> ArgNumber(const Json& args, std::string_view key);
// The value of `key` as a whole number truncated toward zero, when it is a number.
std::optional<int64_t> ArgInt(const Json& args, std::string_view key);
// `ResolvePath` of a non-empty string `path` argument, else the environment's directory.
base::Result<std::string> DirArg(const Json& args, const BuiltinEnv& env);

ToolResult Ok(std::string text, Json metadata = nullptr);
ToolResult Err(std::string text, Json metadata = nullptr);

using Body = std::function<ToolResult(const Json& args, ToolContext& tc)>;
// The `Execute` of a tool: missing arguments become an empty object, and a fault raised inside
// the body becomes the error result "<name>: <fault>".
ToolExecute Builtin(std::string name, Body body);

// A JSON-schema object with `properties`, `required` and no additional properties.
Json Schema(Json properties, std::vector<std::string> required);
// A property of `type` with `description`.
Json Prop(std::string_view type, std::string_view description);

// Replaces the file at `path` with `data` through a temporary file renamed over it, making
// missing parent directories (0755). An existing file keeps its mode, a new one gets 0644; a
// link is written through to its target.
base::Result<void> ReplaceFile(const std::string& path, std::string_view data);
// The path a change record shows: relative to the base directory when `resolved` lies under it,
// else `given`; "/" separators either way.
std::string DiffPath(const BuiltinEnv& env, std::string_view given, const std::string& resolved);

// The file tools, the notebook tool and the patch tool.
Tool MakeRead(EnvPtr env);
Tool MakeWrite(EnvPtr env);
Tool MakeEdit(EnvPtr env);
Tool MakeGrep(EnvPtr env);
Tool MakeGlob(EnvPtr env);
Tool MakeApplyPatch(EnvPtr env);
Tool MakeNotebookEdit(EnvPtr env);
// The shell tools.
Tool MakeBash(EnvPtr env);
Tool MakeBashOutput(EnvPtr env);
Tool MakeKillShell(EnvPtr env);
// The web, question and to-do tools.
Tool MakeWebFetch(EnvPtr env);
Tool MakeWebSearch(EnvPtr env);
Tool MakeQuestion(EnvPtr env);
Tool MakeTodoWrite(EnvPtr env);
// `html` as plain text: script and style blocks and every tag removed, blanks before line ends
// dropped, runs of blank lines cut to one, the ends trimmed.
std::string StripHTML(std::string_view html);

// Platform rules.
// The final path of an existing file or directory, links resolved.
base::Result<std::string> RealPath(const std::string& path);
// The process's current directory, or "" when it cannot be found.
std::string CurrentDir();
// Creates the missing parent directories of `path` with mode 0755; failures are left for the
// write that follows to report.
void MakeParents(const std::string& path);
// `path` with each separator of this platform written as '/' (on Windows '\\' separates too).
std::string ForwardSlashes(std::string path);
// The shell candidates in the order tried; each is a program and its leading arguments.
std::vector<std::vector<std::string>> ShellCandidates();
// The path separator of this platform.
inline constexpr char kSeparator = '/';

}  // namespace quorvex::builtins
