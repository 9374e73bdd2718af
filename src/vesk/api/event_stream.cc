/*
 * Turns one HTTP response into a server-sent event stream whose frames are written whole under a
 * lock until Close makes later writes no-ops.
 */
#include "vesk/api/event_stream.h"

#include "base/sse.h"

namespace vesk::api {

EventStream::EventStream(base::http::ResponseWriter& w) : w_(w) {
  w_.Header().Set("Content-Type", "text/event-stream");
  w_.Header().Set("Cache-Control", "no-cache");
  w_.WriteHeader(200);
}

void EventStream::Write(const core::Event& ev) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  (void)w_.Write(base::sse::FormatEvent(ev.type, core::Encode(ev)));
  (void)w_.Flush();
}

void EventStream::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

}  // namespace vesk::api
