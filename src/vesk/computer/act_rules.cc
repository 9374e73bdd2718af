// The values `act` accepts and the hux command lines they become.
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "fmt/format.h"
#include "vesk/computer/rules.h"
#include "vesk/programs/programs.h"

namespace vesk::computer {
namespace {

namespace hux = programs::hux;

// Byte limit for notify and bubble text, checked in shortText; it counts bytes, so a message of
// multi-byte characters holds fewer characters than this.
constexpr size_t kMaxTextBytes = 200;

// Extensions of programs and scripts, which open_file never opens.
constexpr std::array<std::string_view, 16> kProgramExtensions = {
    ".exe", ".bat", ".cmd", ".com",     ".ps1", ".vbs", ".js",  ".msi",
    ".lnk", ".scr", ".app", ".command", ".sh",  ".pkg", ".dmg", ".jar"};

const RE2& levelPattern() {
  // Built once on first use and kept for the life of the process, so each call returns the same
  // compiled pattern; it matches one to three digits with an optional sign, such as "50", "+10" or
  // "-5".
  static const RE2* re = new RE2(R"(^[+-]?\d{1,3}$)");
  return *re;
}

// Names of applications and processes: ^[\p{L}\p{N} ._&'()-]{1,64}$. The count is checked
// apart from the pattern, whose repetition would make a program too large for RE2's DFA.
constexpr size_t kMaxNameRunes = 64;
const RE2& nameCharacters() {
  static const RE2* re = new RE2(R"(^[\p{L}\p{N} ._&'()-]+$)");
  return *re;
}

const RE2& numberPattern() {
  static const RE2* re = new RE2(R"(^\d{1,7}$)");
  return *re;
}

bool matches(std::string_view value, const RE2& re) {
  // FullMatch must cover the whole value, so "50%" fails the level pattern even though it starts
  // with digits.
  return RE2::FullMatch(re2::StringPiece(value.data(), value.size()), re);
}

bool isName(std::string_view value) {
  // RuneCount counts characters, not bytes, so a name of 64 non-ASCII letters passes even though
  // it takes more than 64 bytes.
  return base::RuneCount(value) <= kMaxNameRunes && matches(value, nameCharacters());
}

bool oneOf(std::string_view value, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), value) != words.end();
}

bool shortText(std::string_view value) {
  // Rejects empty or overlong text, a leading '-' (so the value never starts like a command-line
  // option), and any NUL byte.
  return !value.empty() && value.size() <= kMaxTextBytes && value.front() != '-' &&
         value.find('\0') == std::string_view::npos;
}

// The lower-cased text from the last "." after the last slash or backslash; "" without one.
std::string extensionOf(std::string_view path) {
  // Example: "C:\Docs\Report.PDF" gives ".pdf", "/tmp/archive.tar.gz" gives ".gz", and the dotfile
  // "/home/u/.bashrc" gives ".bashrc"; a dot in a folder name is ignored.
  const size_t slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? "" : base::ToLower(name.substr(dot));
}

// The hux arguments that open the document or folder at `path`.
base::Result<Argv> openFileArgv(std::string_view path) {
  // Any "..", even inside a name such as "a..b", is refused, along with relative paths and
  // embedded NUL bytes.
  if (!base::IsAbsPath(path) || path.find("..") != std::string_view::npos ||
      path.find('\0') != std::string_view::npos) {
    return base::Error("open_file takes an absolute path");
  }
  // A missing path, a non-regular file, a file with an execute bit and a program extension all
  // return this same message.
  const base::Error refused("open_file: no such document (programs are not opened)");
  auto info = base::Stat(std::string(path));
  if (!info.ok()) return refused;
  // Folders open at once; the execute-bit and extension checks below apply only to files.
  if (info->is_dir) return hux::Open(path);
  // 0111 tests the execute bit for owner, group and others, so any one of them refuses the file.
  if (!info->is_regular || (info->mode & 0111) != 0) return refused;
  const std::string ext = extensionOf(path);
  // The extension is lower-cased first, so ".EXE" is refused like ".exe".
  if (std::find(kProgramExtensions.begin(), kProgramExtensions.end(), ext) !=
      kProgramExtensions.end()) {
    return refused;
  }
  return hux::Open(path);
}

