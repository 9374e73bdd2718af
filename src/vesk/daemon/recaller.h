// The recaller feeds the ask pipeline: the previous exchange when a question follows up on it,
// and the best matching passages of the user's notes when notes search is on.
//
// Thread safety: a reader-writer lock guards the on flag and the notes folders; the memory store
// and the notes index have their own locks.
#pragma once

#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/config/config.h"
#include "vesk/core/records.h"
#include "vesk/memory/store.h"
#include "vesk/notes/index.h"

namespace vesk::daemon {

// True when a question of at most eight words starts with a follow-up word (and, also, but,
// so, why, how come, what about, then) or refers back (it, that, this, again, the other one...).
bool IsFollowUp(std::string_view question);

class Recaller {
 public:
  using Clock = std::function<core::Time()>;

  // Neither store is owned; both must outlive the recaller. The notes folder lies in
  // `data_folder`, the daemon's data folder.
  Recaller(memory::Store* memory, notes::Index* notes, std::string data_folder, Clock now = {});

  // Notes search on or off by `memory.enabled`; the notes folders are the notes folder first,
  // then the expanded `memory.dirs` (set even when search is off).
  void Apply(const config::Config& config);

  // The previous exchange first, when the question follows up on an answer given less than
  // ten minutes ago (whatever the memory setting); then up to three notes hits when search is on.
  std::vector<core::Hit> Recall(const base::Context& ctx, const std::string& question,
                                const core::SnapshotRef& snapshot);

 private:
  memory::Store* memory_;
  notes::Index* notes_;
  const std::string data_folder_;
  Clock now_;
  std::shared_mutex mu_;
  bool on_ = false;
};

}  // namespace vesk::daemon
