// The daemon client that `vesk serve --stdio` serves from: the `Asker`, `Memory` and snapshot
// source of a running daemon, reached through the local API on its socket.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/http_client.h"
#include "vesk/api/client.h"
#include "vesk/core/interfaces.h"

namespace vesk::cli {

// Thread safety: every method may be called from any thread; each call is its own request.
class Remote : public core::Asker, public core::Memory {
 public:
  // A client for the daemon of `folder`. Fails with "no token (is veskd running?): <cause>"
  // when the token file cannot be read.
  static base::Result<std::unique_ptr<Remote>> New(const std::string& folder);

  // POST /query with the query (the snapshot is not sent: the daemon takes its own) and passes
  // the streamed events on to `emit`, except "context". Ends successfully at "done" or at the end
  // of the stream, fails with the reason of an "error" event, with "veskd /query: <status line>
  // <body>" for a status other than 200, or with the transport's error.
  base::Result<void> Ask(const base::Context& ctx, const core::Query& query,
                         const core::SnapshotRef& snapshot, const core::Emit& emit) override;

  // GET /memory/recall with `q` and, given a snapshot, its foreground application as `context`.
  base::Result<core::Recall> Recall(const base::Context& ctx, const std::string& query,
                                    const core::SnapshotRef& snapshot) override;

  // Does nothing: the daemon records its answers itself.
  base::Result<void> Record(const base::Context& ctx, const core::QARecord& record) override;
  std::vector<core::Hit> Preload(const base::Context& ctx,
                                 const core::SnapshotRef& snapshot) override;

  // The daemon's current snapshot (GET /context), or null on any failure. Waits as long as the
  // daemon takes.
  core::SnapshotRef Snap();

 private:
  Remote(api::DaemonClient client, std::string token)
      : client_(std::move(client)), token_(std::move(token)) {}

  // Sends one request; a status other than 200 fails with "veskd <path>: <status line> <body>".
  base::Result<base::http::Response> Call(const base::Context& ctx, const std::string& method,
                                          const std::string& path, const std::string& body = "");

  api::DaemonClient client_;
  std::string token_;
};

}  // namespace vesk::cli
