/*
 * Walks the configured folders for Markdown notes, cuts each note into passages and ranks them
 * with BM25 when a question is searched. Search holds the one lock, compares the folders' change
 * key and the age of the last build, and calls Rebuild only when one of them is stale. Rebuild
 * fills local passage and corpus lists and swaps them in only after a finished walk, so a
 * cancelled walk leaves the previous passages in use. docs_ and corpus_ are built in step, so the
 * Nth ranked document is the Nth chunk.
 */
#include "vesk/notes/index.h"

#include <array>

#include "base/fs.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "vesk/notes/passages.h"
#include "vesk/ranklet/content.h"

namespace vesk::notes {
namespace {

// Names match exactly and case-sensitively at any depth; a match skips the folder's whole subtree.
constexpr std::array<std::string_view, 5> kSkippedFolders = {"vault", ".git", "node_modules",
                                                             ".build", "vendor"};

bool IsSkippedFolder(std::string_view name) {
  for (std::string_view s : kSkippedFolders) {
    if (name == s) return true;
  }
  return false;
}

// The path's extension: from its last dot, unless a slash or backslash follows that dot.
std::string_view Extension(std::string_view path) {
  // "a/b.c/readme" finds the dot in "b.c", but a slash follows it, so the result is "";
  // "notes/x.MD" gives ".MD".
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return "";
  if (path.find_first_of("/\\", dot) != std::string_view::npos) return "";
  return path.substr(dot);
}

// The extension is compared without regard to ASCII case, so "Plan.MD" counts as a note.
bool IsNoteName(const std::string& path, const std::string& name) {
  if (!base::EqualFoldASCII(Extension(path), ".md")) return false;
  // Notes that hold secrets, such as keys.env.md, are never indexed, whatever their case.
  return !base::ToLowerASCII(name).ends_with(".env.md");
}

// The size of the note `entry` names, following a symbolic link to its target; nothing for
// anything but a regular file (a folder, a pipe or a device could block or never end).
std::optional<int64_t> NoteSize(const base::WalkEntry& entry) {
  if (entry.info.is_regular) return entry.info.size;
  if (!entry.info.is_symlink) return std::nullopt;
  auto target = base::Stat(entry.path);
  if (!target.ok() || !target->is_regular) return std::nullopt;
  return target->size;
}

}  // namespace

// The NUL separator keeps {"a","bc"} and {"ab","c"} from giving the same key; a folder that
// appears or disappears adds or drops its time.
std::string ChangeKey(const std::vector<std::string>& dirs) {
  std::string key = base::Join(dirs, std::string_view("\0", 1));
  for (const std::string& dir : dirs) {
    auto info = base::Stat(dir);
    if (info.ok()) key += base::FormatRFC3339Nano(info->mtime, base::Zone::kUTC);
  }
  return key;
}

Index::Index(Clock now) : now_(now ? std::move(now) : [] { return base::Clock::now(); }) {}

void Index::SetDirs(std::vector<std::string> dirs) {
  std::lock_guard lock(mu_);
  dirs_ = std::move(dirs);
}

// Reads dirs_ without locking, relying on the caller's mu_; builds into locals so a stop leaves
// docs_ and corpus_ untouched.
bool Index::Rebuild(const base::Context& ctx) {
  std::vector<Chunk> docs;
  ranklet::Corpus corpus;
  size_t notes = 0;
  bool stopped = false;
  for (const std::string& dir : dirs_) {
    base::Walk(dir, [&](const base::WalkEntry& entry) {
      // Checked on every entry, so a cancelled context ends the walk within one entry.
      if (ctx.Done()) {
        stopped = true;
        return base::WalkAction::kStop;
      }
      if (entry.error) {
        // An unreadable entry, or a folder that does not exist or cannot be listed.
        return entry.info.is_dir ? base::WalkAction::kSkipDir : base::WalkAction::kContinue;
      }
      if (entry.info.is_dir) {
        return IsSkippedFolder(entry.info.name) ? base::WalkAction::kSkipDir
                                                : base::WalkAction::kContinue;
      }
      // The limit counts only notes actually read; hitting it is not a stop, so the truncated set
      // is still kept.
      if (notes >= kMaxNotes) return base::WalkAction::kStop;
      if (!IsNoteName(entry.path, entry.info.name)) return base::WalkAction::kContinue;
      const std::optional<int64_t> size = NoteSize(entry);
      if (!size || *size > kMaxNoteBytes) return base::WalkAction::kContinue;
      // The byte cap repeats the size check because the file may grow between the stat and the
      // read.
      auto text = base::ReadFile(entry.path, static_cast<size_t>(kMaxNoteBytes));
      if (!text.ok()) return base::WalkAction::kContinue;
      // A note counts towards the limit even when it yields no passages.
      ++notes;
      for (std::string& passage : SplitPassages(*text)) {
        corpus.Add(passage);
        docs.push_back({entry.path, std::move(passage)});
      }
      return base::WalkAction::kContinue;
    });
    // Ends the outer loop too, so later folders are not walked once the limit or a cancellation is
    // reached.
    if (stopped || notes >= kMaxNotes) break;
  }
  if (stopped) return false;
  docs_ = std::move(docs);
  corpus_ = std::move(corpus);
  return true;
}

std::vector<core::Hit> Index::Search(const base::Context& ctx, std::string_view question,
                                     size_t k) {
  std::lock_guard lock(mu_);
  const std::string key = ChangeKey(dirs_);
  const std::string query = ranklet::ContentQuery(question);
  if (query.empty() || k == 0) return {};
  const base::Clock::time_point now = now_();
  // With a build at 0 s, a search at 60 s reuses it and one at 61 s rebuilds; with no build yet, a
  // rebuild always happens.
  if (key != key_ || !built_ || now - *built_ > kRebuildAfter) {
    // key_ and built_ stay as they were, so the next search tries the rebuild again.
    if (!Rebuild(ctx)) return {};
    key_ = key;
    built_ = now;
  }
  if (docs_.empty()) return {};
  std::vector<core::Hit> hits;
  // s.position indexes docs_ directly because each corpus document was added alongside its chunk.
  for (const ranklet::Scored& s : corpus_.Rank(query, k)) {
    hits.push_back(
        {.quote = docs_[s.position].text, .source = docs_[s.position].path, .score = s.score});
  }
  return hits;
}

}  // namespace vesk::notes
