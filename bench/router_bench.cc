// The router's own model: how long training on the built-in catalogue takes, how well the
// router routes with it beside the lexical index alone, and what loading and routing cost.
//
// Quality runs once each and reports percentages as counters, lexical-only beside fused:
//   BM_HeldOut        a tenth of each card's phrasings held out, trained on the rest
//   BM_HeldOutAmbiguity  the same split: how many held-out phrasings the catalogue itself
//                     gives to another card (the same words, or one word away, as a phrasing
//                     of another card and no nearer to one of its own), how many hold a word
//                     that no training phrasing has, and how many of the fused router's
//                     misses each group accounts for
//   BM_BuiltinTests   the built-in test cases (vesk router eval)
//   BM_VolumePlay     new volume and play requests (data/router_volume_play.jsonl): how many
//                     the quick asker runs directly with the right runner
//   BM_NotCommands    ordinary questions (data/router_not_commands.jsonl): how many the quick
//                     asker would run as a command (must be none with the model)
// VESK_SOURCE_DIR names the source tree (make bench sets it). VESK_TRAIN_DIM, VESK_TRAIN_EPOCHS
// and VESK_TRAIN_PIECES change the training options.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "vesk/commands/card.h"
#include "vesk/commands/index.h"
#include "vesk/commands/quick.h"
#include "vesk/commands/router.h"
#include "vesk/commands/router_train.h"
#include "vesk/commands/static_model.h"
#include "vesk/commands/trainer.h"

