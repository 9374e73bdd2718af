#include "vesk/ctxsnap/store.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include "base/unicode.h"
#include "vesk/ctxsnap/summary.h"
#include "vesk/ctxsnap/text.h"

namespace vesk::ctxsnap {

namespace {

using namespace std::chrono_literals;

constexpr auto kFirstRetry = 1s;      // first wait after a watch stream failed to start
constexpr auto kMaxRetry = 30s;       // longest wait between failed starts
constexpr auto kRewatchPause = 1s;    // wait after a watch stream ended
constexpr auto kCloseGrace = 5s;      // longest wait for the last stream to close
constexpr auto kTextBudget = 2500ms;  // all reads of one ForegroundText
constexpr size_t kMaxTextRunes = 6000;

const std::vector<core::Window> kNoWindows;
const std::vector<core::Tab> kNoTabs;

class SystemClockImpl final : public Clock {
 public:
  core::Time Now() override { return std::chrono::system_clock::now(); }
  bool Sleep(const base::Context& ctx, base::Duration d) override { return ctx.Sleep(d).ok(); }
};

// Calls `fetch` with a context that also ends after `limit` (when positive).
template <typename Fetch>
auto FetchWithin(const base::Context& ctx, base::Duration limit, Fetch fetch) {
  if (limit <= base::Duration::zero()) return fetch(ctx);
  auto [fetch_ctx, cancel] = base::WithTimeout(ctx, limit);
  auto result = fetch(fetch_ctx);
  cancel();
  return result;
}

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const auto clock = std::make_shared<SystemClockImpl>();
  return clock;
}

Store::Store(std::shared_ptr<Source> src, StoreOptions options)
    : src_(std::move(src)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : SystemClock()) {
  auto first = std::make_shared<core::Snapshot>();
  first->summary = "Context not ready yet.";
  cur_.Store(std::move(first));
  excluded_.Store(std::make_shared<const std::vector<std::string>>());
}

std::unique_ptr<Store> NewStore(std::shared_ptr<Source> src) {
  return std::make_unique<Store>(std::move(src));
}

core::SnapshotRef Store::Get() const { return cur_.Load(); }

void Store::Publish(core::Snapshot snapshot) {
  const auto& windows = snapshot.windows ? *snapshot.windows : kNoWindows;
  const auto& tabs = snapshot.tabs ? *snapshot.tabs : kNoTabs;
  const core::Window* real = nullptr;
  for (const core::Window& w : windows) {
    if (w.focused && !IsSelf(w)) real = &w;  // the last one in list order wins
  }
  if (real != nullptr) last_.Store(std::make_shared<const core::Window>(*real));
  snapshot.foreground = ForegroundOf(windows, tabs);
  snapshot.summary = Summarize(snapshot);
  cur_.Store(std::make_shared<const core::Snapshot>(std::move(snapshot)));
}

void Store::RefreshWindows(const base::Context& ctx) {
  base::Result<std::vector<core::Window>> windows = FetchWithin(
      ctx, options_.fetch_limit, [&](const base::Context& c) { return src_->Windows(c); });
  std::lock_guard lock(mu_);
  core::SnapshotRef old = cur_.Load();
  core::Snapshot next;
  next.tabs_ts = old->tabs_ts;
  next.tabs = old->tabs;
  if (windows.ok()) {
    next.windows = std::move(*windows);
    next.ts = clock_->Now();
  } else {
    next.windows = old->windows;
    next.ts = old->ts;
    next.errors.push_back("windows: " + windows.error().Text());
  }
  Publish(std::move(next));
  tab_kick_.TrySend(true);
}

void Store::RefreshTabs(const base::Context& ctx) {
  base::Result<std::vector<core::Tab>> tabs =
      FetchWithin(ctx, options_.fetch_limit, [&](const base::Context& c) { return src_->Tabs(c); });
  std::lock_guard lock(mu_);
  core::SnapshotRef old = cur_.Load();
  core::Snapshot next;
  next.ts = old->ts;
  next.windows = old->windows;
  next.errors = old->errors;
  if (tabs.ok()) {
    next.tabs = std::move(*tabs);
    next.tabs_ts = clock_->Now();
  } else {
    next.tabs = old->tabs;
    next.tabs_ts = old->tabs_ts;
    next.errors.push_back("tabs: " + tabs.error().Text());
  }
  Publish(std::move(next));
}

void Store::SetExcluded(const std::vector<std::string>& apps) {
  auto list = std::make_shared<std::vector<std::string>>();
  for (const std::string& app : apps) {
    std::string entry = internal::LowerName(internal::TrimSpace(app));
    if (!entry.empty()) list->push_back(std::move(entry));
  }
  excluded_.Store(std::move(list));
}

bool Store::Excluded(const std::string& app) const {
  std::shared_ptr<const std::vector<std::string>> list = excluded_.Load();
  if (list->empty()) return false;
  std::string name = internal::LowerName(app);
  return std::any_of(list->begin(), list->end(), [&](const std::string& entry) {
    return name.find(entry) != std::string::npos;
  });
}

std::string Store::ForegroundText(const base::Context& ctx) const {
  auto* reader = dynamic_cast<TextReader*>(src_.get());
  if (reader == nullptr) return {};
  std::shared_ptr<const core::Window> last = last_.Load();
  if (last == nullptr || Excluded(last->app)) return {};

  auto [read_ctx, cancel] = base::WithTimeout(ctx, kTextBudget);
  std::string text;
  if (last->kind == "browser") {
    core::SnapshotRef snapshot = Get();
    const core::Tab* tab = MatchingTab(snapshot->tabs ? *snapshot->tabs : kNoTabs, *last);
    if (tab != nullptr && !tab->id.empty()) text = reader->ReadTab(read_ctx, tab->id).value_or("");
  }
  if (internal::TrimSpace(text).empty() && !last->id.empty()) {
    text = reader->ReadWindow(read_ctx, last->id).value_or("");
  }
  cancel();
  return base::ClipRunes(internal::TrimSpace(text), kMaxTextRunes, "\u2026");
}

void Store::Run(const base::Context& ctx) {
  RefreshWindows(ctx);
  std::thread tabs([this, ctx] { TabLoop(ctx); });
  WatchLoop(ctx);
  tabs.join();
}

void Store::TabLoop(const base::Context& ctx) {
  std::optional<core::Time> last_start;  // none yet: the first refresh is never delayed
  for (;;) {
    if (!tab_kick_.Receive(ctx)) return;
    if (last_start) {
      base::Duration passed = clock_->Now() - *last_start;
      // A clock set back never makes the wait longer than one interval.
      base::Duration wait = std::min(options_.tab_interval - passed, options_.tab_interval);
      if (wait > base::Duration::zero() && !clock_->Sleep(ctx, wait)) return;
    }
    last_start = clock_->Now();
    RefreshTabs(ctx);
  }
}

void Store::WatchLoop(const base::Context& ctx) {
  base::Duration delay = kFirstRetry;
  while (!ctx.Done()) {
    base::Result<ChangeStream> stream = src_->Watch(ctx);
    if (!stream.ok() || *stream == nullptr) {
      if (!clock_->Sleep(ctx, delay)) return;
      delay = std::min<base::Duration>(delay * 2, kMaxRetry);
      continue;
    }
    if (!FollowStream(ctx, **stream)) {
      // Let the source finish its child before we report that we are done.
      auto [wait_ctx, cancel] = base::WithTimeout(base::Context::Background(), kCloseGrace);
      while ((*stream)->Receive(wait_ctx)) {
      }
      cancel();
      return;
    }
    if (!clock_->Sleep(ctx, kRewatchPause)) return;
    delay = kFirstRetry;
  }
}

bool Store::FollowStream(const base::Context& ctx, base::Chan<Change>& stream) {
  // The fallback refresh follows the steady clock, as a ticker would.
  base::Clock::time_point next_tick = base::Clock::now() + options_.fallback;
  for (;;) {
    std::optional<Change> change;
    {
      auto [tick_ctx, cancel] = base::WithDeadline(ctx, next_tick);
      change = stream.Receive(tick_ctx);
      cancel();
    }
    if (ctx.Done()) return false;
    if (change) {
      RefreshWindows(ctx);
      continue;
    }
    if (stream.Closed() && stream.Size() == 0) return true;
    RefreshWindows(ctx);  // a fallback tick
    next_tick += options_.fallback;
    base::Clock::time_point now = base::Clock::now();
    if (next_tick <= now) next_tick = now + options_.fallback;  // missed ticks are dropped
  }
}

}  // namespace vesk::ctxsnap
