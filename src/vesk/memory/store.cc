#include "vesk/memory/store.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/fs.h"
#include "vesk/memory/text.h"
#include "vesk/ranklet/bm25.h"
#include "vesk/ranklet/content.h"

namespace vesk::memory {
namespace {

// The boost of a pair recorded under the question's own application.
constexpr double kSameAppBoost = 1.5;

core::Time WallClock() { return std::chrono::system_clock::now(); }

// Closes a stdio file when it goes out of scope.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Reads the file at `path` in large pieces and calls `fn` with each piece's complete lines
// (without their "\n"; the file's last line may lack one), as views valid during the call.
// Fails on a read error or a line longer than `max_line`. Sets `*ends_in_newline` to whether
// the file is empty or ends with "\n".
template <typename Fn>
base::Result<void> ForEachBatchOfLines(const std::string& path, size_t max_line,
                                       bool* ends_in_newline, Fn&& fn) {
  constexpr size_t kPiece = size_t{4} << 20;
  File file(std::fopen(path.c_str(), "rb"));
  if (file == nullptr) return base::internal::PathErrorFromCode("open", path, errno);
  auto too_long = [&] {
    return base::Error(fmt::format("read {}: line longer than {} bytes", path, max_line));
  };
  std::string pending;  // text read but not yet handed out: at most one partial line
  std::vector<std::string_view> lines;
  *ends_in_newline = true;
  while (true) {
    const size_t old_size = pending.size();
    pending.resize(old_size + kPiece);
    const size_t n = std::fread(pending.data() + old_size, 1, kPiece, file.get());
    pending.resize(old_size + n);
    if (n == 0) {
      if (std::ferror(file.get()) != 0) {
        return base::internal::PathErrorFromCode("read", path, errno);
      }
      break;
    }
    *ends_in_newline = pending.back() == '\n';
    const size_t last_newline = pending.rfind('\n');
    if (last_newline == std::string::npos || last_newline < old_size) {
      if (pending.size() > max_line) return too_long();
      if (last_newline == std::string::npos) continue;
    }
    lines.clear();
    const std::string_view complete = std::string_view(pending).substr(0, last_newline);
    size_t start = 0;
    while (start <= complete.size()) {
      size_t end = complete.find('\n', start);
      if (end == std::string_view::npos) end = complete.size();
      if (end - start > max_line) return too_long();
      lines.push_back(complete.substr(start, end - start));
      start = end + 1;
    }
    fn(lines);
    pending.erase(0, last_newline + 1);
    if (pending.size() > max_line) return too_long();
  }
  if (!pending.empty()) {
    lines.assign(1, std::string_view(pending));
    fn(lines);
  }
  return base::Ok();
}

// Decodes log lines into records, on several threads when there are many; lines that are
// blank or do not decode give nothing.
std::vector<std::optional<core::QARecord>> DecodeLines(const std::vector<std::string_view>& lines) {
  std::vector<std::optional<core::QARecord>> records(lines.size());
  auto decode = [&](size_t first, size_t last) {
    for (size_t i = first; i < last; ++i) {
      const std::string_view line = TrimSpace(lines[i]);
      if (line.empty()) continue;
      auto rec = base::Unmarshal<core::QARecord>(line);
      if (rec.ok()) records[i] = std::move(*rec);
    }
  };
  constexpr size_t kLinesPerThread = 256;
  const size_t threads = std::min<size_t>(
      {std::max(1u, std::thread::hardware_concurrency()), 4, lines.size() / kLinesPerThread + 1});
  std::vector<std::thread> workers;
  const size_t share = (lines.size() + threads - 1) / threads;
  for (size_t t = 1; t < threads; ++t) {
    workers.emplace_back(decode, t * share, std::min(lines.size(), (t + 1) * share));
  }
  decode(0, std::min(lines.size(), share));
  for (std::thread& w : workers) w.join();
  return records;
}

std::string ForegroundApp(const core::SnapshotRef& snapshot) {
  if (snapshot == nullptr) return "";
  return std::string(TrimSpace(snapshot->foreground.app));
}

}  // namespace

void to_json(base::OrderedJson& j, const Item& item) {
  j = base::OrderedJson::object();
  j["id"] = item.id;
  j["ts"] = core::FormatUTCTime(item.ts);
  j["app"] = item.app;
  j["title"] = item.title;
  j["question"] = item.question;
  j["answer"] = item.answer;
}

Store::Store(std::string home, Clock now) : home_(std::move(home)), now_(std::move(now)) {}

base::Result<std::unique_ptr<Store>> Store::New(const std::string& home, Clock now) {
  if (home.empty()) return base::Error("memory: no data folder given");
  std::unique_ptr<Store> store(new Store(home, now ? std::move(now) : WallClock));
  RETURN_IF_ERROR(store->Replay());
  return store;
}

base::Result<void> Store::Replay() {
  const std::string path = home_ + "/" + kLogPath;
  auto info = base::Stat(path);
  if (!info.ok()) {
    if (!base::IsNotExist(info.error())) return info.error();
    // A file where the folder belongs is a broken data folder, not an empty one. POSIX says so
    // when the log is looked up; Windows reports the log as missing.
    const std::string dir = path.substr(0, path.rfind('/'));
    if (auto folder = base::Stat(dir); folder.ok() && !folder->is_dir) {
      return base::Error("stat " + path + ": not a directory");
    }
    return base::Ok();
  }
  bool ends_in_newline = true;
  RETURN_IF_ERROR(ForEachBatchOfLines(path, kMaxLineBytes, &ends_in_newline,
                                      [&](const std::vector<std::string_view>& lines) {
                                        // Damaged lines are skipped; the rest of the log still
                                        // loads.
                                        for (auto& rec : DecodeLines(lines)) {
                                          if (rec) Index(std::move(*rec));
                                        }
                                      }));
  log_needs_newline_ = !ends_in_newline;
  return base::Ok();
}

const Entry& Store::Index(core::QARecord rec) {
  Entry e;
  e.app = ForegroundApp(rec.context);
  if (e.app.empty()) e.app = "unknown";
  e.slug = Slug(e.app);
  corpus_.Add(rec.question + "\n" + rec.answer);
  e.rec = std::move(rec);
  by_app_[e.slug].push_back(entries_.size());
  entries_.push_back(std::move(e));
  return entries_.back();
}

base::Result<void> Store::Record(const base::Context& ctx, const core::QARecord& record) {
  RETURN_IF_ERROR(ctx.Check());
  core::QARecord rec = record;
  const core::Time now = now_();
  if (rec.id.empty()) {
    const auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    rec.id = fmt::format("qa-{}", nanos);
  }
  if (rec.ts == core::kZeroTime) rec.ts = now;
  std::string line = core::Encode(rec);
  if (line.size() > kMaxLineBytes) {
    return base::Error(fmt::format("memory record {}: {} bytes of JSON, more than the log's {}",
                                   rec.id, line.size(), kMaxLineBytes));
  }
  line += '\n';

  // One record at a time reaches the log, the index and its page, so all three agree in order.
  // Readers wait only for the index update, never for the disk.
  std::lock_guard write_lock(write_mu_);
  RETURN_IF_ERROR(base::MakeDirs(home_ + "/memory"));
  // After an interrupted append the log ends in a partial line; start on a new one so that
  // this record does not join it.
  if (log_needs_newline_) line.insert(0, "\n");
  auto appended = base::AppendFile(home_ + "/" + kLogPath, line, 0600);
  if (!appended.ok()) {
    log_needs_newline_ = true;  // part of the line may have been written
    return appended.error();
  }
  log_needs_newline_ = false;
  std::string slug;
  {
    std::unique_lock lock(mu_);
    slug = Index(std::move(rec)).slug;
  }
  return WritePage(slug);
}

base::Result<void> Store::WritePage(const std::string& slug) const {
  const auto it = by_app_.find(slug);
  if (it == by_app_.end()) return base::Ok();
  std::vector<const Entry*> entries;
  entries.reserve(it->second.size());
  for (size_t pos : it->second) entries.push_back(&entries_[pos]);
  RETURN_IF_ERROR(base::MakeDirs(home_ + "/wiki/apps"));
  return base::WriteFileAtomic(home_ + "/" + PagePath(slug), RenderPage(slug, entries), 0600);
}

base::Result<core::Recall> Store::Recall(const base::Context& ctx, const std::string& question,
                                         const core::SnapshotRef& snapshot) {
  RETURN_IF_ERROR(ctx.Check());
  const std::string app = ForegroundApp(snapshot);
  const std::string query = ranklet::ContentQuery(question);
  if (query.empty()) return core::Recall{.abstain = kAbstainEmptyQuestion};

  std::shared_lock lock(mu_);
  if (entries_.empty()) return core::Recall{.abstain = kAbstainNoMemory};
  const std::vector<ranklet::Scored> scored = corpus_.Score(query);
  if (scored.empty()) return core::Recall{.abstain = kAbstainNoSharedTerm};

  // Hits are ordered by boosted score; equal ones keep the ranking order (higher unrounded
  // score, then log order).
  struct Candidate {
    size_t position;
    double raw;
    double score;
  };
  const std::string app_slug = app.empty() ? "" : Slug(app);
  std::vector<Candidate> candidates;
  candidates.reserve(scored.size());
  for (const ranklet::Scored& s : scored) {
    double score = ranklet::RoundScore(s.score);
    if (!app.empty() && entries_[s.position].slug == app_slug) score *= kSameAppBoost;
    candidates.push_back({s.position, s.score, score});
  }
  const size_t keep = std::min(kMaxRecallHits, candidates.size());
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(keep),
                    candidates.end(), [](const Candidate& a, const Candidate& b) {
                      if (a.score != b.score) return a.score > b.score;
                      if (a.raw != b.raw) return a.raw > b.raw;
                      return a.position < b.position;
                    });
  core::Recall recall;
  for (size_t i = 0; i < keep; ++i) {
    const Entry& e = entries_[candidates[i].position];
    recall.hits.push_back({.quote = e.rec.answer,
                           .source = PagePath(e.slug) + "#" + e.rec.id,
                           .score = candidates[i].score});
  }
  return recall;
}

