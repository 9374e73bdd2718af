/*
 * Decides each tick which agents to wake and runs each one on its own thread. `Run` loops: it
 * joins finished tasks, calls `Tick` with the clock's time, starts a thread per fire, then waits
 * `kTickEvery`. `Tick` keeps per-trigger state parallel to the registry's list. It fires a
 * schedule once per matching minute and a heartbeat after its interval, and it polls mail at most
 * every `poll_every` while some trigger wants mail. `pollMail` matches new messages against sender
 * globs.
 */
#include "vesk/agents/scheduler.h"

#include <chrono>
#include <system_error>

#include "base/log.h"
#include "base/strings.h"
#include "base/unicode.h"

namespace vesk::agents {
namespace {

// Reads one character of a set at `p[i]`, escaped or not; nothing when the pattern is
// malformed there.
std::optional<char32_t> setChar(std::string_view p, size_t& i) {
  // An unescaped "-" or "]" cannot be a set character; they must be written "\-" or "\]".
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return std::nullopt;
  if (p[i] == '\\' && ++i >= p.size()) return std::nullopt;
  const base::DecodedRune d = base::DecodeRune(p.substr(i));
  i += d.width;
  return d.rune;
}

// Matches `r` against the set that opens at `p[i]` ("[") and moves `i` past its "]"; nothing
// when the set is malformed.
std::optional<bool> matchSet(std::string_view p, size_t& i, char32_t r) {
  ++i;
  bool negated = false;
  if (i < p.size() && (p[i] == '^' || p[i] == '!')) {
    negated = true;
    ++i;
  }
  bool matched = false;
  // `ranges` stops a "]" straight after "[" or "[^" from closing the set, so "[]" fails as
  // malformed.
  for (int ranges = 0;; ++ranges) {
    if (i < p.size() && p[i] == ']' && ranges > 0) {
      ++i;
      break;
    }
    const std::optional<char32_t> lo = setChar(p, i);
    if (!lo) return std::nullopt;
    char32_t hi = *lo;
    if (i < p.size() && p[i] == '-') {
      ++i;
      const std::optional<char32_t> end = setChar(p, i);
      if (!end) return std::nullopt;
      hi = *end;
    }
    if (*lo <= r && r <= hi) matched = true;
  }
  return matched != negated;
}

bool wellFormed(std::string_view p) {
  for (size_t i = 0; i < p.size();) {
    if (p[i] == '\\') {
      if (i + 1 >= p.size()) return false;
      i += 2;
    } else if (p[i] == '[') {
      // Checks the set's syntax by matching it against rune 0; only a failure to parse matters
      // here.
      if (!matchSet(p, i, 0)) return false;
    } else {
      ++i;
    }
  }
  return true;
}

// Whether the well-formed pattern `p` matches all of `s`.
bool matchAll(std::string_view p, std::string_view s) {
  size_t i = 0;
  size_t j = 0;
  while (i < p.size()) {
    // A run of stars acts as one star. It tries the rest of the pattern at each later position but
    // never crosses "/", so "a*" does not match "a/b".
    if (p[i] == '*') {
      while (i < p.size() && p[i] == '*') ++i;
      const std::string_view rest = p.substr(i);
      for (size_t k = j;;) {
        if (matchAll(rest, s.substr(k))) return true;
        if (k >= s.size() || s[k] == '/') return false;
        k += base::DecodeRune(s.substr(k)).width;
      }
    }
    if (j >= s.size()) return false;
    const base::DecodedRune d = base::DecodeRune(s.substr(j));
    if (p[i] == '?') {
      if (d.rune == '/') return false;
      ++i;
      j += d.width;
      continue;
    }
    if (p[i] == '[') {
      const std::optional<bool> in = matchSet(p, i, d.rune);
      if (!in || !*in) return false;
      j += d.width;
      continue;
    }
    if (p[i] == '\\') ++i;
    if (p[i] != s[j]) return false;
    ++i;
    ++j;
  }
  return j == s.size();
}

// What kind of trigger `t` is: a schedule wins over a heartbeat, a heartbeat over mail.
bool isMailTrigger(const Trigger& t) {
  // `Tick` treats a trigger with a schedule or a positive heartbeat as that kind even when `mail`
  // is set, so `pollMail` skips it too.
  return t.mail && !t.cron && t.heartbeat <= base::Duration::zero();
}

}  // namespace

bool globMatch(std::string_view pattern, std::string_view sender) {
  if (pattern.empty() || pattern == "*") return true;
  const std::string p = base::ToLower(pattern);
  // Pattern and sender are both lowercased, so case is ignored. A malformed pattern matches
  // nothing.
  if (!wellFormed(p)) return false;
  return matchAll(p, base::ToLower(base::TrimSpace(sender)));
}

Scheduler::Scheduler(Options options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : RealClock()) {
  if (options_.poll_every <= base::Duration::zero()) options_.poll_every = kDefaultPollEvery;
}

// Joins every task, finished or not, since each thread calls back into this scheduler.
Scheduler::~Scheduler() { reapFinished(true); }

std::vector<Fire> Scheduler::Tick(const base::Context& ctx, core::Time now) {
  std::lock_guard lock(mu_);
  const auto& agents = options_.registry->List();
  // Rebuilt when the agent count differs, which also sizes the state on the first tick.
  if (state_.size() != agents.size()) {
    state_.clear();
    for (const auto& agent : agents) state_.emplace_back(agent->triggers.size());
  }
  // Flooring to the minute makes every tick within one minute compare equal to last_minute, so a
  // schedule fires once per minute.
  const core::Time minute = std::chrono::floor<std::chrono::minutes>(now);
  std::optional<base::CivilTime> civil;  // the minute in the local zone, once a schedule asks

  std::vector<Fire> fires;
  bool mail_wanted = false;
  for (size_t a = 0; a < agents.size(); ++a) {
    const auto& agent = agents[a];
    for (size_t k = 0; k < agent->triggers.size(); ++k) {
      const Trigger& t = agent->triggers[k];
      TriggerState& st = state_[a][k];
      if (t.cron) {
        if (!civil) civil = base::ToCivil(minute, base::Zone::kLocal);
        if (t.cron->Match(*civil) && st.last_minute != minute) {
          st.last_minute = minute;
          fires.push_back(Fire{agent, "schedule", ""});
        }
      } else if (t.heartbeat > base::Duration::zero()) {
        if (!st.last_beat) {
          // The first tick only starts the interval: a 2h heartbeat first fires two hours after
          // the scheduler begins.
          st.last_beat = now;
        } else if (now - *st.last_beat >= t.heartbeat) {
          st.last_beat = now;
          fires.push_back(Fire{agent, "heartbeat", ""});
        }
      } else if (t.mail) {
        mail_wanted = true;
      }
    }
  }
  if (mail_wanted && options_.feed != nullptr &&
      (!last_poll_ || now - *last_poll_ >= options_.poll_every)) {
    last_poll_ = now;
    for (Fire& f : pollMail(ctx)) fires.push_back(std::move(f));
  }
  return fires;
}

std::vector<Fire> Scheduler::pollMail(const base::Context& ctx) {
  auto mail = options_.feed->Mail(ctx, "");
  if (!mail.ok()) {
    // An error that repeats is logged once. A success clears it, so the error is logged again if
    // it comes back.
    if (mail.error().Text() != last_poll_error_) {
      last_poll_error_ = mail.error().Text();
      base::Logf("mail poll: {}", last_poll_error_);
    }
    return {};
  }
  last_poll_error_.clear();
  // The first successful poll only records the messages already there, so old mail wakes nothing.
  const bool had_polled = seeded_;
  seeded_ = true;

  std::vector<Fire> fires;
  for (const Doc& message : *mail) {
    // Messages without a ref are skipped, and each ref fires at most once while the scheduler
    // lives.
    if (message.ref.empty() || !seen_.insert(message.ref).second) continue;
    if (!had_polled) continue;
    std::string input;
    for (const auto& agent : options_.registry->List()) {
      for (const Trigger& t : agent->triggers) {
        if (!isMailTrigger(t) || !globMatch(t.mail_from, message.who)) continue;
        // Built once per message with an empty agent, so it holds just "New mail." and the
        // message's source line. Every matching agent gets the same input.
        if (input.empty()) input = Prompt(Agent{}, "New mail.", {message});
        fires.push_back(Fire{agent, "mail", input});
        // One fire per agent per message, even when several of its mail triggers match.
        break;
      }
    }
  }
  return fires;
}

void Scheduler::Dispatch(const base::Context& ctx, const Fire& fire) {
  // Each dispatch gets its own mutex, so the events of one run reach `emit` one at a time while
  // different runs overlap.
  auto lock = std::make_shared<std::mutex>();
  const core::Emit report = [lock, emit = options_.emit,
                             name = fire.agent->name](const core::Event& ev) {
    if (!emit) return;
    std::lock_guard guard(*lock);
    emit(name, ev);
  };
  report(core::Event{.type = "tool", .name = "trigger:" + fire.reason, .status = "started"});
  base::Result<void> ran = options_.runner->Run(ctx, *fire.agent, fire.input, nullptr, report);
  if (!ran.ok()) report(core::Event{.type = "error", .reason = ran.error().Text()});
  report(core::Event{.type = "done"});
}

void Scheduler::Run(const base::Context& ctx) {
  for (;;) {
    reapFinished(false);
    for (Fire& fire : Tick(ctx, clock_.Now())) {
      auto finished = std::make_shared<std::atomic<bool>>(false);
      try {
        std::thread task([this, ctx, fire, finished] {
          Dispatch(ctx, fire);
          finished->store(true);
        });
        tasks_.push_back(Task{std::move(task), finished});
      } catch (const std::system_error& e) {
        base::Logf("agent {}: cannot start a task ({}); running it here", fire.agent->name,
                   e.what());
        // When no thread can be started, the fire runs here, and the next tick waits until it
        // finishes.
        Dispatch(ctx, fire);
      }
    }
    if (!clock_.After(ctx, kTickEvery)) break;
  }
  reapFinished(true);
}

void Scheduler::reapFinished(bool all) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (!all && !it->finished->load()) {
      ++it;
      continue;
    }
    if (it->thread.joinable()) it->thread.join();
    it = tasks_.erase(it);
  }
}

}  // namespace vesk::agents
