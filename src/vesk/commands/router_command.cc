/*
 * Carries out the router subcommands: `RouterCommand` checks the context, then dispatches on
 * `args[0]`. ids lists built-in cards, and add and test append a phrase to router/examples.jsonl
 * or router/tests.jsonl. try routes one text, eval scores the test cases, and train builds a model
 * through `TrainRouter`. Each handler checks its own argument count and returns the usage error on
 * a bad shape. try and eval load the router from `home` on every call, and all output is written
 * to `out`.
 */
#include "vesk/commands/router_command.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>

#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "vesk/commands/router.h"
#include "vesk/commands/router_train.h"

namespace vesk::commands {
namespace {

// try prints this many matches, and eval counts a case as top3 when its card is among them.
constexpr size_t kShown = 3;

base::Error usage() { return base::Error(kRouterUsage); }

void print(std::FILE* out, std::string_view text) { std::fwrite(text.data(), 1, text.size(), out); }

// `s` padded with blanks on the right to `width` characters, as Go's %-Ns does.
std::string padRight(std::string s, size_t width) {
  // Counts characters rather than bytes, so titles with multi-byte letters line up; a longer
  // string is left uncut.
  const size_t count = base::RuneCount(s);
  if (count < width) s.append(width - count, ' ');
  return s;
}

// `d` rounded to the microsecond, halves away from zero.
base::Duration roundMicros(base::Duration d) {
  const int64_t ns = d.count();
  // Integer division truncates toward zero, so adding ±500 first rounds halves away: 1499 ns gives
  // 1 µs, 1500 gives 2, and -1500 gives -2.
  const int64_t us = (ns + (ns >= 0 ? 500 : -500)) / 1000;
  return std::chrono::microseconds(us);
}

base::Result<void> ids(const std::vector<std::string>& args, std::FILE* out) {
  if (args.size() > 2) return usage();
  // An optional filter word, lower-cased and matched as a substring of the lower-cased id and
  // title together.
  const std::string word = args.size() == 2 ? base::ToLower(args[1]) : "";
  for (const Card& card : BuiltinCards()) {
    if (!word.empty() &&
        base::ToLower(card.id + " " + card.title).find(word) == std::string::npos) {
      continue;
    }
    print(out, padRight(card.id, 40) + " " + card.title + "\n");
  }
  return base::Ok();
}

base::Result<void> teach(const std::string& home, const std::vector<std::string>& args,
                         std::string_view file, std::FILE* out) {
  // Exactly the action, the phrase and the id; both are trimmed, and either being empty afterwards
  // is a usage error.
  if (args.size() != 3) return usage();
  Example example{.query = std::string(base::TrimSpace(args[1])),
                  .id = std::string(base::TrimSpace(args[2]))};
  if (example.query.empty() || example.id.empty()) return usage();
  const std::vector<Card> cards = BuiltinCards();
  // Only built-in card ids are accepted.
  const bool known =
      std::any_of(cards.begin(), cards.end(), [&](const Card& c) { return c.id == example.id; });
  if (!known) {
    return base::Error("no command " + base::Quote(example.id) +
                       " (vesk router ids <word> lists them)");
  }
  const std::string folder = home + "/router";
  const std::string path = folder + "/" + std::string(file);
  // The folder is created first so that appending to a new file can succeed.
  RETURN_IF_ERROR(base::MakeDirs(folder));
  RETURN_IF_ERROR(base::AppendFile(path, base::Marshal(base::OrderedJson(example)) + "\n", 0600));
  print(out, "added to " + path + "\n");
  return base::Ok();
}

base::Result<void> tryText(const std::string& home, const std::vector<std::string>& args,
                           std::FILE* out) {
  if (args.size() < 2) return usage();
  // The remaining arguments are joined with single spaces, so the text need not be quoted.
  const std::string text = base::Join({args.begin() + 1, args.end()}, " ");
  const Loaded loaded = Load(home);
  // The clock starts after `Load`, so the time shown covers routing only, not loading or embedding
  // the cards.
  const auto start = base::Clock::now();
  const std::vector<Match> matches = loaded.router->Route(text, kShown);
  const base::Duration took = base::Clock::now() - start;
  print(out, fmt::format("{} ({}, model {})\n", text, base::FormatDuration(roundMicros(took)),
                         loaded.router->ModelName()));
  for (const Match& m : matches) {
    print(out, fmt::format("  {} {:.4f}  {}\n", padRight(m.card.id, 32), m.score, m.card.title));
  }
  return base::Ok();
}

base::Result<void> eval(const std::string& home, const std::vector<std::string>& args,
                        std::FILE* out) {
  if (args.size() != 1) return usage();
  const Loaded loaded = Load(home);
  const std::vector<Example> tests = Tests(home);
  size_t top1 = 0;
  size_t top3 = 0;
  for (const Example& test : tests) {
    const std::vector<Match> matches = loaded.router->Route(test.query, kShown);
    bool found = false;
    // Stops at the first card with the wanted id: position 0 counts as top1, a later one prints a
    // "near" line, and none prints a "miss" line.
    for (size_t i = 0; i < matches.size() && !found; ++i) {
      if (matches[i].card.id != test.id) continue;
      found = true;
      ++top3;
      if (i == 0) {
        ++top1;
      } else {
        print(out,
              fmt::format("  near  {} want {}\n", padRight(base::Quote(test.query), 40), test.id));
      }
    }
    if (!found) {
      print(out,
            fmt::format("  miss  {} want {}\n", padRight(base::Quote(test.query), 40), test.id));
    }
  }
  // Using at least 1 keeps the division defined when there are no tests; both percentages then
  // print 0.
  const double cases = static_cast<double>(std::max<size_t>(tests.size(), 1));
  print(out, fmt::format("{} tests, model {}: top1 {:.1f}%  top3 {:.1f}%\n", tests.size(),
                         loaded.router->ModelName(), static_cast<double>(top1) * 100 / cases,
                         static_cast<double>(top3) * 100 / cases));
  return base::Ok();
}

// A whole decimal number in [low, high], or nothing.
std::optional<uint64_t> number(const std::string& text, uint64_t low, uint64_t high) {
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, value);
  // `from_chars` rejects a sign or a leading blank, and the `at != end` test rejects trailing
  // text, so "12x" fails, as does "0" for a low bound of 1.
  if (ec != std::errc() || at != end || value < low || value > high) return std::nullopt;
  return value;
}

double percent(size_t n, size_t of) {
  return of == 0 ? 0 : static_cast<double>(n) * 100 / static_cast<double>(of);
}

base::Result<void> train(const base::Context& ctx, const std::string& home,
                         const std::vector<std::string>& args, std::FILE* out) {
  TrainSettings settings;
  bool if_missing = false;
  // Value flags consume the next argument; a value flag given last, without its value, falls
  // through to the usage error.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (flag == "--i8") {
      settings.dtype = ModelTable::Dtype::kI8;
    } else if (flag == "--if-missing") {
      if_missing = true;
    } else if (flag == "--dim" && i + 1 < args.size()) {
      const auto value = number(args[++i], 1, kMaxTrainDim);
      if (!value) return usage();
      settings.options.dim = *value;
    } else if (flag == "--epochs" && i + 1 < args.size()) {
      const auto value = number(args[++i], 1, kMaxTrainEpochs);
      if (!value) return usage();
      settings.options.epochs = *value;
    } else if (flag == "--seed" && i + 1 < args.size()) {
      const auto value = number(args[++i], 0, UINT64_MAX);
      if (!value) return usage();
      settings.options.seed = *value;
    } else {
      return usage();
    }
  }
  // Checked only after every flag parses, so a bad flag is reported even when a model is already
  // in place.
  if (if_missing) {
    if (const std::string folder = ModelDir(home); !folder.empty()) {
      print(out, "router model in place: " + folder + "\n");
      return base::Ok();
    }
  }
  const auto start = base::Clock::now();
  ASSIGN_OR_RETURN(TrainReport report, TrainRouter(ctx, home, BuiltinCards(), settings));
  const base::Duration took = base::Clock::now() - start;
  const Taught& taught = report.taught;
  print(out, fmt::format("trained on {} phrasings of {} commands ({} taught in "
                         "router/examples.jsonl)\n",
                         report.phrases, report.cards, taught.examples.size()));
  if (taught.bad_lines > 0) {
    print(out, fmt::format("  skipped {} unreadable line(s) of router/examples.jsonl\n",
                           taught.bad_lines));
  }
  if (taught.unknown_ids > 0) {
    print(out, fmt::format("  skipped {} example(s) naming no command\n", taught.unknown_ids));
  }
  if (report.cards_unphrased > 0) {
    print(out,
          fmt::format("  {} command(s) have no phrasing to learn from\n", report.cards_unphrased));
  }
  if (report.held_out) {
    const HeldOut& h = *report.held_out;
    print(out,
          fmt::format("held-out {} phrasings: lexical top1 {:.1f}% top3 {:.1f}%, with the "
                      "model top1 {:.1f}% top3 {:.1f}%\n",
                      h.cases, percent(h.lexical_top1, h.cases), percent(h.lexical_top3, h.cases),
                      percent(h.fused_top1, h.cases), percent(h.fused_top3, h.cases)));
  }
  // Size is shown in decimal megabytes and the time truncated to milliseconds.
  print(out,
        fmt::format(
            "wrote {} ({} pieces x {} {}, {:.1f} MB) in {}\n", report.folder, report.pieces,
            settings.options.dim, settings.dtype == ModelTable::Dtype::kI8 ? "I8" : "F32",
            static_cast<double>(report.bytes) / 1e6,
            base::FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(took))));
  return base::Ok();
}

}  // namespace

base::Result<void> RouterCommand(const base::Context& ctx, const std::string& home,
                                 const std::vector<std::string>& args, std::FILE* out) {
  // A cancelled or expired context fails before any work is done.
  RETURN_IF_ERROR(ctx.Check());
  if (args.empty()) return usage();
  const std::string& action = args[0];
  if (action == "ids") return ids(args, out);
  if (action == "add") return teach(home, args, "examples.jsonl", out);
  if (action == "test") return teach(home, args, "tests.jsonl", out);
  if (action == "try") return tryText(home, args, out);
  if (action == "eval") return eval(home, args, out);
  if (action == "train") return train(ctx, home, args, out);
  // An unknown action returns the usage error.
  return usage();
}

}  // namespace vesk::commands