namespace {

using namespace vesk::commands;

size_t envSize(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? static_cast<size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

TrainOptions options() {
  TrainOptions o;
  o.dim = envSize("VESK_TRAIN_DIM", o.dim);
  o.epochs = envSize("VESK_TRAIN_EPOCHS", o.epochs);
  o.pieces = envSize("VESK_TRAIN_PIECES", o.pieces);
  o.seed = envSize("VESK_TRAIN_SEED", o.seed);
  return o;
}

const ModelTable& trained() {
  static const ModelTable table = [] {
    auto t = Train(base::Context::Background(), PhrasesOf(BuiltinCards()), BuiltinCards().size(),
                   options(), RolesOf(BuiltinCards()));
    if (!t.ok()) std::abort();
    return std::move(*t);
  }();
  return table;
}

const Index& catalogIndex() {
  static const Index* index = [] {
    auto* ix = new Index;
    ix->Set(BuiltinCards());
    return ix;
  }();
  return *index;
}

std::shared_ptr<const Router> router(bool with_model) {
  static const auto lexical = std::make_shared<const Router>(catalogIndex(), nullptr);
  static const auto fused = std::make_shared<const Router>(
      catalogIndex(), std::make_shared<const Static>(trained().ToStatic()), "vesk-router");
  return with_model ? fused : lexical;
}

// VESK_ROUTER_BENCH_LIST=1 lists the requests behind the counts on standard error.
bool listing() { return std::getenv("VESK_ROUTER_BENCH_LIST") != nullptr; }

// Examples of a file in the source tree's data folder.
std::vector<Example> dataSet(const std::string& name, bool need_id = true) {
  const char* source = std::getenv("VESK_SOURCE_DIR");
  const std::string path = std::string(source != nullptr ? source : ".") + "/data/" + name;
  auto text = base::ReadFile(path);
  if (!text.ok()) return {};
  if (need_id) return ParseExamples(*text);
  std::vector<Example> out;
  for (const auto& line : base::ParseLines(*text).values) {
    if (const auto* q = base::FindKey(line, "query"); q != nullptr && q->is_string()) {
      out.push_back({.query = q->get<std::string>()});
    }
  }
  return out;
}

double percent(size_t n, size_t of) {
  return of == 0 ? 0 : 100.0 * static_cast<double>(n) / static_cast<double>(of);
}

// Which runner a card id has in the quick asker's table, or "".
std::string runnerOf(const std::string& id) {
  if (id == "play-youtube" || id == "play-music") return "play";
  if (id == "set-volume" || id == "volume-set" || id == "set-output-volume" || id == "mute") {
    return "volume";
  }
  return "";
}

// The asker behind the quick asker in these runs: counts what reaches it.
class CountingAsker : public vesk::core::Asker {
 public:
  base::Result<void> Ask(const base::Context&, const vesk::core::Query&,
                         const vesk::core::SnapshotRef&, const vesk::core::Emit&) override {
    ++asked;
    return base::Ok();
  }
  size_t asked = 0;
};

// The runners the quick asker would run for `text` (empty when it hands the request over).
std::vector<std::string> quickRun(const std::shared_ptr<const Router>& r, const std::string& text) {
  std::vector<std::string> ran;
  std::map<std::string, Runner> table;
  for (const char* id :
       {"play-youtube", "play-music", "set-volume", "volume-set", "set-output-volume", "mute"}) {
    table[id] = [&ran, id](const base::Context&, std::string_view) -> base::Result<std::string> {
      ran.push_back(runnerOf(id));
      return std::string("ok");
    };
  }
  auto next = std::make_shared<CountingAsker>();
  Quick quick(Quick::Options{.router = r, .next = next, .run = table});
  (void)quick.Ask(base::Context::Background(), vesk::core::Query{.text = text, .mode = "ask"},
                  nullptr, [](const vesk::core::Event&) {});
  if (next->asked > 0) ran.clear();
  return ran;
}

void BM_TrainCatalog(benchmark::State& state) {
  const std::vector<Card> cards = BuiltinCards();
  const std::vector<Phrase> phrases = PhrasesOf(cards);
  for (auto _ : state) {
    auto table =
        Train(base::Context::Background(), phrases, cards.size(), options(), RolesOf(cards));
    if (!table.ok()) state.SkipWithError(table.error().Text().c_str());
    state.counters["pieces"] = static_cast<double>(table->pieces.size());
  }
  state.counters["phrases"] = static_cast<double>(phrases.size());
}
BENCHMARK(BM_TrainCatalog)->Unit(benchmark::kSecond)->Iterations(1);

void BM_HeldOut(benchmark::State& state) {
  for (auto _ : state) {
    auto score = ScoreHeldOut(base::Context::Background(), BuiltinCards(), options());
    if (!score.ok()) {
      state.SkipWithError(score.error().Text().c_str());
      return;
    }
    state.counters["cases"] = static_cast<double>(score->cases);
    state.counters["lex_top1"] = percent(score->lexical_top1, score->cases);
    state.counters["lex_top3"] = percent(score->lexical_top3, score->cases);
    state.counters["fused_top1"] = percent(score->fused_top1, score->cases);
    state.counters["fused_top3"] = percent(score->fused_top3, score->cases);
  }
}
BENCHMARK(BM_HeldOut)->Unit(benchmark::kSecond)->Iterations(1);

// Word-level edit distance of two phrases, or `cap` + 1 when it is larger than `cap`.
size_t wordDistance(const std::vector<std::string>& a, const std::vector<std::string>& b,
                    size_t cap) {
  const size_t gap = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  if (gap > cap) return cap + 1;
  std::vector<size_t> prev(b.size() + 1);
  std::vector<size_t> cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      cur[j] =
          std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    }
    std::swap(prev, cur);
  }
  return std::min(prev[b.size()], cap + 1);
}

