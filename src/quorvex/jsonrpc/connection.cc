/*
 * Serves one line-based JSON-RPC connection in both directions. Run reads messages until input
 * ends, its context ends or the stream fails: responses go to Calls, which matches them to the ids
 * handed out by Begin and wakes the Wait blocked on each; notifications go to a callback; requests
 * are registered in `active_` with their own cancel function and queued to a fixed pool of worker
 * threads, which answer them through Answer. Cancel marks an active request so that its reply is
 * dropped. When Run ends, outstanding calls fail with "connection closed", the workers drain the
 * queue and the request table is cleared.
 */
#include "quorvex/jsonrpc/connection.h"

#include <thread>
#include <vector>

#include "base/chan.h"

namespace quorvex::jsonrpc {
namespace {

// Built once, on first use, and shared by Wait and Run.
const base::Error& ConnectionClosed() {
  static const base::Error err("jsonrpc: connection closed");
  return err;
}

// The number of requests that may wait for a worker; a Send that fails ends the read loop.
constexpr size_t kQueue = 64;

}  // namespace

// Ids rise from 1. After FailAll an id is still handed out but not registered, so Wait on it
// returns the failure at once.
Id Calls::Begin() {
  std::lock_guard lock(mu_);
  Id id(++next_);
  if (!failed_) waiting_.emplace(id, std::nullopt);
  return id;
}

// Only a registered id that is still unanswered accepts a response; unknown ids and second
// responses give false.
bool Calls::Deliver(Message response) {
  std::lock_guard lock(mu_);
  auto it = waiting_.find(response.id);
  if (it == waiting_.end() || it->second.has_value()) return false;
  it->second = std::move(response);
  cv_.notify_all();
  return true;
}

base::Result<Message> Calls::Wait(const base::Context& ctx, const Id& id) {
  // The notify takes the lock, so the wake-up cannot slip in between the waiter's Done check and
  // its wait.
  auto reg = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  for (;;) {
    auto it = waiting_.find(id);
    // A delivered answer wins over failure and cancellation. Every other exit erases the entry so
    // that the table does not grow.
    if (it != waiting_.end() && it->second.has_value()) {
      Message m = std::move(*it->second);
      waiting_.erase(it);
      return m;
    }
    if (it == waiting_.end() || failed_) {
      if (it != waiting_.end()) waiting_.erase(it);
      // Covers ids never registered or already taken: the stored failure is returned, or
      // "connection closed" when there is none.
      return failed_.value_or(ConnectionClosed());
    }
    if (ctx.Done()) {
      waiting_.erase(it);
      return *ctx.Err();
    }
    cv_.wait(lock);
  }
}

void Calls::Forget(const Id& id) {
  std::lock_guard lock(mu_);
  waiting_.erase(id);
}

void Calls::FailAll(const base::Error& err) {
  std::lock_guard lock(mu_);
  // Only the first error is kept; later calls just wake the waiters.
  if (!failed_) failed_ = err;
  cv_.notify_all();
}

size_t Calls::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

struct Connection::Job {
  base::Context ctx = base::Context::Background();      // the request's own
  base::Context run_ctx = base::Context::Background();  // the connection's, for the answer
  Message request;
};

Connection::Connection(LineReader reader, LineWriter writer, Options options)
    : reader_(std::move(reader)), writer_(std::move(writer)), options_(std::move(options)) {
  // With zero workers no request would ever be answered.
  if (options_.workers == 0) options_.workers = 1;
}

void Connection::Report(const base::Error& err) const {
  if (options_.on_error) options_.on_error(err);
}

base::Result<void> Connection::Run(const base::Context& parent) {
  auto [run_ctx, stop] = base::WithCancel(parent);
  base::Chan<Job> queue(kQueue);
  std::vector<std::thread> workers;
  for (size_t i = 0; i < options_.workers; ++i) {
    workers.emplace_back([this, &queue] {
      while (std::optional<Job> job = queue.Receive()) Answer(*job);
    });
  }

  base::Result<void> result = base::Ok();
  bool end_of_input = false;
  for (;;) {
    auto next = reader_.Next(run_ctx);
    if (!next.ok()) {
      // Protocol errors (a bad line) are reported, answered when possible, and reading goes on.
      // Any other read error ends the loop and is returned unless the context has already ended.
      if (next.error().As<ProtocolError>() == nullptr) {
        // The stream failed; the end of the context is a clean end too.
        if (!run_ctx.Done()) result = std::move(next).error();
        break;
      }
      Report(next.error());
      if (std::optional<Message> reply = ReplyTo(next.error())) {
        auto written = writer_.Write(run_ctx, *reply);
        if (!written.ok()) Report(written.error());
      }
      continue;
    }
    if (!*next) {
      end_of_input = true;
      break;
    }
    Message m = std::move(**next);
    if (m.is_response()) {
      (void)calls_.Deliver(std::move(m));
    } else if (m.is_notification()) {
      if (options_.on_notification) options_.on_notification(m);
    } else {
      // The request is registered before it is queued, so Cancel reaches it while it waits for a
      // worker.
      auto [job_ctx, cancel] = base::WithCancel(run_ctx);
      bool duplicate = false;
      {
        std::lock_guard lock(mu_);
        duplicate = !active_.emplace(m.id, Active{cancel}).second;
      }
      // A request reusing the id of one still active is rejected; the earlier request keeps
      // running.
      if (duplicate) {
        cancel();
        auto written = writer_.Write(
            run_ctx, Message::Failure(m.id, {kInvalidRequest,
                                             "Invalid Request: duplicate request id", nullptr}));
        if (!written.ok()) Report(written.error());
        continue;
      }
      if (!queue.Send(run_ctx, Job{job_ctx, run_ctx, std::move(m)})) break;
    }
  }

  // No response can arrive any more, so our own calls fail now (handlers that are still
  // finishing may be waiting on one). Requests still in line or running are finished or
  // abandoned; abandoned handlers see their contexts end.
  calls_.FailAll(ConnectionClosed());
  // At a clean end of input with the non-cancel option, the workers finish queued requests under
  // live contexts. Otherwise those contexts end first. The second stop releases the context either
  // way.
  if (!end_of_input || options_.at_end_of_input == AtEndOfInput::kCancel) stop();
  queue.Close();
  for (auto& w : workers) w.join();
  stop();
  {
    std::lock_guard lock(mu_);
    active_.clear();
  }
  return result;
}

void Connection::Answer(Job& job) {
  // The placeholder survives only when the job's context had already ended, and then `cancelled`
  // is true, so it is never written.
  base::Result<base::Json> result = base::Error("");
  if (!job.ctx.Done()) {
    if (options_.on_request) {
      result = options_.on_request(job.ctx, job.request);
    } else {
      result = RpcError(kMethodNotFound, "Method not found: " + job.request.method);
    }
  }
  bool cancelled = true;
  {
    std::lock_guard lock(mu_);
    auto it = active_.find(job.request.id);
    if (it != active_.end()) {
      // The reply is dropped when Cancel marked the request or its context ended, including at
      // shutdown. Calling cancel releases the job's context.
      cancelled = it->second.cancelled || job.ctx.Done();
      it->second.cancel();
      active_.erase(it);
    }
  }
  if (cancelled) return;  // nobody waits for it any more
  Message reply = result.ok() ? Message::Result(job.request.id, std::move(result).value())
                              : Message::Failure(job.request.id, ToErrorObject(result.error()));
  // Written under the connection's context, because the job's own context has just been cancelled.
  auto written = writer_.Write(job.run_ctx, reply);
  if (!written.ok()) Report(written.error());
}

void Connection::Cancel(const Id& id) {
  std::lock_guard lock(mu_);
  auto it = active_.find(id);
  if (it == active_.end()) return;
  it->second.cancelled = true;
  it->second.cancel();
}

base::Result<base::Json> Connection::Call(const base::Context& ctx, std::string method,
                                          base::Json params) {
  // The id is registered before the write, so a fast response is not refused by Deliver; a failed
  // write unregisters it.
  Id id = calls_.Begin();
  auto written = writer_.Write(ctx, Message::Request(id, std::move(method), std::move(params)));
  if (!written.ok()) {
    calls_.Forget(id);
    return std::move(written).error();
  }
  ASSIGN_OR_RETURN(Message reply, calls_.Wait(ctx, id));
  // An error object in the reply becomes the call's error.
  if (reply.error) return FromErrorObject(*reply.error);
  return std::move(reply.result);
}

base::Result<void> Connection::Notify(const base::Context& ctx, std::string method,
                                      base::Json params) {
  return writer_.Write(ctx, Message::Notification(std::move(method), std::move(params)));
}

}  // namespace quorvex::jsonrpc
