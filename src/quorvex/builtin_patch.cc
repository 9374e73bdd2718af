// The patch tool: several file additions, updates and deletions in one Begin/End Patch text,
// all checked before anything is written.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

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

namespace {

// The first occurrence of `needle` (not empty) in `hay`, or npos.
size_t findText(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  auto it = std::search(hay.begin(), hay.end(),
                        std::boyer_moore_horspool_searcher(needle.begin(), needle.end()));
  return it == hay.end() ? std::string_view::npos : static_cast<size_t>(it - hay.begin());
}

// The content being patched: `done`, the text up to the end of the latest replacement, then
// `rest`, the untouched remainder. Hunks usually apply in file order, each found a little way
// into `rest`; that a hunk's first occurrence is not inside `done` instead is shown, in the
// usual case, by one of its whole inner lines not being a line of `done` at all (a bit set per
// line hash), so `done` is searched only when that cannot be shown.
class Patched {
 public:
  explicit Patched(std::string content) : source_(std::move(content)), rest_(source_) {
    done_.reserve(source_.size() + source_.size() / 8);
    size_t lines = static_cast<size_t>(std::count(source_.begin(), source_.end(), '\n'));
    lines_.assign(std::bit_ceil(std::max<size_t>(lines * 32, 4096)) / 64, 0);
  }

  // Replaces the first occurrence of `old_text` by `new_text`; false when there is none.
  bool Replace(std::string_view old_text, std::string_view new_text) {
    if (startsInDone(old_text)) {
      std::string all = done_ + std::string(rest_);
      size_t at = findText(all, old_text);
      all.replace(at, old_text.size(), new_text);
      reset(std::move(all));
      return true;
    }
    size_t at = findText(rest_, old_text);
    if (at == std::string_view::npos) return false;
    append(rest_.substr(0, at));
    append(new_text);
    rest_.remove_prefix(at + old_text.size());
    return true;
  }

  // Appends a hunk of only added lines.
  void Append(std::string_view text) {
    std::string all = done_ + std::string(rest_);
    if (!all.empty() && all.back() != '\n') all += '\n';
    all += text;
    reset(std::move(all));
  }

  std::string Take() && { return done_ + std::string(rest_); }

 private:
  // The bit of `line` in `lines_`.
  size_t bitOf(std::string_view line) const {
    return std::hash<std::string_view>{}(line) & (lines_.size() * 64 - 1);
  }

  void append(std::string_view text) {
    done_.append(text);
    // Count the lines of `done_` completed by this text.
    for (size_t nl = done_.find('\n', line_start_); nl != std::string::npos;
         nl = done_.find('\n', line_start_)) {
      size_t bit = bitOf(std::string_view(done_).substr(line_start_, nl - line_start_));
      lines_[bit / 64] |= uint64_t{1} << (bit % 64);
      line_start_ = nl + 1;
    }
  }

  void reset(std::string content) {
    done_.clear();
    std::fill(lines_.begin(), lines_.end(), 0);
    line_start_ = 0;
    source_ = std::move(content);
    rest_ = source_;
  }

  // Whether the first occurrence of `old_text` starts inside `done_`.
  bool startsInDone(std::string_view old_text) const {
    if (done_.empty()) return false;
    // One that ends in `rest_` starts within the last old_text.size() - 1 bytes of `done_`.
    size_t tail = std::min(done_.size(), old_text.size() - 1);
    std::string seam = done_.substr(done_.size() - tail) +
                       std::string(rest_.substr(0, std::min(rest_.size(), old_text.size() - 1)));
    size_t at = findText(seam, old_text);
    if (at != std::string::npos && at < tail) return true;
    // One lying wholly inside `done_` has its inner lines among the lines of `done_`: when one
    // of them is not, there is none; else search.
    size_t first_nl = old_text.find('\n');
    size_t last_nl = old_text.rfind('\n');
    if (first_nl != std::string_view::npos && first_nl != last_nl) {
      std::string_view inner = old_text.substr(first_nl + 1, last_nl - first_nl - 1);
      for (size_t pos = 0;;) {
        size_t nl = inner.find('\n', pos);
        std::string_view line =
            inner.substr(pos, nl == std::string_view::npos ? inner.npos : nl - pos);
        size_t bit = bitOf(line);
        if ((lines_[bit / 64] & (uint64_t{1} << (bit % 64))) == 0) return false;
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
      }
    }
    return findText(done_, old_text) != std::string::npos;
  }

  std::string source_;
  std::string_view rest_;
  std::string done_;
  size_t line_start_ = 0;  // where the last, unfinished line of `done_` starts
  // The lines of `done_`, as bits set by hash: a clear bit means the line is not there.
  std::vector<uint64_t> lines_;
};

}  // namespace

base::Result<std::string> ApplyUpdate(std::string content, const std::vector<std::string>& body) {
  std::vector<std::vector<std::string_view>> hunks(1);
  for (const std::string& line : body) {
    if (line.starts_with("@@")) {
      hunks.emplace_back();
    } else {
      hunks.back().push_back(line);
    }
  }
  Patched patched(std::move(content));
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
      patched.Append(new_text);
      continue;
    }
    if (!patched.Replace(old_text, new_text)) {
      return base::Error("hunk does not match file contents");
    }
  }
  return std::move(patched).Take();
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
