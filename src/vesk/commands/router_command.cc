#include "vesk/commands/router_command.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "vesk/commands/router.h"

namespace vesk::commands {
namespace {

constexpr size_t kShown = 3;

base::Error usage() { return base::Error(kRouterUsage); }

void print(std::FILE* out, std::string_view text) { std::fwrite(text.data(), 1, text.size(), out); }

// `s` padded with blanks on the right to `width` characters, as Go's %-Ns does.
std::string padRight(std::string s, size_t width) {
  const size_t count = base::RuneCount(s);
  if (count < width) s.append(width - count, ' ');
  return s;
}

// `d` rounded to the microsecond, halves away from zero.
base::Duration roundMicros(base::Duration d) {
  const int64_t ns = d.count();
  const int64_t us = (ns + (ns >= 0 ? 500 : -500)) / 1000;
  return std::chrono::microseconds(us);
}

base::Result<void> ids(const std::vector<std::string>& args, std::FILE* out) {
  if (args.size() > 2) return usage();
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
  if (args.size() != 3) return usage();
  Example example{.query = std::string(base::TrimSpace(args[1])),
                  .id = std::string(base::TrimSpace(args[2]))};
  if (example.query.empty() || example.id.empty()) return usage();
  const std::vector<Card> cards = BuiltinCards();
  const bool known =
      std::any_of(cards.begin(), cards.end(), [&](const Card& c) { return c.id == example.id; });
  if (!known) {
    return base::Error("no command " + base::Quote(example.id) +
                       " (vesk router ids <word> lists them)");
  }
  const std::string folder = home + "/router";
  const std::string path = folder + "/" + std::string(file);
  RETURN_IF_ERROR(base::MakeDirs(folder));
  RETURN_IF_ERROR(base::AppendFile(path, base::Marshal(base::OrderedJson(example)) + "\n", 0600));
  print(out, "added to " + path + "\n");
  return base::Ok();
}

base::Result<void> tryText(const std::string& home, const std::vector<std::string>& args,
                           std::FILE* out) {
  if (args.size() < 2) return usage();
  const std::string text = base::Join({args.begin() + 1, args.end()}, " ");
  const Loaded loaded = Load(home);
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
  const double cases = static_cast<double>(std::max<size_t>(tests.size(), 1));
  print(out, fmt::format("{} tests, model {}: top1 {:.1f}%  top3 {:.1f}%\n", tests.size(),
                         loaded.router->ModelName(), static_cast<double>(top1) * 100 / cases,
                         static_cast<double>(top3) * 100 / cases));
  return base::Ok();
}

}  // namespace

base::Result<void> RouterCommand(const base::Context& ctx, const std::string& home,
                                 const std::vector<std::string>& args, std::FILE* out) {
  RETURN_IF_ERROR(ctx.Check());
  if (args.empty()) return usage();
  const std::string& action = args[0];
  if (action == "ids") return ids(args, out);
  if (action == "add") return teach(home, args, "examples.jsonl", out);
  if (action == "test") return teach(home, args, "tests.jsonl", out);
  if (action == "try") return tryText(home, args, out);
  if (action == "eval") return eval(home, args, out);
  return usage();
}

}  // namespace vesk::commands