std::vector<core::Hit> Store::Preload(const base::Context& /*ctx*/,
                                      const core::SnapshotRef& /*snapshot*/) {
  return {};
}

std::vector<core::QARecord> Store::Recent(size_t n) const {
  std::shared_lock lock(mu_);
  const size_t first = entries_.size() > n ? entries_.size() - n : 0;
  std::vector<core::QARecord> out;
  out.reserve(entries_.size() - first);
  for (size_t i = first; i < entries_.size(); ++i) out.push_back(entries_[i].rec);
  return out;
}

std::vector<Item> Store::History(std::string_view query, size_t count) const {
  const std::string needle = ToLower(TrimSpace(query));
  std::vector<Item> items;
  if (count == 0) return items;
  std::shared_lock lock(mu_);
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    const core::QARecord& rec = it->rec;
    if (!needle.empty()) {
      const std::string text = ToLower(rec.question + "\n" + rec.answer + "\n" + it->app);
      if (text.find(needle) == std::string::npos) continue;
    }
    items.push_back({.id = rec.id,
                     .ts = rec.ts,
                     .app = it->app,
                     .title = rec.context != nullptr ? rec.context->foreground.title : "",
                     .question = rec.question,
                     .answer = rec.answer});
    if (items.size() >= count) break;
  }
  return items;
}

}  // namespace vesk::memory
