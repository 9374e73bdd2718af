// agent: a small terminal coding agent on quorvex with the built-in coding tools.
//
//   agent [flags] "add a test for foo"     one task, then exit
//   agent [flags]                          tasks read line by line from the terminal
//   agent [flags] tool <name> '<json>'     run one built-in tool and print its result
//
// The model is any OpenAI-style chat-completions or Anthropic-style messages endpoint, chosen by
// flags or the AGENT_* variables (see Usage below). The tools work inside the project folder
// (--dir, default the current folder) and may not leave it; before every step that changes
// something (a command, a write, an edit, a patch) the agent shows the step and asks.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/signals.h"
#include "base/strings.h"
#include "quorvex/builtins.h"
#include "quorvex/client.h"
#include "quorvex/records.h"
#include "quorvex/tool.h"

namespace {

using quorvex::Json;

// Printed to stderr when parseFlags rejects the command line, and when tool mode gets the wrong
// number of words.
constexpr std::string_view kUsage = R"(usage: agent [flags] ["task"]
       agent [flags] tool <name> '<json arguments>'

Without a task, tasks are read from the terminal one line at a time (end with Ctrl+D).

flags (each also read from the environment variable named after it):
  --base-url URL   AGENT_BASE_URL   endpoint base URL (default https://api.openai.com/v1, or
                                    https://api.anthropic.com with --style anthropic)
  --style S        AGENT_STYLE      openai (chat completions, default) or anthropic (messages)
  --model M        AGENT_MODEL      model name (default gpt-4o-mini / claude-sonnet-4-5)
  --key-env NAME   AGENT_KEY_ENV    the NAME of the variable holding the API key (default
                                    OPENAI_API_KEY / ANTHROPIC_API_KEY for those hosts);
                                    AGENT_API_KEY may hold the key itself
  --dir DIR        AGENT_DIR        project folder the tools work in (default: current folder)
  --max-turns N    AGENT_MAX_TURNS  model calls per task (default 40)
  --yes                             run changing steps without asking
  --no-confine                      let the tools reach paths outside the project folder
  --json                            with tool: print the whole result as JSON
)";

// Environment values are filled in first and then overwritten by command-line flags; defaults that
// depend on style are added after parsing.
struct Flags {
  std::string base_url;
  std::string style;
  std::string model;
  std::string key_env;
  std::string dir;
  int max_turns = 40;
  bool yes = false;
  bool confine = true;
  bool json = false;
  std::vector<std::string> rest;  // the task words, or "tool" <name> <json>
};

// An empty variable counts as unset, so AGENT_STYLE="" still yields "openai".
std::string envOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::move(fallback);
}

// Returns nullopt for -h/--help, for a flag missing its value, or for an unknown "--" word seen
// before any task word.
std::optional<Flags> parseFlags(int argc, char** argv) {
  Flags f;
  f.base_url = envOr("AGENT_BASE_URL", "");
  f.style = envOr("AGENT_STYLE", "openai");
  f.model = envOr("AGENT_MODEL", "");
  f.key_env = envOr("AGENT_KEY_ENV", "");
  f.dir = envOr("AGENT_DIR", "");
  // atoi gives 0 for text that is not a number; such values are reset to 40 after parsing.
  f.max_turns = std::atoi(envOr("AGENT_MAX_TURNS", "40").c_str());
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Consumes the following argument by advancing i, so the outer loop skips it; returns false
    // when the flag is last.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string turns;
    if (a == "--base-url") {
      if (!value(f.base_url)) return std::nullopt;
    } else if (a == "--style") {
      if (!value(f.style)) return std::nullopt;
    } else if (a == "--model") {
      if (!value(f.model)) return std::nullopt;
    } else if (a == "--key-env") {
      if (!value(f.key_env)) return std::nullopt;
    } else if (a == "--dir") {
      if (!value(f.dir)) return std::nullopt;
    } else if (a == "--max-turns") {
      if (!value(turns)) return std::nullopt;
      f.max_turns = std::atoi(turns.c_str());
    } else if (a == "--yes") {
      f.yes = true;
    } else if (a == "--no-confine") {
      f.confine = false;
    } else if (a == "--json") {
      f.json = true;
    } else if (a == "-h" || a == "--help" || (a.starts_with("--") && f.rest.empty())) {
      return std::nullopt;
    } else {
      f.rest.emplace_back(a);
    }
  }
  // Only an exact match picks the Anthropic defaults; any other style keeps the OpenAI defaults
  // and is passed to the client unchanged.
  bool anthropic = f.style == quorvex::kStyleAnthropic;
  if (f.base_url.empty()) {
    f.base_url = anthropic ? "https://api.anthropic.com" : "https://api.openai.com/v1";
  }
  if (f.model.empty()) f.model = anthropic ? "claude-sonnet-4-5" : "gpt-4o-mini";
  // For example, `--max-turns 0` or `--max-turns abc` both end up as 40.
  if (f.max_turns < 1) f.max_turns = 40;
  std::error_code ec;
  // The error_code overload does not throw; on failure it returns an empty path, which the next
  // line replaces with ".".
  if (f.dir.empty()) f.dir = std::filesystem::current_path(ec).string();
  if (f.dir.empty()) f.dir = ".";
  return f;
}

