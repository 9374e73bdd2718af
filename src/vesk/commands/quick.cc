/*
 * Answers short command requests directly. `Quick::Ask` splits a request into steps at separators
 * such as "and", "then" and commas, routes each step to its best card, and runs the card's runner
 * only when every step reaches the threshold and has a runner; otherwise the whole query goes to
 * the next asker. The runners for playing a video and setting the volume are built from `Actions`,
 * which supplies the video site, the HTTP transport, the URL opener and the hux program. The
 * confirmations of all steps are emitted as one answer event.
 */
#include "vesk/commands/quick.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <chrono>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/open_url.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "base/url.h"
#include "vesk/programs/programs.h"

namespace vesk::commands {
namespace {

using namespace std::chrono_literals;

// The fetch of the video search page gets at most 4 seconds; after that the runner falls back to
// the search results address.
constexpr base::Duration kVideoFetchTime = 4s;
// At most 4 MiB of the results page is read.
constexpr size_t kMaxVideoPage = size_t{4} << 20;

// Requests with conditions or preferences ("if", "unless", "favourite", "usual") make Ask hand the
// request on without routing it.
const RE2& reasoningWords() {
  static const RE2 re(
      R"((?i)\b(if|unless|otherwise|else|whenever|until|only when|in case|favou?rite|usual)\b)");
  return re;
}

const RE2& stepSeparator() {
  // A separator needs whitespace on both sides, and "and then" is tried before "and", so "play
  // jazz and then mute" splits into "play jazz" and "mute".
  static const RE2 re(R"((?i)\s+(?:and then|and|then|&|,)\s+)");
  return re;
}

const RE2& playbackPhrasing() {
  // Strips a leading play verb (optionally after "yt") and a trailing "on yt" or the like, so
  // "play lofi beats on yt" leaves "lofi beats".
  static const RE2 re(
      R"((?i)^\s*(?:yt\s+)?(?:play|put on|start|listen to|stream)\s+|\s+(?:on|in)\s+(?:youtube|yt)\s*$)");
  return re;
}

const RE2& videoEntry() {
  // Captures the first video id on the results page (11 characters of the allowed set) and the
  // title text after it, still JSON-escaped.
  static const RE2 re(
      R"re((?s)"videoRenderer":\{"videoId":"([A-Za-z0-9_-]{11})".*?"title":\{"runs":\[\{"text":"((?:[^"\\]|\\.)*)")re");
  return re;
}

// The pieces of `text` between the matches of `re` (which never match empty text), as Go's
// Regexp.Split with no limit.
std::vector<std::string> splitAt(const RE2& re, std::string_view text) {
  std::vector<std::string> parts;
  size_t begin = 0;
  size_t pos = 0;
  re2::StringPiece match;
  // Matching resumes after each match but within the whole text, so word boundaries and anchors
  // see the real surroundings.
  while (pos <= text.size() && re.Match(re2::StringPiece(text.data(), text.size()), pos,
                                        text.size(), RE2::UNANCHORED, &match, 1)) {
    const size_t start = static_cast<size_t>(match.data() - text.data());
    const size_t end = start + match.size();
    // Stops the walk on an empty match, which would otherwise leave `pos` where it is.
    if (end == start) break;
    parts.emplace_back(text.substr(begin, start - begin));
    begin = end;
    pos = end;
  }
  // The text after the last match is always added, so text without a separator gives a single
  // part.
  parts.emplace_back(text.substr(begin));
  return parts;
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Runners

Video FirstVideoIn(std::string_view page) {
  std::string id;
  std::string raw;
  if (!RE2::PartialMatch(re2::StringPiece(page.data(), page.size()), videoEntry(), &id, &raw)) {
    return {};
  }
  // The title is the body of a JSON string, so it is decoded inside quotes to resolve its escapes;
  // if that fails, the raw text is used.
  auto title = base::Unmarshal<std::string>("\"" + raw + "\"");
  return {std::move(id), title.ok() ? std::move(*title) : raw};
}

Video firstVideo(const base::Context& ctx, std::string_view search, const Actions& actions) {
  // The timeout covers both the request and reading the page, and cancel releases it before
  // returning.
  auto [fetch_ctx, cancel] = base::WithTimeout(ctx, kVideoFetchTime);
  base::http::ClientRequest req;
  req.url = actions.video_site + "/results?search_query=" + base::QueryEscape(search);
  req.headers.Set("Accept-Language", "en");
  base::http::Transport& transport =
      actions.transport ? *actions.transport : base::http::DefaultTransport();
  auto resp = transport.RoundTrip(fetch_ctx, req);
  Video video;
  // Any failure leaves `video` empty, which playYouTube treats as no result rather than as an
  // error.
  if (resp.ok()) {
    auto page = resp->ReadUpTo(fetch_ctx, kMaxVideoPage);
    if (page.ok()) video = FirstVideoIn(*page);
  }
  cancel();
  return video;
}

base::Result<void> openURL(std::string_view address) {
  return base::OpenURL(base::Context::Background(), address);
}

base::Result<std::string> playYouTube(const base::Context& ctx, std::string_view text,
                                      const Actions& actions) {
  std::string cleaned(text);
  // The phrasing is replaced with blanks and the result trimmed, leaving only the search terms.
  RE2::GlobalReplace(&cleaned, playbackPhrasing(), " ");
  cleaned = trimmed(cleaned);

  const Video video = firstVideo(ctx, cleaned, actions);
  std::string address;
  std::string label = cleaned;
  if (!video.id.empty()) {
    address = actions.video_site + "/watch?v=" + base::QueryEscape(video.id);
    if (!video.title.empty()) label = video.title;
  } else {
    address = actions.video_site + "/results?search_query=" + base::QueryEscape(cleaned);
  }
  // `actions.open`, when set, takes the place of the system URL opener.
  RETURN_IF_ERROR(actions.open ? actions.open(address) : openURL(address));
  return "▶ Playing " + label;
}

std::optional<int> VolumeTarget(std::string_view text, int current) {
  const std::string t = base::ToLower(text);
  // This is checked before "mute", which "unmute" contains. Unmuting sets at least 30: a level of
  // 10 becomes 30, and 50 stays 50.
  if (t.find("unmute") != std::string::npos) return std::max(current, 30);
  if (containsAny(t, {"mute", "silence", "shut up"})) return 0;
  size_t digit = t.find_first_of("0123456789");
  if (digit != std::string::npos) {
    int level = 0;
    // Up to three digits are read from the first digit: "set volume to 75" gives 75, "1000" reads
    // as 100, and "999" is capped to 100.
    for (size_t i = digit; i < t.size() && i < digit + 3 && t[i] >= '0' && t[i] <= '9'; ++i) {
      level = level * 10 + (t[i] - '0');
    }
    return std::min(level, 100);
  }
  // These are substring matches, checked before the decrease words, so a request containing both
  // raises the volume; a step is 15, so 50 becomes 65, capped at 100.
  if (containsAny(t, {"increase", "louder", "up", "raise", "more", "badha", "athigam", "jaasti"})) {
    return std::min(current + 15, 100);
  }
  // A step down is 15, so 50 becomes 35, clamped at 0.
  if (containsAny(t, {"decrease", "lower", "quieter", "down", "reduce", "less", "kammi", "kam"})) {
    return std::max(current - 15, 0);
  }
  return std::nullopt;
}

base::Result<std::string> setVolume(const base::Context& ctx, std::string_view text,
                                    const Actions& actions) {
  // The current level is read first because unmuting and relative changes depend on it; a failed
  // read ends the runner before anything changes.
  base::ProcessOptions read(actions.hux, programs::hux::AudioVolume());
  read.stdout_mode = base::Stdio::kPipe;
  base::ProcessOutput out = base::Process::Run(ctx, read);
  if (!out.status.ok()) return base::Wrap(out.status.error(), "volume: hux");
  const int current = programs::hux::ParseVolume(out.stdout_text);

  std::optional<int> target = VolumeTarget(text, current);
  if (!target) return base::Error("volume: no level in " + base::Quote(text));
  base::ProcessOptions set(actions.hux, programs::hux::SetAudioVolume(std::to_string(*target)));
  RETURN_IF_ERROR(base::Process::Run(ctx, set).status);
  if (*target == 0) return std::string("🔇 Muted");
  return fmt::format("🔊 Volume {}%", *target);
}

std::map<std::string, Runner> BuiltinRunners(const Actions& actions) {
  // The runners capture a copy of `actions`, so they do not depend on the caller's Actions
  // outliving them.
  Runner play = [actions](const base::Context& ctx, std::string_view text) {
    return playYouTube(ctx, text, actions);
  };
  Runner volume = [actions](const base::Context& ctx, std::string_view text) {
    return setVolume(ctx, text, actions);
  };
  // Several card ids share one runner, and the card id that routing returns picks the runner in
  // Ask.
  return {
      {"play-youtube", play}, {"play-music", play},          {"set-volume", volume},
      {"volume-set", volume}, {"set-output-volume", volume}, {"mute", volume},
  };
}

// ---------------------------------------------------------------------------------------------
// Quick

Quick::Quick(Options options)
    : router_(std::move(options.router)),
      next_(std::move(options.next)),
      run_(options.run ? std::move(*options.run) : BuiltinRunners(options.actions)) {}

base::Result<void> Quick::handOver(const base::Context& ctx, const core::Query& query,
                                   const core::SnapshotRef& snapshot, const core::Emit& emit) {
  if (next_ == nullptr) return base::Error("quick: no asker to hand the request to");
  return next_->Ask(ctx, query, snapshot, emit);
}

base::Result<void> Quick::Ask(const base::Context& ctx, const core::Query& query,
                              const core::SnapshotRef& snapshot, const core::Emit& emit) {
  // Without a router, every request goes to the next asker.
  if (router_ == nullptr) return handOver(ctx, query, snapshot, emit);
  if (RE2::PartialMatch(query.text, reasoningWords())) return handOver(ctx, query, snapshot, emit);

  // The minimum score a step needs depends on whether the router has a model.
  const double threshold = router_->HasModel() ? kThresholdWithModel : kThresholdLexical;
  struct Step {
    const Runner* runner;
    std::string text;
  };
  std::vector<Step> steps;
  // Every step must route to a card with a runner before any step runs; a single weak or unknown
  // step sends the whole request on unchanged.
  for (std::string& part : splitAt(stepSeparator(), base::TrimSpace(query.text))) {
    std::vector<Match> best = router_->Route(part, 1);
    if (best.empty() || best[0].score < threshold) return handOver(ctx, query, snapshot, emit);
    auto runner = run_.find(best[0].card.id);
    if (runner == run_.end()) return handOver(ctx, query, snapshot, emit);
    steps.push_back({&runner->second, std::move(part)});
  }

  std::vector<std::string> confirmations;
  for (const Step& step : steps) {
    auto done = (*step.runner)(ctx, step.text);
    if (done.ok()) {
      confirmations.push_back(std::move(*done));
      continue;
    }
    // Nothing has acted yet: the next asker may carry out the whole request its own way.
    if (confirmations.empty()) return handOver(ctx, query, snapshot, emit);
    // Earlier steps have acted. Handed the whole request, the next asker could do them a second
    // time (play the video again), so report what ran and fail with this step's error.
    emit(core::Event{.type = "answer", .text = base::Join(confirmations, "\n")});
    return base::Wrap(done.error(), "quick command " + base::Quote(step.text));
  }
  // One answer event carries all the confirmations in step order, one per line.
  emit(core::Event{.type = "answer", .text = base::Join(confirmations, "\n")});
  return base::Ok();
}

std::shared_ptr<core::Asker> NewQuickAsker(const std::string& home,
                                           std::shared_ptr<core::Asker> next) {
  // The router is loaded from `home` once, here, when the asker is built.
  Loaded loaded = Load(home);
  return std::make_shared<Quick>(
      Quick::Options{.router = std::move(loaded.router), .next = std::move(next)});
}

}  // namespace vesk::commands
