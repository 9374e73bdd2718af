/*
 * Turns argv into words and flags, checks flag values, and runs one command under a time budget.
 * Main parses the arguments, picks the command with the longest matching route, strips the route
 * words, checks the flags and word count, and reads --timeout. It then builds a Budget, runs the
 * command, and passes the answer to Budget::Finish. Budget and its watchdog thread share one State
 * through a shared_ptr. Its mutex and finished flag make sure that only one of two lines is ever
 * written: the command's answer or the watchdog's fallback or timeout line.
 */
#include "hux/cli.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/strings.h"

namespace hux {

// Gives an empty string both when the flag is absent and when it was given with no value
// ("--json"); use Has to tell these apart.
std::string Args::Get(std::string_view name) const {
  auto it = flags.find(std::string(name));
  return it == flags.end() ? std::string() : it->second;
}

base::Result<Args> ParseArgs(const std::vector<std::string>& argv) {
  Args args;
  bool flags_done = false;
  for (const std::string& a : argv) {
    // Anything after "--", an empty argument, or an argument with no leading dash becomes a word,
    // in the order given.
    if (flags_done || a.empty() || a[0] != '-') {
      args.words.push_back(a);
      continue;
    }
    if (a == "--") {
      flags_done = true;
      continue;
    }
    if (a.rfind("--", 0) != 0) {
      // Single dash followed by a digit or a dot stays a word: "-10" and "-.5" are words, while
      // "-x" and a lone "-" fail as unknown flags.
      if (a.size() > 1 && ((a[1] >= '0' && a[1] <= '9') || a[1] == '.')) {
        args.words.push_back(a);
        continue;
      }
      return base::Error("unknown flag " + base::Quote(a));
    }
    const size_t eq = a.find('=');
    // Takes the name from between "--" and the first "=": in "--id=0x2a", eq is 4, so the name is
    // substr(2, 2) = "id" and the value is "0x2a". "--=x" gives an empty name and fails.
    std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    if (name.empty()) return base::Error("bad flag " + base::Quote(a));
    // A repeated flag keeps the value given last.
    args.flags[name] = eq == std::string::npos ? std::string() : a.substr(eq + 1);
  }
  return args;
}

base::Result<int64_t> IntFlag(const Args& args, std::string_view name, int64_t fallback,
                              int64_t min, int64_t max) {
  if (!args.Has(name)) return fallback;
  const std::string text = args.Get(name);
  int64_t value = 0;
  // from_chars accepts no leading '+' or blanks, and the whole text must be used, so "12abc"
  // fails. A flag given without a value ("--top") is empty text and fails too.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < min ||
      value > max) {
    return base::Error(fmt::format("--{} takes a whole number from {} to {}, not {}", name, min,
                                   max, base::Quote(text)));
  }
  return value;
}

base::Result<Millis> DurationFlag(const Args& args, std::string_view name, Millis fallback,
                                  Millis min, Millis max) {
  if (!args.Has(name)) return fallback;
  const std::string text = args.Get(name);
  auto bad = [&] {
    return base::Error(fmt::format("--{} takes a duration from {} to {} such as 300ms, not {}",
                                   name, base::FormatDuration(min), base::FormatDuration(max),
                                   base::Quote(text)));
  };
  Millis value{0};
  int64_t ms = 0;
  // A bare number counts as milliseconds ("300" is 300ms). Anything else goes to
  // base::ParseDuration ("2s"), and duration_cast drops any part finer than a millisecond.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) {
    value = Millis(ms);
  } else {
    auto parsed = base::ParseDuration(text);
    if (!parsed.ok()) return bad();
    value = std::chrono::duration_cast<Millis>(*parsed);
  }
  // Checks the range after conversion, for both forms, with the same error text.
  if (value < min || value > max) return bad();
  return value;
}