// The built-in tools over the project folder, with background shells and notebooks.
quorvex::BuiltinsConfig builtinsFor(const Flags& f) {
  // Each call creates a fresh BackgroundShells, so tool mode and agent mode never share background
  // shells.
  return quorvex::BuiltinsConfig{.base_dir = f.dir,
                                 .confine_to_base_dir = f.confine,
                                 .notebook_edit = true,
                                 .background = std::make_shared<quorvex::BackgroundShells>()};
}

// `agent tool <name> '<json>'`: 0 for a result, 1 for an error result, 2 for bad usage.
int runTool(const Flags& f) {
  // rest[0] is "tool", rest[1] the tool name, and rest[2] the optional JSON. Without it the tool
  // gets an empty object.
  if (f.rest.size() < 2 || f.rest.size() > 3) {
    std::cerr << kUsage;
    return 2;
  }
  const std::string& name = f.rest[1];
  Json args = Json::object();
  if (f.rest.size() == 3) {
    auto parsed = base::Parse(f.rest[2]);
    // Valid JSON that is not an object, such as an array or a string, is also rejected with exit
    // code 2.
    if (!parsed.ok() || !parsed->is_object()) {
      std::cerr << "agent: the arguments must be a JSON object"
                << (parsed.ok() ? "" : ": " + parsed.error().Text()) << "\n";
      return 2;
    }
    args = std::move(*parsed);
  }
  std::vector<quorvex::Tool> tools = quorvex::CreateBuiltinToolsWith(builtinsFor(f));
  const quorvex::Tool* tool = nullptr;
  std::vector<std::string> names;
  // Every name is collected so the error can list the choices. If two tools share a name, the
  // later one is used.
  for (const quorvex::Tool& t : tools) {
    names.push_back(t.name);
    if (t.name == name) tool = &t;
  }
  if (tool == nullptr) {
    std::cerr << "agent: no built-in tool " << name << " (" << base::Join(names, ", ") << ")\n";
    return 2;
  }
  auto [ctx, stop] = base::NotifyContext(base::Context::Background());
  quorvex::ToolContext tc{.ctx = ctx};
  auto result = tool->execute(args, tc);
  stop();
  if (!result.ok()) {
    std::cerr << "agent: " << result.error().Text() << "\n";
    return 1;
  }
  // Each part is reported by its byte count rather than its data.
  if (f.json) {
    Json parts = Json::array();
    for (const quorvex::ContentPart& p : result->parts) {
      parts.push_back(Json{
          {"type", p.type}, {"mimeType", p.mime_type}, {"name", p.name}, {"bytes", p.data.size()}});
    }
    Json out{{"output", result->output},
             {"isError", result->is_error},
             {"metadata", result->metadata},
             {"parts", parts}};
    std::cout << base::MarshalIndent(out, "", "  ") << "\n";
  } else {
    std::cout << result->output;
    // A newline is added only when the output is non-empty and lacks a trailing one.
    if (!result->output.empty() && !result->output.ends_with('\n')) std::cout << "\n";
  }
  // An error result returned by the tool also exits with 1, just as a failed execute call does.
  return result->is_error ? 1 : 0;
}

// The terminal: one question or report at a time, whichever tool task asks.
class Terminal {
 public:
  // One instance is shared by the tool hooks, the question handler and the stream callback. mu_
  // serialises their output and their reads from stdin, so a prompt never interleaves with
  // streamed text.
  explicit Terminal(bool yes) : yes_(yes) {}