void BM_HeldOutAmbiguity(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<Example> held;
    const std::vector<Card> train = SplitHeldOut(BuiltinCards(), options().seed, &held);
    auto table = Train(base::Context::Background(), PhrasesOf(train), train.size(), options(),
                       RolesOf(train));
    if (!table.ok()) {
      state.SkipWithError(table.error().Text().c_str());
      return;
    }
    // The training phrasings as words, and which of them hold each word.
    std::vector<std::vector<std::string>> words;
    std::vector<std::string> owner;
    std::unordered_map<std::string, std::vector<uint32_t>> holding;
    for (const Card& card : train) {
      for (const std::string& e : card.examples) {
        const auto id = static_cast<uint32_t>(words.size());
        words.push_back(ModelWords(e));
        owner.push_back(card.id);
        std::vector<std::string> distinct = words.back();
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        for (const std::string& w : distinct) holding[w].push_back(id);
      }
    }
    Index index;
    index.Set(train);
    const Router lexical(index, nullptr);
    const Router fused(index, std::make_shared<const Static>(table->ToStatic()));
    size_t same_other = 0;  // the same words as a phrasing of another card
    size_t same_both = 0;   // ... and as one of its own
    size_t near_other = 0;  // one word from another card's phrasing, none of its own as near
    size_t lex_miss = 0;
    size_t model_miss = 0;
    size_t fused_miss = 0;
    size_t fused_miss_same = 0;
    size_t fused_miss_near = 0;
    size_t unseen = 0;  // with a word that no training phrasing has
    size_t fused_miss_unseen = 0;
    for (const Example& h : held) {
      const std::vector<std::string> q = ModelWords(h.query);
      size_t own = 3;
      size_t other = 3;
      std::string nearest;
      std::vector<uint32_t> seen;
      for (const std::string& w : q) {
        auto it = holding.find(w);
        if (it != holding.end()) seen.insert(seen.end(), it->second.begin(), it->second.end());
      }
      std::sort(seen.begin(), seen.end());
      seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
      for (uint32_t id : seen) {
        const size_t d = wordDistance(q, words[id], 2);
        if (owner[id] == h.id) {
          own = std::min(own, d);
        } else if (d < other) {
          other = d;
          nearest = owner[id];
        }
      }
      const bool same = other == 0;
      const bool near = other == 1 && own > 1;
      const bool new_word = std::any_of(q.begin(), q.end(),
                                        [&](const std::string& w) { return !holding.contains(w); });
      if (new_word) ++unseen;
      if (same) ++same_other;
      if (same && own == 0) ++same_both;
      if (near) ++near_other;
      const auto l = lexical.Route(h.query, 1);
      const auto f = fused.Route(h.query, 1);
      // The model's own first card: the best semantic value among the fused candidates, which
      // hold the model's best 50.
      const std::vector<Match> all = fused.Route(h.query, 2 * kFusionDepth);
      const Match* best = nullptr;
      for (const Match& m : all) {
        if (best == nullptr || m.semantic > best->semantic) best = &m;
      }
      if (l.empty() || l[0].card.id != h.id) ++lex_miss;
      if (best == nullptr || best->card.id != h.id) ++model_miss;
      if (!f.empty() && f[0].card.id == h.id) continue;
      ++fused_miss;
      if (same) ++fused_miss_same;
      if (near) ++fused_miss_near;
      if (new_word) ++fused_miss_unseen;
      if (listing()) {
        std::fprintf(stderr, "miss%s: %s (want %s, got %s; nearest other %s at %zu, own at %zu)\n",
                     same   ? " [same words]"
                     : near ? " [one word]"
                            : "",
                     h.query.c_str(), h.id.c_str(), f.empty() ? "nothing" : f[0].card.id.c_str(),
                     nearest.c_str(), other, own);
      }
    }
    state.counters["cases"] = static_cast<double>(held.size());
    state.counters["same_other"] = static_cast<double>(same_other);
    state.counters["same_both"] = static_cast<double>(same_both);
    state.counters["near_other"] = static_cast<double>(near_other);
    state.counters["lex_miss"] = static_cast<double>(lex_miss);
    state.counters["model_miss"] = static_cast<double>(model_miss);
    state.counters["fused_miss"] = static_cast<double>(fused_miss);
    state.counters["fused_miss_same"] = static_cast<double>(fused_miss_same);
    state.counters["fused_miss_near"] = static_cast<double>(fused_miss_near);
    state.counters["unseen"] = static_cast<double>(unseen);
    state.counters["fused_miss_unseen"] = static_cast<double>(fused_miss_unseen);
  }
}
BENCHMARK(BM_HeldOutAmbiguity)->Unit(benchmark::kSecond)->Iterations(1);

// Top-1 and top-3 of `tests` through the router with or without the model.
void scoreTests(benchmark::State& state, const std::vector<Example>& tests) {
  for (bool with_model : {false, true}) {
    size_t top1 = 0;
    size_t top3 = 0;
    for (const Example& t : tests) {
      const auto matches = router(with_model)->Route(t.query, 3);
      if (listing() && (matches.empty() || matches[0].card.id != t.id)) {
        std::fprintf(stderr, "%s not first: %s (want %s, got %s)\n",
                     with_model ? "fused" : "lexical", t.query.c_str(), t.id.c_str(),
                     matches.empty() ? "nothing" : matches[0].card.id.c_str());
      }
      for (size_t i = 0; i < matches.size(); ++i) {
        if (matches[i].card.id != t.id) continue;
        ++top3;
        if (i == 0) ++top1;
        break;
      }
    }
    const std::string prefix = with_model ? "fused_" : "lex_";
    state.counters[prefix + "top1"] = percent(top1, tests.size());
    state.counters[prefix + "top3"] = percent(top3, tests.size());
  }
  state.counters["cases"] = static_cast<double>(tests.size());
}

