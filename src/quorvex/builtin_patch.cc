// The patch tool: several file additions, updates and deletions in one Begin/End Patch text,
// all checked before anything is written.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/strings.h"
#include "quorvex/builtin_diff.h"
#include "quorvex/builtin_patch.h"
#include "quorvex/builtins_internal.h"

namespace quorvex::builtins {

namespace {

constexpr std::string_view kBegin = "*** Begin Patch";
constexpr std::string_view kEnd = "*** End Patch";

// The kind and path of a section header line, when it is one.
std::optional<std::pair<std::string, std::string>> header(std::string_view line) {
  static constexpr std::pair<std::string_view, std::string_view> kKinds[] = {
      {"*** Add File: ", "add"}, {"*** Update File: ", "update"}, {"*** Delete File: ", "delete"}};
  for (const auto& [prefix, kind] : kKinds) {
    if (line.starts_with(prefix)) {
      return std::pair{std::string(kind), std::string(base::TrimSpace(line.substr(prefix.size())))};
    }
  }
  return std::nullopt;
}

std::string joinLines(const std::vector<std::string_view>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

}  // namespace

base::Result<std::vector<PatchOp>> ParsePatch(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string_view::npos ? text.npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  size_t i = 0;
  while (i < lines.size() && base::TrimSpace(lines[i]).empty()) ++i;
  if (i == lines.size() || base::TrimSpace(lines[i]) != kBegin) {
    return base::Error("missing '*** Begin Patch'");
  }
  ++i;
  std::vector<PatchOp> ops;
  while (true) {
    if (i == lines.size()) return base::Error("missing '*** End Patch'");
    std::string_view line = lines[i];
    if (base::TrimSpace(line) == kEnd) break;
    auto head = header(line);
    if (!head) {
      if (base::TrimSpace(line).empty()) {
        ++i;
        continue;
      }
      return base::Error("unexpected line: " + std::string(line));
    }
    ++i;
    std::vector<std::string_view> body;
    while (i < lines.size() && base::TrimSpace(lines[i]) != kEnd && !header(lines[i])) {
      body.push_back(lines[i++]);
    }
    PatchOp op{.kind = head->first, .path = head->second};
    if (op.kind == "add") {
      std::vector<std::string_view> content;
      for (std::string_view l : body) content.push_back(l.starts_with('+') ? l.substr(1) : l);
      op.content = joinLines(content);
    } else if (op.kind == "update") {
      op.body.assign(body.begin(), body.end());
    }
    ops.push_back(std::move(op));
  }
  return ops;
}

base::Result<std::string> ApplyUpdate(std::string content, const std::vector<std::string>& body) {
  std::vector<std::vector<std::string_view>> hunks(1);
  for (const std::string& line : body) {
    if (line.starts_with("@@")) {
      hunks.emplace_back();
    } else {
      hunks.back().push_back(line);
    }
  }
  for (const auto& hunk : hunks) {
    if (hunk.empty()) continue;
    std::vector<std::string_view> old_lines;
    std::vector<std::string_view> new_lines;
    for (std::string_view line : hunk) {
      if (line.starts_with('-')) {
        old_lines.push_back(line.substr(1));
      } else if (line.starts_with('+')) {
        new_lines.push_back(line.substr(1));
      } else {
        std::string_view both = line.starts_with(' ') ? line.substr(1) : line;
        old_lines.push_back(both);
        new_lines.push_back(both);
      }
    }
    std::string old_text = joinLines(old_lines);
    std::string new_text = joinLines(new_lines);
    if (old_text.empty()) {
      if (!content.empty() && content.back() != '\n') content += '\n';
      content += new_text;
      continue;
    }
    size_t at = content.find(old_text);
    if (at == std::string::npos) return base::Error("hunk does not match file contents");
    content.replace(at, old_text.size(), new_text);
  }
  return content;
}

namespace {

ToolResult applyPatch(const BuiltinEnv& env, const Json& args) {
  auto text = ArgString(args, "patchText");
  if (!text || text->empty()) return Err("apply_patch: patchText is required");
  auto ops = ParsePatch(*text);
  if (!ops.ok()) return Err("apply_patch: " + ops.error().Text());
  struct Planned {
    std::string path;
    std::string content;
  };
  std::vector<Planned> writes;
  std::vector<std::string> removals;
  std::vector<FileChange> changes;
  int64_t added = 0;
  int64_t updated = 0;
  int64_t deleted = 0;
  for (const PatchOp& op : *ops) {
    auto path = env.ResolvePath(op.path);
    if (!path.ok()) return Err("apply_patch: " + path.error().Text());
    std::string shown = DiffPath(env, op.path, *path);
    if (op.kind == "add") {
      if (base::Lstat(*path).ok()) return Err("apply_patch: file already exists: " + *path);
      writes.push_back({*path, op.content});
      changes.push_back({.path = shown, .status = "added", .after = op.content});
      ++added;
    } else if (op.kind == "delete") {
      if (!base::Lstat(*path).ok()) return Err("apply_patch: file not found: " + *path);
      auto before = base::ReadFile(*path);
      removals.push_back(*path);
      changes.push_back({.path = shown, .status = "deleted", .before = before.ok() ? *before : ""});
      ++deleted;
    } else {
      auto before = base::ReadFile(*path);
      if (!before.ok()) return Err("apply_patch: " + before.error().Text());
      auto after = ApplyUpdate(*before, op.body);
      if (!after.ok()) return Err("apply_patch: " + after.error().Text());
      writes.push_back({*path, *after});
      changes.push_back({.path = shown, .status = "modified", .before = *before, .after = *after});
      ++updated;
    }
  }
  for (const Planned& w : writes) {
    if (auto r = ReplaceFile(w.path, w.content); !r.ok()) {
      return Err("apply_patch: " + r.error().Text());
    }
  }
  for (const std::string& path : removals) (void)base::Remove(path);
  Json meta{{"added", added}, {"updated", updated}, {"deleted", deleted}};
  AddDiffMeta(meta, changes);
  return Ok(
      fmt::format("Applied patch: {} file operation{}", ops->size(), ops->size() == 1 ? "" : "s"),
      std::move(meta));
}

}  // namespace

Tool MakeApplyPatch(EnvPtr env) {
  Tool t{.name = "apply_patch",
         .description =
             "Apply a patch (Begin/End Patch grammar: Add/Update/Delete File). Atomic — "
             "a non-matching hunk aborts with no writes.",
         .input_schema =
             Schema({{"patchText", Prop("string", "The patch text in Begin/End Patch format")}},
                    {"patchText"})};
  t.execute = Builtin("apply_patch", [env = std::move(env)](const Json& args, ToolContext&) {
    return applyPatch(*env, args);
  });
  return t;
}

}  // namespace quorvex::builtins
