// Skills: sets of instructions (with optional scripts and reference files) that the model loads
// by name when a task matches one. They come from `SKILL.md` files under skill directories, or
// are given inline by the caller. The toolkit offers the model one tool, `skill`, that returns a
// skill's full instructions, and the client adds the list of available skills to the system
// prompt (`SkillSource::Prompt`).
//
// A skill file may begin with a front matter block: a line "---", YAML lines, a line "---". Its
// `name` and `description` keys are read (scalars, shown as trimmed text); the rest of the file
// is the skill's content. Loading never fails the caller: missing directories are logged, bad
// files become skips with a reason, duplicate names keep the first.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "quorvex/tool.h"

namespace quorvex {

// A skill given inline by the caller.
struct SkillDef {
  std::string name;
  std::string description;
  std::string content;
  std::vector<std::string> resources;  // paths or names of the skill's files
  std::string base;                    // the skill's base location; "" means "skill://<name>/"
};

inline constexpr std::string_view kOriginFile = "fs";
inline constexpr std::string_view kOriginLogical = "logical";

// A loaded skill.
struct SkillInfo {
  std::string name;
  std::string description;
  // The absolute path of its SKILL.md, or for an inline skill its base.
  std::string location;
  std::string content;  // the instructions, front matter removed
  std::string origin;   // kOriginFile or kOriginLogical
  std::vector<std::string> resources;
  std::string base;
};

// Why a file or definition gave no skill.
inline constexpr std::string_view kSkipUnreadable = "unreadable";
inline constexpr std::string_view kSkipMalformedFrontmatter = "malformed-frontmatter";
inline constexpr std::string_view kSkipMissingName = "missing-name";
inline constexpr std::string_view kSkipDuplicateName = "duplicate-name";

struct SkillSkip {
  std::string location;
  std::string reason;  // one of the kSkip... values
  std::string detail;  // the parse error, for kSkipMalformedFrontmatter
};

// Every skill found, and every skip, before filtering.
struct SkillInventory {
  std::vector<SkillInfo> skills;  // sorted by name
  std::vector<SkillSkip> skipped;
};

// An explicit per-skill switch. When any name maps to true it is an allow-list (only those stay);
// otherwise the names that map to false are left out. Empty keeps everything.
using SkillsFilter = std::map<std::string, bool>;

// What a toolkit keeps of its skills: the skills after filtering, the `skill` tool bound to
// them, and the skips.
struct SkillSource {
  std::map<std::string, SkillInfo> skills;
  Tool tool;
  std::vector<SkillSkip> skipped;

  // The system-prompt text: the skills with a description, sorted by name, as a Markdown list
  // under "## Available Skills"; "No skills are currently available." when there are none.
  std::string Prompt() const;
};

// Loads the skills of `dirs` (in order), then of `defs`; the first skill of each name wins. The
// filter is applied and the `skill` tool is bound to what remains. `sample` is how many files of
// a skill's directory the tool lists: 0 means 10, -1 means no list.
SkillSource LoadSkillsWith(const std::vector<std::string>& dirs, const std::vector<SkillDef>& defs,
                           const SkillsFilter& filter, int sample);

// Every skill and skip of `dirs` and `defs`, without filtering (for the settings page).
SkillInventory ListSkills(const std::vector<std::string>& dirs, const std::vector<SkillDef>& defs,
                          const SkillsFilter& filter, int sample);

// The parsed form of a skill file.
struct Frontmatter {
  std::string name;
  std::string description;
  std::string content;
};

// Splits a skill file into its front matter and content. A file without a front matter block
// has no name and all of it is content. A block that is not a YAML mapping, or whose `name` or
// `description` is not a scalar, is read again line by line; when that finds no name either,
// the YAML problem is the error.
base::Result<Frontmatter> ParseFrontmatter(std::string_view text);

}  // namespace quorvex