void BM_BuiltinTests(benchmark::State& state) {
  (void)trained();
  for (auto _ : state) scoreTests(state, BuiltinTests());
}
BENCHMARK(BM_BuiltinTests)->Iterations(1);

void BM_VolumePlay(benchmark::State& state) {
  (void)trained();
  const std::vector<Example> set = dataSet("router_volume_play.jsonl");
  if (set.empty()) {
    state.SkipWithError("data/router_volume_play.jsonl not found (set VESK_SOURCE_DIR)");
    return;
  }
  for (auto _ : state) {
    scoreTests(state, set);
    for (bool with_model : {false, true}) {
      size_t direct = 0;
      for (const Example& e : set) {
        const auto ran = quickRun(router(with_model), e.query);
        if (ran.size() == 1 && ran[0] == runnerOf(e.id)) {
          ++direct;
          continue;
        }
        if (listing())
          std::fprintf(stderr, "%s not direct: %s (want %s)\n", with_model ? "fused" : "lexical",
                       e.query.c_str(), e.id.c_str());
      }
      state.counters[with_model ? "fused_direct" : "lex_direct"] = percent(direct, set.size());
    }
  }
}
BENCHMARK(BM_VolumePlay)->Iterations(1);

void BM_NotCommands(benchmark::State& state) {
  (void)trained();
  const std::vector<Example> set = dataSet("router_not_commands.jsonl", false);
  if (set.empty()) {
    state.SkipWithError("data/router_not_commands.jsonl not found (set VESK_SOURCE_DIR)");
    return;
  }
  for (auto _ : state) {
    for (bool with_model : {false, true}) {
      size_t acted = 0;
      for (const Example& e : set) {
        if (quickRun(router(with_model), e.query).empty()) continue;
        ++acted;
        if (listing())
          std::fprintf(stderr, "%s acted: %s\n", with_model ? "fused" : "lexical", e.query.c_str());
      }
      state.counters[with_model ? "fused_acted" : "lex_acted"] = static_cast<double>(acted);
    }
  }
  state.counters["cases"] = static_cast<double>(set.size());
}
BENCHMARK(BM_NotCommands)->Iterations(1);

void BM_RouteWithTrainedModel(benchmark::State& state) {
  const auto r = router(true);
  const std::vector<Example> tests = BuiltinTests();
  size_t i = 0;
  for (auto _ : state) {
    auto matches = r->Route(tests[i++ % tests.size()].query, 3);
    benchmark::DoNotOptimize(matches.data());
  }
}
BENCHMARK(BM_RouteWithTrainedModel)->Unit(benchmark::kMicrosecond);

// Loading the router of a data folder holding the trained model, as F32 (arg 0) or I8 (1).
void BM_LoadTrainedModel(benchmark::State& state) {
  auto home = base::MakeTempDir("", "vesk-bench-*");
  if (!home.ok()) {
    state.SkipWithError(home.error().Text().c_str());
    return;
  }
  const auto dtype = state.range(0) == 0 ? ModelTable::Dtype::kF32 : ModelTable::Dtype::kI8;
  auto folder = InstallModel(*home, trained(), dtype);
  if (!folder.ok()) {
    state.SkipWithError(folder.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    Loaded loaded = Load(*home);
    if (loaded.model_error) state.SkipWithError(loaded.model_error->Text().c_str());
    benchmark::DoNotOptimize(loaded.router.get());
  }
  size_t bytes = 0;
  for (const char* f : {"/tokenizer.json", "/model.safetensors"}) {
    if (auto info = base::Stat(*folder + f); info.ok()) bytes += static_cast<size_t>(info->size);
  }
  state.counters["model_MB"] = static_cast<double>(bytes) / 1e6;
  (void)base::RemoveAll(*home);
}
BENCHMARK(BM_LoadTrainedModel)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
