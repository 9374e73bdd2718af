// `vesk router train` and the daemon's first start: trains the router's own model from the
// command cards and the phrases the user taught (router/examples.jsonl, never the test cases),
// scores it on phrasings it did not see, and installs it as models/vesk-router in the data
// folder.
//
// Installing never leaves a half-written model where the router looks: both files are written
// and flushed in a new folder beside it, which then takes the old folder's place; the old model
// stays until the new one is complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vesk/commands/card.h"
#include "vesk/commands/trainer.h"

namespace vesk::commands {

// The model folder `router train` writes, under the data folder.
inline constexpr char kTrainedModelFolder[] = "models/vesk-router";

// The phrases the model learns for `cards`: each card's "<title>. <desc>" (as the router embeds
// it) and each of its examples, labelled with the card's position.
std::vector<Phrase> PhrasesOf(const std::vector<Card>& cards);

// The card of requests that need a written answer rather than a command.
inline constexpr char kAnswerCard[] = "answer";

// Which of `cards` the quick asker runs directly (those with a built-in runner) and which is
// the answer card.
CardRoles RolesOf(const std::vector<Card>& cards);

// The user's taught phrases as training reads them: the examples whose id names a card, and
// what was left out.
struct Taught {
  std::vector<Example> examples;
  size_t bad_lines = 0;    // not an example: broken JSON, cut short, no query or id
  size_t unknown_ids = 0;  // naming no card
};

// Reads router/examples.jsonl of `home` against `cards`; a missing file teaches nothing.
// Fails only when the file exists but cannot be read.
base::Result<Taught> ReadTaught(const std::string& home, const std::vector<Card>& cards);

// Top-1 and top-3 hits of routing held-out phrasings, lexically and with the model.
struct HeldOut {
  size_t cases = 0;
  size_t lexical_top1 = 0;
  size_t lexical_top3 = 0;
  size_t fused_top1 = 0;
  size_t fused_top3 = 0;
};

// Holds out a tenth of each card's examples (rounded, at least one of a card's two or more;
// chosen with `seed`) and gives the rest back in `train`; `held` gets the held-out ones.
std::vector<Card> SplitHeldOut(const std::vector<Card>& cards, uint64_t seed,
                               std::vector<Example>* held);

// Trains on `cards` without their held-out tenth and routes the held-out phrasings with a
// router over the same reduced cards, without and with the model.
base::Result<HeldOut> ScoreHeldOut(const base::Context& ctx, const std::vector<Card>& cards,
                                   const TrainOptions& options);

// Writes `table` as `kTrainedModelFolder` under `home` (see the file comment). Returns the
// folder's path. Errors name the folder and the cause; the old model is then left in place.
base::Result<std::string> InstallModel(const std::string& home, const ModelTable& table,
                                       ModelTable::Dtype dtype);

struct TrainSettings {
  TrainOptions options;
  ModelTable::Dtype dtype = ModelTable::Dtype::kF32;
  bool held_out = true;  // also train once without a tenth and score it
};

// What `TrainRouter` did.
struct TrainReport {
  size_t cards = 0;
  size_t phrases = 0;          // trained on, taught ones included
  size_t cards_unphrased = 0;  // cards with no text to learn from
  Taught taught;
  size_t pieces = 0;
  std::optional<HeldOut> held_out;
  std::string folder;
  size_t bytes = 0;  // of both files
};

// Trains on `cards` with the user's taught phrases and installs the model. Fails with
// "router train: no commands to train on" for an empty card list, with the context's error
// when `ctx` ends, and with the install error; nothing is changed then. The held-out score is
// trained on a second thread beside the model itself.
base::Result<TrainReport> TrainRouter(const base::Context& ctx, const std::string& home,
                                      const std::vector<Card>& cards,
                                      const TrainSettings& settings);

}  // namespace vesk::commands
