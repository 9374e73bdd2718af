/*
 * Implements the vesk command line. Run handles version, ctx and ask itself and passes serve,
 * daemon, router and settings to injected subcommands. Each daemon call first reads the token from
 * the data folder. ask posts the question to /query and reads the event stream line by line,
 * printing tokens and answers. An approval event prompts on the terminal and posts the choice to
 * /approvals/<id> before reading on. Failures print one "vesk: ..." line and exit with 1.
 */
#include "vesk/cli/cli.h"

#include <cstdlib>
#include <optional>

#include "base/http.h"
#include "base/json.h"
#include "base/sse.h"
#include "base/strings.h"
#include "fmt/format.h"
#include "vesk/api/client.h"
#include "vesk/api/dir.h"
#include "vesk/core/records.h"

#ifndef VESK_VERSION
#define VESK_VERSION "main"
#endif

namespace vesk::cli {
namespace {

// 16 << 20 = 16777216 bytes, the longest stream line accepted; the /context body may be four times
// that.
constexpr size_t kMaxEventLine = size_t{16} << 20;

void Print(std::FILE* f, std::string_view s) { std::fwrite(s.data(), 1, s.size(), f); }

base::Result<base::http::Response> Call(const base::Context& ctx, const std::string& folder,
                                        const std::string& method, const std::string& path,
                                        const std::string& body = "") {
  // A missing token fails before any connection is tried. Transport failures are wrapped as "veskd
  // not reachable", while HTTP error statuses are passed back for the caller to check.
  ASSIGN_OR_RETURN(std::string token, Token(folder));
  auto resp = api::Client(folder).Do(ctx, method, path, token, body);
  if (!resp.ok()) return base::Wrap(resp.error(), "veskd not reachable");
  return resp;
}

// One line of standard input without its line end; nothing at the end of input.
std::optional<std::string> ReadLine(std::FILE* in) {
  std::string line;
  int c;
  while ((c = std::fgetc(in)) != EOF) {
    if (c == '\n') return line;
    line += static_cast<char>(c);
  }
  // A final line without a newline is still returned; only an empty remainder counts as end of
  // input.
  if (line.empty()) return std::nullopt;
  return line;
}

// Shows the approval prompt until the user picks an option; the last option (or "") at the
// end of input.
std::string Choose(const core::Event& ev, IO& io) {
  for (;;) {
    Print(io.err, "\napproval needed: " + ev.action + "\n");
    for (size_t i = 0; i < ev.options.size(); ++i) {
      Print(io.err, fmt::format("  {}) {}\n", i + 1, ev.options[i]));
    }
    Print(io.err, "choose: ");
    std::fflush(io.err);
    std::optional<std::string> line = ReadLine(io.in);
    // At end of input the last option is taken, so a closed stdin ends the prompt loop.
    if (!line) return ev.options.empty() ? "" : ev.options.back();
    std::string answer(base::TrimSpace(*line));
    char* end = nullptr;
    // A reply counts as a number only if strtol used all of it. With options yes and no, "2" picks
    // no, while "0", "3" or "2x" fall through to the exact-name match; if that fails too, the
    // prompt repeats.
    long n = std::strtol(answer.c_str(), &end, 10);
    if (!answer.empty() && end != nullptr && *end == '\0' && n >= 1 &&
        static_cast<size_t>(n) <= ev.options.size()) {
      return ev.options[static_cast<size_t>(n - 1)];
    }
    for (const auto& option : ev.options) {
      if (option == answer) return option;
    }
  }
}

base::Result<void> SendChoice(const base::Context& ctx, const std::string& folder,
                              const std::string& id, const std::string& actor,
                              const std::string& option) {
  base::Json body = {{"actor", actor}, {"option", option}};
  ASSIGN_OR_RETURN(auto resp, Call(ctx, folder, "POST", "/approvals/" + id, base::Marshal(body)));
  // Only 204 counts as accepted; a 404 for an id no longer pending or a 400 for a rejected option
  // becomes an error naming the status line.
  if (resp.status != 204) return base::Error(StatusLine(resp.status));
  return base::Ok();
}

// Handles one decoded event; true when the stream is finished.
base::Result<bool> HandleEvent(const base::Context& ctx, const std::string& folder,
                               const std::string& actor, const core::Event& ev, bool& wrote,
                               IO& io) {
  // Token events stream the answer piece by piece. wrote records this, so the final answer event
  // adds only the newline instead of printing the text twice.
  if (ev.type == "token") {
    Print(io.out, ev.text);
    std::fflush(io.out);
    wrote = true;
  } else if (ev.type == "answer") {
    if (!wrote) Print(io.out, ev.text);
    Print(io.out, "\n");
    std::fflush(io.out);
  } else if (ev.type == "abstain") {
    Print(io.out, "(abstained) " + (ev.reason.empty() ? ev.text : ev.reason) + "\n");
  } else if (ev.type == "approval") {
    std::string choice = Choose(ev, io);
    auto sent = SendChoice(ctx, folder, ev.id, actor, choice);
    // A failed send is only reported, and the stream is read on.
    if (!sent.ok()) Print(io.err, "vesk: approval: " + sent.error().Text() + "\n");
  } else if (ev.type == "error") {
    return base::Error(ev.reason);
  } else if (ev.type == "done") {
    return true;
  }
  return false;
}

}  // namespace

const char* Version() { return VESK_VERSION; }

std::string StatusLine(int code) {
  return fmt::format("{} {}", code, base::http::StatusText(code));
}

base::Result<void> Ctx(const base::Context& ctx, const std::string& folder, bool json, IO& io) {
  ASSIGN_OR_RETURN(auto resp, Call(ctx, folder, "GET", "/context"));
  // The body is read whole, up to 64 MiB, before the status is checked.
  ASSIGN_OR_RETURN(std::string body, resp.ReadAll(ctx, kMaxEventLine * 4));
  if (resp.status != 200) return base::Error("veskd: " + StatusLine(resp.status));
  // With --json the raw body is printed. Otherwise it is decoded to print the summary and one
  // warning line per snapshot error.
  if (json) {
    Print(io.out, body);
    return base::Ok();
  }
  ASSIGN_OR_RETURN(core::Snapshot snap, base::Unmarshal<core::Snapshot>(body));
  Print(io.out, snap.summary + "\n");
  for (const auto& e : snap.errors) Print(io.out, "warning: " + e + "\n");
  return base::Ok();
}

base::Result<void> Ask(const base::Context& ctx, const std::string& folder, const std::string& text,
                       const std::string& actor, IO& io) {
  core::Query query{text, "ask", ""};
  ASSIGN_OR_RETURN(auto resp, Call(ctx, folder, "POST", "/query", core::Encode(query)));
  // A refused query, such as 400 bad query or 501 unsupported mode, is reported with its status
  // and up to 1 MiB of the body.
  if (resp.status != 200) {
    auto body = resp.ReadAll(ctx, 1 << 20);
    return base::Error(fmt::format("veskd: {} {}", StatusLine(resp.status),
                                   base::TrimSpace(body.ok() ? *body : "")));
  }
  base::sse::LineReader lines(kMaxEventLine);
  bool wrote = false;
  for (;;) {
    ASSIGN_OR_RETURN(std::string chunk, resp.Read(ctx));
    if (chunk.empty()) return base::Ok();  // the stream broke off without "done"
    lines.Feed(chunk);
    for (;;) {
      ASSIGN_OR_RETURN(std::optional<std::string_view> line, lines.Next());
      if (!line) break;
      // Only data lines carry events: event lines and blank separators are skipped, and a payload
      // that fails to decode is ignored without ending the stream.
      if (!line->starts_with("data: ")) continue;
      auto decoded = base::Unmarshal<core::Event>(line->substr(6));
      if (!decoded.ok()) continue;
      ASSIGN_OR_RETURN(bool finished, HandleEvent(ctx, folder, actor, *decoded, wrote, io));
      if (finished) return base::Ok();
    }
  }
}

base::Result<std::string> Token(const std::string& folder) {
  auto token = api::ReadToken(folder);
  if (!token.ok()) return base::Wrap(token.error(), "no token (is veskd running?)");
  return token;
}

int Run(const base::Context& ctx, const std::vector<std::string>& args, IO& io,
        const std::map<std::string, Subcommand>& extra) {
  // Exit status is 2 for usage errors, 1 for failed commands and 0 otherwise.
  auto usage = [&io] {
    Print(io.err, std::string(kUsage) + "\n");
    return 2;
  };
  if (args.empty()) return usage();
  const std::string& cmd = args[0];
  if (cmd == "version" || cmd == "--version") {
    Print(io.out, std::string(Version()) + "\n");
    return 0;
  }
  // `ask` needs at least one word; blank words (`vesk ask ""`) are none.
  const std::string question =
      cmd == "ask" ? base::Join(std::vector<std::string>(args.begin() + 1, args.end()), " ") : "";
  if (cmd == "ask" && base::TrimSpace(question).empty()) return usage();
  base::Result<void> result = base::Ok();
  if (cmd == "ctx" || cmd == "ask") {
    auto folder = api::Dir();
    if (!folder.ok()) {
      result = folder.error();
    } else if (cmd == "ctx") {
      // --json counts only as the first argument after ctx.
      result = Ctx(ctx, *folder, args.size() > 1 && args[1] == "--json", io);
    } else {
      const char* user = std::getenv("USER");
      // The actor sent with approval choices is $USER, or "terminal" when USER is unset or empty.
      std::string actor = user != nullptr && *user != '\0' ? user : "terminal";
      result = Ask(ctx, *folder, question, actor, io);
    }
  } else if (cmd == "serve" || cmd == "daemon" || cmd == "router" || cmd == "settings") {
    auto it = extra.find(cmd);
    if (it == extra.end()) {
      result = base::Error(cmd + " is not built yet");
    } else {
      result = it->second(ctx, std::vector<std::string>(args.begin() + 1, args.end()), io);
    }
  } else {
    return usage();
  }
  if (!result.ok()) {
    Print(io.err, "vesk: " + result.error().Text() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace vesk::cli
