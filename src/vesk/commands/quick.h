// The quick asker: sits in front of the answering runtime and carries out the simplest
// commands itself, without a language-model call. It routes the request (split at "and",
// "then", "&" and ", " into steps) and, only when every step is confidently a command it can
// run (playing a video, setting the volume), runs them and answers with one confirmation line
// per step. Anything else, any doubt and a failing first step hand the whole request,
// unchanged, to the next asker. A later step that fails does not: the steps before it have
// acted, and the next asker could do them again.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "vesk/commands/router.h"
#include "vesk/core/interfaces.h"

namespace vesk::commands {

// Carries out one step: the request text of that step in, a one-line confirmation out.
using Runner =
    std::function<base::Result<std::string>(const base::Context& ctx, std::string_view text)>;

// The public video site, the default of `Actions::video_site`.
inline constexpr std::string_view kVideoSite = "https://www.youtube.com";

// The fused router score a step's best card needs before it is run: with an embedding model a
// card must be at or near the top of both rankings (1/60 + 1/63 passes, 1/60 + 1/64 does not);
// without one the lexical winner passes.
inline constexpr double kThresholdWithModel = 0.0325;
inline constexpr double kThresholdLexical = 0.016;

// How the built-in runners reach the desktop and the web.
struct Actions {
  // The OS-automation program, looked up on the executable search path when it has no slash.
  std::string hux = "hux";
  // Scheme and host of the video site (its /results and /watch pages).
  std::string video_site = std::string(kVideoSite);
  // Opens an address in the user's browser; `openURL` when empty.
  std::function<base::Result<void>(std::string_view url)> open;
  // Fetches the video site's pages; the shared curl transport when null.
  std::shared_ptr<base::http::Transport> transport;
};

// Plays the request on the video site: strips the playback phrasing ("play", "yt", "on
// youtube"), opens the first video found for the rest (or the search page when none is found)
// and confirms with "▶ Playing <title or text>". Fails with the opener's error.
base::Result<std::string> playYouTube(const base::Context& ctx, std::string_view text,
                                      const Actions& actions = {});

// Sets the output volume from the request through `hux audio volume`: confirms with
// "🔊 Volume <n>%" or "🔇 Muted". Fails with "volume: hux: <error>" when the current level
// cannot be read, "volume: no level in <quoted text>" when the text names none, or the error of
// setting it.
base::Result<std::string> setVolume(const base::Context& ctx, std::string_view text,
                                    const Actions& actions = {});

// The level (0 to 100) the request asks for, given the current one; nothing when it asks for
// none. "unmute" restores at least 30, "mute"/"silence"/"shut up" give 0, a number is taken
// (at most 100), words for louder add 15 and words for quieter take 15 away.
std::optional<int> VolumeTarget(std::string_view text, int current);

// Hands `address` to the system's URL handler and waits for it; not bounded by any request.
base::Result<void> openURL(std::string_view address);

// The first video the site's search page lists for a text.
struct Video {
  std::string id;     // 11 letters, digits, "_" or "-"; empty when none was found
  std::string title;  // empty when none was found
};

// Fetches the search page for `search` (at most 4 s and 4 MiB) and reads its first video.
// Never fails: a network error, a time-out or a page without a video give an empty result.
Video firstVideo(const base::Context& ctx, std::string_view search, const Actions& actions = {});

// The first video in a search page's text (see `firstVideo`).
Video FirstVideoIn(std::string_view page);

// The built-in runners by card id: play-youtube and play-music play a video; set-volume,
// volume-set, set-output-volume and mute set the volume.
std::map<std::string, Runner> BuiltinRunners(const Actions& actions = {});

// Thread safety: holds nothing that changes; `Ask` may run for many requests at once.
class Quick : public core::Asker {
 public:
  struct Options {
    std::shared_ptr<const Router> router;  // none: everything goes to `next`
    std::shared_ptr<core::Asker> next;
    std::optional<std::map<std::string, Runner>> run;  // the built-in runners when absent
    Actions actions;                                   // for the built-in runners
  };

  explicit Quick(Options options);

  // Runs the request's steps and emits one "answer" event, or hands the request (same
  // context, query, snapshot and emitter) to `next` and returns what it returns. When a step
  // fails after earlier ones ran, emits their confirmations as the "answer" and fails with
  // `quick command "<step text>": <error>`.
  base::Result<void> Ask(const base::Context& ctx, const core::Query& query,
                         const core::SnapshotRef& snapshot, const core::Emit& emit) override;

 private:
  base::Result<void> handOver(const base::Context& ctx, const core::Query& query,
                              const core::SnapshotRef& snapshot, const core::Emit& emit);

  std::shared_ptr<const Router> router_;
  std::shared_ptr<core::Asker> next_;
  std::map<std::string, Runner> run_;
};

// The daemon's asker for the data folder `home`: loads the router (a model that fails to load
// leaves it lexical, silently) and puts a quick asker with the built-in runners in front of
// `next`.
std::shared_ptr<core::Asker> NewQuickAsker(const std::string& home,
                                           std::shared_ptr<core::Asker> next);

}  // namespace vesk::commands
