// Sound through `pactl`, the command-line client of PulseAudio that PipeWire's pulse server
// answers as well. It is started with an argument vector and the C locale, never a shell.
#include <algorithm>
#include <charconv>

#include "base/process.h"
#include "base/strings.h"
#include "hux/platform.h"

namespace hux {

namespace {

// Every call addresses whichever sink is the default at that moment, not a fixed device.
constexpr std::string_view kSink = "@DEFAULT_SINK@";

// LC_ALL=C keeps pactl's words and numbers unlocalized, and output is captured up to 1 MiB. A
// missing program gets an install hint; other failures carry pactl's trimmed stderr, or the status
// text when stderr is empty.
base::Result<std::string> Pactl(const base::Context& ctx, std::vector<std::string> args) {
  base::ProcessOptions opts("pactl", std::move(args));
  opts.stdout_mode = base::Stdio::kPipe;
  opts.stderr_mode = base::Stdio::kPipe;
  opts.extra_env = {"LC_ALL=C"};
  opts.max_output = 1 << 20;
  base::ProcessOutput out = base::Process::Run(ctx, opts);
  if (out.status.ok()) return out.stdout_text;
  if (out.status.error().Is(base::ExecNotFound())) {
    return base::Error("pactl is not installed (the pulseaudio-utils package has it)");
  }
  std::string why(base::TrimSpace(out.stderr_text));
  return base::Error(why.empty() ? "pactl: " + out.status.error().Text() : "pactl: " + why);
}

// The first "NN%" of pactl's volume line.
base::Result<int> ParsePercent(std::string_view text) {
  // Walks back from the first '%' over the digits just before it: "front-left: 42598 /  65% /
  // -11.23 dB" gives 65. When no digit precedes the '%', the result is 0.
  const size_t pct = text.find('%');
  if (pct == std::string_view::npos) {
    return base::Error("pactl printed no volume: " + std::string(base::TrimSpace(text)));
  }
  size_t start = pct;
  while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') --start;
  int level = 0;
  std::from_chars(text.data() + start, text.data() + pct, level);
  return level;
}

}  // namespace

base::Result<int> OutputVolume(const base::Context& ctx) {
  ASSIGN_OR_RETURN(std::string out, Pactl(ctx, {"get-sink-volume", std::string(kSink)}));
  return ParsePercent(out);
}

base::Result<int> SetOutputVolume(const base::Context& ctx, std::string_view level) {
  // A leading '+' or '-' makes the change relative; what follows must be digits only, with a value
  // of at most 1000.
  const bool relative = !level.empty() && (level[0] == '+' || level[0] == '-');
  std::string_view digits = relative ? level.substr(1) : level;
  int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value > 1000) {
    return base::Error("the volume takes 0-100, +n or -n, not \"" + std::string(level) + "\"");
  }
  int target = value;
  // A relative change reads the current volume first: 97 with "+5" gives 102, which the clamp
  // lowers to 100. An absolute "150" is clamped to 100 the same way.
  if (relative) {
    ASSIGN_OR_RETURN(int now, OutputVolume(ctx));
    target = level[0] == '+' ? now + value : now - value;
  }
  target = std::clamp(target, 0, 100);
  RETURN_IF_ERROR(
      Pactl(ctx, {"set-sink-volume", std::string(kSink), std::to_string(target) + "%"}));
  // The result is the volume read back after setting, not the computed target.
  return OutputVolume(ctx);
}

base::Result<std::string> OutputMute(const base::Context& ctx) {
  ASSIGN_OR_RETURN(std::string out, Pactl(ctx, {"get-sink-mute", std::string(kSink)}));
  // "yes" is checked before "no", and output containing neither is an error.
  if (out.find("yes") != std::string::npos) return std::string("on");
  if (out.find("no") != std::string::npos) return std::string("off");
  return base::Error("pactl printed no mute state: " + std::string(base::TrimSpace(out)));
}

base::Result<std::string> SetOutputMute(const base::Context& ctx, std::string_view state) {
  std::string arg;
  // Maps on, off and toggle to pactl's 1, 0 and toggle, then reports the state read back as "on"
  // or "off".
  if (state == "on") {
    arg = "1";
  } else if (state == "off") {
    arg = "0";
  } else if (state == "toggle") {
    arg = "toggle";
  } else {
    return base::Error("mute takes on, off or toggle");
  }
  RETURN_IF_ERROR(Pactl(ctx, {"set-sink-mute", std::string(kSink), arg}));
  return OutputMute(ctx);
}

}  // namespace hux
