// The file tools: read, write, edit, grep, glob.
#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <set>
#include <utility>

#include <re2/re2.h>

#include "base/errno_text.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/unicode.h"
#include "quorvex/builtin_diff.h"
#include "quorvex/builtins_internal.h"
#include "quorvex/parts.h"

namespace quorvex::builtins {

namespace {

// Streams UTF-8 validation over chunks: a sequence cut by a chunk's end is carried over.
class Utf8Stream {
 public:
  void Feed(std::string_view chunk) {
    // Once a chunk fails, every later call is skipped and Finish reports false.
    if (!ok_) return;
    carry_.append(chunk);
    size_t cut = carry_.size();
    // Back off over at most three continuation bytes to the start of the last sequence.
    for (size_t back = 0; back < 4 && back < carry_.size(); ++back) {
      auto c = static_cast<unsigned char>(carry_[carry_.size() - 1 - back]);
      if ((c & 0xC0) == 0x80) continue;
      if (c >= 0xC0) cut = carry_.size() - 1 - back;
      break;
    }
    // Only the part before the cut is validated and dropped; the rest stays in carry_.
    ok_ = base::ValidUTF8(std::string_view(carry_).substr(0, cut));
    carry_.erase(0, cut);
  }
  // The carried tail is checked on its own at the end of input.
  bool Finish() { return ok_ && base::ValidUTF8(carry_); }

 private:
  std::string carry_;
  bool ok_ = true;
};

// A line window of a file read in chunks, so a file of any size is never held whole.
struct Window {
  // The window's lines joined by "\n", with no newline after the last one.
  std::string text;
  int64_t elements = 0;  // pieces of the file cut at every "\n"
  // True when the final piece has no bytes, as after a trailing "\n" or in an empty file.
  bool last_empty = true;
  // Whether the whole file, not only the window, is valid UTF-8.
  bool valid = true;
};

// start is a 0-based piece index and count a number of pieces. The whole file is read in 1 MB
// chunks for validation and counting, even when the window ends early. Example: "a\nb\nc\n" with
// start 1 and count 1 gives text "b", elements 4 and last_empty true.
base::Result<Window> readWindow(const std::string& path, int64_t start, int64_t count) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error("open " + path + ": " + base::ErrnoText(errno));
  Window w;
  Utf8Stream utf8;
  std::string chunk(1 << 20, '\0');
  int64_t elem = 0;
  bool line_has_bytes = false;
  auto in_window = [&](int64_t e) { return e >= start && e - start < count; };
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    auto got = static_cast<size_t>(in.gcount());
    if (got == 0) break;
    std::string_view data(chunk.data(), got);
    utf8.Feed(data);
    size_t pos = 0;
    while (pos < data.size()) {
      size_t nl = data.find('\n', pos);
      size_t end = nl == std::string_view::npos ? data.size() : nl;
      // A piece can span chunks, so its bytes are appended chunk by chunk while the piece is in
      // the window.
      if (in_window(elem)) w.text.append(data.substr(pos, end - pos));
      line_has_bytes = line_has_bytes || end > pos;
      if (nl == std::string_view::npos) break;
      ++elem;
      line_has_bytes = false;
      // The separator goes before each windowed piece except the first, which is why pieces after
      // the window add nothing.
      if (in_window(elem) && elem > start) w.text += '\n';
      pos = nl + 1;
    }
  }
  // A short last read sets failbit at end of file; only badbit means a read error.
  if (in.bad()) return base::Error("read " + path + ": " + base::ErrnoText(errno));
  w.elements = elem + 1;
  w.last_empty = !line_has_bytes;
  w.valid = utf8.Finish();
  return w;
}

// Strips dir only at a path-element boundary. With dir "/a", "/a/b" becomes "b", but "/ab/c" and
// "/a" itself come back unchanged.
std::string relPath(const std::string& dir, const std::string& path) {
  if (path.size() > dir.size() && path.starts_with(dir)) {
    size_t skip = dir.size();
    if (dir.back() != '/') {
      if (path[skip] != '/') return path;
      ++skip;
    }
    return path.substr(skip);
  }
  return path;
}

