// The notes index: the user's Markdown notes (the assistant's own notes folder and the folders
// listed in the configuration) cut into passages and ranked against a question with BM25.
//
// Passages live in memory only. They are rebuilt lazily by a search: when the set of folders
// or the modification time of one of them changes (a note added, removed or renamed at a
// folder's top level), and otherwise at most once a minute, so edits to existing notes show
// within 60 seconds. A rebuild walks each folder depth first in name order, skipping folders
// named vault, .git, node_modules, .build or vendor, files that are not .md, *.env.md files,
// files over 512 KiB, and everything after 5000 notes.
//
// Thread safety: one lock serialises `SetDirs` and `Search` (a rebuild included), so searches
// from concurrent questions queue behind one another.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "vesk/core/records.h"
#include "vesk/ranklet/corpus.h"

namespace vesk::notes {

// Limits of one rebuild.
inline constexpr size_t kMaxNotes = 5000;
inline constexpr int64_t kMaxNoteBytes = 512 * 1024;
// How long passages are used before a search rebuilds them anyway.
inline constexpr std::chrono::seconds kRebuildAfter{60};

// The text that changes when the folder list changes or a folder's own modification time does:
// the folders joined with NUL bytes, then the modification time of each folder that exists.
std::string ChangeKey(const std::vector<std::string>& dirs);

class Index {
 public:
  // Elapsed time for the rebuild interval; the steady clock in production.
  using Clock = std::function<base::Clock::time_point()>;

  explicit Index(Clock now = {});

  // Replaces the folders to index, in order. The next search sees the new change key and
  // rebuilds.
  void SetDirs(std::vector<std::string> dirs);

  // The best `k` passages for `question`'s content words, best first: the passage as `quote`,
  // the note's path as `source`, the rounded BM25 score. Nothing when the question has only
  // stop words (then no folder is read, only their times) or there are no passages. Rebuilds
  // first when needed (reading up to 5000 files); a rebuild cut short by the end of `ctx`
  // keeps the previous passages and the search gives nothing. Never fails: unreadable folders
  // and files are skipped.
  std::vector<core::Hit> Search(const base::Context& ctx, std::string_view question, size_t k);

 private:
  struct Chunk {
    std::string path;
    std::string text;
  };

  // Reads every note again. Needs `mu_`. False when `ctx` ended first (nothing changed then).
  bool Rebuild(const base::Context& ctx);

  const Clock now_;
  std::mutex mu_;
  std::vector<std::string> dirs_;
  std::optional<base::Clock::time_point> built_;
  std::string key_;
  std::vector<Chunk> docs_;  // walk order
  ranklet::Corpus corpus_;   // one document per chunk, same order
};

}  // namespace vesk::notes
