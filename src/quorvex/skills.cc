/*
 * Finds skills in SKILL.md files under directories and in inline definitions, and makes each one a
 * skill candidate or a skip with a reason. LoadSkillsWith collects candidates from the directories
 * in the given order and then from the definitions. It merges them so that the first skill of each
 * name wins, applies the filter, and binds the `skill` tool to a shared read-only copy of what
 * remains. ParseFrontmatter tries YAML first and then a line-by-line scan. ListSkills runs the
 * same collection and merge but applies no filter.
 */
#include "quorvex/skills.h"

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <system_error>
#include <utility>
#include <variant>

#include "base/format.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/yaml_scalar.h"
#include "quorvex/builtins_internal.h"

namespace quorvex {
namespace {

// The one file name that marks a skill; sibling listings leave it out.
constexpr std::string_view kSkillFile = "SKILL.md";

constexpr std::string_view kSkillToolDescription =
    "Load a specialized skill when the task at hand matches one of the skills listed in the "
    "system prompt.\n\nUse this tool to inject the skill's instructions and resources into "
    "current conversation. The output may contain detailed workflow guidance as well as "
    "references to scripts, files, etc in the same directory as the skill.\n\nThe skill name "
    "must match one of the skills listed in your system prompt.";

// ---------------------------------------------------------------------------------------------
// Paths

// The absolute form of `path` ("/a/b", "C:/a/b"), or `path` itself when the working folder is
// unknown.
std::string absPath(const std::string& path) {
  if (base::IsAbsPath(path)) return base::CleanPath(path);
  const std::string cwd = builtins::CurrentDir();
  if (cwd.empty()) return path;
  return base::JoinPath(cwd, path);
}

// The folder holding `path`.
std::string dirOf(std::string_view path) {
  // Only '/' counts as a separator: "a/b/SKILL.md" gives "a/b", "SKILL.md" gives "." and
  // "/SKILL.md" gives "/".
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// `path` relative to `root`, which it lies under.
std::string_view relativeTo(std::string_view root, std::string_view path) {
  // Drops as many leading characters as `root` has without checking that they match, then strips
  // slashes: root "/s" and path "/s/x/y.md" give "x/y.md".
  path.remove_prefix(std::min(root.size(), path.size()));
  while (path.starts_with('/')) path.remove_prefix(1);
  return path;
}

// A "file://" URL of an absolute path, the path escaped as URL paths are (letters, digits,
// "-_.~" and "$&+,/:;=@" stay; every other byte becomes %XX).
std::string fileURL(std::string_view path) {
  static constexpr std::string_view kKept = "-_.~$&+,/:;=@";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (char c : path) {
    // The unsigned copy lets bytes from 0x80 up index kHex correctly, so byte 0xC3 becomes "%C3".
    const auto u = static_cast<unsigned char>(c);
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || kKept.find(c) != std::string_view::npos) {
      out += c;
      continue;
    }
    out += '%';
    out += kHex[u >> 4];
    out += kHex[u & 0xF];
  }
  return out;
}

// Visits the directories under `root` with an explicit stack and collects the regular files
// whose name `want` accepts. Links are judged by what they point to (broken ones are skipped);
// `node_modules` and `.git` are skipped; a directory is entered once per real path, so links
// cannot make the walk loop. Sorted shallow first, then by relative path, then by full path.
template <typename Want>
std::vector<std::string> walkFiles(const std::string& root, Want want) {
  // `seen` holds the canonical paths of directories already pushed, which is what stops link
  // cycles.
  std::vector<std::string> found;
  std::set<std::string> seen;
  std::vector<std::string> stack = {root};
  while (!stack.empty()) {
    const std::string dir = std::move(stack.back());
    stack.pop_back();
    auto entries = base::ReadDir(dir);
    // A directory that cannot be read is skipped silently.
    if (!entries.ok()) continue;
    for (const base::FileInfo& entry : *entries) {
      const std::string path = base::ChildPath(dir, entry.name);
      base::FileInfo info = entry;
      // Stat follows the link, so a broken link fails here and is skipped, while a link to a
      // directory is walked.
      if (entry.is_symlink) {
        auto target = base::Stat(path);
        if (!target.ok()) continue;
        info = *target;
      }
      if (info.is_dir) {
        // The test uses the entry's own name, so a link named node_modules is skipped too.
        if (entry.name == "node_modules" || entry.name == ".git") continue;
        std::error_code ec;
        const std::filesystem::path real = std::filesystem::canonical(path, ec);
        // A directory whose real path cannot be resolved is skipped as well as one already seen.
        if (ec || !seen.insert(real.string()).second) continue;
        stack.push_back(path);
        continue;
      }
      // `want` sees the entry's own name, so a link named SKILL.md that points at a regular file
      // counts as one.
      if (info.is_regular && want(entry.name)) found.push_back(path);
    }
  }
  // The sort key is depth (the slashes in the relative path), then relative path, then full path:
  // "SKILL.md" sorts before "a/SKILL.md", which sorts before "a/b/SKILL.md".
  auto key = [&root](const std::string& path) {
    const std::string_view rel = relativeTo(root, path);
    return std::make_tuple(std::count(rel.begin(), rel.end(), '/'), rel, std::string_view(path));
  };
  std::sort(found.begin(), found.end(),
            [&key](const std::string& a, const std::string& b) { return key(a) < key(b); });
  return found;
}

// The root's own SKILL.md is included, at depth 0.
std::vector<std::string> walkSkillFiles(const std::string& root) {
  return walkFiles(root, [](std::string_view name) { return name == kSkillFile; });
}

// The files of a skill's directory other than SKILL.md, by relative path; the first `limit`
// when it is not negative.
std::vector<std::string> sampleSiblingFiles(const std::string& dir, int limit) {
  // Resorted by relative path alone, so the list is alphabetical rather than shallow first:
  // "a/deep/x" comes before "b".
  std::vector<std::string> files =
      walkFiles(dir, [](std::string_view name) { return name != kSkillFile; });
  std::sort(files.begin(), files.end(), [&dir](const std::string& a, const std::string& b) {
    return std::make_pair(relativeTo(dir, a), std::string_view(a)) <
           std::make_pair(relativeTo(dir, b), std::string_view(b));
  });
  // A negative limit keeps every file.
  if (limit >= 0 && static_cast<size_t>(limit) < files.size()) {
    files.resize(static_cast<size_t>(limit));
  }
  return files;
}

// ---------------------------------------------------------------------------------------------
// Front matter

// A plain scalar as text: booleans and numbers in their canonical form, anything else (null
// included) as it is written.
std::string resolvePlain(const std::string& text) {
  const base::Json value = base::ResolvePlainScalar(text);
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number_unsigned()) return std::to_string(value.get<uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<int64_t>());
  if (value.is_number_float()) return base::FormatFloat(value.get<double>());
  return text;
}

// The kind of a value that is not a scalar, as Go's %T names the decoded value.
std::string kindOf(const YAML::Node& node) {
  // Only sequences and maps are expected here; any other node is reported as "<nil>".
  if (node.IsSequence()) return "[]interface {}";
  if (node.IsMap()) return "map[string]interface {}";
  return "<nil>";
}

struct NameAndDescription {
  std::string name;
  std::string description;
};

// The `name` and `description` of a YAML front matter, or the YAML problem's text.
std::variant<NameAndDescription, std::string> readYAML(const std::string& front) {
  try {
    const YAML::Node doc = YAML::Load(front);
    // An empty mapping is rejected too, so a front matter block with only blank lines goes to the
    // lenient reader.
    if (!doc.IsMap() || doc.size() == 0) return std::string("frontmatter is not a YAML mapping");
    NameAndDescription out;
    for (const char* key : {"name", "description"}) {
      std::optional<YAML::Node> value;
      // The loop does not stop at the first match, so when a key appears more than once its last
      // value is used.
      for (const auto& entry : doc) {
        if (entry.first.IsScalar() && entry.first.Scalar() == key) value = entry.second;
      }
      // A missing key leaves that field empty.
      if (!value) continue;
      if (!value->IsScalar()) {
        return "frontmatter key " + base::Quote(key) + " is " + kindOf(*value) + ", want a scalar";
      }
      // yaml-cpp tags a plain, untagged scalar "?", so only those are resolved; quoted or
      // explicitly tagged scalars keep their text as written.
      const std::string text =
          value->Tag() == "?" ? resolvePlain(value->Scalar()) : std::string(value->Scalar());
      (std::string_view(key) == "name" ? out.name : out.description) =
          std::string(base::TrimSpace(text));
    }
    return out;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

// Reads `name` and `description` line by line, for front matter that is not valid YAML: the
// first "key: value" line of each whose value is not empty and does not start a block, an
// anchor, an alias, a flow collection or a tag. Surrounding quotes are dropped.
NameAndDescription lenientFrontmatter(std::string_view front) {
  // The key must start at column 0 with a letter, digit or underscore; the value is everything
  // after the colon and any spaces or tabs, so "name: 'pdf'" gives key "name" and raw value
  // "'pdf'".
  static const RE2 kLine(R"(([A-Za-z0-9_][A-Za-z0-9_.\-]*):[ \t]*(.*))");
  NameAndDescription out;
  for (std::string line : base::Split(front, "\n")) {
    if (line.ends_with('\r')) line.pop_back();
    // Indented, blank and comment lines cannot hold top-level keys.
    if (line.empty() || line[0] == ' ' || line[0] == '\t' || line[0] == '#') continue;
    std::string key;
    std::string raw;
    if (!RE2::FullMatch(line, kLine, &key, &raw)) continue;
    std::string* slot = key == "name"          ? &out.name
                        : key == "description" ? &out.description
                                               : nullptr;
    // Lines for other keys are ignored, and once a slot is filled, later lines for it are ignored.
    if (slot == nullptr || !slot->empty()) continue;
    std::string value(base::TrimSpace(raw));
    // For "description: |" nothing is stored, so a later plain line for that key can still fill
    // it.
    if (value.empty() || std::string_view("|>&*[{!").find(value[0]) != std::string_view::npos) {
      continue;
    }
    // Only a matching pair of quotes is dropped and nothing is unescaped: "\"a\"" gives a, while
    // "\"a'" is kept as it is.
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0]) {
      value = value.substr(1, value.size() - 2);
    }
    *slot = std::move(value);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Candidates

using Candidate = std::variant<SkillInfo, SkillSkip>;

// A missing directory is only logged; it adds no skip entry.
std::vector<Candidate> candidatesFromDir(const std::string& dir) {
  auto info = base::Stat(dir);
  if (!info.ok() || !info->is_dir) {
    base::Logf("[quorvex] skills dir not found: {}", dir);
    return {};
  }
  std::vector<Candidate> out;
  for (const std::string& path : walkSkillFiles(dir)) {
    auto text = base::ReadFile(path);
    if (!text.ok()) {
      // The checks run in order: readable, then parseable, then named. Each failure records one
      // skip at the file's path.
      out.emplace_back(SkillSkip{.location = path, .reason = std::string(kSkipUnreadable)});
      continue;
    }
    auto parsed = ParseFrontmatter(*text);
    if (!parsed.ok()) {
      out.emplace_back(SkillSkip{.location = path,
                                 .reason = std::string(kSkipMalformedFrontmatter),
                                 .detail = parsed.error().Text()});
      continue;
    }
    if (parsed->name.empty()) {
      out.emplace_back(SkillSkip{.location = path, .reason = std::string(kSkipMissingName)});
      continue;
    }
    // The walked path may be relative when `dir` is, so the location is made absolute here.
    out.emplace_back(SkillInfo{.name = std::move(parsed->name),
                               .description = std::move(parsed->description),
                               .location = absPath(path),
                               .content = std::move(parsed->content),
                               .origin = std::string(kOriginFile)});
  }
  return out;
}

std::string inlineBase(const std::string& name, const std::string& base) {
  return base.empty() ? "skill://" + name + "/" : base;
}

std::vector<Candidate> candidatesFromDefs(const std::vector<SkillDef>& defs) {
  std::vector<Candidate> out;
  for (const SkillDef& def : defs) {
    if (def.name.empty()) {
      out.emplace_back(SkillSkip{.location = def.base.empty() ? "skill://" : def.base,
                                 .reason = std::string(kSkipMissingName)});
      continue;
    }
    const std::string base = inlineBase(def.name, def.base);
    out.emplace_back(SkillInfo{.name = def.name,
                               .description = def.description,
                               .location = base,
                               .content = def.content,
                               .origin = std::string(kOriginLogical),
                               .resources = def.resources,
                               .base = base});
  }
  return out;
}

// Directory skills come before inline ones, so a file skill shadows an inline skill of the same
// name once the merge keeps the first.
std::vector<Candidate> collectCandidates(const std::vector<std::string>& dirs,
                                         const std::vector<SkillDef>& defs) {
  std::vector<Candidate> out;
  for (const std::string& dir : dirs) {
    std::vector<Candidate> found = candidatesFromDir(dir);
    std::move(found.begin(), found.end(), std::back_inserter(out));
  }
  std::vector<Candidate> inline_skills = candidatesFromDefs(defs);
  std::move(inline_skills.begin(), inline_skills.end(), std::back_inserter(out));
  return out;
}

struct Merged {
  std::map<std::string, SkillInfo> skills;
  std::vector<SkillSkip> skipped;
};

// The std::map keeps skills sorted by name, and Prompt, notFound and ListSkills all rely on that
// order.
Merged mergeCandidates(std::vector<Candidate> candidates) {
  Merged out;
  for (Candidate& c : candidates) {
    if (auto* skip = std::get_if<SkillSkip>(&c)) {
      out.skipped.push_back(std::move(*skip));
      continue;
    }
    SkillInfo& skill = std::get<SkillInfo>(c);
    // The later duplicate becomes a skip at its own location, while the first one stays loaded.
    if (out.skills.contains(skill.name)) {
      base::Logf("[quorvex] duplicate skill name {} ({}) — keeping first", base::Quote(skill.name),
                 skill.location);
      out.skipped.push_back(
          SkillSkip{.location = skill.location, .reason = std::string(kSkipDuplicateName)});
      continue;
    }
    // The name is copied first so that the key is not read from a `skill` that the same call is
    // moving from.
    std::string name = skill.name;
    out.skills.emplace(std::move(name), std::move(skill));
  }
  return out;
}

void applySkillsFilter(std::map<std::string, SkillInfo>& skills, const SkillsFilter& filter) {
  if (filter.empty()) return;
  // Any true entry makes the filter an allow-list: {a:true, b:false} keeps only a, while {b:false}
  // keeps everything except b.
  bool allow_list = false;
  for (const auto& [name, on] : filter) {
    // A filter name that matches no skill is only logged.
    if (!skills.contains(name)) {
      base::Logf("[quorvex] skill filter name {} matched no skill", base::Quote(name));
    }
    allow_list = allow_list || on;
  }
  std::erase_if(skills, [&](const auto& entry) {
    auto it = filter.find(entry.first);
    if (allow_list) return it == filter.end() || !it->second;
    return it != filter.end() && !it->second;
  });
}

// ---------------------------------------------------------------------------------------------
// The skill tool

using SkillMap = std::map<std::string, SkillInfo>;

// Names appear in map order, sorted and joined with ", ", or "none" when there are no skills.
ToolResult notFound(const SkillMap& skills, const std::string& name) {
  std::vector<std::string> names;
  for (const auto& entry : skills) names.push_back(entry.first);
  const std::string available = names.empty() ? "none" : base::Join(names, ", ");
  return ToolResult{
      .output = "Skill " + base::Quote(name) + " not found. Available skills: " + available,
      .is_error = true};
}

ToolResult loadSkill(const SkillMap& skills, int sample, const Json& args) {
  std::string name;
  // A missing or non-string name leaves `name` empty. Nameless skills are always skipped, so that
  // lookup reaches notFound.
  if (const Json* v = args.is_object() ? base::FindKey(args, "name") : nullptr;
      v != nullptr && v->is_string()) {
    name = v->get<std::string>();
  }
  auto it = skills.find(name);
  if (it == skills.end()) return notFound(skills, name);
  const SkillInfo& skill = it->second;

  // A sample of -1 turns the list off and 0 means 10. Any other value is the limit; a value below
  // -1 lists every file, since a negative limit never truncates.
  const bool listing = sample != -1;
  const int limit = sample != 0 ? sample : 10;
  std::string base;
  std::string dir;
  std::vector<std::string> files;
  bool show_files = false;
  // An inline skill lists its given resources and shows the list only when there are some. A file
  // skill lists its walked siblings and shows the list even when it is empty.
  if (skill.origin == kOriginLogical) {
    base = inlineBase(skill.name, skill.base);
    dir = base;
    files = skill.resources;
    if (limit >= 0 && static_cast<size_t>(limit) < files.size()) {
      files.resize(static_cast<size_t>(limit));
    }
    show_files = listing && !skill.resources.empty();
  } else {
    // The model sees the directory as a file URL, while the metadata carries the raw directory
    // path.
    dir = dirOf(skill.location);
    base = fileURL(dir);
    if (listing) files = sampleSiblingFiles(dir, limit);
    show_files = listing;
  }

  std::vector<std::string> lines = {
      "<skill_content name=" + base::Quote(skill.name) + ">",
      "# Skill: " + skill.name,
      "",
      std::string(base::TrimSpace(skill.content)),
      "",
      "Base directory for this skill: " + base,
      "Relative paths in this skill (e.g., scripts/, reference/) are relative to this base "
      "directory."};
  if (show_files) {
    lines.insert(lines.end(), {"Note: file list is sampled.", "", "<skill_files>"});
    for (const std::string& f : files) lines.push_back("<file>" + f + "</file>");
    lines.push_back("</skill_files>");
  }
  lines.push_back("</skill_content>");
  // The metadata gives the caller the skill name and directory without parsing the output.
  return ToolResult{.output = base::Join(lines, "\n"),
                    .metadata = Json{{"name", skill.name}, {"dir", dir}}};
}

// The tool holds its own shared copy of the skills, so later changes to SkillSource::skills do not
// reach it.
Tool skillTool(std::shared_ptr<const SkillMap> skills, int sample) {
  Json schema = {
      {"type", "object"},
      {"properties",
       {{"name", {{"type", "string"}, {"description", "The name of the skill to load"}}}}},
      {"required", Json::array({"name"})},
      {"additionalProperties", false}};
  // Execution always returns a result; an unknown name comes back as a ToolResult with is_error
  // set rather than as an error.
  return Tool{.name = "skill",
              .description = std::string(kSkillToolDescription),
              .input_schema = std::move(schema),
              .source = "skill",
              .execute = [skills = std::move(skills), sample](const Json& args, ToolContext&)
                  -> base::Result<ToolResult> { return loadSkill(*skills, sample, args); }};
}

}  // namespace

base::Result<Frontmatter> ParseFrontmatter(std::string_view text) {
  // The file must start with a "---" line; the front matter runs to the first line that begins
  // with "---", and the rest is content. For "---\nname: a\n---\nBody" this gives the front matter
  // "name: a" and the content "Body".
  static const RE2 kBlock(R"((?s)---\r?\n(.*?)\r?\n---(?:\r?\n)?(.*))");
  std::string front;
  std::string content;
  if (!RE2::FullMatch(text, kBlock, &front, &content)) {
    // Without a block the name stays empty, so a SKILL.md of this kind becomes a missing-name
    // skip.
    return Frontmatter{.content = std::string(text)};
  }
  auto parsed = readYAML(front);
  if (auto* fields = std::get_if<NameAndDescription>(&parsed)) {
    return Frontmatter{.name = std::move(fields->name),
                       .description = std::move(fields->description),
                       .content = std::move(content)};
  }
  // The lenient reader is used only when YAML failed; if it finds a name, the YAML problem is
  // dropped.
  NameAndDescription lenient = lenientFrontmatter(front);
  if (lenient.name.empty()) return base::Error(std::get<std::string>(parsed));
  return Frontmatter{.name = std::move(lenient.name),
                     .description = std::move(lenient.description),
                     .content = std::move(content)};
}

std::string SkillSource::Prompt() const {
  std::vector<std::string> lines;
  // Skills without a description are left out of the prompt but can still be loaded by the tool.
  for (const auto& [name, skill] : skills) {
    if (!skill.description.empty()) lines.push_back("- **" + name + "**: " + skill.description);
  }
  // This message is also returned when skills exist but none has a description.
  if (lines.empty()) return "No skills are currently available.";
  lines.insert(lines.begin(),
               {"Skills provide specialized instructions and workflows for specific tasks.\nUse "
                "the skill tool to load a skill when a task matches its description.",
                "", "## Available Skills"});
  return base::Join(lines, "\n");
}

SkillSource LoadSkillsWith(const std::vector<std::string>& dirs, const std::vector<SkillDef>& defs,
                           const SkillsFilter& filter, int sample) {
  Merged merged = mergeCandidates(collectCandidates(dirs, defs));
  applySkillsFilter(merged.skills, filter);
  SkillSource source;
  // The tool gets a copy made before the skills are moved into `source`, so the two hold separate
  // maps.
  source.tool = skillTool(std::make_shared<const SkillMap>(merged.skills), sample);
  source.skills = std::move(merged.skills);
  source.skipped = std::move(merged.skipped);
  return source;
}

// The filter and sample are not used here; the skills come out in name order because they are read
// from the merged map.
SkillInventory ListSkills(const std::vector<std::string>& dirs, const std::vector<SkillDef>& defs,
                          const SkillsFilter& /*filter*/, int /*sample*/) {
  Merged merged = mergeCandidates(collectCandidates(dirs, defs));
  SkillInventory inventory;
  for (auto& entry : merged.skills) inventory.skills.push_back(std::move(entry.second));
  inventory.skipped = std::move(merged.skipped);
  return inventory;
}

}  // namespace quorvex
