/*
 * Builds the local API router from Deps and puts a bearer check in front of it. A /query request
 * is validated and given one snapshot, which is sent first as a context event and then handed to
 * the asker, whose events are streamed back while the last answer is kept. A successful ask that
 * produced an answer is recorded in memory, and the stream ends with done or error. Approval posts
 * go to the approvals store, whose error status becomes the HTTP status.
 */
#include "vesk/api/handler.h"

#include <memory>
#include <mutex>
#include <optional>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "vesk/api/event_stream.h"
#include "vesk/core/ids.h"

namespace vesk::api {
namespace {

using base::http::Request;
using base::http::ResponseWriter;

// The last "answer" event of one /query stream, set by whichever task of the asker emits it.
class LastAnswer {
 public:
  // Each answer overwrites the previous one, so the record holds the last answer emitted.
  void Set(const core::Event& ev) {
    std::lock_guard lock(mu_);
    answer_ = ev;
  }
  std::optional<core::Event> Get() const {
    std::lock_guard lock(mu_);
    return answer_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<core::Event> answer_;
};

void ServeContext(const Deps& deps, ResponseWriter& w) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(core::Encode(*deps.store->Get()) + "\n");
}

void ServeQuery(const Deps& deps, ResponseWriter& w, Request& r) {
  auto parsed = base::Parse(r.body);
  core::Query query;
  // A body that is not a JSON object, doesn't decode as a query, or has blank text is rejected
  // before any stream starts.
  if (!parsed.ok() || !parsed->is_object() || !core::DecodeJson(*parsed, &query).ok() ||
      base::TrimSpace(query.text).empty()) {
    base::http::WriteError(w, 400, "bad query");
    return;
  }
  // A missing mode means ask; every other mode gets 501.
  if (query.mode.empty()) query.mode = "ask";
  if (query.mode != "ask") {
    base::http::WriteError(w, 501, "mode not supported yet: " + query.mode);
    return;
  }

  // One snapshot is taken per query and shared by the context event, the asker and the memory
  // record, so all three see the same state.
  const core::SnapshotRef snapshot = deps.store->Get();
  auto stream = std::make_shared<EventStream>(w);
  stream->Write({.type = "context", .context = snapshot});

  // The emit callback may be copied by tasks of the asker and called after `Ask` returned (a
  // background tool step, a late approval), so everything it touches is shared with it rather
  // than living in this frame; the closed stream then drops such events.
  auto answer = std::make_shared<LastAnswer>();
  core::Emit emit = [stream, answer](const core::Event& ev) {
    if (ev.type == "answer") answer->Set(ev);
    stream->Write(ev);
  };
  base::Result<void> asked = deps.asker->Ask(r.ctx, query, snapshot, emit);

  const std::optional<core::Event> final_answer = answer->Get();
  // Recording needs a successful ask, at least one answer event and a memory; a failed ask or one
  // without an answer leaves nothing.
  if (asked.ok() && final_answer && deps.memory != nullptr) {
    core::QARecord rec{core::NewID(),      std::chrono::system_clock::now(), query.text,
                       final_answer->text, final_answer->citations,          snapshot};
    // The record ignores the request's cancellation, so a client that disconnects after the answer
    // still gets it stored; a failure is only logged.
    auto recorded = deps.memory->Record(base::WithoutCancel(r.ctx), rec);
    if (!recorded.ok()) base::Logf("memory record: {}", recorded.error().Text());
  }
  if (asked.ok()) {
    stream->Write({.type = "done"});
  } else {
    stream->Write({.type = "error", .reason = asked.error().Text()});
  }
  stream->Close();
}

void ServeApproval(const Deps& deps, ResponseWriter& w, Request& r) {
  auto parsed = base::Parse(r.body);
  std::string option;
  std::string actor;
  if (!parsed.ok() || !parsed->is_object() || !base::ReadField(*parsed, "option", &option).ok() ||
      !base::ReadField(*parsed, "actor", &actor).ok()) {
    base::http::WriteError(w, 400, "bad body");
    return;
  }
  // Resolve's error carries its HTTP status, for example 404 for an unknown id or 400 for an
  // option not offered; an error without one falls back to 400.
  auto resolved = deps.approvals->Resolve(r.PathValue("id"), option, actor);
  if (!resolved.ok()) {
    int status = base::HttpStatusOf(resolved.error());
    base::http::WriteError(w, status != 0 ? status : 400, resolved.error().Text());
    return;
  }
  w.WriteHeader(204);
}

}  // namespace

base::http::Handler NewHandler(Deps deps) {
  // One shared copy of Deps backs every route closure.
  auto shared = std::make_shared<const Deps>(std::move(deps));
  base::http::Router router;
  router.Handle("GET /context",
                [shared](ResponseWriter& w, Request&) { ServeContext(*shared, w); });
  if (shared->asker != nullptr) {
    router.Handle("POST /query",
                  [shared](ResponseWriter& w, Request& r) { ServeQuery(*shared, w, r); });
  }
  if (shared->approvals != nullptr) {
    router.Handle("POST /approvals/{id}",
                  [shared](ResponseWriter& w, Request& r) { ServeApproval(*shared, w, r); });
  }
  for (const auto& [pattern, handler] : shared->extra) router.Handle(pattern, handler);

  const std::string expected = "Bearer " + shared->token;
  return [router, expected](ResponseWriter& w, Request& r) {
    // The whole Authorization header must equal "Bearer <token>", compared in constant time. Every
    // route, the extra ones included, is behind this check.
    if (!base::ConstantTimeEqual(r.headers.GetOr("Authorization"), expected)) {
      base::http::WriteError(w, 401, "unauthorized");
      return;
    }
    router(w, r);
  };
}

}  // namespace vesk::api
