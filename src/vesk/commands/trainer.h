// The router's own embedding model, trained from the phrasings of the command cards: a WordPiece
// vocabulary built from those phrasings (every whole word, plus the word starts and inner pieces
// that recur, so a misspelt or differently romanised word still falls on known pieces) and one
// vector per piece, in the format the router loads (`tokenizer.json` and `model.safetensors`).
//
// The vectors are learnt with a supervised objective over cards: a phrase's vector is the
// normalised sum of its pieces' vectors, exactly as the router embeds it, and it is pulled
// towards a learnt direction of its own card and away from every other card's (a softmax over
// cosines with a margin). Phrasings of one card therefore gather together, which is what the
// router's nearest-phrasing ranking needs. While training, words are now and then dropped,
// split into their pieces or given a typo, so that short forms, typos and unseen spellings
// land near the card too.
//
// Training is deterministic: the same phrases, options and seed give the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vesk/commands/static_model.h"

namespace vesk::commands {

// The unknown token of the vocabulary; its row is zero and never added to a vector.
inline constexpr std::string_view kUnkToken = "[UNK]";

// The most values per vector a model may have, and the most passes a training makes.
inline constexpr size_t kMaxTrainDim = 1024;
inline constexpr size_t kMaxTrainEpochs = 100;

struct TrainOptions {
  size_t dim = 128;      // values per vector
  size_t epochs = 48;    // passes over the phrases
  uint64_t seed = 1;     // every random choice follows from it
  size_t pieces = 6000;  // sub-word pieces besides the whole words, at most
};

// A small deterministic random source (splitmix64), so that a seed gives the same model on
// every machine.
class SplitMix {
 public:
  explicit SplitMix(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // In [0, 1).
  double Unit() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
  // In [0, n); n > 0.
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }

 private:
  uint64_t state_;
};

// One training phrase and the card it means (a position in the caller's card list).
struct Phrase {
  std::string text;
  uint32_t card = 0;
};

// A trained model: piece i of the vocabulary owns row i of the table (`dim` values each).
// Piece 0 is the unknown token.
struct ModelTable {
  std::vector<std::string> pieces;
  size_t dim = 0;
  std::vector<float> rows;

  // The same model as the router loads it from the files below.
  Static ToStatic() const;
  // tokenizer.json: an uncased WordPiece tokenizer over `pieces`.
  std::string TokenizerJson() const;
  // model.safetensors with the table as "F32", or as "I8" with an "F32" scale per row (each
  // row stored as round(value / scale), scale = the row's largest magnitude / 127).
  enum class Dtype { kF32, kI8 };
  std::string Safetensors(Dtype dtype) const;
};

// The vocabulary for `texts`: the unknown token, every word of `ModelWords` (most frequent
// first), then the single characters as word starts and as "##" continuations, then up to
// `pieces` longer word starts (up to 6 characters) and continuations (up to 4) that occur in at
// least two words, most frequent first. Ties go by byte order.
std::vector<std::string> BuildVocabulary(const std::vector<std::string>& texts, size_t pieces);

// What training needs to know about some cards beyond their phrases.
struct CardRoles {
  // The cards the quick asker runs directly (playing, the volume).
  std::vector<uint32_t> acting;
  // The card of requests that need a written answer; none when the catalogue has no such card.
  std::optional<uint32_t> answer;
};

// Trains a model on `phrases` over `cards` cards. With an answer card and acting cards, each
// pass also learns made-up questions about what the acting cards' phrasings name (the start
// of a question phrasing of the answer card followed by a few words of an acting card's
// phrasing): they belong to the answer card and must lie nearer the question they started
// from than the command they borrowed from, which gives question words the weight to keep a
// question about music or sound away from the commands that play or change it.
//
// Fails with "router train: no phrases" when no phrase has a word or `options.dim` is 0, and
// with the context's error when `ctx` ends (checked between batches). Uses the calling thread
// only.
base::Result<ModelTable> Train(const base::Context& ctx, const std::vector<Phrase>& phrases,
                               size_t cards, const TrainOptions& options,
                               const CardRoles& roles = {});

}  // namespace vesk::commands
