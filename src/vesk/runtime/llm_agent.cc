/*
 * Implements the model-client agent. A single build, run once under a once-flag, makes either an
 * HTTP client from the options or, when a CLI name is set, a CLI agent wrapped in an adapter plus
 * an in-process client that calls that adapter. The same build adds an optional toolkit of skills,
 * computer tools and MCP servers. Prompt, PromptStream and Warm each trigger the build first and
 * then read its results without a lock. Close and the end of the build meet under close_mu_, and
 * whichever comes second releases the CLI program and the toolkit, so a Close that arrives before
 * the build ends is still honoured; HTTP-path errors have the API key removed from their text.
 */
#include "vesk/runtime/llm_agent.h"

#include <chrono>
#include <cstdlib>
#include <set>
#include <utility>

#include "base/fs.h"
#include "base/log.h"
#include "quorvex/inprocess.h"
#include "quorvex/toolkit_assembly.h"
#include "vesk/runtime/cli_agent.h"

namespace vesk::runtime {
namespace {

// One request to a coding-agent program, all its repair turns included.
constexpr auto kCLITimeout = std::chrono::seconds(180);

// Keys shorter than this are not searched for: they would match ordinary words.
constexpr size_t kMinKeyLength = 8;

// `err`, or when its text holds the API key (a provider echoing a request back), the same
// failure with the key blanked out. The HTTP status stays readable.
base::Error withoutKey(const base::Error& err, const quorvex::ClientOptions& opts) {
  // The literal key option is used first; otherwise the named environment variable is read. An
  // unset variable leaves the key empty, and the length check below then skips redaction.
  std::string key = opts.api_key;
  if (key.empty() && !opts.api_key_env.empty()) {
    const char* value = std::getenv(opts.api_key_env.c_str());
    if (value != nullptr) key = value;
  }
  std::string text = err.Text();
  // A key shorter than 8 bytes, including an empty one, returns err untouched. So a 5-byte key is
  // never searched for, even when it appears in the text.
  if (key.size() < kMinKeyLength || text.find(key) == std::string::npos) return err;
  // Each search resumes at the start of the inserted marker. With key "ABCDEFGHIJ", the text "bad
  // ABCDEFGHIJ; ABCDEFGHIJ" has both occurrences replaced.
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    text.replace(at, key.size(), "«redacted»");
  }
  // The new error keeps only the text, so a nonzero HTTP status of the original (0 means none) is
  // attached again.
  base::Error clean(std::move(text));
  const int status = base::HttpStatusOf(err);
  return status != 0 ? base::WithHttpStatus(clean, status) : clean;
}

}  // namespace

std::optional<quorvex::McpConfig> LLMAgent::mcpServers() const {
  // No configured file, or no file on disk, is the ordinary no-servers case and is not logged;
  // only a parse failure is logged.
  if (options_.mcp_file.empty() || !base::Exists(options_.mcp_file)) return std::nullopt;
  auto parsed = quorvex::ParseMcpConfig(quorvex::McpPath{options_.mcp_file});
  if (!parsed.ok()) {
    base::Logf("MCP servers file {}: {}; its servers are left out", options_.mcp_file,
               parsed.error().Text());
    return std::nullopt;
  }
  // A file that lists no servers counts as none, so BuildToolkit can skip the toolkit when nothing
  // else is on.
  if (parsed->empty()) return std::nullopt;
  return std::move(*parsed);
}

LLMAgent::LLMAgent(LLMAgentOptions options) : options_(std::move(options)) {}

LLMAgent::~LLMAgent() = default;

void LLMAgent::BuildToolkit() {
  // Duplicate names collapse in the set, so each skill is entered once in skills_filter.
  const std::set<std::string> enabled(options_.enabled_skills.begin(),
                                      options_.enabled_skills.end());
  // Skills count only when both names and folders are given.
  const bool skills = !enabled.empty() && !options_.skills_dirs.empty();
  std::optional<quorvex::McpConfig> servers = mcpServers();
  // With no skills, no computer tools and no servers, toolkit_ stays null and prompts run without
  // tools.
  if (!skills && !options_.machine && !servers) return;
  quorvex::ToolkitOptions tk;
  if (servers) tk.mcp = std::move(*servers);
  if (!enabled.empty()) tk.skill_dirs = options_.skills_dirs;
  for (const std::string& name : enabled) tk.skills_filter[name] = true;
  // With machine on but no machine_tools function, tk.tools stays empty.
  if (options_.machine && options_.machine_tools)
    tk.tools = options_.machine_tools(options_.hux_bin);
  tk.builtins = false;
  // Without a toolkit the agent still answers, with no tools.
  auto made = quorvex::CreateToolkit(base::Context::Background(), std::move(tk));
  // A failed CreateToolkit is not recorded in build_error_, unlike a failed CLI agent; toolkit_
  // just stays null.
  if (made.ok()) toolkit_ = std::move(*made);
}

