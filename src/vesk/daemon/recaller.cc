/*
 * Builds extra context for one question: the latest exchange when the question looks like a
 * follow-up, then notes passages when search is on. IsFollowUp screens by word count and a
 * case-insensitive pattern. Recaller compares the memory store's newest record against its own
 * clock. Apply sets the on flag and the notes folders under the write lock, and Recall reads the
 * flag under the shared lock.
 */
#include "vesk/daemon/recaller.h"

#include <re2/re2.h>

#include <chrono>
#include <mutex>

#include "base/strings.h"
#include "base/timefmt.h"
#include "fmt/format.h"
#include "vesk/runtime/runtime.h"

namespace vesk::daemon {
namespace {

// An older exchange no longer counts as the one being followed up, even when the question matches.
constexpr auto kFollowUpWindow = std::chrono::minutes(10);
constexpr size_t kMaxFollowUpWords = 8;
constexpr size_t kNotesHits = 3;

const RE2& FollowUpPattern() {
  static const RE2* re = new RE2(
      "(?i)^(and|also|but|so|why|how come|what about|then)\\b|\\b(it|that|this|those|them|these|"
      "again|the (first|second|third|last|other) one|more|instead)\\b");
  return *re;
}

// "Mar 5 09:07" in local time.
std::string ShortLocalTime(core::Time t) {
  base::CivilTime c = base::ToCivil(t, base::Zone::kLocal);
  return fmt::format("{} {} {:02}:{:02}", base::ShortMonthName(c.month), c.day, c.hour, c.minute);
}

}  // namespace

bool IsFollowUp(std::string_view question) {
  // Words are whitespace-separated, so a nine-word question fails here before the pattern runs.
  if (base::Fields(question).size() > kMaxFollowUpWords) return false;
  std::string_view trimmed = base::TrimSpace(question);
  return RE2::PartialMatch(re2::StringPiece(trimmed.data(), trimmed.size()), FollowUpPattern());
}

Recaller::Recaller(memory::Store* memory, notes::Index* notes, std::string data_folder, Clock now)
    : memory_(memory), notes_(notes), data_folder_(std::move(data_folder)), now_(std::move(now)) {
  // An empty clock falls back to the system clock.
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

void Recaller::Apply(const config::Config& config) {
  // The daemon's own notes folder always comes first, ahead of the configured folders.
  std::vector<std::string> dirs{runtime::NotesDir(data_folder_)};
  for (auto& d : config::ExpandAll(config.memory.dirs)) dirs.push_back(std::move(d));
  std::unique_lock lock(mu_);
  on_ = config.memory.enabled;
  notes_->SetDirs(std::move(dirs));
}

std::vector<core::Hit> Recaller::Recall(const base::Context& ctx, const std::string& question,
                                        const core::SnapshotRef&) {
  std::vector<core::Hit> hits;
  std::vector<core::QARecord> last = memory_->Recent(1);
  // Only the newest record is checked: if it is eleven minutes old, "and why?" adds nothing.
  if (last.size() == 1 && now_() - last[0].ts < kFollowUpWindow && IsFollowUp(question)) {
    hits.push_back({"Q: " + last[0].question + "\nA: " + last[0].answer,
                    "earlier question, " + ShortLocalTime(last[0].ts), 0});
  }
  {
    std::shared_lock lock(mu_);
    // The follow-up hit is kept even with search off; the lock is released before the slower notes
    // search.
    if (!on_) return hits;
  }
  for (auto& hit : notes_->Search(ctx, question, kNotesHits)) hits.push_back(std::move(hit));
  return hits;
}

}  // namespace vesk::daemon
