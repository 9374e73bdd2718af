// The question-and-answer memory: every answered question with its answer, citations and the
// desktop snapshot of its moment, kept in an append-only log (memory/qa.jsonl in the data
// folder) and indexed in memory for recall.
//
// At start the whole log is replayed. Each new record is appended to the log (opened, written
// and closed, so nothing is lost if the daemon stops between records), added to the index, and
// the Markdown page of its application (wiki/apps/<slug>.md) is rewritten. Recall ranks the
// remembered pairs against a question with BM25, favours answers given while the same
// application was in the foreground, and abstains with a reason when nothing fits.
//
// Thread safety: `Record` holds a writer lock for its whole append-index-page sequence, so
// records reach the log, the index and the pages one at a time and in the same order. The index
// has a reader-writer lock of its own: `Recall`, `Recent` and `History` share it, and `Record`
// holds it exclusively only while adding to the index, never across a file write. Snapshots
// referenced by records are immutable and shared.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "vesk/core/interfaces.h"
#include "vesk/core/records.h"
#include "vesk/memory/page.h"
#include "vesk/ranklet/corpus.h"

namespace vesk::memory {

// The log's path below the data folder.
inline constexpr char kLogPath[] = "memory/qa.jsonl";

// The longest log line replay reads; a longer one fails the replay, so `Record` never writes
// one.
inline constexpr size_t kMaxLineBytes = size_t{16} << 20;

// How many hits a recall returns at most.
inline constexpr size_t kMaxRecallHits = 5;

// The abstain reasons of `Recall`.
inline constexpr char kAbstainEmptyQuestion[] = "empty question";
inline constexpr char kAbstainNoMemory[] = "no memory yet";
inline constexpr char kAbstainNoSharedTerm[] =
    "no remembered Q&A shares a content term with the question";

// One history row for the settings page.
struct Item {
  std::string id;
  core::Time ts = core::kZeroTime;
  std::string app;
  std::string title;  // the foreground window title; empty without a snapshot
  std::string question;
  std::string answer;
};

void to_json(base::OrderedJson& j, const Item& item);

// The current time; the wall clock in production.
using Clock = std::function<core::Time()>;

class Store : public core::Memory {
 public:
  // Opens the memory in the data folder `home`, which the daemon decides, and replays its log.
  // A missing log is an empty memory. Blank lines and lines that do not decode as a record are
  // skipped; an empty `home`, an unreadable log or a line longer than kMaxLineBytes fails, and
  // no store is made.
  static base::Result<std::unique_ptr<Store>> New(const std::string& home, Clock now = {});

  // Ranks the remembered pairs against the question's content words. Up to five hits, best
  // first, each quoting an answer with its page and id as source; a pair recorded under the
  // foreground application of `snapshot` scores 1.5 times. Without hits the abstain reason
  // says why. Fails only with the context's error when `ctx` has ended.
  base::Result<core::Recall> Recall(const base::Context& ctx, const std::string& question,
                                    const core::SnapshotRef& snapshot) override;

  // Appends the record to the log, indexes it and rewrites its application's page. An empty
  // id becomes "qa-<nanoseconds since 1970>"; a zero time becomes now. Fails when `ctx` has
  // ended, the record's line would exceed kMaxLineBytes, or the log cannot be written (memory
  // and log then stay unchanged); a failure writing the page is returned too, but the record
  // stays logged and indexed. Blocks on file writes.
  base::Result<void> Record(const base::Context& ctx, const core::QARecord& record) override;

  // Nothing calls this; it gives no hits.
  std::vector<core::Hit> Preload(const base::Context& ctx,
                                 const core::SnapshotRef& snapshot) override;

  // The last `n` records (fewer when there are fewer), oldest first.
  std::vector<core::QARecord> Recent(size_t n) const;

  // Up to `count` records, newest first, whose question, answer or application contains
  // `query` without regard to case (every record when `query` is blank).
  std::vector<Item> History(std::string_view query, size_t count) const;

  const std::string& home() const { return home_; }

 private:
  Store(std::string home, Clock now);

  base::Result<void> Replay();
  // Adds a record to the index. Needs `write_mu_` and `mu_` exclusively (or sole access during
  // replay).
  const Entry& Index(core::QARecord rec);
  // Rewrites the page of `slug`. Needs `write_mu_`: only holders of it change the index, so it
  // reads the index without `mu_`.
  base::Result<void> WritePage(const std::string& slug) const;

  const std::string home_;
  const Clock now_;

  std::mutex write_mu_;             // one Record at a time
  bool log_needs_newline_ = false;  // guarded by write_mu_: the log ends in a partial line

  // Changed only under both write_mu_ and mu_ (exclusive); read under either.
  mutable std::shared_mutex mu_;
  std::vector<Entry> entries_;                                   // log order
  std::unordered_map<std::string, std::vector<size_t>> by_app_;  // slug -> positions
  ranklet::Corpus corpus_;                                       // "question\nanswer" per entry
};

}  // namespace vesk::memory
