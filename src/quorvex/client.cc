// The client's entry points: construction, plain and conversation-id runs, and the streaming
// pipeline with its event queues and side emitter.

#include "quorvex/client.h"

#include <thread>
#include <utility>

#include "base/http_client.h"
#include "quorvex/internal.h"

namespace quorvex {

namespace internal {

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

void EmitMetric(const ClientCore& c, const MetricEvent& m) {
  if (c.opts.on_metric) c.opts.on_metric(m);
}

void EventSink::Send(StreamEvent ev) {
  std::lock_guard lock(mu_);
  if (!open_) return;
  queue_->Send(base::Context::Background(), std::move(ev));
}

void EventSink::Close() {
  std::lock_guard lock(mu_);
  open_ = false;
}

}  // namespace internal

namespace {

using internal::ClientCore;

// The run deadline over `ctx`, released when this goes away.
class RunDeadline {
 public:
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

// Runs the streaming loop writing into `queue`; a failure becomes one "error" event. Does not
// close the queue.
void StreamLoop(const ClientCore& core, const base::Context& ctx, const Json& prompt,
                std::shared_ptr<const Toolkit> toolkit, const Json& history,
                const std::shared_ptr<EventQueue>& queue) {
  auto sink = std::make_shared<internal::EventSink>(queue);
  internal::RunState run(core, base::WithValue(ctx, internal::kSideEmitterKey, sink));
  run.toolkit = std::move(toolkit);
  run.events = sink.get();
  base::Result<RunResult> result = internal::RunLoop(run, prompt, history);
  sink->Close();  // late side events are dropped from now on
  if (!result.ok()) {
    queue->Send(base::Context::Background(), StreamEvent{.type = "error", .err = result.error()});
  }
}

// The conversation-id form: the loop runs in a second task writing into an inner queue; this
// task forwards its events, saving the conversation on the way.
void ForwardWithSaves(std::shared_ptr<const ClientCore> core, const base::Context& ctx,
                      const std::string& prompt, std::shared_ptr<const Toolkit> toolkit,
                      const Json& history, const std::string& id,
                      const std::shared_ptr<EventQueue>& out) {
  auto inner = std::make_shared<EventQueue>(kEventQueueSize);
  auto partial = std::make_shared<internal::PartialTranscript>();
  const base::Context run_ctx = base::WithValue(ctx, internal::kPartialKey, partial);
  std::thread loop([&core, &run_ctx, &prompt, &toolkit, &history, &inner] {
    StreamLoop(*core, run_ctx, Json(prompt), toolkit, history, inner);
    inner->Close();
  });
  bool forwarding = true;
  while (std::optional<StreamEvent> ev = inner->Receive()) {
    if (!forwarding) continue;  // drained so the loop can finish
    if (ev->type == "error") {
      internal::SavePartial(*core, id, history, prompt, toolkit.get(), *partial);
    }
    if (ev->type == "done" && ev->result) {
      base::Result<void> saved = core->store->Save(id, ev->result->messages);
      if (!saved.ok()) {
        out->Send(base::Context::Background(), StreamEvent{.type = "error", .err = saved.error()});
        forwarding = false;
        continue;
      }
    }
    out->Send(base::Context::Background(), std::move(*ev));
  }
  loop.join();
}

}  // namespace

base::Error MakeRunTimeoutError(int64_t timeout_ms, RunResult partial) {
  base::Error err = base::Error::Wrapping("run timeout after " + std::to_string(timeout_ms) + "ms",
                                          base::DeadlineExceeded());
  return err.WithPayload(RunTimeoutError{.timeout_ms = timeout_ms, .partial = std::move(partial)});
}

void EmitSideEvent(const base::Context& ctx, StreamEvent event) {
  const auto* sink = ctx.Value(internal::kSideEmitterKey);
  if (sink != nullptr && *sink) (*sink)->Send(std::move(event));
}

Client CreateClient(ClientOptions options) {
  auto impl = std::make_shared<Client::Impl>();
  impl->http = options.http_client;
  if (!impl->http) {
    impl->http = std::shared_ptr<base::http::Transport>(&base::http::DefaultTransport(),
                                                        [](base::http::Transport*) {});
  }
  impl->store = options.store;
  if (!impl->store) impl->store = NewInMemoryConversationStore();
  impl->opts = std::move(options);
  return Client(std::move(impl));
}

const ClientOptions& Client::Options() const { return impl_->opts; }

base::Result<RunResult> Client::Run(const base::Context& ctx, std::string_view prompt,
                                    std::shared_ptr<const Toolkit> toolkit) const {
  return RunWithHistory(ctx, Json(std::string(prompt)), std::move(toolkit), Json::array());
}

base::Result<RunResult> Client::RunWithHistory(const base::Context& ctx, const Json& prompt,
                                               std::shared_ptr<const Toolkit> toolkit,
                                               const Json& history) const {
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
    ASSIGN_OR_RETURN(std::shared_ptr<EventQueue> events,
                     StreamWithID(ctx, prompt, std::move(toolkit), conversation_id));
    std::shared_ptr<const RunResult> result;
    std::optional<base::Error> err;
    while (std::optional<StreamEvent> ev = events->Receive()) {
      if (ev->type == "text") on_text(ev->delta);
      if (ev->type == "done" && ev->result) result = ev->result;
      if (ev->type == "error" && ev->err) err = ev->err;
    }
    if (err) return *err;
    if (!result) return base::Error("quorvex: the stream ended without a result");
    return *result;
  }
  if (conversation_id.empty()) return Run(ctx, prompt, std::move(toolkit));

  ASSIGN_OR_RETURN(Json history, impl_->store->Get(conversation_id));
  auto partial = std::make_shared<internal::PartialTranscript>();
  const base::Context run_ctx = base::WithValue(ctx, internal::kPartialKey, partial);
  base::Result<RunResult> result =
      RunWithHistory(run_ctx, Json(std::string(prompt)), toolkit, history);
  if (!result.ok()) {
    internal::SavePartial(*impl_, conversation_id, history, prompt, toolkit.get(), *partial);
    return result;
  }
  RETURN_IF_ERROR(impl_->store->Save(conversation_id, result->messages));
  return result;
}

base::Result<std::shared_ptr<EventQueue>> Client::StreamWithID(
    const base::Context& ctx, std::string_view prompt, std::shared_ptr<const Toolkit> toolkit,
    std::string_view conversation_id) const {
  Json history = Json::array();
  if (!conversation_id.empty()) {
    ASSIGN_OR_RETURN(history, impl_->store->Get(conversation_id));
  }
  auto out = std::make_shared<EventQueue>(kEventQueueSize);
  std::thread([core = impl_, ctx, prompt = std::string(prompt), toolkit = std::move(toolkit),
               history = std::move(history), id = std::string(conversation_id), out] {
    RunDeadline deadline(ctx, core->opts.timeout_ms);
    if (id.empty()) {
      StreamLoop(*core, deadline.ctx(), Json(prompt), toolkit, history, out);
    } else {
      ForwardWithSaves(core, deadline.ctx(), prompt, toolkit, history, id, out);
    }
    out->Close();
  }).detach();
  return out;
}

}  // namespace quorvex
