/*
 * Builds and queries the command router. The constructor embeds each card's title-and-description
 * and each of its examples once, keeping them as one flat float array split by `first_`, plus a
 * byte copy with a per-vector step and L1 norm. `Route` adds reciprocal-rank scores from the
 * lexical index's ranking and from `semantics`. `semantics` uses the byte copy to bound every
 * card's best cosine and computes exact dot products only for cards that could reach the top
 * `kFusionDepth`. `Load` assembles the built-in cards, the user's example phrases and an optional
 * model from the data folder.
 */
#include "vesk/commands/router.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <unordered_map>

#include "base/fs.h"

namespace vesk::commands {
namespace {

// `ModelDir` tries these in this order, so a model in the first folder is used even when the
// second also holds one.
constexpr const char* kModelFolders[] = {"models/vesk-router", "models/potion-base-8M"};

float dot(const float* a, const float* b, size_t n) {
  // Eight independent sums let the compiler keep several multiply-adds in flight.
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  // The tail loop covers a length that is not a multiple of 8: for n = 20 the block loop covers 0
  // to 15 and the tail 16 to 19.
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (size_t j = 0; j < 8; ++j) acc[j] += a[i + j] * b[i + j];
  }
  // The fixed pairwise order of the sums makes the result the same on every call for the same
  // inputs.
  float sum = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

constexpr size_t kQuantBlock = 16;

// `v` as signed bytes in `out` (`stride` of them, the rest zero) and the value of one step.
float quantize(const float* v, size_t dim, int8_t* out) {
  float largest = 0;
  for (size_t j = 0; j < dim; ++j) largest = std::max(largest, std::fabs(v[j]));
  // An all-zero vector returns step 0 before any division, and `out` keeps whatever the caller put
  // there; the callers pass zero-filled buffers.
  if (largest == 0) return 0;
  // The largest magnitude maps to exactly ±127, so every rounded value fits a signed byte: largest
  // 0.254 gives step 0.002, and 0.1 becomes 50.
  const float step = largest / 127;
  for (size_t j = 0; j < dim; ++j) out[j] = static_cast<int8_t>(std::lround(v[j] / step));
  return step;
}

// The dot product of two byte vectors of `stride` bytes (a multiple of 16), in blocks of 16 that
// the compiler turns into vector multiply-adds.
int32_t dotBytes(const int8_t* a, const int8_t* b, size_t stride) {
  int32_t total = 0;
  for (size_t i = 0; i < stride; i += kQuantBlock) {
    int32_t acc = 0;
    for (size_t j = 0; j < kQuantBlock; ++j) {
      // Values from `quantize` lie in -127 to 127, so a product is at most 16129 and a block of 16
      // at most 258064, well inside int32.
      acc += static_cast<int16_t>(a[i + j]) * static_cast<int16_t>(b[i + j]);
    }
    total += acc;
  }
  return total;
}

// r = 0 gives 1/60, about 0.0167; r = 3 gives 1/63.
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
  // One more entry than cards, all zero, so without a model every card owns the empty range and
  // `Route` never reads vectors.
  first_.assign(cards.size() + 1, 0);
  if (model_ == nullptr) return;
  size_t count = 0;
  auto keep = [&](std::string_view text) {
    auto v = model_->Embed(text);
    // A text the model cannot embed is skipped without advancing `count`, so a card may end with
    // fewer vectors, or none.
    if (!v) return;
    vecs_.insert(vecs_.end(), v->begin(), v->end());
    ++count;
  };
  for (size_t i = 0; i < cards.size(); ++i) {
    keep(cards[i].title + ". " + cards[i].desc);
    for (const std::string& example : cards[i].examples) keep(example);
    first_[i + 1] = count;
  }
  const size_t dim = model_->dim();
  // Rounds the width up to whole blocks of 16 for `dotBytes`: dim 100 becomes 112, dim 256 stays
  // 256; the padding stays zero from `assign` and adds nothing.
  stride_ = (dim + kQuantBlock - 1) / kQuantBlock * kQuantBlock;
  qvecs_.assign(count * stride_, 0);
  qstep_.resize(count);
  ql1_.resize(count);
  for (size_t v = 0; v < count; ++v) {
    const float* vec = vecs_.data() + v * dim;
    qstep_[v] = quantize(vec, dim, qvecs_.data() + v * stride_);
    float l1 = 0;
    // The norm of the exact float vector, which bounds the error that the query's rounding
    // contributes against this vector.
    for (size_t j = 0; j < dim; ++j) l1 += std::fabs(vec[j]);
    ql1_[v] = l1;
  }
}

float Router::bestOf(size_t card, const float* query) const {
  const size_t dim = model_->dim();
  // Starting at -1 makes a card with no vectors report -1.
  float best = -1;
  for (size_t v = first_[card]; v < first_[card + 1]; ++v) {
    best = std::max(best, dot(query, vecs_.data() + v * dim, dim));
  }
  return best;
}

std::vector<float> Router::semantics(const std::vector<float>& query,
                                     const std::vector<Scored>& also,
                                     std::vector<uint32_t>& order) const {
  const size_t n = first_.size() - 1;
  const size_t dim = model_->dim();
  // A first pass in bytes gives every card's best cosine within a known error: the query's
  // rounding (at most half a step per value) meets the vector's L1 norm, and the vector's
  // rounding meets the query's.
  std::vector<int8_t> q(stride_, 0);
  const float qstep = quantize(query.data(), dim, q.data());
  float q_l1 = 0;
  // The query's norm is taken from its rounded bytes times the step, not from the original floats.
  for (int8_t b : q) q_l1 += static_cast<float>(std::abs(b)) * qstep;
  std::vector<float> low(n, -1);
  std::vector<float> high(n, -1);
  for (size_t i = 0; i < n; ++i) {
    for (size_t v = first_[i]; v < first_[i + 1]; ++v) {
      const float approx =
          static_cast<float>(dotBytes(q.data(), qvecs_.data() + v * stride_, stride_)) * qstep *
          qstep_[v];
      // A little extra for the float arithmetic of both passes.
      const float err = 0.5f * (qstep * ql1_[v] + qstep_[v] * q_l1) + 1e-4f;
      // Over a card's vectors, the largest lower bound is a lower bound on the card's best cosine
      // and the largest upper bound an upper bound; a card without vectors keeps -1 on both.
      low[i] = std::max(low[i], approx - err);
      high[i] = std::max(high[i], approx + err);
    }
  }
  // Only cards whose best could reach the depth-th best lower bound need the exact value.
  const size_t depth = std::min(n, kFusionDepth);
  // A copy, so `nth_element` leaves `low` in card order. At least `depth` cards are known to reach
  // `floor`, so a card whose upper bound is below it cannot be among the best `depth`. With no
  // cards, `floor` stays -2.
  std::vector<float> lows = low;
  float floor = -2;
  if (depth > 0) {
    std::nth_element(lows.begin(), lows.begin() + static_cast<std::ptrdiff_t>(depth - 1),
                     lows.end(), std::greater<float>());
    floor = lows[depth - 1];
  }
  // -2 marks cards skipped here; it is below -1, so it stays distinct from a card without vectors.
  std::vector<float> semantic(n, -2);
  order.clear();
  for (size_t i = 0; i < n; ++i) {
    if (high[i] < floor) continue;
    semantic[i] = first_[i] == first_[i + 1] ? -1 : bestOf(i, query.data());
    order.push_back(static_cast<uint32_t>(i));
  }
  // Lexical hits outside the semantic cut still get an exact value, so `Route` reports a real
  // cosine for every card it can return.
  for (const Scored& s : also) {
    if (semantic[s.position] == -2) semantic[s.position] = bestOf(s.position, query.data());
  }
  const size_t keep = std::min(depth, order.size());
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                    [&](uint32_t a, uint32_t b) {
                      // Equal values keep the lower card index first.
                      return semantic[a] != semantic[b] ? semantic[a] > semantic[b] : a < b;
                    });
  order.resize(keep);
  return semantic;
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
  // Only cards in at least one ranking become candidates, so fewer than `k` matches come back when
  // the two rankings together hold fewer cards.
  std::vector<bool> fused(n, false);
  std::vector<float> semantic(n, 0);

