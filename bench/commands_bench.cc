// Command router speed over the built-in catalogue: routing a request lexically (no model) and
// with a 256-dimension static model covering every phrasing, loading the router with that model
// from the data folder, and the lexical index's search alone.
//
// The model is generated: a vocabulary of every word of the catalogue padded to 30,000 rows
// (the size of the public potion-base-8M table), with random vectors.

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/fs.h"
#include "vesk/commands/card.h"
#include "vesk/commands/index.h"
#include "vesk/commands/model_writer.h"
#include "vesk/commands/router.h"
#include "vesk/commands/static_model.h"

namespace {

using vesk::commands::Index;
using vesk::commands::Router;

constexpr size_t kDim = 256;
constexpr size_t kRows = 30000;

const std::vector<std::string>& requests() {
  static const std::vector<std::string> r = {
      "volume 30",
      "play lofi beats on youtube",
      "timr 45 sec",
      "what is the capital of australia",
      "open notepad",
      "google rust vs go performance",
      "switch to the excel window",
      "am i connected to wifi",
      "sound konjam kammi pannu",
      "translate good morning to tamil",
  };
  return r;
}

const testing_vesk::ModelSpec& modelSpec() {
  static const testing_vesk::ModelSpec spec = [] {
    std::set<std::string> words;
    for (const auto& card : vesk::commands::BuiltinCards()) {
      for (const std::string& w : vesk::commands::Tokens(vesk::commands::CardText(card))) {
        words.insert(w);
      }
    }
    testing_vesk::ModelSpec s;
    std::mt19937 rng(7);
    std::normal_distribution<float> normal(0, 1);
    auto row = [&] {
      std::vector<float> v(kDim);
      for (float& x : v) x = normal(rng);
      return v;
    };
    s.Add("[UNK]", row());
    for (const std::string& w : words) s.Add(w, row());
    for (size_t i = 0; s.pieces.size() < kRows; ++i) s.Add("##p" + std::to_string(i), row());
    return s;
  }();
  return spec;
}

std::shared_ptr<const vesk::commands::Static> model() {
  static const auto m = [] {
    const testing_vesk::ModelSpec& spec = modelSpec();
    std::unordered_map<std::string, int64_t> vocab;
    std::vector<float> table;
    for (size_t i = 0; i < spec.pieces.size(); ++i) {
      vocab.emplace(spec.pieces[i], static_cast<int64_t>(i));
      table.insert(table.end(), spec.rows[i].begin(), spec.rows[i].end());
    }
    return std::make_shared<const vesk::commands::Static>(std::move(vocab), spec.unk_token, kDim,
                                                          std::move(table));
  }();
  return m;
}

const Index& catalogIndex() {
  static const Index* index = [] {
    auto* ix = new Index;
    ix->Set(vesk::commands::BuiltinCards());
    return ix;
  }();
  return *index;
}

void BM_IndexSearch(benchmark::State& state) {
  const Index& index = catalogIndex();
  size_t i = 0;
  for (auto _ : state) {
    auto hits = index.Search(requests()[i++ % requests().size()], 50);
    benchmark::DoNotOptimize(hits.data());
  }
}
BENCHMARK(BM_IndexSearch);

void BM_RouteLexical(benchmark::State& state) {
  Router router(catalogIndex(), nullptr);
  size_t i = 0;
  for (auto _ : state) {
    auto matches = router.Route(requests()[i++ % requests().size()], 3);
    benchmark::DoNotOptimize(matches.data());
  }
}
BENCHMARK(BM_RouteLexical)->Unit(benchmark::kMicrosecond);

void BM_RouteWithModel(benchmark::State& state) {
  Router router(catalogIndex(), model());
  size_t i = 0;
  for (auto _ : state) {
    auto matches = router.Route(requests()[i++ % requests().size()], 3);
    benchmark::DoNotOptimize(matches.data());
  }
}
BENCHMARK(BM_RouteWithModel)->Unit(benchmark::kMicrosecond);

// Everything the daemon does at start: parse the catalogue, read and check the model files,
// index the cards and embed every phrasing.
void BM_LoadWithModel(benchmark::State& state) {
  auto home = base::MakeTempDir("", "vesk-bench-*");
  if (!home.ok()) {
    state.SkipWithError(home.error().Text().c_str());
    return;
  }
  auto written = testing_vesk::WriteModel(*home + "/models/vesk-router", modelSpec());
  if (!written.ok()) {
    state.SkipWithError(written.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    vesk::commands::Loaded loaded = vesk::commands::Load(*home);
    if (loaded.model_error) state.SkipWithError(loaded.model_error->Text().c_str());
    benchmark::DoNotOptimize(loaded.router.get());
  }
  (void)base::RemoveAll(*home);
}
BENCHMARK(BM_LoadWithModel)->Unit(benchmark::kMillisecond);

}  // namespace
