/*
 * Turns one in-process model request into a prompt for a coding-agent program and reads the reply
 * back as answer text or tool calls. Generate builds a Request (indented body, model, offered tool
 * names) and hands it to Loop, which runs attempts until a reply parses or the repairs run out;
 * after each rejected reply the prompt is rebuilt with the reason and that reply. Attempt adds an
 * optional per-attempt time limit and reports its expiry as ErrStalled. RunAttempt writes the
 * prompt to a temporary file, runs the agent and reports the exchange to the trace callback. Each
 * Generate call takes a fresh turn number from the atomic counter.
 */
#include "vesk/agentadapter/adapter.h"

#include <chrono>
#include <utility>

#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "vesk/agentadapter/command_agent.h"

namespace vesk::agentadapter {
namespace {

// Used when Options::timeout is zero or negative.
constexpr auto kDefaultTimeout = std::chrono::minutes(10);
// Used when Options::repairs is exactly 0; with 2 repairs a request gets 3 attempts.
constexpr int kDefaultRepairs = 2;
// The length handed to ClipEnds for the last reply quoted in the give-up error.
constexpr size_t kClipEnds = 300;

// The names of the tools a request body offers.
std::vector<std::string> offeredTools(const base::Json& body) {
  // Only entries shaped like {"function": {"name": "<string>"}} count; a missing or non-array
  // "tools", and any entry of another shape, are skipped, so the result may be empty.
  std::vector<std::string> names;
  const base::Json* tools = base::FindKey(body, "tools");
  if (tools == nullptr || !tools->is_array()) return names;
  for (const base::Json& tool : *tools) {
    if (!tool.is_object() || !tool.contains("function")) continue;
    const base::Json& fn = tool.at("function");
    if (!fn.is_object() || !fn.contains("name")) continue;
    const base::Json& name = fn.at("name");
    if (name.is_string()) names.push_back(name.get<std::string>());
  }
  return names;
}

// The repair reason for a turn that produced no text; it wraps ErrNotAssistant so the result still
// matches it through Is, and tells the program to return the caller's tools as tool_calls inside
// <openai_response>.
base::Error noReplyReason(const base::Error& agent_err) {
  return base::Error::Wrapping(
      ErrNotAssistant().Text() + ": your turn ended with no reply at all (" + agent_err.Text() +
          "). Your own tools are not available here — every request to use them is refused. The "
          "CALLER runs the functions in the request's \"tools\" (read, grep, glob, bash, …): put "
          "those calls in your <openai_response> as tool_calls",
      ErrNotAssistant());
}

}  // namespace

// Allocated once and never freed, so the returned reference stays valid for the program's whole
// run.
const base::Error& ErrStalled() {
  static const base::Error* err = new base::Error("agentadapter: the backend call stalled");
  return *err;
}

// Runs "devin" with the prompt file in place of kFilePlaceholder and passes the model through
// "--model".
std::shared_ptr<Agent> DefaultAgent() {
  return std::make_shared<CommandAgent>(
      CommandAgent::Options{.label = "devin",
                            .bin = "devin",
                            .args = {"--prompt-file", std::string(kFilePlaceholder), "-p",
                                     "--permission-mode", "dangerous"},
                            .model_flag = "--model"});
}

// Built once per request by Generate and read, never changed, by every attempt.
struct Adapter::Request {
  std::string body;  // the request body as indented JSON
  std::string model;
  // Used to translate refused native calls into calls of the request's own tools.
  std::vector<std::string> offered;
};

// The zero check on repairs comes before the negative one: 0 becomes 2, while -1 becomes 0,
// leaving a single attempt.
Adapter::Adapter(Options options) : options_(std::move(options)) {
  if (!options_.agent) options_.agent = DefaultAgent();
  if (options_.timeout <= base::Duration::zero()) options_.timeout = kDefaultTimeout;
  if (options_.repairs == 0) options_.repairs = kDefaultRepairs;
  if (options_.repairs < 0) options_.repairs = 0;
  if (options_.workdir.empty()) options_.workdir = ".";
}

base::Result<quorvex::InProcessResponse> Adapter::Generate(
    const base::Context& ctx, const quorvex::InProcessRequest& request) {
  Request req{.body = base::MarshalIndent(request.body, "", "  "),
              .model = options_.model,
              .offered = offeredTools(request.body)};
  // The adapter's own model wins; otherwise the request's model is taken unless it is
  // kDefaultModelName, which leaves the model empty so the program uses its default.
  if (req.model.empty() && request.model != kDefaultModelName) req.model = request.model;
  return Loop(ctx, req);
}

base::Result<quorvex::InProcessResponse> Adapter::Loop(const base::Context& ctx,
                                                       const Request& req) {
  // Turn numbers start at 1 and never repeat, even across threads.
  const int64_t turn = ++turns_;
  // One deadline covers every attempt of this request; Release cancels it on every return path.
  auto [tctx, cancel] = base::WithTimeout(ctx, options_.timeout);
  struct Release {
    base::CancelFunc cancel;
    ~Release() { cancel(); }
  } release{cancel};
  Agent& agent = *options_.agent;

  std::string prompt = RequestPrompt(req.body, std::nullopt);
  std::optional<base::Error> parse_err;
  std::string last_reply;
  bool stalled_once = false;
  const int attempts = options_.repairs + 1;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    base::Result<std::string> reply = Attempt(tctx, req, turn, attempt, prompt, parse_err);
    if (!reply.ok()) {
      const base::Error& err = reply.error();
      // A stall gets one free retry that does not use up an attempt, and only while the request's
      // own deadline is still open.
      if (err.Is(ErrStalled()) && !tctx.Done() && !stalled_once) {
        stalled_once = true;
        --attempt;  // the same attempt once more
        continue;
      }
      // If the agent reports refused calls of its own tools and they translate to offered tools,
      // those become the answer; otherwise the next attempt is a repair quoting the no-reply
      // reason with an empty reply, and it uses up an attempt.
      if (err.Is(ErrNoText()) && !tctx.Done()) {
        if (auto* reporter = dynamic_cast<RefusedCallsReporter*>(&agent)) {
          auto calls = TranslateNativeCalls(reporter->RefusedCalls(), req.offered);
          if (!calls.empty()) return quorvex::InProcessResponse{.tool_calls = std::move(calls)};
        }
        parse_err = noReplyReason(err);
        last_reply.clear();
        prompt = RequestPrompt(req.body, Rejected{*parse_err, ""});
        continue;
      }
      // The caller's own cancellation or deadline is returned first, so it is not reported as this
      // request's timeout.
      if (auto ended = ctx.Err()) return *ended;
      // Any other failure ends the request with no repair; when this request's deadline has
      // passed, it is reworded as a timeout that still wraps the original error.
      if (tctx.Done()) {
        return base::Error::Wrapping("agentadapter: " + agent.Name() + " did not answer within " +
                                         base::FormatDuration(options_.timeout) + ": " + err.Text(),
                                     err);
      }
      return err;
    }
    base::Result<ParsedReply> parsed = ParseReply(*reply);
    if (parsed.ok()) {
      return quorvex::InProcessResponse{.content = std::move(parsed->content),
                                        .tool_calls = std::move(parsed->tool_calls)};
    }
    // The reason and the rejected reply go into the next prompt and, if no attempt succeeds, into
    // the final error.
    parse_err = parsed.error();
    last_reply = std::move(reply).value();
    prompt = RequestPrompt(req.body, Rejected{*parse_err, last_reply});
  }
  // Reached only when the last attempt ended in a parse failure or a no-text repair, and both of
  // these set parse_err.
  return base::Error::Wrapping("agentadapter: " + agent.Name() + " gave no valid reply after " +
                                   std::to_string(attempts) + " attempts: " + parse_err->Text() +
                                   "; last reply (" + std::to_string(last_reply.size()) +
                                   " chars): " + ClipEnds(last_reply, kClipEnds),
                               *parse_err);
}

