// The client's entry points: construction, plain and conversation-id runs, and the streaming
// pipeline with its event queues and side emitter.

#include "quorvex/client.h"

#include <system_error>
#include <thread>
#include <utility>

#include "base/http_client.h"
#include "quorvex/internal.h"

namespace quorvex {

namespace internal {

// Whole milliseconds since `start`, truncated.
int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Does nothing when no metric callback is set.
void EmitMetric(const ClientCore& c, const MetricEvent& m) {
  if (c.opts.on_metric) c.opts.on_metric(m);
}

// Delivery happens while the lock is held, so events from the loop thread and from side emitters
// never interleave, and no event is delivered after Close.
void EventSink::Send(StreamEvent ev) {
  std::lock_guard lock(mu_);
  if (open_) deliver_(std::move(ev));
}

void EventSink::Close() {
  std::lock_guard lock(mu_);
  open_ = false;
}

}  // namespace internal

namespace {

using internal::ClientCore;
using internal::EventSink;

// The run deadline over `ctx`, released when this goes away.
class RunDeadline {
 public:
  // A timeout of zero or less keeps the caller's context without a deadline.
  RunDeadline(const base::Context& ctx, int64_t timeout_ms) : ctx_(ctx) {
    if (timeout_ms <= 0) return;
    auto [child, cancel] = base::WithTimeout(ctx, std::chrono::milliseconds(timeout_ms));
    ctx_ = std::move(child);
    cancel_ = std::move(cancel);
  }
  RunDeadline(const RunDeadline&) = delete;
  RunDeadline& operator=(const RunDeadline&) = delete;
  ~RunDeadline() { cancel_(); }

  const base::Context& ctx() const { return ctx_; }

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
};

// Passes a streamed run's events on, saving the conversation on the way when there is an id:
// the partial transcript before an "error", the messages before a "done" (a failed save is sent
// as an "error" instead, and nothing more goes out).
//
// Thread safety: called under the run's sink lock, or after the sink closed.
class Delivery {
 public:
  // Keeps references to `history` and views of `id` and `prompt`, so those must outlive it;
  // RunStream's parameters do.
  Delivery(const ClientCore& core, std::string_view id, const Json& history,
           std::string_view prompt, const Toolkit* toolkit,
           std::shared_ptr<internal::PartialTranscript> partial, EventSink::Deliver out)
      : core_(core),
        id_(id),
        history_(history),
        prompt_(prompt),
        toolkit_(toolkit),
        partial_(std::move(partial)),
        out_(std::move(out)) {}

  void operator()(StreamEvent ev) {
    if (stopped_) return;
    // With an id, the partial transcript is saved before the error is passed on.
    if (!id_.empty() && ev.type == "error") {
      internal::SavePartial(core_, id_, history_, prompt_, toolkit_, *partial_);
    }
    // A "done" event is passed on only after its messages are saved. If the save fails, an "error"
    // goes out in its place and stopped_ drops every later event.
    if (!id_.empty() && ev.type == "done" && ev.result) {
      base::Result<void> saved = core_.store->Save(id_, ev.result->messages);
      if (!saved.ok()) {
        stopped_ = true;
        out_(StreamEvent{.type = "error", .err = saved.error()});
        return;
      }
    }
    out_(std::move(ev));
  }