// A compiled glob: the last element or the whole relative path, as `MatchGlob`.
class Glob {
 public:
  explicit Glob(std::string_view glob)
      : whole_(glob.find('/') != std::string_view::npos), re_(GlobToRegExp(glob), options()) {}
  bool Match(std::string_view path) const {
    // A pattern whose regex failed to compile matches nothing.
    if (!re_.ok()) return false;
    if (!whole_) {
      size_t slash = path.find_last_of("/\\");
      return RE2::FullMatch(slash == std::string_view::npos ? path : path.substr(slash + 1), re_);
    }
    std::string p(path);
    std::replace(p.begin(), p.end(), '\\', '/');
    return RE2::FullMatch(p, re_);
  }

 private:
  static RE2::Options options() {
    RE2::Options o;
    // Lets "." match newlines too; errors are left to ok() rather than logged.
    o.set_dot_nl(true);
    o.set_log_errors(false);
    return o;
  }
  bool whole_;
  RE2 re_;
};

ToolResult read(const BuiltinEnv& env, const Json& args) {
  auto given = ArgString(args, "path");
  if (!given || given->empty()) return Err("read: path is required");
  auto path = env.ResolvePath(*given);
  if (!path.ok()) return Err("read: " + path.error().Text());
  // Media files skip the UTF-8 check and come back whole as an encoded part, with a short text
  // line giving the type and size.
  if (auto media = LookupMedia(*given)) {
    auto bytes = base::ReadFile(*path);
    if (!bytes.ok()) return Err("read: " + bytes.error().Text());
    ContentPart part = EncodeBytes(*bytes, media->mime_type, media->type);
    if (media->type == "file") {
      // A "file" part is named by the last element of the path as given.
      size_t slash = given->find_last_of("/\\");
      part.name = slash == std::string::npos ? *given : given->substr(slash + 1);
    }
    ToolResult r = Ok(fmt::format("{} ({}, {} bytes)", *given, media->mime_type, bytes->size()));
    r.parts.push_back(std::move(part));
    return r;
  }
  // The mere presence of either key, whatever its value, switches to the windowed read.
  bool windowed = args.contains("offset") || args.contains("limit");
  if (!windowed) {
    auto text = base::ReadFile(*path);
    if (!text.ok()) return Err("read: " + text.error().Text());
    if (!base::ValidUTF8(*text)) {
      return Err("read: " + *given +
                 " is not valid UTF-8 text and its extension is not a recognised media type");
    }
    return Ok(std::move(*text));
  }
  int64_t start = 1;
  if (auto off = ArgInt(args, "offset"); off && *off >= 2) start = *off;
  int64_t count = INT64_MAX;
  // A negative limit reads nothing; no limit means every line from start.
  if (auto lim = ArgInt(args, "limit")) count = std::max<int64_t>(0, *lim);
  auto w = readWindow(*path, start - 1, count);
  if (!w.ok()) return Err("read: " + w.error().Text());
  if (!w->valid) {
    return Err("read: " + *given +
               " is not valid UTF-8 text and its extension is not a recognised media type");
  }
  // Example: "a\nb\nc\n" with offset 2 and limit 1 gives start_idx 1, end_idx 2 and total 3,
  // because the empty piece after a trailing "\n" is not counted as a line. The result is "b" with
  // nextOffset 3.
  int64_t start_idx = std::min(start - 1, w->elements);
  int64_t end_idx = count > w->elements - start_idx ? w->elements : start_idx + count;
  int64_t total = w->elements - (w->last_empty ? 1 : 0);
  // The truncation metadata appears only when lines remain after the window.
  if (end_idx < total) {
    return Ok(std::move(w->text),
              Json{{"truncated", true}, {"totalLines", total}, {"nextOffset", end_idx + 1}});
  }
  return Ok(std::move(w->text));
}

ToolResult write(const BuiltinEnv& env, const Json& args) {
  auto given = ArgString(args, "path");
  if (!given || given->empty()) return Err("write: path is required");
  // A missing content writes an empty file.
  std::string content = ArgString(args, "content").value_or("");
  auto path = env.ResolvePath(*given);
  if (!path.ok()) return Err("write: " + path.error().Text());
  // The status stays "added" whenever the old file cannot be read, whatever the reason.
  FileChange change{.path = DiffPath(env, *given, *path), .status = "added", .after = content};
  if (auto old = base::ReadFile(*path); old.ok()) {
    change.status = "modified";
    change.before = std::move(*old);
  }
  // The diff is recorded only after the replacement succeeded.
  if (auto r = ReplaceFile(*path, content); !r.ok()) return Err("write: " + r.error().Text());
  Json meta{{"bytes", content.size()}};
  AddDiffMeta(meta, {change});
  return Ok(fmt::format("Wrote {} bytes to {}", content.size(), *given), std::move(meta));
}