bool WriteFd(int fd, std::string_view text) {
  while (!text.empty()) {
    // write may write only part of the text, so the loop goes on from where it stopped. An
    // interrupted call is retried, and an error or a zero-byte write gives false.
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The mutex guards finished, disarmed and the fallback fields. The watchdog thread holds its own
// shared_ptr to this State.
struct Budget::State {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;  // the answer (or the watchdog's line) is out
  bool disarmed = false;  // the watchdog stands down
  std::string command;
  std::string fallback;
  bool has_fallback = false;
  Millis limit{0};
  std::thread watchdog;
};

Budget::Budget(std::string command, Millis limit)
    : state_(std::make_shared<State>()), ctx_(base::Context::Background()) {
  state_->command = std::move(command);
  state_->limit = limit;
  // Work that watches the context stops a little early and answers with what it has.
  const Millis margin = std::min(Millis(150), limit / 5);
  std::tie(ctx_, cancel_) = base::WithTimeout(base::Context::Background(), limit - margin);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  state_->watchdog = std::thread([state = state_, deadline] {
    std::unique_lock lock(state->mu);
    // The predicate guards against spurious wakeups. A true result means Finish or Disarm came
    // before the deadline, so the thread leaves without writing anything.
    if (state->cv.wait_until(lock, deadline, [&] { return state->finished || state->disarmed; })) {
      return;
    }
    // A Finish call that is waiting for the mutex never gets it, because _exit runs while the lock
    // is held; this is why Finish then never returns.
    state->finished = true;
    // Out of time: answer now and end the process while holding the lock, so the command's
    // own answer can never follow.
    if (state->has_fallback) {
      WriteFd(STDOUT_FILENO, state->fallback);
      ::_exit(0);
    }
    WriteFd(STDERR_FILENO,
            fmt::format("hux: {}: timed out after {}ms\n", state->command, state->limit.count()));
    ::_exit(1);
  });
}

Budget::~Budget() {
  // Joins the watchdog before cancelling the context, so no timeout line can be written while the
  // Budget is torn down.
  Disarm();
  cancel_();
}

void Budget::SetFallback(std::string text) {
  std::lock_guard lock(state_->mu);
  state_->fallback = std::move(text);
  state_->has_fallback = true;
}

void Budget::Disarm() {
  {
    std::lock_guard lock(state_->mu);
    state_->disarmed = true;
  }
  // Notifies after releasing the lock, so the woken watchdog can take it at once. After Disarm,
  // Finish still writes the answer.
  state_->cv.notify_all();
  if (state_->watchdog.joinable()) state_->watchdog.join();
}

int Budget::Finish(int status, std::string_view text) {
  std::unique_lock lock(state_->mu);
  // Writes the answer only when the watchdog has not claimed the output. Status 0 goes to standard
  // output; any other status goes to standard error.
  if (!state_->finished) {
    state_->finished = true;
    WriteFd(status == 0 ? STDOUT_FILENO : STDERR_FILENO, text);
  }
  lock.unlock();
  state_->cv.notify_all();
  // Joining here means the watchdog has ended before Main returns. Joining twice is avoided
  // because joinable is false after the first join.
  if (state_->watchdog.joinable()) state_->watchdog.join();
  return status;
}

namespace {

std::string Usage(const std::vector<Command>& commands) {
  std::string out = "usage: hux <command> [flags]\n\ncommands:\n";
  for (const Command& c : commands) out += fmt::format("  {:<24} {}\n", c.route, c.summary);
  out += "\nevery command takes --timeout=<ms>, its time budget\n";
  return out;
}

// The command whose route the words start with, the longest such; null when none.
const Command* findCommand(const std::vector<Command>& commands,
                           const std::vector<std::string>& words) {
  const Command* best = nullptr;
  size_t best_len = 0;
  for (const Command& c : commands) {
    std::vector<std::string> route = base::Split(c.route, " ");
    // Skips routes longer than the words and routes no longer than the best so far. With words
    // "network vpn status", the three-word route wins over any shorter one. Of two routes of equal
    // length, the first in the table is kept.
    if (route.size() > words.size() || route.size() <= best_len) continue;
    if (std::equal(route.begin(), route.end(), words.begin())) {
      best = &c;
      best_len = route.size();
    }
  }
  return best;
}

int Fail(std::string_view text) {
  WriteFd(STDERR_FILENO, "hux: " + std::string(text) + "\n");
  return 1;
}

}  // namespace

int Main(const std::vector<std::string>& argv, const std::vector<Command>& commands) {
  auto parsed = ParseArgs(argv);
  if (!parsed.ok()) return Fail(parsed.error().Text());
  Args args = std::move(*parsed);
  // With no words, usage goes to standard error and the exit status is 1. An explicit "help" word
  // or --help prints usage to standard output and exits 0.
  if (args.words.empty() || args.words[0] == "help" || args.Has("help")) {
    WriteFd(args.words.empty() && !args.Has("help") ? STDERR_FILENO : STDOUT_FILENO,
            Usage(commands));
    return args.words.empty() && !args.Has("help") ? 1 : 0;
  }
  const Command* command = findCommand(commands, args.words);
  if (command == nullptr) {
    // The error quotes at most the first two words.
    std::string words = base::Join(
        std::vector<std::string>(args.words.begin(),
                                 args.words.begin() + std::min<ptrdiff_t>(2, ssize(args.words))),
        " ");
    return Fail(
        fmt::format("unknown command {}; run \"hux help\" for the list", base::Quote(words)));
  }
  const std::string route(command->route);
  // Removes the route's words, so the command sees only its positional words.
  args.words.erase(args.words.begin(),
                   args.words.begin() + static_cast<ptrdiff_t>(base::Split(route, " ").size()));
  for (const auto& [name, value] : args.flags) {
    // --timeout is accepted by every command; any other flag must be in the command's own list.
    if (name == "timeout") continue;
    if (std::find(command->flags.begin(), command->flags.end(), name) == command->flags.end()) {
      return Fail(fmt::format("{}: unknown flag --{}", route, name));
    }
  }
  if (args.words.size() < command->min_words || args.words.size() > command->max_words) {
    if (command->max_words == 0) {
      return Fail(fmt::format("{}: takes no argument, got {}", route,
                              base::Quote(base::Join(args.words, " "))));
    }
    if (command->min_words == command->max_words) {
      return Fail(fmt::format("{}: takes {} argument{}, got {}", route, command->min_words,
                              command->min_words == 1 ? "" : "s", args.words.size()));
    }
    return Fail(fmt::format("{}: takes {} to {} arguments, got {}", route, command->min_words,
                            command->max_words, args.words.size()));
  }
  // The budget is 1ms to 600000ms (ten minutes); without --timeout it is the command's own
  // default.
  auto budget_ms = DurationFlag(args, "timeout", command->budget, Millis(1), Millis(600000));
  if (!budget_ms.ok()) return Fail(route + ": " + budget_ms.error().Text());

  // The watchdog starts before the command runs. The Budget's destructor disarms it when Main
  // returns.
  Budget budget(route, *budget_ms);
  Invocation inv{route, std::move(args), &budget};
  auto out = command->run(inv);
  if (!out.ok()) {
    // One line, whatever the cause printed: a program's error output may span several.
    std::string why = out.error().Text();
    for (size_t at; (at = why.find('\n')) != std::string::npos;) why.replace(at, 1, "; ");
    return budget.Finish(1, "hux: " + route + ": " + why + "\n");
  }
  std::string text = std::move(*out);
  // Adds a final newline to a non-empty answer. An empty answer writes nothing.
  if (!text.empty() && text.back() != '\n') text += '\n';
  return budget.Finish(0, text);
}

}  // namespace hux
