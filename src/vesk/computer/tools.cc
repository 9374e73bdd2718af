/*
 * Builds the four computer tools and carries out their calls. Each `quorvex::Tool` pairs a
 * description and JSON schema for the model with an execute lambda that holds a copy of `Options`
 * and calls `machine`, `act`, `zum` or `remember`. Arguments are read leniently through
 * `stringArg` and `stringList`, so missing or mistyped fields arrive as "" or an empty list and
 * each tool function does its own checks before reaching `runHUX`, `runZum` or the notes folder.
 * Refusals and failures come back as results for the model to read rather than as error values,
 * and `Tools` wraps every tool in `Stepped` in a fixed order.
 */
#include "vesk/computer/tools.h"

#include <algorithm>

#include "base/fs.h"
#include "base/strings.h"
#include "fmt/format.h"
#include "vesk/computer/rules.h"
#include "vesk/programs/programs.h"
#include "vesk/runtime/agent.h"
#include "vesk/runtime/runtime.h"

namespace vesk::computer {
namespace {

namespace hux = programs::hux;
using base::Json;
using quorvex::ToolContext;
using quorvex::ToolResult;

constexpr std::string_view kSourceNative = "native";

// This text is the model's only guide to the action values. It has to agree with `kActions` and
// with what `actArgv` accepts.
constexpr std::string_view kActDescription =
    "Do something on this computer the user asked for. Actions:\n"
    "- play: play a song or video now on YouTube (value: what to play, e.g. jailer 2 song). Use "
    "this, not a search URL, when the user says play.\n"
    "- open_url: open an http(s) URL in the default browser (value: the URL; for a Google "
    "search build the search URL)\n"
    "- launch_app: start an application by name (value: e.g. Safari, Calculator)\n"
    "- set_volume: output volume (value: 0-100, or +n / -n)\n"
    "- mute: on, off or toggle\n"
    "- dark_mode: on, off or toggle\n"
    "- brightness: screen brightness (value: 0-100, or +n / -n)\n"
    "- media: play, pause, toggle, next or prev for whatever is playing\n"
    "- notify: post a desktop notification (value: the text)\n"
    "- bubble: show a big text label in the middle of the screen for a few seconds (value: the "
    "text)\n"
    "- open_file: open a file or folder in its default app (value: absolute path, e.g. from "
    "machine file search)\n"
    "- kill_process: stop a process (value: pid or exact name); the person is asked first\n"
    "Only do what the user asked. Say what you did in one short sentence.";

constexpr std::string_view kZumDescription =
    "Run the zum CLI: email and calendar (Google/Microsoft), WhatsApp (wacli) and GitHub (gh) "
    "through the person's stored logins. args is the argv after `zum`, e.g. "
    R"(["find","invoice"], )"
    R"(["call","google:halvane","GET","https://gmail.googleapis.com/gmail/v1/users/me/messages?q=is:unread"], )"
    R"(["with","whatsapp:biz","--","wacli","chats","list"], )"
    R"(["with","github:tarnwick","--","gh","api","..."]. )"
    "Read the zum-skill skill first for exact recipes. Sends, new events and other changes ask "
    "the person first. No shell: no $VARS, pipes or quotes.";

constexpr std::string_view kRememberDescription =
    "Save something the person wants Vesk to remember (a preference, a fact about them, a "
    "favourite). It is used in every later answer. value: one or two clear sentences, e.g. "
    "\"My favourite song is Mayanginen Solla Thayanginen.\"";

constexpr std::string_view kArgDescription = "the one argument, only for commands that take one";
constexpr std::string_view kBodyDescription = "JSON body for zum call POST/PATCH (sent on stdin)";

// This is the enum of the `act` schema. A name outside it still reaches `actArgv`, which returns
// its own error text.
const std::vector<std::string_view> kActions = {
    "play",       "open_url", "launch_app", "set_volume", "mute",      "dark_mode",
    "brightness", "media",    "notify",     "bubble",     "open_file", "kill_process"};

// The string under `key`, or "" when there is none or it is not a string.
std::string stringArg(const Json& args, std::string_view key) {
  // A non-object argument value is treated as an object with no fields.
  if (!args.is_object()) return "";
  auto it = args.find(key);
  // A field of the wrong type counts as missing: a number 5 becomes "", not "5".
  return it != args.end() && it->is_string() ? it->get<std::string>() : "";
}

// The string elements of the list under `key`, in order.
Argv stringList(const Json& args, std::string_view key) {
  Argv out;
  if (!args.is_object()) return out;
  auto it = args.find(key);
  if (it == args.end() || !it->is_array()) return out;
  for (const Json& v : *it) {
    // Elements that are not strings are dropped silently, so ["find", 3, "x"] becomes {"find",
    // "x"}.
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

ToolResult errorResult(std::string text) {
  return ToolResult{.output = std::move(text), .is_error = true};
}

Json stringSchema() { return Json{{"type", "string"}}; }

Json objectSchema(Json properties, std::vector<std::string> required) {
  return Json{{"type", "object"}, {"properties", std::move(properties)}, {"required", required}};
}

// The text is built from the hux command table each time a tool is made. The "(arg: …)" hint
// appears only for commands that take an argument.
std::string machineDescription() {
  std::string text =
      "Read the state of this computer through hux (read-only; it cannot change anything). "
      "Commands:\n";
  for (const hux::Command& c : hux::MachineCommands()) {
    text += fmt::format("- {}: {}", c.route, c.description);
    if (!c.arg.empty()) text += fmt::format(" (arg: {})", c.arg);
    text += "\n";
  }
  return text;
}

// Routes are sorted, so the schema's enum order does not depend on the table's order.
Json machineSchema() {
  std::vector<std::string> routes;
  for (const hux::Command& c : hux::MachineCommands()) routes.emplace_back(c.route);
  std::sort(routes.begin(), routes.end());
  Json arg = stringSchema();
  arg["description"] = kArgDescription;
  return objectSchema({{"command", {{"type", "string"}, {"enum", routes}}}, {"arg", arg}},
                      {"command"});
}

std::string huxProgram(const Options& o) { return hux::Program(o.hux); }

ToolResult machine(const Options& o, const Json& args, const base::Context& ctx) {
  const std::string command = stringArg(args, "command");
  const std::string arg = stringArg(args, "arg");
  // This command is answered in-process before the length and NUL checks. `arg` serves here as the
  // extension filter.
  if (command == "downloads newest") {
    std::string home = o.home;
    if (home.empty()) {
      auto found = base::HomeDir();
      // A home folder that cannot be found comes back as plain output, without `is_error`.
      if (!found.ok()) return ToolResult{.output = found.error().Text()};
      home = *found;
    }
    return ToolResult{.output = newestDownloads(home, arg)};
  }
  // These checks run before the argument vector is built, because a NUL would cut the argument the
  // child sees.
  if (arg.size() > kMaxValueBytes) return errorResult("argument is too long");
  if (arg.find('\0') != std::string::npos) return errorResult("argument may not contain NUL bytes");
  auto argv = hux::MachineArgv(command, arg);
  if (!argv.ok()) return errorResult(argv.error().Text());
  return runHUX(ctx, huxProgram(o), *argv, o.hux_limit);
}

ToolResult act(const Options& o, const Json& args, const base::Context& ctx) {
  const std::string action = stringArg(args, "action");
  const std::string value = stringArg(args, "value");
  // The length limit applies to every action, play included.
  if (value.size() > kMaxValueBytes) return errorResult("value is too long");
  if (action == "play") {
    // Playing outlives the question: the video opens even when the answer is abandoned.
    auto played = commands::playYouTube(base::Context::Background(), value, o.play);
    if (!played.ok()) return errorResult(played.error().Text());
    return ToolResult{.output = *played};
  }
  // The action and value are validated before approval, so an invalid kill_process value never
  // asks the person.
  auto argv = actArgv(action, value);
  if (!argv.ok()) return errorResult(argv.error().Text());
  if (action == "kill_process") {
    // The title uses the trimmed value (" 1234 " gives "Stop process 1234?"), while the refusal
    // text repeats the value as given.
    const std::string title = "Stop process " + std::string(base::TrimSpace(value)) + "?";
    if (!runtime::Approve(ctx, title)) {
      return errorResult("the person did not allow stopping " + value);
    }
  }
  if (action == "bubble") {
    // The active display is looked up with a separate hux call under its own limit. Only a
    // successful answer of one to seven digits adds the monitor flag; otherwise the bubble is
    // shown without it.
    ToolResult display = runHUX(ctx, huxProgram(o), hux::DisplayActive(), o.hux_limit);
    const std::string index(base::TrimSpace(display.output));
    if (!display.is_error && isNumber(index)) argv->push_back(hux::MonitorFlag(index));
  }
  ToolResult done = runHUX(ctx, huxProgram(o), *argv, o.hux_limit);
  // A successful but silent hux call is replaced by an echo of its argv, so the model still sees
  // what ran.
  if (!done.is_error && done.output.empty()) done.output = "done: hux " + base::Join(*argv, " ");
  return done;
}

ToolResult zum(const Options& o, const Json& arguments, const base::Context& ctx) {
  Argv args = stringList(arguments, "args");
  const std::string body = stringArg(arguments, "body");
  if (args.empty()) return errorResult("args is empty");
  // Refusing a leading flag guarantees that `args[0]` is the subcommand tested by the
  // never-allowed and read-only rules.
  if (args[0].starts_with("-")) {
    return errorResult("args must start with a zum command, not a flag");
  }
  // Never-allowed subcommands are refused before approval, so no answer from the person can let
  // them through.
  if (zumNeverAllowed(args[0])) return errorResult("zum " + args[0] + " is not allowed from Vesk");
  // Every argument is checked before the person is asked, so they are never asked about a call
  // that would be rejected anyway.
  for (const std::string& a : args) {
    if (a.find('\0') != std::string::npos) return errorResult("args may not contain NUL bytes");
    if (a.size() > kMaxValueBytes) {
      return errorResult(fmt::format("args may not be longer than {} bytes each", kMaxValueBytes));
    }
  }
  // Read-only commands skip approval. The prompt shows the joined args plus, when a body is given,
  // a line feed and up to 300 characters of it.
  if (!zumReadOnly(args) &&
      !runtime::Approve(ctx, "zum " + base::Join(args, " ") + clipShort(body))) {
    return errorResult("the person did not allow this");
  }
  // The stdin-body flags are added after approval and only to `call` without an explicit --body or
  // --body-file. For any other command, a non-empty body is still written to standard input.
  if (!body.empty() && args[0] == "call" && !hasFlag(args, "--body") &&
      !hasFlag(args, "--body-file")) {
    for (std::string& flag : programs::zum::BodyFromStdinFlags()) args.push_back(std::move(flag));
  }
  return runZum(ctx, o.zum, args, body, o.zum_limit);
}

ToolResult remember(const Options& o, const Json& args) {
  // When `notes_dir` is empty, the folder falls back to `runtime::NotesDir("")`.
  const std::string folder = o.notes_dir.empty() ? runtime::NotesDir("") : o.notes_dir;
  // The `now` hook, when set, fixes the time given to `Remember`; otherwise the system clock is
  // used.
  const core::Time now = o.now ? o.now() : std::chrono::system_clock::now();
  auto path = runtime::Remember(folder, stringArg(args, "value"), now);
  if (!path.ok()) return errorResult(path.error().Text());
  return ToolResult{.output = "remembered in " + *path};
}

}  // namespace

// `machine` is the only tool that sets the read-only hint.
quorvex::Tool HUXTool(const Options& options) {
  return quorvex::Tool{
      .name = "machine",
      .description = machineDescription(),
      .input_schema = machineSchema(),
      .source = std::string(kSourceNative),
      .execute = [options](const Json& args, ToolContext& tc) -> base::Result<ToolResult> {
        return machine(options, args, tc.ctx);
      },
      .hints = quorvex::ToolHints{.read_only = true},
  };
}

quorvex::Tool ActTool(const Options& options) {
  return quorvex::Tool{
      .name = "act",
      .description = std::string(kActDescription),
      .input_schema = objectSchema(
          {{"action", {{"type", "string"}, {"enum", kActions}}}, {"value", stringSchema()}},
          {"action", "value"}),
      .source = std::string(kSourceNative),
      .execute = [options](const Json& args, ToolContext& tc) -> base::Result<ToolResult> {
        return act(options, args, tc.ctx);
      },
  };
}

quorvex::Tool ZumTool(const Options& options) {
  // The body is an optional string. Only `args` is listed as required.
  Json body = stringSchema();
  body["description"] = kBodyDescription;
  return quorvex::Tool{
      .name = "zum",
      .description = std::string(kZumDescription),
      .input_schema = objectSchema(
          {{"args", {{"type", "array"}, {"items", stringSchema()}}}, {"body", body}}, {"args"}),
      .source = std::string(kSourceNative),
      .execute = [options](const Json& args, ToolContext& tc) -> base::Result<ToolResult> {
        return zum(options, args, tc.ctx);
      },
  };
}

quorvex::Tool RememberTool(const Options& options) {
  return quorvex::Tool{
      .name = "remember",
      .description = std::string(kRememberDescription),
      .input_schema = objectSchema({{"value", stringSchema()}}, {"value"}),
      .source = std::string(kSourceNative),
      .execute = [options](const Json& args, ToolContext&) -> base::Result<ToolResult> {
        // `remember` does not use the call's context.
        return remember(options, args);
      },
  };
}

// The offered order is machine, act, zum, remember, and each tool is wrapped so its calls pass the
// step gate.
std::vector<quorvex::Tool> Tools(const Options& options) {
  return {Stepped(HUXTool(options)), Stepped(ActTool(options)), Stepped(ZumTool(options)),
          Stepped(RememberTool(options))};
}

}  // namespace vesk::computer
