// A JSON-RPC peer on a line-delimited stream, and the table that matches responses to the
// requests waiting for them. Servers (MCP over stdio) and clients (MCP tool servers, ACP agents)
// of the library run on these: the connection reads messages, answers the peer's requests on a
// small pool of worker threads, passes notifications on, and lets its owner send requests of its
// own and wait for their responses.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "quorvex/jsonrpc/message.h"
#include "quorvex/jsonrpc/stream.h"

namespace quorvex::jsonrpc {

// Requests sent and waiting for their responses.
//
// Thread safety: every method may be called from any thread.
class Calls {
 public:
  // A fresh id (1, 2, 3, ...), registered as waiting. After `FailAll` the id is still given;
  // waiting for it fails at once.
  Id Begin();

  // Hands `response` to the request with its id. False when none waits for it (an unknown, late
  // or repeated response); the response is then dropped.
  bool Deliver(Message response);

  // Blocks until the response for `id` arrives (a failed response is a message too: read its
  // `error`), `ctx` ends (its error), or `FailAll` runs (that error). Forgets `id` in every case.
  base::Result<Message> Wait(const base::Context& ctx, const Id& id);

  // Stops waiting for `id` (a request that could not be sent).
  void Forget(const Id& id);

  // Fails every waiting request, and every later one, with `err`.
  void FailAll(const base::Error& err);

  // How many requests wait.
  size_t Waiting() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t next_ = 0;
  std::map<Id, std::optional<Message>> waiting_;
  std::optional<base::Error> failed_;
};

// One end of a JSON-RPC conversation over a line-delimited stream.
//
// Thread safety: `Call`, `Notify` and `Cancel` may be called from any thread, also from inside
// the handlers, before and while `Run` runs. `Run` is called once.
class Connection {
 public:
  // Answers one request of the peer: its result, or an error (made with `RpcError` to choose the
  // code; others are answered as kInternalError). `ctx` ends when the peer's cancellation reaches
  // `Cancel`, or when `Run` ends. Runs on a worker thread.
  using RequestHandler =
      std::function<base::Result<base::Json>(const base::Context& ctx, const Message& request)>;
  // Handles one notification of the peer, on the reading thread: keep it short.
  using NotificationHandler = std::function<void(const Message& notification)>;

  // What becomes of the peer's requests still being answered when its input ends.
  enum class AtEndOfInput {
    kCancel,  // their contexts end and their answers are not sent (the peer is gone)
    kFinish,  // they run to the end and are answered (the peer only stopped writing)
  };

  struct Options {
    RequestHandler on_request;            // none: requests are answered kMethodNotFound
    NotificationHandler on_notification;  // none: notifications are dropped
    // Requests answered at once; later ones wait in line (at most 64), then the reading waits.
    size_t workers = 4;
    AtEndOfInput at_end_of_input = AtEndOfInput::kCancel;
    // Told of each line that was not a valid message and of each failed write of an answer;
    // none: they pass silently.
    std::function<void(const base::Error& err)> on_error;
  };

  Connection(LineReader reader, LineWriter writer, Options options);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Reads and dispatches messages until the input ends or `ctx` ends (success), or reading
  // fails (that error). Lines that are not valid messages are answered as JSON-RPC asks (parse
  // error, invalid request) and reading goes on. On the way out it lets the requests still being
  // answered finish (at the end of input with `AtEndOfInput::kFinish`) or ends their contexts,
  // waits for their handlers to return, and fails every `Call` still waiting with
  // "jsonrpc: connection closed". Blocks.
  base::Result<void> Run(const base::Context& ctx);

  // Sends a request and blocks for its response: the result; the peer's error as
  // `FromErrorObject` gives it; `ctx`'s error; a write error; or "jsonrpc: connection closed"
  // once `Run` has ended. Needs `Run` running to receive the response.
  base::Result<base::Json> Call(const base::Context& ctx, std::string method, base::Json params);

  // Sends a notification.
  base::Result<void> Notify(const base::Context& ctx, std::string method, base::Json params);

  // Ends the context of the peer's request `id` if it is being answered or waits in line; its
  // answer is then not sent (the peer gave up on it). Unknown ids are ignored.
  void Cancel(const Id& id);

 private:
  struct Job;
  void Answer(Job& job);
  void Report(const base::Error& err) const;

  LineReader reader_;
  LineWriter writer_;
  Options options_;
  Calls calls_;

  std::mutex mu_;  // guards `active_`
  struct Active {
    base::CancelFunc cancel;
    bool cancelled = false;
  };
  std::map<Id, Active> active_;  // peer requests in line or being answered
};

}  // namespace quorvex::jsonrpc