ToolResult edit(const BuiltinEnv& env, const Json& args) {
  auto given = ArgString(args, "path");
  if (!given || given->empty()) return Err("edit: path is required");
  auto old_string = ArgString(args, "oldString");
  if (!old_string || old_string->empty()) return Err("edit: oldString is required");
  std::string new_string = ArgString(args, "newString").value_or("");
  auto path = env.ResolvePath(*given);
  if (!path.ok()) return Err("edit: " + path.error().Text());
  auto text = base::ReadFile(*path);
  if (!text.ok()) return Err("edit: " + text.error().Text());
  int64_t found = 0;
  // Counts non-overlapping occurrences, resuming after each one, so "aa" occurs once in "aaa".
  for (size_t at = text->find(*old_string); at != std::string::npos;
       at = text->find(*old_string, at + old_string->size())) {
    ++found;
  }
  if (found == 0) return Err("edit: oldString not found in " + *given);
  // Only a JSON true turns replaceAll on; any other value or type counts as false.
  bool all = args.contains("replaceAll") && args.at("replaceAll").is_boolean() &&
             args.at("replaceAll").get<bool>();
  if (!all && found > 1) {
    return Err(fmt::format("edit: oldString is not unique in {} ({} occurrences); use replaceAll",
                           *given, found));
  }
  std::string out;
  out.reserve(text->size());
  size_t from = 0;
  // Searches the original text with the same stepping as the count, so the number of replacements
  // equals found and inserted text is never searched again.
  for (size_t at = text->find(*old_string); at != std::string::npos;
       at = text->find(*old_string, from)) {
    out.append(*text, from, at - from);
    out += new_string;
    from = at + old_string->size();
  }
  out.append(*text, from);
  if (auto r = ReplaceFile(*path, out); !r.ok()) return Err("edit: " + r.error().Text());
  Json meta{{"replacements", found}};
  AddDiffMeta(meta, {FileChange{.path = DiffPath(env, *given, *path),
                                .status = "modified",
                                .before = std::move(*text),
                                .after = std::move(out)}});
  return Ok(fmt::format("Edited {} ({} replacement{})", *given, found, found == 1 ? "" : "s"),
            std::move(meta));
}

// One grep match: the relative path and line number order it, and text is its formatted output
// line.
struct Hit {
  std::string rel;
  int64_t line = 0;
  std::string text;
};

// The pattern that finds candidate lines in a whole file at once: the pattern with "^" and "$"
// at line ends. None when the pattern could match a line on its own but not inside the file:
// with \A or \z, or with a flag group that switches multi-line mode off.
std::optional<std::string> wholeFilePattern(std::string_view pattern) {
  // Finds "\A" or "\z", or a flag group such as "(?i-m" that clears flags; any of these could make
  // the whole-file search miss lines the per-line search would match.
  static const RE2 kUnsafe(R"(\\[Az]|\(\?[a-zA-Z]*-)");
  if (RE2::PartialMatch(pattern, kUnsafe)) return std::nullopt;
  // "(?m)" makes "^" and "$" match at line boundaries inside the file.
  return "(?m)" + std::string(pattern);
}