base::Result<std::string> Adapter::Attempt(const base::Context& ctx, const Request& req,
                                           int64_t turn, int attempt, const std::string& prompt,
                                           const std::optional<base::Error>& parse_err) {
  // Without a per-attempt limit, the attempt runs under the request's context alone.
  if (options_.attempt_timeout <= base::Duration::zero()) {
    return RunAttempt(ctx, req, turn, attempt, prompt, parse_err);
  }
  auto [actx, cancel] = base::WithTimeout(ctx, options_.attempt_timeout);
  base::Result<std::string> reply = RunAttempt(actx, req, turn, attempt, prompt, parse_err);
  // This counts as a stall only when this attempt's own limit expired while the outer context is
  // still live; outer expiry or cancellation passes through unchanged, so Loop can report it as a
  // timeout or a cancellation.
  const bool stalled = !reply.ok() && actx.Done() && !ctx.Done();
  cancel();
  if (!stalled) return reply;
  return base::Error::Wrapping(ErrStalled().Text() + " after " +
                                   base::FormatDuration(options_.attempt_timeout) + ": " +
                                   reply.error().Text(),
                               ErrStalled());
}

base::Result<std::string> Adapter::RunAttempt(const base::Context& ctx, const Request& req,
                                              int64_t turn, int attempt, const std::string& prompt,
                                              const std::optional<base::Error>& parse_err) {
  // A failure to write the prompt file returns before the agent runs.
  ASSIGN_OR_RETURN(std::string file,
                   base::WriteTempFile(options_.workdir, "devin-prompt-*.md", prompt));
  // Deletes the prompt file on every return unless keep_prompt_files is set, ignoring any removal
  // error; the referenced path is declared earlier, so it outlives this guard.
  struct Remove {
    const std::string& path;
    bool keep;
    ~Remove() {
      if (!keep) (void)base::Remove(path);
    }
  } remove{file, options_.keep_prompt_files};

  base::Result<std::string> reply = options_.agent->Execute(ctx, Turn{.index = turn,
                                                                      .attempt = attempt,
                                                                      .model = req.model,
                                                                      .prompt_file = file,
                                                                      .prompt = prompt,
                                                                      .workdir = options_.workdir});
  // The trace sees every attempt, failed or not, together with the repair reason that shaped its
  // prompt.
  if (options_.trace) {
    Exchange ex{.turn = turn,
                .attempt = attempt,
                .prompt_file = file,
                .prompt = prompt,
                .parse_err = parse_err};
    if (reply.ok()) {
      ex.reply = *reply;
    } else {
      ex.err = reply.error();
    }
    options_.trace(ex);
  }
  return reply;
}

}  // namespace vesk::agentadapter
