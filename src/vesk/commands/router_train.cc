/*
 * Trains the router's model and installs it in the data folder. TrainRouter reads the taught
 * phrases, adds them to a copy of the cards under the card they name, and, when held-out scoring
 * is on, runs ScoreHeldOut on a second thread while the main thread builds phrases and roles and
 * trains. ScoreHeldOut splits examples off with SplitHeldOut, trains on the rest and routes the
 * held-out ones with and without the model. InstallModel then writes both files into a fresh work
 * folder and renames it into place. Labels, roles and id lookups are card positions, so all three
 * must come from the same card vector.
 */
#include "vesk/commands/router_train.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/fs.h"
#include "base/strings.h"
#include "vesk/commands/index.h"
#include "vesk/commands/quick.h"
#include "vesk/commands/router.h"

namespace vesk::commands {
namespace {

using namespace std::chrono_literals;

// How many matches each held-out query is routed to; a top-3 hit means the wanted card is among
// these.
constexpr size_t kShown = 3;
// Folders of a writer that stopped half-way are removed by a later one once this old.
constexpr auto kStaleWork = 1h;
// Only folders with this prefix are ever removed by removeStaleWork, so other folders under models
// are left alone.
constexpr char kWorkPrefix[] = ".vesk-router-";

base::Error writeError(const std::string& folder, const base::Error& cause) {
  return base::Wrap(cause, "router train: cannot write the model in " + folder);
}

// Removes what earlier installs left behind when they stopped half-way.
void removeStaleWork(const std::string& models) {
  auto entries = base::ReadDir(models);
  // An unreadable models folder only skips the cleanup; the install itself goes on.
  if (!entries.ok()) return;
  for (const base::FileInfo& e : *entries) {
    if (!e.is_dir || !e.name.starts_with(kWorkPrefix)) continue;
    // A work folder younger than an hour may belong to a writer still running, so it is kept.
    if (std::chrono::system_clock::now() - e.mtime < kStaleWork) continue;
    (void)base::RemoveAll(models + "/" + e.name);
  }
}

std::unordered_map<std::string, size_t> positions(const std::vector<Card>& cards) {
  std::unordered_map<std::string, size_t> by_id;
  // try_emplace keeps the first position of a repeated id, so taught examples for that id all go
  // to the first such card.
  for (size_t i = 0; i < cards.size(); ++i) by_id.try_emplace(cards[i].id, i);
  return by_id;
}

}  // namespace

std::vector<Phrase> PhrasesOf(const std::vector<Card>& cards) {
  std::vector<Phrase> phrases;
  for (size_t i = 0; i < cards.size(); ++i) {
    const Card& card = cards[i];
    const auto label = static_cast<uint32_t>(i);
    // A card whose title and description are both blank gives no "title. desc" phrase, though its
    // examples still count; title "Open" with an empty description gives "Open. ".
    if (!base::TrimSpace(card.title).empty() || !base::TrimSpace(card.desc).empty()) {
      phrases.push_back({card.title + ". " + card.desc, label});
    }
    for (const std::string& e : card.examples) phrases.push_back({e, label});
  }
  return phrases;
}

CardRoles RolesOf(const std::vector<Card>& cards) {
  const auto runners = BuiltinRunners();
  CardRoles roles;
  for (size_t i = 0; i < cards.size(); ++i) {
    const auto position = static_cast<uint32_t>(i);
    if (runners.contains(cards[i].id)) roles.acting.push_back(position);
    // Every card with a built-in runner is acting, but only the first card with the answer id
    // becomes the answer.
    if (cards[i].id == kAnswerCard && !roles.answer) roles.answer = position;
  }
  return roles;
}

base::Result<Taught> ReadTaught(const std::string& home, const std::vector<Card>& cards) {
  Taught taught;
  const std::string path = home + "/router/examples.jsonl";
  auto data = base::ReadFile(path);
  if (!data.ok()) {
    if (base::IsNotExist(data.error())) return taught;
    return data.error();
  }
  const auto by_id = positions(cards);
  // ParseExamples counts unparsable lines into bad_lines; examples naming no card are dropped and
  // counted apart.
  for (Example& e : ParseExamples(*data, &taught.bad_lines)) {
    if (by_id.contains(e.id)) {
      taught.examples.push_back(std::move(e));
    } else {
      ++taught.unknown_ids;
    }
  }
  return taught;
}

std::vector<Card> SplitHeldOut(const std::vector<Card>& cards, uint64_t seed,
                               std::vector<Example>* held) {
  SplitMix rng(seed);
  std::vector<Card> train = cards;
  for (Card& card : train) {
    std::vector<std::string>& examples = card.examples;
    const size_t n = examples.size();
    // A card with zero or one example keeps it, so every card keeps at least one.
    if (n < 2) continue;
    // One tenth rounded half up, at least one: n = 2 gives 1, 14 gives 1, 15 gives 2, 25 gives 3.
    const size_t keep_out = std::max<size_t>(1, (n + 5) / 10);
    // A seeded partial shuffle moves the held-out phrasings to the end.
    for (size_t i = 0; i < keep_out; ++i) {
      const size_t last = n - 1 - i;
      std::swap(examples[last], examples[rng.Below(last + 1)]);
    }
    for (size_t i = n - keep_out; i < n; ++i) {
      // The moved-from strings left in the tail are cut off by the resize below.
      held->push_back({.query = std::move(examples[i]), .id = card.id});
    }
    examples.resize(n - keep_out);
  }
  return train;
}

base::Result<HeldOut> ScoreHeldOut(const base::Context& ctx, const std::vector<Card>& cards,
                                   const TrainOptions& options) {
  std::vector<Example> held;
  std::vector<Card> train = SplitHeldOut(cards, options.seed, &held);
  ASSIGN_OR_RETURN(ModelTable table,
                   Train(ctx, PhrasesOf(train), train.size(), options, RolesOf(train)));
  Index index;
  // The index holds the same reduced cards the model was trained on, so model labels and index
  // positions agree.
  index.Set(std::move(train));
  // Both routers share one index and differ only in the model, so the two scores isolate what the
  // model adds.
  const Router lexical(index, nullptr);
  const Router fused(index, std::make_shared<const Static>(table.ToStatic()));
  HeldOut score;
  score.cases = held.size();
  auto count = [](const std::vector<Match>& matches, const std::string& want, size_t& top1,
                  size_t& top3) {
    for (size_t i = 0; i < matches.size(); ++i) {
      // Only the first match with the wanted id counts; it is a top-1 hit only at position 0, and
      // a miss adds nothing.
      if (matches[i].card.id != want) continue;
      ++top3;
      if (i == 0) ++top1;
      return;
    }
  };
  for (const Example& e : held) {
    // Checked per case so a cancelled context stops scoring early.
    RETURN_IF_ERROR(ctx.Check());
    count(lexical.Route(e.query, kShown), e.id, score.lexical_top1, score.lexical_top3);
    count(fused.Route(e.query, kShown), e.id, score.fused_top1, score.fused_top3);
  }
  return score;
}

base::Result<std::string> InstallModel(const std::string& home, const ModelTable& table,
                                       ModelTable::Dtype dtype) {
  const std::string models = home + "/models";
  const std::string folder = home + "/" + kTrainedModelFolder;
  // Every failure is reported against the final model folder, even one in models or the work
  // folder.
  if (auto made = base::MakeDirs(models); !made.ok()) return writeError(folder, made.error());
  removeStaleWork(models);
  auto work = base::MakeTempDir(models, std::string(kWorkPrefix) + "*");
  if (!work.ok()) return writeError(folder, work.error());
  // Both writes sit in one lambda so a failure of either takes the single cleanup path below.
  auto written = [&]() -> base::Result<void> {
    RETURN_IF_ERROR(base::WriteFileAtomic(*work + "/tokenizer.json", table.TokenizerJson()));
    return base::WriteFileAtomic(*work + "/model.safetensors", table.Safetensors(dtype));
  }();
  if (!written.ok()) {
    (void)base::RemoveAll(*work);
    return writeError(folder, written.error());
  }
  // A folder cannot be renamed over another that has files: the old model steps aside first
  // and comes back if the new one cannot take its place.
  const std::string aside = *work + "-old";
  const bool had_old = base::Exists(folder);
  if (had_old) {
    if (auto moved = base::Rename(folder, aside); !moved.ok()) {
      (void)base::RemoveAll(*work);
      return writeError(folder, moved.error());
    }
  }
  if (auto moved = base::Rename(*work, folder); !moved.ok()) {
    // If the new folder cannot take its place the old one is moved back; a failure of that move
    // back is ignored.
    if (had_old) (void)base::Rename(aside, folder);
    (void)base::RemoveAll(*work);
    return writeError(folder, moved.error());
  }
  // The aside folder's name starts with kWorkPrefix, so if this removal fails removeStaleWork
  // clears it on a later install.
  if (had_old) (void)base::RemoveAll(aside);
  return folder;
}

base::Result<TrainReport> TrainRouter(const base::Context& ctx, const std::string& home,
                                      const std::vector<Card>& cards,
                                      const TrainSettings& settings) {
  // Checked first, before the taught file is read.
  if (cards.empty()) return base::Error("router train: no commands to train on");
  TrainReport report;
  ASSIGN_OR_RETURN(report.taught, ReadTaught(home, cards));
  std::vector<Card> all = cards;
  const auto by_id = positions(all);
  for (Example& e : report.taught.examples) {
    // at cannot throw here: ReadTaught kept only ids present in `cards`, and `all` is a copy of
    // them.
    all[by_id.at(e.id)].examples.push_back(std::move(e.query));
  }
  report.cards = all.size();
  for (const Card& card : all) {
    if (card.examples.empty() && base::TrimSpace(card.title).empty() &&
        base::TrimSpace(card.desc).empty()) {
      ++report.cards_unphrased;
    }
  }
  // The held-out score trains a second model; it runs on a thread of its own beside the real
  // training, so on two cores the whole takes about as long as one training.
  std::optional<base::Result<HeldOut>> held_out;
  std::thread scoring;
  if (settings.held_out) {
    // The thread uses `all`, `held_out`, `ctx` and `settings` by reference; the join below comes
    // before every return, so they outlive it. The scoring copy includes taught phrases, which may
    // themselves be held out.
    scoring = std::thread([&] { held_out = ScoreHeldOut(ctx, all, settings.options); });
  }
  const std::vector<Phrase> phrases = PhrasesOf(all);
  report.phrases = phrases.size();
  base::Result<ModelTable> trained =
      Train(ctx, phrases, all.size(), settings.options, RolesOf(all));
  if (scoring.joinable()) scoring.join();
  // Errors are checked only after the join, so a failed training never returns while the thread
  // still runs.
  if (!trained.ok()) return trained.error();
  if (held_out) {
    // A failed held-out score fails the whole command even when the model trained, and nothing is
    // installed.
    if (!held_out->ok()) return held_out->error();
    report.held_out = std::move(**held_out);
  }
  const ModelTable& table = *trained;
  report.pieces = table.pieces.size();
  ASSIGN_OR_RETURN(report.folder, InstallModel(home, table, settings.dtype));
  // A file that cannot be stat-ed is left out of the byte count rather than failing the command.
  for (const char* file : {"/tokenizer.json", "/model.safetensors"}) {
    if (auto info = base::Stat(report.folder + file); info.ok()) {
      report.bytes += static_cast<size_t>(info->size);
    }
  }
  return report;
}

}  // namespace vesk::commands
