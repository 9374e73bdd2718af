/*
 * Answers a recall query for other programs: it checks the method and the question, builds an
 * optional snapshot, and writes the memory's recall as JSON.
 */
#include "vesk/memory/recall_handler.h"

#include <memory>

namespace vesk::memory {

base::http::Handler RecallHandler(core::Memory& memory) {
  return [&memory](base::http::ResponseWriter& w, base::http::Request& r) {
    if (r.method != "GET") {
      base::http::WriteError(w, 405, "method not allowed");
      return;
    }
    const base::http::QueryValues query = r.Query();
    const std::string question = query.Get("q");
    if (question.empty()) {
      base::http::WriteError(w, 400, "missing q");
      return;
    }
    core::SnapshotRef snapshot;
    // Without `context` the snapshot stays null; with it, the snapshot carries nothing but the
    // foreground application.
    if (query.Has("context")) {
      auto snap = std::make_shared<core::Snapshot>();
      snap->foreground.app = query.Get("context");
      snapshot = std::move(snap);
    }
    auto recall = memory.Recall(r.ctx, question, snapshot);
    if (!recall.ok()) {
      base::http::WriteError(w, 500, recall.error().Text());
      return;
    }
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(core::Encode(*recall) + "\n");
  };
}

}  // namespace vesk::memory
