// Which zum commands only read, which are never allowed, and how their steps are labelled.
#include <algorithm>
#include <array>

#include "base/strings.h"
#include "base/unicode.h"
#include "vesk/computer/rules.h"

namespace vesk::computer {
namespace {

// These are matched exactly and case-sensitively against `args[0]`.
constexpr std::array<std::string_view, 12> kNeverAllowed = {
    "login", "logout", "forget", "export",   "import",   "push",
    "pull",  "repair", "setup",  "features", "identity", "serve"};

// Words that make a `with` command a change. "auth" is ours: gh's auth commands hand out or
// change the stored login.
constexpr std::array<std::string_view, 21> kChangeWords = {
    "send",    "-X",     "--method", "-f",     "-F",     "--field", "--raw-field",
    "--input", "create", "edit",     "merge",  "close",  "delete",  "comment",
    "review",  "reopen", "rerun",    "cancel", "upload", "react",   "auth"};

// The programs a read-only `with` may run.
constexpr std::array<std::string_view, 2> kWithPrograms = {"gh", "wacli"};

// `clipShort` cuts approval bodies at this many code points.
constexpr size_t kClipShortRunes = 300;

template <size_t N>
bool among(const std::array<std::string_view, N>& set, std::string_view word) {
  return std::find(set.begin(), set.end(), word) != set.end();
}

// `arg` is the change word `word`, or that flag with its value attached: "-XPOST", "-fa=b",
// "--method=POST", "--field=x".
bool isChange(std::string_view arg, std::string_view word) {
  // For example, the word "--method" matches "--method=POST" but not "--methods". Any
  // two-character short flag matches every argument starting with it, so "-f" also matches "-foo".
  // Other words match only exactly, so "sending" is not a change.
  if (arg == word) return true;
  if (word.starts_with("--")) return arg.starts_with(std::string(word) + "=");
  if (word.size() == 2 && word[0] == '-') return arg.starts_with(word);
  return false;
}

bool withReadOnly(const Argv& args) {
  // The search for "--" starts after "with". Only the argument right after the first "--" is taken
  // as the program, and a missing "--", or "--" as the last argument, makes the command a change.
  auto dashes = std::find(args.begin() + 1, args.end(), "--");
  if (dashes == args.end() || dashes + 1 == args.end() || !among(kWithPrograms, *(dashes + 1))) {
    return false;
  }
  // The scan covers everything after "with", including the account and any arguments before "--".
  // So ["with","github:me","--","gh","issue","create"] is a change because of "create".
  for (auto it = args.begin() + 1; it != args.end(); ++it) {
    for (std::string_view word : kChangeWords) {
      if (isChange(*it, word)) return false;
    }
  }
  return true;
}

bool callReadOnly(const Argv& args) {
  // The method is compared case-insensitively, so "get" also counts. A call with fewer than three
  // arguments is never read-only.
  if (args.size() < 3 || !base::EqualFoldASCII(args[2], "GET")) return false;
  // A flag after the method could change the request (its method, a body): ask first.
  return std::none_of(args.begin() + 3, args.end(),
                      [](const std::string& a) { return a.starts_with("-"); });
}

// The account is the text after the first colon of `args[1]`: "google:halvane" gives "halvane".
// Without a colon, the result is "".
std::string accountOf(const std::vector<std::string>& args) {
  if (args.size() < 2) return "";
  const size_t colon = args[1].find(':');
  return colon == std::string::npos ? "" : args[1].substr(colon + 1);
}

}  // namespace

bool zumNeverAllowed(std::string_view subcommand) { return among(kNeverAllowed, subcommand); }

// Any subcommand not named here is treated as a change.
bool zumReadOnly(const Argv& args) {
  if (args.empty()) return false;
  const std::string& first = args[0];
  if (first == "call") return callReadOnly(args);
  if (first == "find" || first == "doctor" || first == "version" || first == "accounts") {
    return true;
  }
  // `contacts` alone or with any second argument but "refresh" only reads.
  if (first == "contacts") return args.size() < 2 || args[1] != "refresh";
  if (first == "with") return withReadOnly(args);
  return false;
}

// "--body-file" does not satisfy a check for "--body", since it neither equals "--body" nor starts
// with "--body=".
bool hasFlag(const Argv& args, std::string_view flag) {
  const std::string with_value = std::string(flag) + "=";
  return std::any_of(args.begin(), args.end(),
                     [&](const std::string& a) { return a == flag || a.starts_with(with_value); });
}

std::string clipShort(std::string_view text) {
  if (text.empty()) return "";
  return "\n" + base::ClipRunes(text, kClipShortRunes, "\u2026");
}

std::string ZumTitle(const base::Json& arguments) {
  Argv args;
  if (arguments.is_object()) {
    auto it = arguments.find("args");
    if (it != arguments.end() && it->is_array()) {
      for (const base::Json& a : *it) {
        if (a.is_string()) args.push_back(a.get<std::string>());
      }
    }
  }
  if (args.empty()) return "zum";
  // The tests run on the lower-cased joined args, and the first match wins: an argument vector
  // mentioning both gmail and calendar is labelled Gmail.
  const std::string joined = base::ToLower(base::Join(args, " "));
  const std::string account = accountOf(args);
  if (args[0] == "find") return "Search mail, WhatsApp and GitHub";

  std::string base;
  if (joined.find("gmail") != std::string::npos) {
    base = "Gmail";
  } else if (joined.find("calendar") != std::string::npos) {
    base = "Calendar";
  } else if (joined.find("wacli") != std::string::npos) {
    base = "WhatsApp";
  } else if (joined.find(" gh ") != std::string::npos ||
             joined.find("github:") != std::string::npos) {
    base = "GitHub";
  } else if (joined.find("graph.microsoft") != std::string::npos) {
    base = "Outlook";
  } else {
    base = "zum " + args[0];
  }
  std::string label = base;
  if (!account.empty() && base != "GitHub") label += " \u00b7 " + account;
  // The suffix comes from the label's start: ["with","whatsapp:biz","--","wacli","send","text"]
  // gives "WhatsApp · biz · send". Labels such as "zum contacts" get "· change".
  if (zumReadOnly(args)) return label;
  if (label.starts_with("Ca")) return label + " \u00b7 add";
  if (label.starts_with("Wh")) return label + " \u00b7 send";
  return label + " \u00b7 change";
}

}  // namespace vesk::computer