// Calls `hit` with the number and text of every line of `text` (cut at each "\n") that `re`
// matches. With `whole`, the file is searched as one text for the next candidate, whose line is
// then confirmed with `re`; a candidate that spans lines only moves the search on, and any
// line `re` matches also holds a match of `whole`, so the hits are those of the line loop.
template <typename Hit>
void matchLines(const RE2& re, const RE2* whole, std::string_view text, Hit&& hit) {
  // Without a whole-file pattern each piece is tested, including the empty piece after a trailing
  // "\n".
  if (whole == nullptr) {
    int64_t n = 0;
    for (size_t pos = 0;;) {
      size_t nl = text.find('\n', pos);
      std::string_view line = text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos);
      ++n;
      if (RE2::PartialMatch(line, re)) hit(n, line);
      if (nl == std::string_view::npos) return;
      pos = nl + 1;
    }
  }
  int64_t n = 1;  // the number of the line starting at `counted`
  size_t counted = 0;
  for (size_t pos = 0; pos <= text.size();) {
    re2::StringPiece m;
    // Finds the next candidate anywhere from pos on; none means no remaining line can match.
    if (!whole->Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) return;
    auto at = static_cast<size_t>(m.data() - text.data());
    // The line holding the match's first character; a match starting at a "\n" belongs to the
    // line that "\n" ends.
    size_t start = at == 0 ? 0 : text.rfind('\n', at - 1);
    // Example: in "ab\ncd", a match at 3 finds the "\n" at 2, so start is 3 and n becomes 2.
    start = start == std::string_view::npos || at == 0 ? 0 : start + 1;
    // Lines before pos were already tested, so a candidate that began in one of them is tested
    // from pos.
    if (start < pos) start = pos;
    // Newlines are counted only since the last counted start, so numbering takes one pass over the
    // text in all.
    n += std::count(text.begin() + static_cast<std::ptrdiff_t>(counted),
                    text.begin() + static_cast<std::ptrdiff_t>(start), '\n');
    counted = start;
    size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    // The line alone must match re; a candidate that matched only across lines is dropped here.
    if (RE2::PartialMatch(line, re)) hit(n, line);
    if (end == std::string_view::npos) return;
    // The search restarts after this line, so each line is tested at most once.
    pos = end + 1;
  }
}

ToolResult grep(const BuiltinEnv& env, const Json& args) {
  auto pattern = ArgString(args, "pattern");
  if (!pattern || pattern->empty()) return Err("grep: pattern is required");
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re(*pattern, opts);
  if (!re.ok()) return Err("grep: invalid regex: " + re.error());
  auto dir = DirArg(args, env);
  if (!dir.ok()) return Err("grep: " + dir.error().Text());
  int64_t context = 0;
  // context counts only when positive. before and after override it for their side when zero or
  // more, so context 2 with before 0 gives only 2 lines after.
  if (auto c = ArgInt(args, "context"); c && *c > 0) context = *c;
  int64_t before = context;
  if (auto b = ArgInt(args, "before"); b && *b >= 0) before = *b;
  int64_t after = context;
  if (auto a = ArgInt(args, "after"); a && *a >= 0) after = *a;
  std::optional<RE2> whole_file;
  if (auto w = wholeFilePattern(*pattern)) {
    whole_file.emplace(*w, opts);
    // A whole-file pattern that fails to compile just leaves the per-line search.
    if (!whole_file->ok()) whole_file.reset();
  }
  std::string include = ArgString(args, "include").value_or("");
  std::optional<Glob> glob;
  if (!include.empty()) glob.emplace(include);
  // Lines are kept per file only when context is requested.
  bool keep_lines = before > 0 || after > 0;
  std::map<std::string, std::vector<std::string>> file_lines;
  std::vector<Hit> hits;
  for (const std::string& file : WalkBuiltinFiles(*dir)) {
    std::string rel = relPath(*dir, file);
    // The glob sees the path before "\\" becomes "/"; Glob handles both separators.
    if (glob && !glob->Match(rel)) continue;
    auto text = base::ReadFile(file);
    // Unreadable files are skipped without an error.
    if (!text.ok()) continue;
    std::replace(rel.begin(), rel.end(), '\\', '/');
    std::string_view t = *text;
    if (keep_lines) {
      // Lines are split the same way as in matchLines, so hit numbers index this vector from 1.
      std::vector<std::string>& lines = file_lines[rel];
      for (size_t pos = 0;;) {
        size_t nl = t.find('\n', pos);
        lines.emplace_back(t.substr(pos, nl == std::string_view::npos ? t.npos : nl - pos));
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
      }
    }
    matchLines(re, whole_file ? &*whole_file : nullptr, t, [&](int64_t n, std::string_view line) {
      hits.push_back({rel, n, fmt::format("{}:{}:{}", rel, n, line)});
    });
  }
  // (path, line) is unique per hit, so a plain sort is deterministic.
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    return a.rel != b.rel ? a.rel < b.rel : a.line < b.line;
  });
  auto total = static_cast<int64_t>(hits.size());
  // The default is 100 and a negative limit becomes 0; total keeps the count from before the cut.
  int64_t limit = ArgInt(args, "limit").value_or(100);
  limit = std::max<int64_t>(0, limit);
  bool cut = limit < total;
  if (cut) hits.resize(static_cast<size_t>(limit));
  std::string out;
  if (!keep_lines) {
    for (size_t i = 0; i < hits.size(); ++i) {
      if (i > 0) out += '\n';
      out += hits[i].text;
    }
  } else {
    std::map<std::string, std::set<int64_t>> marked;
    // Only hits kept after the limit are marked, so a later match shown as context gets '-'.
    for (const Hit& h : hits) marked[h.rel].insert(h.line);
    std::string prev_file;
    int64_t prev_end = 0;
    bool first = true;
    bool any_line = false;
    for (const Hit& h : hits) {
      const std::vector<std::string>& lines = file_lines[h.rel];
      auto count = static_cast<int64_t>(lines.size());
      // The empty piece after a final "\n" is not a line that context can reach.
      if (count > 0 && lines.back().empty()) --count;
      int64_t from = std::max<int64_t>(1, h.line - before);
      int64_t to = std::min(h.line + after, count);
      int64_t print_from = from;
      // A new file, or a gap after the last printed line, starts a new group separated by "--". A
      // range that overlaps or touches the previous one continues from the line after the last one
      // printed, so no line repeats.
      if (h.rel != prev_file || from > prev_end + 1) {
        if (!first) {
          if (any_line) out += '\n';
          out += "--";
          any_line = true;
        }
      } else {
        print_from = prev_end + 1;
      }
      for (int64_t l = print_from; l <= to; ++l) {
        // ':' marks a hit and '-' a context line, as in path:12:text and path-13-text.
        char sep = marked[h.rel].contains(l) ? ':' : '-';
        if (any_line) out += '\n';
        out += fmt::format("{}{}{}{}{}", h.rel, sep, l, sep, lines[static_cast<size_t>(l - 1)]);
        any_line = true;
      }
      // prev_end only grows within a file, so a range inside an earlier one prints nothing.
      if (h.rel != prev_file || to > prev_end) prev_end = to;
      prev_file = h.rel;
      first = false;
    }
  }
  Json meta{{"count", hits.size()}};
  if (cut) {
    meta["truncated"] = true;
    meta["total"] = total;
  }
  return Ok(std::move(out), std::move(meta));
}