  const auto lexical = data_->Search(request, kFusionDepth);
  for (size_t r = 0; r < lexical.size(); ++r) {
    score[lexical[r].position] += rankScore(r);
    fused[lexical[r].position] = true;
  }

  std::optional<std::vector<float>> query;
  // Without a model, or when the request cannot be embedded, `semantic` stays 0 for every card and
  // only the lexical ranking scores.
  if (model_ != nullptr) query = model_->Embed(request);
  if (query) {
    std::vector<uint32_t> order;
    semantic = semantics(*query, lexical, order);
    for (size_t r = 0; r < order.size(); ++r) {
      // A card first in both rankings scores 1/60 + 1/60, about 0.0333; first in only one, about
      // 0.0167.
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
  // A `k` of 0 returns no matches.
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
  // An empty string means no folder holds model.safetensors.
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
  // `try_emplace` keeps the first card of a repeated id, so phrases for that id go to its first
  // card.
  for (size_t i = 0; i < cards.size(); ++i) by_id.try_emplace(cards[i].id, i);
  for (Example& example : UserExamples(home)) {
    auto it = by_id.find(example.id);
    // Phrases whose id names no card are dropped without error.
    if (it != by_id.end()) cards[it->second].examples.push_back(std::move(example.query));
  }

  Loaded loaded;
  std::shared_ptr<const Static> model;
  std::string name;
  // With no model folder, `model` stays null and `model_error` empty; a failed load records the
  // error, and the router is still built, lexical only.
  if (std::string dir = ModelDir(home); !dir.empty()) {
    auto static_model = LoadStaticFS(dir);
    if (static_model.ok()) {
      model = std::make_shared<const Static>(std::move(*static_model));
      name = baseName(dir);
    } else {
      loaded.model_error = static_model.error();
    }
  }
  // The index is local; the router keeps the snapshot it takes from it through a shared pointer.
  Index index;
  index.Set(std::move(cards));
  loaded.router = std::make_shared<const Router>(index, std::move(model), std::move(name));
  return loaded;
}

std::vector<Example> Tests(const std::string& home) {
  std::vector<Example> tests = BuiltinTests();
  auto data = base::ReadFile(home + "/router/tests.jsonl");
  if (data.ok()) {
    // An unreadable or missing tests file adds nothing and raises no error; its cases follow the
    // built-in ones.
    for (Example& e : ParseExamples(*data)) tests.push_back(std::move(e));
  }
  return tests;
}

}  // namespace vesk::commands
