// The Begin/End Patch grammar of the `apply_patch` tool.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvex::builtins {

// One file section of a patch.
struct PatchOp {
  std::string kind;  // "add", "delete" or "update"
  std::string path;
  std::string content;            // add: the new file's text
  std::vector<std::string> body;  // update: the hunk lines
};

// The sections of a patch text. Fails with "missing '*** Begin Patch'", "missing '*** End
// Patch'" or "unexpected line: <line>".
base::Result<std::vector<PatchOp>> ParsePatch(std::string_view text);

// `content` with the hunks of an update body applied in order: each hunk's old text (its "-"
// and context lines) replaced at its first occurrence by its new text; a hunk of only added
// lines is appended. Fails with "hunk does not match file contents".
base::Result<std::string> ApplyUpdate(std::string content, const std::vector<std::string>& body);

}  // namespace quorvex::builtins