ToolResult globTool(const BuiltinEnv& env, const Json& args) {
  auto pattern = ArgString(args, "pattern");
  if (!pattern || pattern->empty()) return Err("glob: pattern is required");
  auto dir = DirArg(args, env);
  if (!dir.ok()) return Err("glob: " + dir.error().Text());
  Glob glob(*pattern);
  std::vector<std::string> kept;
  // Matching and sorting use relative paths; results are cut to limit, and only the kept count is
  // reported.
  for (const std::string& file : WalkBuiltinFiles(*dir)) {
    std::string rel = relPath(*dir, file);
    if (!glob.Match(rel)) continue;
    std::replace(rel.begin(), rel.end(), '\\', '/');
    kept.push_back(std::move(rel));
  }
  std::sort(kept.begin(), kept.end());
  int64_t limit = std::max<int64_t>(0, ArgInt(args, "limit").value_or(100));
  if (static_cast<int64_t>(kept.size()) > limit) kept.resize(static_cast<size_t>(limit));
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '\n';
    out += kept[i];
  }
  return Ok(std::move(out), Json{{"count", kept.size()}});
}

Tool make(std::string name, std::string description, Json schema, EnvPtr env,
          ToolResult (*fn)(const BuiltinEnv&, const Json&)) {
  Tool t{.name = name, .description = std::move(description), .input_schema = std::move(schema)};
  // The closure keeps env and calls fn with it on every run; the ToolContext is not used.
  t.execute = Builtin(std::move(name), [env = std::move(env), fn](const Json& args, ToolContext&) {
    return fn(*env, args);
  });
  return t;
}

}  // namespace