void LLMAgent::BuildCLI() {
  // A failure here becomes build_error_, which every later Prompt, PromptStream and Warm returns,
  // because the build never runs again.
  auto agent = CLIAgent(options_.cli, options_.cli_cmd, options_.cli_model);
  if (!agent.ok()) {
    build_error_ = agent.error();
    return;
  }
  // This is null for agents that are not a WarmAgent, and Warm and Close then have no program to
  // start or stop.
  warm_cli_ = std::dynamic_pointer_cast<agentadapter::WarmAgent>(*agent);
  adapter_ = std::make_shared<agentadapter::Adapter>(
      agentadapter::Options{.agent = *agent, .workdir = base::TempRoot(), .timeout = kCLITimeout});
  // An empty adapter model falls back to the adapter's default model name for the in-process
  // client.
  const std::string model = adapter_->options().model;
  client_ = quorvex::CreateInProcessClient(
      {.model = model.empty() ? std::string(agentadapter::kDefaultModelName) : model,
       .generate = [adapter = adapter_](const base::Context& ctx,
                                        const quorvex::InProcessRequest& request) {
         return adapter->Generate(ctx, request);
       }});
}

void LLMAgent::Build() {
  std::call_once(built_, [this] {
    // On the CLI path client_ is set by BuildCLI instead.
    if (options_.cli.empty()) client_ = quorvex::CreateClient(options_.opts);
    BuildToolkit();
    if (!options_.cli.empty()) BuildCLI();
    bool closed = false;
    {
      // Publishing ready_ and reading closed_ under one lock ensures that a Close which returned
      // early, because the build was not ready, is carried out here.
      std::lock_guard lock(close_mu_);
      ready_ = true;
      closed = closed_;
    }
    if (!closed) return;
    if (warm_cli_) (void)warm_cli_->Close();
    if (toolkit_) toolkit_->Close();
  });
}

base::Result<std::string> LLMAgent::Prompt(const base::Context& ctx, const std::string& prompt) {
  return PromptStream(ctx, prompt, OnChunk(), Permit());
}

base::Result<std::string> LLMAgent::PromptStream(const base::Context& ctx,
                                                 const std::string& prompt, const OnChunk& on_chunk,
                                                 const Permit& /*permit*/) {
  // Concurrent first callers wait here until the one build finishes, which is why client_ and
  // toolkit_ are read below without a lock.
  Build();
  if (build_error_) return *build_error_;
  if (!options_.cli.empty()) {
    // The adapter answers complete requests only: the run is not streamed, and the answer
    // reaches `on_chunk` whole.
    auto result = client_->AskStream(ctx, prompt, toolkit_, "", quorvex::TextCallback());
    if (!result.ok()) return result.error();
    if (on_chunk) on_chunk(result->text);
    return std::move(result->text);
  }
  // The hint replaces the client's error only when the key is to come from a variable rather than
  // being given literally, and that variable is unset or empty. It is checked on each prompt, so
  // setting the variable later takes effect without a rebuild.
  if (!options_.missing_key_hint.empty() && options_.opts.api_key.empty() &&
      !options_.opts.api_key_env.empty()) {
    const char* key = std::getenv(options_.opts.api_key_env.c_str());
    if (key == nullptr || *key == '\0') return base::Error(options_.missing_key_hint);
  }
  quorvex::TextCallback on_text;
  // Each streamed delta is copied into a std::string for on_chunk; without on_chunk, on_text stays
  // empty.
  if (on_chunk) on_text = [&on_chunk](std::string_view delta) { on_chunk(std::string(delta)); };
  auto result = client_->AskStream(ctx, prompt, toolkit_, "", on_text);
  // Only HTTP-path errors are scrubbed of the key; CLI-path errors are returned as they come.
  if (!result.ok()) return withoutKey(result.error(), options_.opts);
  return std::move(result->text);
}

base::Result<void> LLMAgent::Warm(const base::Context& ctx) {
  Build();
  if (build_error_) return *build_error_;
  // Only a warmable CLI program has anything to start; the HTTP path and other CLI agents report
  // success.
  if (warm_cli_) return warm_cli_->Warm(ctx);
  return base::Ok();
}

base::Result<void> LLMAgent::Close() {
  bool ready = false;
  {
    std::lock_guard lock(close_mu_);
    // closed_ is set even before the build finishes, so that the build releases everything when it
    // ends; nothing is released here in that case.
    closed_ = true;
    ready = ready_;
  }
  if (!ready) return base::Ok();
  if (warm_cli_) (void)warm_cli_->Close();
  if (toolkit_) toolkit_->Close();
  return base::Ok();
}

std::shared_ptr<const quorvex::Toolkit> LLMAgent::toolkit() {
  std::lock_guard lock(close_mu_);
  // Null until ready_, so callers never see toolkit_ while the build may still be writing it.
  return ready_ ? toolkit_ : nullptr;
}

}  // namespace vesk::runtime