  // Shows a changing step and asks; true to run it.
  bool Approve(const quorvex::BeforeToolEvent& e) {
    std::lock_guard lock(mu_);
    std::cout << "\n── " << e.name << "\n" << describe(e.name, e.args);
    // always_ is set once the user answers "a" and then holds for every later step and task in
    // this process.
    if (yes_ || always_) {
      std::cout << "(approved)\n";
      return true;
    }
    std::cout << "Run this step? [y]es / [n]o / [a]lways: " << std::flush;
    std::string answer;
    // End of input declines the step instead of waiting.
    if (!std::getline(std::cin, answer)) {
      std::cout << "\n  ✗ " << e.name << ": declined (no answer)\n" << std::flush;
      return false;
    }
    answer = std::string(base::TrimSpace(answer));
    // "a" approves this step and all later ones. Any answer other than a/always/y/yes declines,
    // including an empty line.
    if (answer == "a" || answer == "always") always_ = true;
    if (always_ || answer == "y" || answer == "yes") return true;
    std::cout << "  ✗ " << e.name << ": declined\n" << std::flush;
    return false;
  }

  void Report(const quorvex::AfterToolEvent& e) {
    std::lock_guard lock(mu_);
    const quorvex::ToolResult& r = e.result;
    // find returns npos for single-line output, so substr then takes the whole output. Longer
    // first lines are cut to 117 characters plus "..." to stay within 120.
    std::string first = r.output.substr(0, r.output.find('\n'));
    if (first.size() > 120) first = first.substr(0, 117) + "...";
    std::string_view body = r.output;
    // Dropping one trailing newline makes "a\nb\n" count as one extra line, not two.
    if (body.ends_with('\n')) body.remove_suffix(1);
    auto lines = static_cast<size_t>(std::count(body.begin(), body.end(), '\n'));
    std::cout << "  " << (r.is_error ? "✗ " : "✓ ") << e.name << ": " << first;
    if (lines > 0) std::cout << " (+" << lines << " lines)";
    std::cout << "\n";
    // A diff in the metadata is printed only for successful results.
    if (!r.is_error && r.metadata.is_object() && r.metadata.contains("diff") &&
        r.metadata.at("diff").is_string()) {
      std::cout << r.metadata.at("diff").get<std::string>();
    }
    std::cout << std::flush;
  }

  // The human's answer to the `question` tool; other requests are declined.
  base::Result<quorvex::Answer> Answer(const quorvex::Request& req) {
    std::lock_guard lock(mu_);
    quorvex::Answer a{.id = req.id};
    // A request of another kind still returns a successful Result, with a.ok left false and a
    // reason set.
    if (req.kind != "question") {
      a.reason = "this terminal answers questions only";
      return a;
    }
    Json answers = Json::array();
    // Questions come from data.questions when it is an array. Entries without a string "question"
    // are shown as "?". If there are none, the request's prompt is asked instead.
    const Json& qs = req.data.is_object() && req.data.contains("questions") &&
                             req.data.at("questions").is_array()
                         ? req.data.at("questions")
                         : Json::array();
    std::vector<std::string> prompts;
    for (const Json& q : qs) {
      prompts.push_back(q.is_object() && q.contains("question") && q.at("question").is_string()
                            ? q.at("question").get<std::string>()
                            : "?");
    }
    if (prompts.empty()) prompts.push_back(req.prompt);
    for (const std::string& p : prompts) {
      std::cout << "\n? " << p << "\n> " << std::flush;
      std::string line;
      // At end of input the loop stops asking, so answers may hold fewer entries than prompts.
      if (!std::getline(std::cin, line)) break;
      answers.push_back(line);
    }
    a.ok = true;
    a.data = Json{{"answers", answers}};
    return a;
  }

  // Exposed so the stream callback in runAgent can take the same lock as the prompts.
  std::mutex& mu() { return mu_; }

 private:
  // Missing or non-string keys read as empty text. For write and edit, content is shown line by
  // line with "+ " and old text with "- ". Tools not listed here show their arguments as JSON.
  static std::string describe(const std::string& tool, const Json& args) {
    auto str = [&](const char* key) {
      return args.contains(key) && args.at(key).is_string() ? args.at(key).get<std::string>()
                                                            : std::string();
    };
    auto indent = [](std::string_view text, std::string_view mark) {
      std::string out;
      for (const std::string& line : base::Split(text, "\n")) {
        out += std::string(mark) + line + "\n";
      }
      return out;
    };
    if (tool == "bash") {
      std::string dir = str("workdir");
      return "$ " + str("command") + (dir.empty() ? "" : "   (in " + dir + ")") + "\n";
    }
    if (tool == "write") return str("path") + "\n" + indent(str("content"), "+ ");
    if (tool == "edit") {
      return str("path") + "\n" + indent(str("oldString"), "- ") + indent(str("newString"), "+ ");
    }
    if (tool == "apply_patch") return str("patchText") + "\n";
    return base::Marshal(args) + "\n";
  }

