// Change records of the file-changing built-in tools: a line diff of the old and new text,
// written as a unified diff that `git apply` and `patch` accept.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quorvex/records.h"

namespace quorvex::builtins {

// One changed file: the path shown in the diff, "added", "modified" or "deleted", and the texts.
struct FileChange {
  std::string path;
  std::string status;
  std::string before;
  std::string after;
};

// One line of a line diff: ' ' kept, '-' removed, '+' added.
struct DiffOp {
  char kind = ' ';
  std::string_view text;
};

// The lines of `text` cut after every "\n", each keeping its "\n", so a last line without one
// differs from the same line with one; "" has no lines.
std::vector<std::string_view> DiffSplitLines(std::string_view text);

// An edit script from `a` to `b`, removals before additions within a change: a shortest one
// (Myers) while the lines between the common head and tail make at most 4,000,000 old-by-new
// cells; beyond that, lines found exactly once on both sides anchor the script and only the
// stretches between them are searched.
std::vector<DiffOp> DiffLines(const std::vector<std::string_view>& a,
                              const std::vector<std::string_view>& b);

// Appends the unified diff of one change (headers "--- a/<path>" / "+++ b/<path>", /dev/null for
// an added or deleted file, hunks with three lines of context, "\ No newline at end of file"
// where a text does not end with a newline). Nothing when the texts are equal.
void WriteUnified(std::string& out, const FileChange& change);

// Adds `files` (path, status, additions, deletions per change) and `diff` (every change's
// unified diff, in order) to `metadata`, which becomes an object when it is not one.
void AddDiffMeta(Json& metadata, const std::vector<FileChange>& changes);

}  // namespace quorvex::builtins
