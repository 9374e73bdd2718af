// The command router: ranks command cards for a short request by fusing two opinions, the
// lexical index (exact words, prefixes, typos) and, when the user has placed one in the data
// folder, a static embedding model (paraphrases), with reciprocal-rank fusion: a card at
// position r (from 0) of either ranking's best 50 gains 1 / (r + 60).
//
// Files under the data folder:
//   models/vesk-router/, else models/potion-base-8M/   the model (model.safetensors and
//                                                      tokenizer.json); optional
//   router/examples.jsonl   phrases the user taught, {"id": ..., "query": ...} per line; merged
//                           into the cards' examples at load
//   router/tests.jsonl      the user's evaluation cases, same format
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vesk/commands/card.h"
#include "vesk/commands/index.h"
#include "vesk/commands/static_model.h"

namespace vesk::commands {

// One routed card: the fused score and the card's best cosine with the request (0 when there
// is no model or the request has no vector; -1 for a card without vectors).
struct Match {
  Card card;
  double score = 0;
  float semantic = 0;
};
void to_json(base::OrderedJson& j, const Match& m);

// How many cards of each ranking take part in the fusion, and the fusion's constant.
inline constexpr size_t kFusionDepth = 50;
inline constexpr double kFusionK = 60;

// Thread safety: immutable after construction; `Route` may run from any number of threads.
class Router {
 public:
  // A router over the cards `index` holds now; with a model, every card's title and
  // description and each of its examples are embedded here, once. `name` names the model
  // (the model folder's base name).
  Router(const Index& index, std::shared_ptr<const Static> model, std::string name = {});

  // At most `k` cards, best first; equal scores keep index order. Never fails.
  std::vector<Match> Route(std::string_view request, size_t k) const;

  // "none" without a model, else the model's name, or "static" when it has none.
  std::string ModelName() const;
  bool HasModel() const { return model_ != nullptr; }

  // The routed cards, in index order.
  const std::vector<Card>& Cards() const { return data_->cards(); }

 private:
  // The semantic value of every card for a request's unit vector `query` (-1 for a card
  // without vectors), exact for the cards that can be among the best `kFusionDepth` and for
  // `also`; the other cards get -2. Sets `order` to the best `kFusionDepth` cards, best first.
  std::vector<float> semantics(const std::vector<float>& query, const std::vector<Scored>& also,
                               std::vector<uint32_t>& order) const;
  float bestOf(size_t card, const float* query) const;

  std::shared_ptr<const Index::Snapshot> data_;
  std::shared_ptr<const Static> model_;
  std::string name_;
  // Every card's vectors, one after another, `dim` floats each; card i owns vectors
  // first_[i] to first_[i + 1].
  std::vector<float> vecs_;
  std::vector<size_t> first_;
  // The same vectors in signed bytes for a quick first pass: vector v is qvecs_[v * stride_...]
  // (zero-padded to a multiple of 16), worth that times qstep_[v]; ql1_[v] is its L1 norm,
  // which bounds the error of the quick dot product.
  std::vector<int8_t> qvecs_;
  std::vector<float> qstep_;
  std::vector<float> ql1_;
  size_t stride_ = 0;
};

// A router over `index` with an optional model.
std::shared_ptr<const Router> NewRouter(const Index& index, std::shared_ptr<const Static> model);

// The model folder of `home`: the first of models/vesk-router and models/potion-base-8M that
// holds model.safetensors, or "".
std::string ModelDir(const std::string& home);

// The user's example phrases (router/examples.jsonl of `home`); none when the file is missing
// or unreadable.
std::vector<Example> UserExamples(const std::string& home);

// A router and the model's loading error, if any.
struct Loaded {
  std::shared_ptr<const Router> router;  // never null
  std::optional<base::Error> model_error;
};

// Builds the router of `home`: the built-in cards with the user's example phrases added to the
// cards they name (phrases for unknown ids are ignored), and the model of `ModelDir` when there
// is one. A model that fails to load leaves the router lexical; its error is returned beside.
Loaded Load(const std::string& home);

// The built-in test cases followed by those of router/tests.jsonl of `home`.
std::vector<Example> Tests(const std::string& home);

}  // namespace vesk::commands