  std::mutex mu_;
  bool yes_;
  bool always_ = false;
};

std::string systemPrompt(const std::string& dir) {
  return "You are a coding agent working in the project folder " + dir +
         ". Use the tools to look around before you change anything: glob and grep to find "
         "files, read to read them. Change files with edit (exact replacements), write (whole "
         "files) or apply_patch, and run builds and tests with bash. Paths are relative to the "
         "project folder. The user approves each changing step and may decline it; then find "
         "another way or ask with the question tool. When the task is done, say briefly what "
         "you changed and how you checked it.";
}

int runAgent(const Flags& f) {
  auto terminal = std::make_shared<Terminal>(f.yes);
  auto hooks = std::make_shared<quorvex::Hooks>();
  // Steps hinted as read-only run without asking. A declined step is replaced by an error result,
  // so the model sees the refusal and can try another way, as the system prompt tells it to.
  hooks->before_tool = [terminal](const base::Context&, const quorvex::BeforeToolEvent& e)
      -> base::Result<std::optional<quorvex::ToolOverride>> {
    bool read_only = e.hints && e.hints->read_only;
    if (read_only || terminal->Approve(e)) return std::nullopt;
    return quorvex::ToolOverride{
        .result = quorvex::ToolResult{.output = "The user declined this step.", .is_error = true}};
  };
  // Every tool result is reported. Returning nullopt leaves the result unchanged.
  hooks->after_tool = [terminal](const base::Context&, const quorvex::AfterToolEvent& e)
      -> base::Result<std::optional<quorvex::ToolOverride>> {
    terminal->Report(e);
    return std::nullopt;
  };
  auto builtins = builtinsFor(f);
  // A failing tool selection ends agent mode with exit code 1 before any model call.
  auto tools = quorvex::SelectBuiltinsChecked(builtins);
  if (!tools.ok()) {
    std::cerr << "agent: " << tools.error().Text() << "\n";
    return 1;
  }
  // Built once and shared, read-only, by every task in the session.
  auto toolkit = std::make_shared<const quorvex::Toolkit>(std::move(*tools));
  quorvex::ClientOptions opts{
      .base_url = f.base_url,
      .style = f.style,
      .model = f.model,
      .api_key = envOr("AGENT_API_KEY", ""),
      .api_key_env = f.key_env,
      .system_prompt = systemPrompt(f.dir),
      .max_turns = f.max_turns,
      .hooks = hooks,
  };
  // Requests from the question tool reach the terminal through this callback.
  opts.wait_for = [terminal](const quorvex::Request& req) { return terminal->Answer(req); };
  quorvex::Client client = quorvex::CreateClient(std::move(opts));

  // Each task gets its own context, released when the stream ends. Every task passes the same
  // session name.
  auto runTask = [&](const std::string& task) {
    auto [ctx, stop] = base::NotifyContext(base::Context::Background());
    bool at_line_start = true;
    auto result = client.AskStream(ctx, task, toolkit, "session", [&](std::string_view delta) {
      std::lock_guard lock(terminal->mu());
      std::cout << delta << std::flush;
      // Tracks whether the last delta ended a line, so a newline is added after the stream only
      // when one is needed before the next prompt.
      at_line_start = delta.ends_with('\n');
    });
    stop();
    if (!at_line_start) std::cout << "\n";
    if (!result.ok()) {
      std::cerr << "agent: " << result.error().Text() << "\n";
      return false;
    }
    // Reaching the turn limit is reported, but the task still counts as a success.
    if (result->status == "incomplete") {
      std::cerr << "agent: stopped at the " << result->limit << " limit\n";
    }
    return true;
  };

  // Task words are joined with single spaces; the exit code is 1 if the task failed.
  if (!f.rest.empty()) return runTask(base::Join(f.rest, " ")) ? 0 : 1;
  std::string line;
  while (true) {
    std::cout << "\n> " << std::flush;
    if (!std::getline(std::cin, line)) break;
    if (base::TrimSpace(line).empty()) continue;
    // In interactive mode a failed task is reported and the loop goes on to the next line.
    runTask(line);
  }
  std::cout << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto flags = parseFlags(argc, argv);
  if (!flags) {
    std::cerr << kUsage;
    return 2;
  }
  // A first word of "tool" always selects tool mode, so a task cannot begin with that word.
  if (!flags->rest.empty() && flags->rest.front() == "tool") return runTool(*flags);
  return runAgent(*flags);
}