// Replaces the file at `path` with `data` without a half-written state: a temporary file in the
// same directory renamed over it. An existing file keeps its mode, a new one gets 0644; a
// symbolic link is written through to its target.
base::Result<void> ReplaceFile(const std::string& path, std::string_view data) {
  MakeParents(path);
  std::string target = path;
  uint32_t mode = 0644;
  // An existing path keeps its permission and special bits; a failed stat leaves 0644.
  if (auto st = base::Stat(path); st.ok()) {
    // For a symbolic link the temporary file goes beside the target and is renamed over it, so the
    // link stays a link. If the target cannot be resolved, the link itself is replaced.
    if (auto l = base::Lstat(path); l.ok() && l->is_symlink) {
      auto real = RealPath(path);
      if (real.ok()) target = *real;
    }
    mode = st->mode & 07777;
  }
  size_t slash = target.find_last_of('/');
  // Example: "/x" gives dir "/" and name "x", and "x" gives ".". Keeping the temporary file in the
  // target's directory keeps the rename on one file system, where it replaces the file in one
  // step.
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  auto tmp = base::WriteTempFile(dir, "." + name + ".*.tmp", data);
  if (!tmp.ok()) return tmp.error();
  // Every failure after the temporary file exists removes that file.
  if (auto r = base::Chmod(*tmp, mode); !r.ok()) {
    (void)base::Remove(*tmp);
    return r.error();
  }
  if (auto r = base::Rename(*tmp, target); !r.ok()) {
    (void)base::Remove(*tmp);
    return r.error();
  }
  return {};
}

// The path a change record shows: relative to the base directory when the resolved path lies
// under it, else as given; "/" separators either way.
std::string DiffPath(const BuiltinEnv& env, std::string_view given, const std::string& resolved) {
  std::string out(given);
  if (!env.base_dir.empty()) {
    std::string base = base::CleanPath(env.base_dir);
    std::string res = base::CleanPath(resolved);
    // Requires a "/" right after base: base "/w" turns "/w/a/b" into "a/b" but leaves "/wx/a" as
    // given.
    if (res.size() > base.size() && res.starts_with(base) && res[base.size()] == '/') {
      out = res.substr(base.size() + 1);
    } else if (base == "/" && res.size() > 1) {
      out = res.substr(1);
    }
  }
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Each Make function pairs a name, description and JSON schema with one tool function run against
// env.
Tool MakeRead(EnvPtr env) {
  return make("read",
              "Read a file. A recognised media file (png/jpg/jpeg/gif/webp/pdf/mp3/wav) comes back "
              "as a content part; anything else is read as UTF-8 text, and with offset/limit only "
              "that line window.",
              Schema({{"path", Prop("string", "Path to the file to read")},
                      {"offset", Prop("number", "1-based line to start from")},
                      {"limit", Prop("number", "Maximum number of lines to read")}},
                     {"path"}),
              std::move(env), read);
}

Tool MakeWrite(EnvPtr env) {
  return make("write", "Write content to a file (create/overwrite), creating parent directories.",
              Schema({{"path", Prop("string", "Path to write to")},
                      {"content", Prop("string", "Content to write")}},
                     {"path", "content"}),
              std::move(env), write);
}

Tool MakeEdit(EnvPtr env) {
  return make("edit",
              "Exact-string replace in a file. Default replaces a single unique occurrence; "
              "replaceAll replaces all.",
              Schema({{"path", Prop("string", "Path to the file to edit")},
                      {"oldString", Prop("string", "Exact string to replace")},
                      {"newString", Prop("string", "Replacement string")},
                      {"replaceAll", Prop("boolean", "Replace all occurrences")}},
                     {"path", "oldString", "newString"}),
              std::move(env), edit);
}

Tool MakeGrep(EnvPtr env) {
  return make(
      "grep", "Search file contents by regex under a directory. Output is file:line:text matches.",
      Schema({{"pattern", Prop("string", "Regular expression to search for")},
              {"path", Prop("string", "Directory to search (default: process cwd)")},
              {"include", Prop("string", "Glob filter for file names")},
              {"limit", Prop("number", "Maximum number of matches (default 100)")},
              {"context", Prop("number", "Lines of context before and after each match")},
              {"before", Prop("number", "Lines of context before each match (overrides context)")},
              {"after", Prop("number", "Lines of context after each match (overrides context)")}},
             {"pattern"}),
      std::move(env), grep);
}

Tool MakeGlob(EnvPtr env) {
  return make("glob",
              "List files matching a glob under a directory. Output is newline-joined relative "
              "paths.",
              Schema({{"pattern", Prop("string", "Glob pattern to match")},
                      {"path", Prop("string", "Directory to search (default: process cwd)")},
                      {"limit", Prop("number", "Maximum number of results (default 100)")}},
                     {"pattern"}),
              std::move(env), globTool);
}

}  // namespace quorvex::builtins