// Characters that never appear in a written address; the model often leaves them unescaped.
bool needsEscape(unsigned char c) {
  // Every byte of a UTF-8 character is 0x80 or above, so non-ASCII text is escaped byte by byte.
  return c >= 0x80 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
         c == '`' || c == '{' || c == '|' || c == '}';
}

}  // namespace

std::optional<std::string> WebAddress(std::string_view value) {
  std::string text;
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    // Control bytes and DEL reject the whole value rather than being escaped.
    if (c < 0x20 || c == 0x7f) return std::nullopt;
    if (needsEscape(c)) {
      // A space becomes "%20" and a byte 0xC3 becomes "%C3".
      text += fmt::format("%{:02X}", c);
    } else {
      text += ch;
    }
  }
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  boost::urls::url url(*parsed);
  url.normalize_scheme();
  if ((url.scheme() != "http" && url.scheme() != "https") || !url.has_authority() ||
      url.encoded_host().empty()) {
    return std::nullopt;
  }
  // The returned address is the escaped, scheme-normalised text, not the raw input.
  return std::string(url.buffer());
}

base::Result<Argv> actArgv(std::string_view action, std::string_view raw) {
  // Only the value is trimmed; the action name must match exactly, so "Mute" or " mute" falls
  // through to the unknown-action error.
  const std::string_view value = base::TrimSpace(raw);
  if (action == "mute") {
    if (oneOf(value, {"on", "off", "toggle"})) return hux::AudioMute(value);
    return base::Error("mute takes on, off or toggle");
  }
  if (action == "media") {
    if (oneOf(value, {"play", "pause", "toggle", "next", "prev"})) return hux::Media(value);
    return base::Error("media takes play, pause, toggle, next or prev");
  }
  if (action == "notify" || action == "bubble") {
    if (!shortText(value)) return base::Error(fmt::format("{} takes a short text", action));
    return action == "notify" ? hux::Notify(value) : hux::Bubble(value);
  }
  if (action == "open_url") {
    std::optional<std::string> address = WebAddress(value);
    if (!address) return base::Error("open_url takes an http(s) URL");
    return hux::Open(*address);
  }
  if (action == "dark_mode") {
    if (oneOf(value, {"on", "off", "toggle"})) return hux::AppearanceDark(value);
    return base::Error("dark_mode takes on, off or toggle");
  }
  if (action == "open_file") return openFileArgv(value);
  if (action == "brightness") {
    if (matches(value, levelPattern())) return hux::DisplayBrightness(value);
    return base::Error("brightness takes 0-100, +n or -n");
  }
  if (action == "launch_app") {
    // The name characters include '-', so a leading one is refused here, e.g. "-h".
    if (isName(value) && value.front() != '-' &&
        value.find_first_of("/\\") == std::string_view::npos) {
      return hux::Launch(value);
    }
    return base::Error("launch_app takes an application name");
  }
  if (action == "set_volume") {
    if (matches(value, levelPattern())) return hux::SetAudioVolume(value);
    return base::Error("set_volume takes 0-100, +n or -n");
  }
  if (action == "kill_process") {
    // "-9" is not a number to the pattern but passes isName, so only the leading-dash check
    // refuses it.
    if ((matches(value, numberPattern()) || isName(value)) && value.front() != '-') {
      return hux::ProcessKill(value);
    }
    return base::Error("kill_process takes a pid or a process name");
  }
  return base::Error(fmt::format("unknown action {}", base::Quote(action)));
}

// One to seven digits and nothing else: "0042" passes, while "-1", "+1" and "12345678" do not.
bool isNumber(std::string_view text) { return matches(text, numberPattern()); }

}  // namespace vesk::computer