 private:
  const ClientCore& core_;
  std::string_view id_;
  const Json& history_;
  std::string_view prompt_;
  const Toolkit* toolkit_;
  std::shared_ptr<internal::PartialTranscript> partial_;
  EventSink::Deliver out_;
  bool stopped_ = false;
};

// Runs one streamed run on the calling thread, handing every event to `out`: the loop's events,
// the side emitter's while the loop runs, and one "error" event when the run fails.
void RunStream(const ClientCore& core, const base::Context& ctx, std::string_view prompt,
               std::shared_ptr<const Toolkit> toolkit, const Json& history, std::string_view id,
               EventSink::Deliver out) {
  RunDeadline deadline(ctx, core.opts.timeout_ms);
  base::Context run_ctx = deadline.ctx();
  std::shared_ptr<internal::PartialTranscript> partial;
  // The partial transcript exists only when there is an id to save it under; the loop finds it
  // through kPartialKey.
  if (!id.empty()) {
    partial = std::make_shared<internal::PartialTranscript>();
    run_ctx = base::WithValue(run_ctx, internal::kPartialKey, partial);
  }
  Delivery deliver(core, id, history, prompt, toolkit.get(), partial, std::move(out));
  // The sink captures `deliver` by reference, but the context may keep the sink alive longer.
  // Closing it below stops deliveries before `deliver` goes out of scope.
  auto sink =
      std::make_shared<internal::EventSink>([&deliver](StreamEvent ev) { deliver(std::move(ev)); });
  // The sink is placed in the run's context so that EmitSideEvent can find it.
  internal::RunState run(core, base::WithValue(run_ctx, internal::kSideEmitterKey, sink));
  run.toolkit = std::move(toolkit);
  run.events = sink.get();
  base::Result<RunResult> result = internal::RunLoop(run, Json(std::string(prompt)), history);
  sink->Close();  // late side events are dropped from now on
  // The sink is closed by now, so the error goes straight to `deliver`, which still saves the
  // partial transcript.
  if (!result.ok()) deliver(StreamEvent{.type = "error", .err = result.error()});
}

}  // namespace

// Example: 500 gives "run timeout after 500ms", wrapping DeadlineExceeded and carrying the partial
// result as a RunTimeoutError payload.
base::Error MakeRunTimeoutError(int64_t timeout_ms, RunResult partial) {
  base::Error err = base::Error::Wrapping("run timeout after " + std::to_string(timeout_ms) + "ms",
                                          base::DeadlineExceeded());
  return err.WithPayload(RunTimeoutError{.timeout_ms = timeout_ms, .partial = std::move(partial)});
}

// Does nothing when the context has no sink or a null one; once the run's sink is closed, events
// are dropped.
void EmitSideEvent(const base::Context& ctx, StreamEvent event) {
  const auto* sink = ctx.Value(internal::kSideEmitterKey);
  if (sink != nullptr && *sink) (*sink)->Send(std::move(event));
}

// Without a transport the shared default is used, behind a shared_ptr whose deleter does nothing,
// so the client never deletes it. Without a store, an in-memory one is used.
Client CreateClient(ClientOptions options) {
  auto impl = std::make_shared<Client::Impl>();
  impl->http = options.http_client;
  if (!impl->http) {
    impl->http = std::shared_ptr<base::http::Transport>(&base::http::DefaultTransport(),
                                                        [](base::http::Transport*) {});
  }
  impl->store = options.store;
  if (!impl->store) impl->store = NewInMemoryConversationStore();
  // The transport and store are read before `options` is moved from.
  impl->opts = std::move(options);
  return Client(std::move(impl));
}

const ClientOptions& Client::Options() const { return impl_->opts; }

// A plain run starts with an empty history.
base::Result<RunResult> Client::Run(const base::Context& ctx, std::string_view prompt,
                                    std::shared_ptr<const Toolkit> toolkit) const {
  return RunWithHistory(ctx, Json(std::string(prompt)), std::move(toolkit), Json::array());
}

base::Result<RunResult> Client::RunWithHistory(const base::Context& ctx, const Json& prompt,
                                               std::shared_ptr<const Toolkit> toolkit,
                                               const Json& history) const {
  // Runs the loop under the deadline and touches no store.
  RunDeadline deadline(ctx, impl_->opts.timeout_ms);
  internal::RunState run(*impl_, deadline.ctx());
  run.toolkit = std::move(toolkit);
  return internal::RunLoop(run, prompt, history);
}

base::Result<RunResult> Client::Ask(const base::Context& ctx, std::string_view prompt,
                                    std::shared_ptr<const Toolkit> toolkit,
                                    std::string_view conversation_id) const {
  return AskStream(ctx, prompt, std::move(toolkit), conversation_id, nullptr);
}

base::Result<RunResult> Client::AskStream(const base::Context& ctx, std::string_view prompt,
                                          std::shared_ptr<const Toolkit> toolkit,
                                          std::string_view conversation_id,
                                          const TextCallback& on_text) const {
  if (on_text) {
    // The events are read as they are made, on this thread: no queue between loop and reader.
    Json history = Json::array();
    if (!conversation_id.empty()) {
      // A store error is returned before any run starts.
      ASSIGN_OR_RETURN(history, impl_->store->Get(conversation_id));
    }
    std::shared_ptr<const RunResult> result;
    std::optional<base::Error> err;
    RunStream(*impl_, ctx, prompt, std::move(toolkit), history, conversation_id,
              [&](StreamEvent ev) {
                // Only text deltas reach `on_text`; other event types are only checked for a
                // result or an error.
                if (ev.type == "text") on_text(ev.delta);
                if (ev.type == "done" && ev.result) result = std::move(ev.result);
                if (ev.type == "error" && ev.err) err = std::move(ev.err);
              });
    // An error event wins over any result seen before it.
    if (err) return *err;
    if (!result) return base::Error("quorvex: the stream ended without a result");
    return *result;
  }
  // With no id, nothing is loaded or saved.
  if (conversation_id.empty()) return Run(ctx, prompt, std::move(toolkit));

  ASSIGN_OR_RETURN(Json history, impl_->store->Get(conversation_id));
  // The loop fills this partial transcript through the context, so a failed run can still be
  // saved.
  auto partial = std::make_shared<internal::PartialTranscript>();
  const base::Context run_ctx = base::WithValue(ctx, internal::kPartialKey, partial);
  base::Result<RunResult> result =
      RunWithHistory(run_ctx, Json(std::string(prompt)), toolkit, history);
  // After a failure the partial transcript is saved and the run's own error is returned.
  if (!result.ok()) {
    internal::SavePartial(*impl_, conversation_id, history, prompt, toolkit.get(), *partial);
    return result;
  }
  // A failed save replaces the successful result with the save's error.
  RETURN_IF_ERROR(impl_->store->Save(conversation_id, result->messages));
  return result;
}

base::Result<std::shared_ptr<EventQueue>> Client::StreamWithID(
    const base::Context& ctx, std::string_view prompt, std::shared_ptr<const Toolkit> toolkit,
    std::string_view conversation_id) const {
  // The history is loaded on the calling thread, so a store error is returned before any thread
  // starts.
  Json history = Json::array();
  if (!conversation_id.empty()) {
    ASSIGN_OR_RETURN(history, impl_->store->Get(conversation_id));
  }
  auto out = std::make_shared<EventQueue>(kEventQueueSize);
  try {
    // Prompt and id are copied into strings and the core is captured as a shared_ptr, because the
    // detached thread can outlive the caller's views and the client.
    std::thread([core = impl_, ctx, prompt = std::string(prompt), toolkit = std::move(toolkit),
                 history = std::move(history), id = std::string(conversation_id), out] {
      RunStream(*core, ctx, prompt, toolkit, history, id,
                [&out](StreamEvent ev) { out->Send(base::Context::Background(), std::move(ev)); });
      // The queue is closed only after RunStream returns, so the reader sees the last event before
      // the end.
      out->Close();
    }).detach();
  } catch (const std::system_error& e) {
    return base::Error(std::string("quorvex: start the streamed run: ") + e.what());
  }
  return out;
}

}  // namespace quorvex
