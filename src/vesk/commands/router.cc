#include "vesk/commands/router.h"

#include <algorithm>
#include <unordered_map>

#include "base/fs.h"

namespace vesk::commands {
namespace {

constexpr const char* kModelFolders[] = {"models/vesk-router", "models/potion-base-8M"};

float dot(const float* a, const float* b, size_t n) {
  // Eight independent sums let the compiler keep several multiply-adds in flight.
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (size_t j = 0; j < 8; ++j) acc[j] += a[i + j] * b[i + j];
  }
  float sum = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

double rankScore(size_t r) { return 1.0 / (static_cast<double>(r) + kFusionK); }

std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void to_json(base::OrderedJson& j, const Match& m) {
  j = base::OrderedJson::object();
  j["card"] = base::OrderedJson(m.card);
  j["score"] = m.score;
  j["semantic"] = m.semantic;
}

Router::Router(const Index& index, std::shared_ptr<const Static> model, std::string name)
    : data_(index.Current()), model_(std::move(model)), name_(std::move(name)) {
  const auto& cards = data_->cards();
  first_.assign(cards.size() + 1, 0);
  if (model_ == nullptr) return;
  size_t count = 0;
  auto keep = [&](std::string_view text) {
    auto v = model_->Embed(text);
    if (!v) return;
    vecs_.insert(vecs_.end(), v->begin(), v->end());
    ++count;
  };
  for (size_t i = 0; i < cards.size(); ++i) {
    keep(cards[i].title + ". " + cards[i].desc);
    for (const std::string& example : cards[i].examples) keep(example);
    first_[i + 1] = count;
  }
}

std::shared_ptr<const Router> NewRouter(const Index& index, std::shared_ptr<const Static> model) {
  return std::make_shared<const Router>(index, std::move(model));
}

std::string Router::ModelName() const {
  if (model_ == nullptr) return "none";
  return name_.empty() ? "static" : name_;
}

std::vector<Match> Router::Route(std::string_view request, size_t k) const {
  const auto& cards = data_->cards();
  const size_t n = cards.size();
  std::vector<double> score(n, 0);
  std::vector<bool> fused(n, false);
  std::vector<float> semantic(n, 0);

  const auto lexical = data_->Search(request, kFusionDepth);
  for (size_t r = 0; r < lexical.size(); ++r) {
    score[lexical[r].position] += rankScore(r);
    fused[lexical[r].position] = true;
  }

  std::optional<std::vector<float>> query;
  if (model_ != nullptr) query = model_->Embed(request);
  if (query) {
    const size_t dim = model_->dim();
    std::vector<uint32_t> order(n);
    for (size_t i = 0; i < n; ++i) {
      float best = -1;
      for (size_t v = first_[i]; v < first_[i + 1]; ++v) {
        best = std::max(best, dot(query->data(), vecs_.data() + v * dim, dim));
      }
      semantic[i] = best;
      order[i] = static_cast<uint32_t>(i);
    }
    const size_t depth = std::min(n, kFusionDepth);
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(depth),
                      order.end(), [&](uint32_t a, uint32_t b) {
                        return semantic[a] != semantic[b] ? semantic[a] > semantic[b] : a < b;
                      });
    for (size_t r = 0; r < depth; ++r) {
      score[order[r]] += rankScore(r);
      fused[order[r]] = true;
    }
  }

  std::vector<uint32_t> picked;
  for (size_t i = 0; i < n; ++i) {
    if (fused[i]) picked.push_back(static_cast<uint32_t>(i));
  }
  auto better = [&](uint32_t a, uint32_t b) {
    return score[a] != score[b] ? score[a] > score[b] : a < b;
  };
  const size_t keep = std::min(k, picked.size());
  std::partial_sort(picked.begin(), picked.begin() + static_cast<std::ptrdiff_t>(keep),
                    picked.end(), better);
  std::vector<Match> matches;
  matches.reserve(keep);
  for (size_t r = 0; r < keep; ++r) {
    matches.push_back({cards[picked[r]], score[picked[r]], semantic[picked[r]]});
  }
  return matches;
}

std::string ModelDir(const std::string& home) {
  for (const char* folder : kModelFolders) {
    std::string dir = home + "/" + folder;
    if (base::Exists(dir + "/model.safetensors")) return dir;
  }
  return "";
}

std::vector<Example> UserExamples(const std::string& home) {
  auto data = base::ReadFile(home + "/router/examples.jsonl");
  if (!data.ok()) return {};
  return ParseExamples(*data);
}

Loaded Load(const std::string& home) {
  std::vector<Card> cards = BuiltinCards();
  std::unordered_map<std::string, size_t> by_id;
  for (size_t i = 0; i < cards.size(); ++i) by_id.try_emplace(cards[i].id, i);
  for (Example& example : UserExamples(home)) {
    auto it = by_id.find(example.id);
    if (it != by_id.end()) cards[it->second].examples.push_back(std::move(example.query));
  }

  Loaded loaded;
  std::shared_ptr<const Static> model;
  std::string name;
  if (std::string dir = ModelDir(home); !dir.empty()) {
    auto static_model = LoadStaticFS(dir);
    if (static_model.ok()) {
      model = std::make_shared<const Static>(std::move(*static_model));
      name = baseName(dir);
    } else {
      loaded.model_error = static_model.error();
    }
  }
  Index index;
  index.Set(std::move(cards));
  loaded.router = std::make_shared<const Router>(index, std::move(model), std::move(name));
  return loaded;
}

std::vector<Example> Tests(const std::string& home) {
  std::vector<Example> tests = BuiltinTests();
  auto data = base::ReadFile(home + "/router/tests.jsonl");
  if (data.ok()) {
    for (Example& e : ParseExamples(*data)) tests.push_back(std::move(e));
  }
  return tests;
}

}  // namespace vesk::commands
