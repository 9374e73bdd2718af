/*
 * Implements the daemon client behind `vesk serve --stdio`. `New` reads the token and builds a
 * `Remote`, whose request methods all go through `Call`, which sends the token and turns any
 * status other than 200 into an error naming the route and the trimmed response body. `Ask` reads
 * the streamed reply of POST /query as server-sent event lines and forwards the decoded events to
 * `emit`, while `Recall` and `Snap` each fetch and decode one JSON body. `Serve` wires one shared
 * `Remote` into the MCP server as both asker and memory, then runs the stdio server until the
 * input ends.
 */
#include "vesk/cli/remote.h"

#include <cstdio>

#include "base/json.h"
#include "base/sse.h"
#include "base/strings.h"
#include "base/url.h"
#include "fmt/format.h"
#include "vesk/api/dir.h"
#include "vesk/cli/cli.h"
#include "vesk/cli/serve.h"
#include "vesk/serve/mcp.h"

namespace vesk::cli {
namespace {

// The bound handed to the event line reader for a single line: 16 MiB.
constexpr size_t kMaxEventLine = size_t{16} << 20;
// The largest JSON body that `Recall` and `Snap` read: 64 MiB.
constexpr size_t kMaxBody = size_t{64} << 20;

}  // namespace

base::Result<std::unique_ptr<Remote>> Remote::New(const std::string& folder) {
  auto token = api::ReadToken(folder);
  if (!token.ok()) return base::Wrap(token.error(), "no token (is veskd running?)");
  return std::unique_ptr<Remote>(new Remote(api::Client(folder), std::move(token).value()));
}

base::Result<base::http::Response> Remote::Call(const base::Context& ctx, const std::string& method,
                                                const std::string& path, const std::string& body) {
  ASSIGN_OR_RETURN(base::http::Response resp, client_.Do(ctx, method, path, token_, body));
  if (resp.status == 200) return resp;
  // The error body is read only for the message, up to 1 MiB, and is then released because this
  // response is not returned.
  auto text = resp.ReadAll(ctx, 1 << 20);
  resp.body.reset();
  // The query string is cut off so that the message names only the route: "/memory/recall?q=x"
  // gives "veskd /memory/recall: ...".
  const std::string route = path.substr(0, path.find('?'));
  return base::Error(fmt::format("veskd {}: {} {}", route, StatusLine(resp.status),
                                 base::TrimSpace(text.ok() ? *text : "")));
}

base::Result<void> Remote::Ask(const base::Context& ctx, const core::Query& query,
                               const core::SnapshotRef&, const core::Emit& emit) {
  ASSIGN_OR_RETURN(auto resp, Call(ctx, "POST", "/query", core::Encode(query)));
  // Chunks can split a line or hold several, so each chunk is fed to the reader and every complete
  // line is drained before the next read.
  base::sse::LineReader lines(kMaxEventLine);
  for (;;) {
    ASSIGN_OR_RETURN(std::string chunk, resp.Read(ctx));
    if (chunk.empty()) return base::Ok();  // the stream ended without "done"
    lines.Feed(chunk);
    for (;;) {
      ASSIGN_OR_RETURN(std::optional<std::string_view> line, lines.Next());
      if (!line) break;
      // Only data lines carry events; other event-stream fields and blank lines are passed over.
      if (!line->starts_with("data: ")) continue;
      auto ev = base::Unmarshal<core::Event>(line->substr(6));
      // An event that does not decode is dropped and does not end the answer; "context" events are
      // withheld from `emit`.
      if (!ev.ok() || ev->type == "context") continue;
      if (ev->type == "error") return base::Error(ev->reason);
      if (ev->type == "done") return base::Ok();
      emit(*ev);
    }
  }
}

base::Result<core::Recall> Remote::Recall(const base::Context& ctx, const std::string& query,
                                          const core::SnapshotRef& snapshot) {
  std::string path = "/memory/recall?";
  // With no snapshot the path is only "/memory/recall?q=...", and the context parameter comes
  // before q.
  if (snapshot) path += "context=" + base::QueryEscape(snapshot->foreground.app) + "&";
  path += "q=" + base::QueryEscape(query);
  ASSIGN_OR_RETURN(auto resp, Call(ctx, "GET", path));
  ASSIGN_OR_RETURN(std::string body, resp.ReadAll(ctx, kMaxBody));
  return base::Unmarshal<core::Recall>(body);
}

base::Result<void> Remote::Record(const base::Context&, const core::QARecord&) {
  return base::Ok();
}

std::vector<core::Hit> Remote::Preload(const base::Context&, const core::SnapshotRef&) {
  return {};
}

core::SnapshotRef Remote::Snap() {
  const base::Context ctx = base::Context::Background();
  auto resp = Call(ctx, "GET", "/context");
  if (!resp.ok()) return nullptr;
  auto body = resp->ReadAll(ctx, kMaxBody);
  if (!body.ok()) return nullptr;
  auto snap = base::Unmarshal<core::Snapshot>(*body);
  if (!snap.ok()) return nullptr;
  return std::make_shared<const core::Snapshot>(std::move(snap).value());
}

base::Result<void> Serve(const base::Context& ctx, const std::vector<std::string>& args, IO& io) {
  if (args.empty() || args[0] != "--stdio") return base::Error(kServeUsage);
  ASSIGN_OR_RETURN(std::string folder, api::Dir());
  // Held in a shared_ptr so that the snap lambda keeps the client alive for as long as the deps
  // copy of it lives; the raw asker and memory pointers stay valid while this function runs
  // ServeStdio.
  ASSIGN_OR_RETURN(std::shared_ptr<Remote> remote, Remote::New(folder));
  serve::Deps deps{.asker = remote.get(),
                   .memory = remote.get(),
                   .snap = [remote] { return remote->Snap(); },
                   .agents = {}};
  // Buffered text on the output stream is flushed before the server writes to the same descriptor
  // directly, so that it cannot land after MCP messages.
  std::fflush(io.out);
  return serve::ServeStdio(ctx, fileno(io.in), fileno(io.out), deps);
}

}  // namespace vesk::cli
