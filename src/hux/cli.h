// The command line of hux: the words and flags of one invocation, the table of commands, and
// the time budget every command runs under.
//
// A command answers on standard output and exits 0, or writes one line "hux: <command>:
// <reason>" on standard error and exits 1. Every command has a time budget (its own default,
// or --timeout=<ms>): a watchdog thread ends the process when it runs out, with the command's
// fallback answer when it set one (the title of a window whose text could not be read in
// time) and otherwise with "timed out after <n>ms", so a hung X server or browser never hangs
// the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace hux {

using Millis = std::chrono::milliseconds;

// One invocation's words and flags, in the order given.
struct Args {
  std::vector<std::string> words;
  // Flags by name without the dashes: "--json" gives {"json", ""}, "--id=0x2a" {"id", "0x2a"}.
  std::map<std::string, std::string> flags;

  bool Has(std::string_view name) const { return flags.count(std::string(name)) > 0; }
  std::string Get(std::string_view name) const;
};

// Splits `argv` (without the program's name) into words and flags. "--" ends the flags;
// a word that starts with one dash is a word when a digit follows ("-10" for a relative
// volume) and an unknown flag otherwise. Fails with "unknown flag -x" and "bad flag --".
base::Result<Args> ParseArgs(const std::vector<std::string>& argv);

// The value of an integer flag within [min, max], or `fallback` when the flag is absent.
// Fails with "--max-chars takes a whole number from 1 to 1000000".
base::Result<int64_t> IntFlag(const Args& args, std::string_view name, int64_t fallback,
                              int64_t min, int64_t max);

// The value of a duration flag ("300ms", "2s", or a whole number of milliseconds), or
// `fallback` when absent. Fails with "--interval takes a duration such as 300ms".
base::Result<Millis> DurationFlag(const Args& args, std::string_view name, Millis fallback,
                                  Millis min, Millis max);

// The time budget of the running command.
//
// Thread safety: all methods may be called from any thread.
class Budget {
 public:
  // Starts the watchdog for `command` (used in the timeout line) with `limit`.
  Budget(std::string command, Millis limit);
  ~Budget();
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // Ends a little before the budget, so that work which watches it can stop and answer with
  // what it has before the watchdog steps in.
  const base::Context& ctx() const { return ctx_; }

  // What to print (with exit status 0) if the budget runs out; none by default.
  void SetFallback(std::string text);

  // Stops the watchdog without printing (a long-running command past its start-up).
  void Disarm();

  // Writes the answer (status 0: standard output) or the error line (standard error) unless
  // the watchdog got there first, in which case it never returns. The status to exit with.
  int Finish(int status, std::string_view text);

 private:
  struct State;
  std::shared_ptr<State> state_;
  base::Context ctx_;
  base::CancelFunc cancel_;
};

// Writes all of `text` to the file descriptor; false when it cannot (a closed pipe).
bool WriteFd(int fd, std::string_view text);

// What a command gets.
struct Invocation {
  std::string route;  // "window list"
  Args args;          // the words after the route, and every flag
  Budget* budget;

  const base::Context& ctx() const { return budget->ctx(); }
};

// One command of the table.
struct Command {
  std::string_view route;
  std::string_view summary;             // one line for `hux help`
  std::vector<std::string_view> flags;  // the flags it takes besides --timeout
  size_t min_words = 0;                 // positional words after the route
  size_t max_words = 0;
  Millis budget{10000};
  std::function<base::Result<std::string>(Invocation&)> run;
};

// Runs the command line against `commands`: finds the command (the longest route that the
// words start with), checks its flags and words, and runs it under its budget. The exit
// status.
int Main(const std::vector<std::string>& argv, const std::vector<Command>& commands);

}  // namespace hux
