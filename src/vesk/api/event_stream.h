// The event stream of one response: "event: <type>", "data: <the event's JSON>" and an empty
// line per event, flushed at once. Used by POST /query and by the agent run route.
//
// Thread safety: events may come from several tasks at once; each frame is written and flushed
// whole under a lock. Once closed, later events are dropped, so a task that outlives the
// request never writes into a finished response.
#pragma once

#include <mutex>

#include "base/http_server.h"
#include "vesk/core/records.h"

namespace vesk::api {

class EventStream {
 public:
  // Sets Content-Type "text/event-stream" and Cache-Control "no-cache" and sends status 200.
  // `w` must stay valid until `Close` returns.
  explicit EventStream(base::http::ResponseWriter& w);

  // Writes one frame and flushes it; dropped after `Close`. Write errors are ignored.
  void Write(const core::Event& ev);

  // Drops every later event. Call before the handler returns.
  void Close();

 private:
  std::mutex mu_;
  bool closed_ = false;
  base::http::ResponseWriter& w_;
};

}  // namespace vesk::api
