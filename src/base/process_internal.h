// Pieces shared by the portable half of the process code (process.cc: error texts, environment
// merging, line splitting) and the platform half (process_posix.cc: spawning, pipes, signals).
// Not for use outside those files.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base::process_internal {

// Provided by the platform file.

// The name Go gives signal `sig` ("killed", "terminated", "segmentation fault"; "signal 40" for
// one it does not know).
std::string SignalName(int sig);

// Provided by process.cc.

// "exit status 3" / "signal: killed" / "signal: aborted (core dumped)", carrying `ExitInfo`.
Error ExitError(int code, int signal, bool core_dumped);

// `exec: "name": <reason>`.
Error LookPathError(std::string_view name, std::string_view reason);
// `exec: "name": executable file not found in $PATH`, wrapping `ExecNotFound()`.
Error NotFoundError(std::string_view name);
// "fork/exec <path>: <reason>".
Error StartError(std::string_view path, int err);
// "chdir <dir>: <reason>".
Error ChdirError(std::string_view dir, int err);
// "<op>: <reason>" for a failed system call of ours.
Error SyscallError(std::string_view op, int err);
// "process output exceeds N bytes".
Error OutputLimitError(size_t limit);
// "process output line exceeds N bytes".
Error LineTooLongError(size_t limit);
// "process already finished".
Error FinishedError();
// "write to process input: broken pipe" and the like.
Error WriteError(int err);

// `base` (entries "KEY=value") followed by `extra`, where a key's later value replaces its
// earlier one in place. Entries without "=" are kept as they are.
std::vector<std::string> MergeEnv(std::vector<std::string> base,
                                  const std::vector<std::string>& extra);

// The value of `key` in `env`, or nothing.
std::optional<std::string_view> EnvValue(const std::vector<std::string>& env, std::string_view key);

// Takes the first complete line off `buf` (without "\n" or "\r\n"); at `eof` a last line without
// a line feed also counts. Nothing when no line is complete yet (or `buf` is empty at `eof`).
// `scanned` remembers how far `buf` is known to hold no line feed, and is updated.
std::optional<std::string> TakeLine(std::string& buf, size_t& scanned, bool eof);

}  // namespace base::process_internal
