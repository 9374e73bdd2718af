/*
 * Offers three tools on an MCP server, over standard input and output and over Streamable HTTP.
 * Each tool handler captures one shared copy of Deps and calls a helper that turns a missing
 * argument, a missing dependency or a failure into an error result. A call therefore ends in a
 * ToolResult rather than an error of the transport. vesk_ask answers through runAsk and
 * renderText, as the chat endpoint does. vesk_context and vesk_recall return core::Encode of the
 * snapshot or of the recall result.
 */
#include "vesk/serve/mcp.h"

#include "base/strings.h"
#include "quorvex/mcp/http.h"
#include "quorvex/mcp/stdio.h"

namespace vesk::serve {
namespace {

using quorvex::mcp::StringArgument;
using quorvex::mcp::ToolResult;

// The argument `name` when it is a string that is not blank.
std::optional<std::string> Required(const base::Json& args, std::string_view name) {
  // A blank value such as "   " counts as missing, but a non-blank value is returned untrimmed,
  // surrounding spaces included.
  std::optional<std::string> v = StringArgument(args, name);
  if (!v || base::TrimSpace(*v).empty()) return std::nullopt;
  return v;
}

ToolResult Context(const Deps& deps) {
  core::SnapshotRef snap = deps.snapshot();
  // Null both when no snapshot provider is set and when the provider has none yet.
  if (!snap) return ToolResult::Error("no context snapshot yet");
  return {core::Encode(*snap)};
}

ToolResult Ask(const Deps& deps, const base::Context& ctx, const base::Json& args) {
  std::optional<std::string> question = Required(args, "question");
  if (!question) return ToolResult::Error("question is required");
  // Defaults to "ask" mode with no agent; an absent or empty "agent" argument keeps that default.
  core::Query query{std::move(*question), "ask", ""};
  // The agent name is passed to the asker as sent, without a check against deps.agents here.
  if (std::optional<std::string> agent = StringArgument(args, "agent"); agent && !agent->empty()) {
    query.mode = "agent";
    query.agent = std::move(*agent);
  }
  // No token callback: the tool replies only after runAsk returns, with the rendered text
  // including its sources list.
  auto asked = runAsk(ctx, query, nullptr, deps);
  if (!asked.ok()) return ToolResult::Error("ask failed: " + asked.error().Text());
  return {renderText(*asked)};
}

ToolResult Recall(const Deps& deps, const base::Context& ctx, const base::Json& args) {
  std::optional<std::string> query = Required(args, "query");
  if (!query) return ToolResult::Error("query is required");
  // Checked after the argument, so a missing query is reported before a missing memory.
  if (deps.memory == nullptr) return ToolResult::Error("no memory configured");
  // Recall receives the current snapshot, or null when there is none.
  auto recalled = deps.memory->Recall(ctx, *query, deps.snapshot());
  if (!recalled.ok()) return ToolResult::Error("recall failed: " + recalled.error().Text());
  return {core::Encode(*recalled)};
}

}  // namespace

std::shared_ptr<quorvex::mcp::Server> NewMCPServer(const Deps& deps) {
  // One shared copy of deps backs all three handlers and lives as long as any of them; the
  // pointers inside it stay borrowed.
  auto shared = std::make_shared<const Deps>(deps);
  auto server =
      std::make_shared<quorvex::mcp::Server>(quorvex::mcp::Implementation{"vesk", "0.1.0"});
  server->AddTool(
      {.name = "vesk_context",
       .description = "The user's current desktop context: focused window, open "
                      "windows and browser tabs (JSON).",
       .args = {},
       .handler = [shared](const base::Context&, const base::Json&) { return Context(*shared); }});
  server->AddTool({.name = "vesk_ask",
                   .description = "Ask vesk a question. It answers with the user's current "
                                  "context and cited memory, or abstains.",
                   .args = {{"question", "The question.", true},
                            {"agent", "Optional vesk agent name; runs agent mode.", false}},
                   .handler = [shared](const base::Context& ctx, const base::Json& args) {
                     return Ask(*shared, ctx, args);
                   }});
  server->AddTool({.name = "vesk_recall",
                   .description = "Search the user's memory. Returns cited hits (quote + source) "
                                  "or an abstain reason.",
                   .args = {{"query", "What to recall.", true}},
                   .handler = [shared](const base::Context& ctx, const base::Json& args) {
                     return Recall(*shared, ctx, args);
                   }});
  return server;
}

base::Result<void> ServeStdio(const base::Context& ctx, int in_fd, int out_fd, const Deps& deps) {
  auto server = NewMCPServer(deps);
  // The shared_ptr in this frame keeps the server alive for the whole session.
  return quorvex::mcp::ServeStdio(ctx, *server, in_fd, out_fd);
}

base::http::Handler NewMCPHTTPHandler(const Deps& deps) {
  // Shared ownership of the server is handed to the returned handler.
  return quorvex::mcp::NewStreamableHTTPHandler(NewMCPServer(deps));
}

}  // namespace vesk::serve
