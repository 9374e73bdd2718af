/*
 * Builds MCP clients over three transports: a child process's standard streams, streamable HTTP,
 * and HTTP+SSE. Each transport presents the server's messages as lines to read and takes lines to
 * write. Client wires the chosen transport to a jsonrpc::Connection whose Run loop lives on a
 * reader thread. The Client answers ping itself, hands other requests and notifications to its
 * options, counts lines that fail to parse, and keeps the first read or run error. When a call
 * fails because the connection closed, Closed swaps the generic text for that error or the
 * transport's end reason. Close closes the transport, then cancels the run context and joins the
 * reader.
 */
#include "quorvex/mcp/client.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <utility>

#include "base/chan.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/sse.h"
#include "base/strings.h"
#include "quorvex/jsonrpc/message.h"
#include "quorvex/jsonrpc/stream.h"

namespace quorvex::mcp {
namespace {

namespace rpc = quorvex::jsonrpc;
using namespace std::chrono_literals;

// Code given to the failed responses that PushFailure makes up for requests whose answer cannot
// arrive.
constexpr int kTransportError = -32000;
// How much of a server's error output is kept for error texts.
constexpr size_t kStderrTail = 2048;
// Lines waiting for the reading thread of an HTTP session.
constexpr size_t kLineQueue = 256;

// A message line in its one-line form: servers may send pretty-printed JSON over HTTP.
base::Result<std::string> OneLine(std::string_view text) {
  // Parsing and re-marshaling puts a pretty-printed body on one line, since the connection reads
  // exactly one message per line.
  ASSIGN_OR_RETURN(base::Json v, base::Parse(text));
  return base::Marshal(v);
}

// Trims the text and cuts it to its first 200 bytes plus "...", so error texts that quote server
// output stay short.
std::string Snippet(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.size() > 200) return std::string(text.substr(0, 200)) + "...";
  return std::string(text);
}

// ---------------------------------------------------------------------------------------------
// Standard input and output of a child process.

class StdioTransport : public ClientTransport {
 public:
  explicit StdioTransport(base::Process process) : process_(std::move(process)) {
    // This thread reads the child's error output for the transport's whole life and keeps only the
    // last kStderrTail bytes for EndReason.
    stderr_reader_ = std::thread([this] {
      const auto ctx = base::Context::Background();
      for (;;) {
        auto line = process_.ReadLine(ctx, base::Stream::kStderr);
        std::lock_guard lock(mu_);
        // A read error and end of stream both end the thread and set stderr_done_. This wakes an
        // EndReason that is waiting for the last output.
        if (!line.ok() || !*line) {
          stderr_done_ = true;
          stderr_cv_.notify_all();
          return;
        }
        tail_ += **line;
        tail_ += '\n';
        // Trimmed from the front, so a 2100-byte tail keeps its last 2048 bytes.
        if (tail_.size() > kStderrTail) tail_.erase(0, tail_.size() - kStderrTail);
      }
    });
  }

  ~StdioTransport() override { Close(); }

  base::Result<std::optional<std::string>> ReadLine(const base::Context& ctx) override {
    return process_.ReadLine(ctx, base::Stream::kStdout);
  }

  base::Result<void> Write(const base::Context& ctx, std::string_view line) override {
    auto written = process_.Write(ctx, line);
    // Failures after the caller's context ended are returned unchanged; only other failures get
    // the server's end reason attached.
    if (written.ok() || ctx.Done()) return written;
    // Most often the server is gone: say how it ended.
    const std::string reason = EndReason();
    if (reason.empty()) return written;
    // Wrapping keeps the original error underneath the longer text.
    return base::Error::Wrapping(written.error().Text() + " (" + reason + ")", written.error());
  }

  void Close() override {
    // call_once makes repeated Close calls, including the one from the destructor, do the shutdown
    // only once.
    std::call_once(closed_, [this] {
      // A server ends when its input does; one that does not is stopped with its whole group.
      process_.CloseStdin();
      auto [grace, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
      // The server gets 200ms to exit after its input closes, then Terminate and 500ms more.
      if (!process_.AwaitExit(grace).ok()) {
        (void)process_.Terminate();
        auto [term, cancel_term] = base::WithTimeout(base::Context::Background(), 500ms);
        (void)process_.AwaitExit(term);
        cancel_term();
      }
      cancel();
      (void)process_.Kill();  // what the server left running in its group
      (void)process_.Wait(base::Context::Background());
      // The stderr thread is joined last, after the kill and wait above.
      stderr_reader_.join();
    });
  }

  std::string EndReason() override {
    std::string reason;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 1s);
    // Waits up to 1s for the process to exit. A live process adds no exit text, only the stderr
    // tail. Kill reaches what the server left in its group before Wait collects the status.
    if (process_.AwaitExit(ctx).ok()) {
      (void)process_.Kill();
      auto status = process_.Wait(ctx);
      reason = status.ok() ? "server exited" : "server exited: " + status.error().Text();
    }
    cancel();
    std::unique_lock lock(mu_);
    // The last words of a server that ended may still be in the pipe.
    stderr_cv_.wait_for(lock, 500ms, [this] { return stderr_done_; });
    std::string tail(base::TrimSpace(tail_));
    if (!tail.empty()) {
      if (!reason.empty()) reason += "; ";
      // Only the last 400 bytes of the tail are used, and Snippet keeps the first 200 of those. A
      // 2048-byte tail therefore shows bytes 1648 to 1847 and then "...".
      reason += "its error output ends: " +
                Snippet(tail.substr(tail.size() > 400 ? tail.size() - 400 : 0));
    }
    return reason;
  }

 private:
  base::Process process_;
  std::thread stderr_reader_;
  std::once_flag closed_;
  std::mutex mu_;  // guards the fields below
  std::condition_variable stderr_cv_;
  bool stderr_done_ = false;
  std::string tail_;
};

// ---------------------------------------------------------------------------------------------
// HTTP sessions. Messages from the server arrive in the bodies of responses (and on the event
// stream of HTTP+SSE); they are queued as lines for the connection's reading thread.

// What the HTTP transports share: the lines for the reader, the context of everything in flight.
class HTTPBase : public ClientTransport {
 public:
  // life_ is the one cancelable context that every exchange, event-stream read and queued Send
  // runs under; Finish cancels it through end_.
  HTTPBase(std::string url, base::http::Headers headers)
      : url_(std::move(url)), headers_(std::move(headers)), lines_(kLineQueue) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    life_ = ctx;
    end_ = cancel;
  }

  base::Result<std::optional<std::string>> ReadLine(const base::Context& ctx) override {
    std::optional<std::string> line = lines_.Receive(ctx);
    // Receive gives nothing both when the queue closes and when ctx ends. Only the second becomes
    // ctx's error; the first reads as end of input.
    if (!line && ctx.Done()) return *ctx.Err();
    return line;
  }

  std::string EndReason() override {
    std::lock_guard lock(mu_);
    return end_reason_;
  }

 protected:
  // Queues one message received from the server.
  void Push(std::string_view text) {
    auto line = OneLine(text);
    // A body that is not JSON is only logged and dropped; nothing about it reaches the connection.
    if (!line.ok()) {
      base::Logf("mcp client: {} sent a message that is not JSON: {}", url_, Snippet(text));
      return;
    }
    (void)lines_.Send(life_, *line);
  }

  // Queues a failed response to our request `id`, for a request whose answer cannot come.
  void PushFailure(const rpc::Id& id, std::string message) {
    (void)lines_.Send(life_, rpc::Serialize(rpc::Message::Failure(
                                 id, {kTransportError, std::move(message), nullptr})));
  }

  void SetEndReason(std::string reason) {
    std::lock_guard lock(mu_);
    // Only the first reason is kept, so a 404's session message is not overwritten when the stream
    // ends later.
    if (end_reason_.empty()) end_reason_ = std::move(reason);
  }

  // Reads an event stream, queuing each message event. The id of the first response to `id`
  // seen, if asked for.
  base::Result<void> ReadEvents(base::http::Response& response, const std::optional<rpc::Id>& id,
                                bool* answered,
                                const std::function<void(const base::sse::Event&)>& other) {
    base::sse::EventReader events(kMaxClientMessageBytes);
    for (;;) {
      // Reads run under life_, not the caller's context, so a stream outlives the Write that
      // started it and ends at Finish or at the end of its body.
      auto piece = response.Read(life_);
      if (!piece.ok()) return std::move(piece).error();
      // An empty piece is taken as the end of the body.
      if (piece->empty()) return base::Ok();
      events.Feed(*piece);
      for (;;) {
        auto event = events.Next();
        if (!event.ok()) return std::move(event).error();
        if (!*event) break;
        if (base::TrimSpace((*event)->data).empty()) continue;  // a priming event, no message
        // Events with no type, or type "message", carry JSON-RPC messages. Other types go to
        // `other`, which is how SSE receives its endpoint event.
        if ((*event)->type.empty() || (*event)->type == "message") {
          if (id && answered != nullptr) {
            // Parsing here only checks whether this event answers `id`. A response with id 3
            // counts; a server request that also has id 3 does not.
            auto m = rpc::Parse((*event)->data);
            if (m.ok() && m->is_response() && m->id == *id) *answered = true;
          }
          // Every message event is queued in arrival order, including server requests and
          // notifications that come before the answer.
          Push((*event)->data);
        } else if (other) {
          other(**event);
        }
      }
    }
  }

  // Runs `fn` on a thread of its own that `Finish` waits for.
  void Spawn(std::function<void()> fn) {
    {
      // running_ is raised before the thread starts, so a Finish that runs right after Spawn still
      // waits for it.
      std::lock_guard lock(mu_);
      ++running_;
    }
    // The thread is detached. Finish waiting for running_ to reach zero stands in for a join, and
    // `this` must stay alive until then.
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(mu_);
      if (--running_ == 0) idle_.notify_all();
    }).detach();
  }

  // Ends everything in flight and the lines.
  void Finish() {
    // Cancelling life_ first stops the reads that spawned threads are blocked in. Closing the
    // lines last lets ReadLine report the end of input.
    end_();
    {
      std::unique_lock lock(mu_);
      idle_.wait(lock, [this] { return running_ == 0; });
    }
    lines_.Close();
  }

  base::http::ClientRequest NewRequest(std::string method, std::string url) const {
    base::http::ClientRequest req;
    req.method = std::move(method);
    req.url = std::move(url);
    // Every configured header is copied onto each request; callers then Set the protocol headers,
    // which replace any of the same name.
    for (const auto& [name, value] : headers_.Fields()) req.headers.Set(name, value);
    return req;
  }

  const std::string url_;
  const base::http::Headers headers_;
  base::Context life_ = base::Context::Background();
  base::CancelFunc end_;
  base::Chan<std::string> lines_;
  std::mutex mu_;  // guards the fields below
  std::condition_variable idle_;
  int running_ = 0;
  std::string end_reason_;
};

class StreamableHTTPTransport : public HTTPBase {
 public:
  using HTTPBase::HTTPBase;
  ~StreamableHTTPTransport() override { Close(); }

  base::Result<void> Write(const base::Context& ctx, std::string_view line) override {
    // The line is parsed again only to tell requests from other messages and to get the id for
    // Exchange.
    auto m = rpc::Parse(line);
    if (!m.ok()) return std::move(m).error();
    base::http::ClientRequest req = NewRequest("POST", url_);
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Accept", "application/json, text/event-stream");
    {
      std::lock_guard lock(mu_);
      // These headers appear only once known: the session after a response carried Mcp-Session-Id,
      // the version after Initialized.
      if (!session_.empty()) req.headers.Set("Mcp-Session-Id", session_);
      if (!version_.empty()) req.headers.Set("MCP-Protocol-Version", version_);
    }
    req.body = std::string(base::TrimSpace(line));
    if (!m->is_request()) {
      // Notifications and our answers to the server: accepted with 202 and no body.
      auto sent = base::http::Fetch(ctx, base::http::DefaultTransport(), req, 64 * 1024);
      if (!sent.ok()) return std::move(sent).error();
      // Any 2xx status counts as accepted; other statuses fail with a snippet of the body.
      if (sent->status / 100 != 2) {
        return base::Error("mcp: POST " + url_ + ": status " + std::to_string(sent->status) + ": " +
                           Snippet(sent->body));
      }
      return base::Ok();
    }
    // A request's answer may take long and bring the server's own requests with it: it is
    // read on a thread of its own so that our answers to those can go out meanwhile.
    Spawn([this, req = std::move(req), id = m->id] { Exchange(req, id); });
    // Write returns once the exchange is spawned. Failures of the exchange reach the waiting Call
    // as failed responses through the line queue, not through this result.
    return base::Ok();
  }

  void Initialized(std::string_view protocol_version) override {
    std::lock_guard lock(mu_);
    version_ = std::string(protocol_version);
  }

  void Close() override {
    std::call_once(closed_, [this] {
      std::string session;
      {
        std::lock_guard lock(mu_);
        session = session_;
      }
      if (!session.empty()) {
        // The server may forget the session now; a server that does not allow this says 405.
        base::http::ClientRequest req = NewRequest("DELETE", url_);
        req.headers.Set("Mcp-Session-Id", session);
        // The DELETE gets a one-second timeout, so closing is not held up by a slow server.
        req.timeout = 1s;
        (void)base::http::Fetch(base::Context::Background(), base::http::DefaultTransport(), req,
                                4096);
      }
      // Finish runs after the DELETE, whether or not that request succeeded.
      Finish();
    });
  }

 private:
  // Each path that cannot deliver the server's answer pushes a failed response for `id`. The Call
  // waiting on it then returns with that error.
  void Exchange(const base::http::ClientRequest& req, const rpc::Id& id) {
    auto response = base::http::DefaultTransport().RoundTrip(life_, req);
    if (!response.ok()) {
      PushFailure(id, response.error().Text());
      return;
    }
    // A session id on any response, the initialize answer included, replaces the stored one.
    if (auto session = response->headers.Get("Mcp-Session-Id")) {
      std::lock_guard lock(mu_);
      session_ = *session;
    }
    if (response->status / 100 != 2) {
      auto body = response->ReadUpTo(life_, 4096);
      std::string text = "mcp: POST " + url_ + ": status " + std::to_string(response->status);
      if (body.ok() && !base::TrimSpace(*body).empty()) text += ": " + Snippet(*body);
      // 404 is read as a lost session and recorded, so Closed can name it when the connection
      // ends.
      if (response->status == 404) SetEndReason("the server no longer knows the session");
      PushFailure(id, text);
      return;
    }
    const std::string type = base::ToLowerASCII(response->headers.GetOr("Content-Type"));
    // The Content-Type is lowercased and matched by prefix, so parameters such as a charset still
    // match.
    if (type.starts_with("text/event-stream")) {
      bool answered = false;
      auto read = ReadEvents(*response, id, &answered, nullptr);
      // Without a response for this id, a failure is pushed even when the stream ended cleanly.
      if (!answered) {
        PushFailure(id, read.ok() ? "mcp: the event stream ended without an answer"
                                  : "mcp: reading the event stream: " + read.error().Text());
      }
      return;
    }
    // A 202 that is not an event stream carries no answer, so the waiting call is failed here.
    if (response->status == 202) {
      PushFailure(id, "mcp: the server accepted the request but sent no answer");
      return;
    }
    auto body = response->ReadAll(life_, kMaxClientMessageBytes);
    if (!body.ok()) {
      PushFailure(id, body.error().Text());
      return;
    }
    auto value = base::Parse(*body);
    if (!value.ok()) {
      PushFailure(id, "mcp: the answer is not JSON: " + Snippet(*body));
      return;
    }
    // An array body is split into its items, each queued as its own line. Any other body is queued
    // whole, and Push puts it on one line.
    if (value->is_array()) {
      for (const base::Json& item : *value) Push(base::Marshal(item));
    } else {
      Push(*body);
    }
  }

  std::once_flag closed_;
  std::string session_;  // guarded by mu_
  std::string version_;  // guarded by mu_
};

class SSETransport : public HTTPBase {
 public:
  using HTTPBase::HTTPBase;
  ~SSETransport() override { Close(); }

  // Opens the stream and waits for the endpoint.
  base::Result<void> Open(const base::Context& ctx) {
    // Listen runs on a spawned thread. Open waits on idle_ until Listen publishes an endpoint or
    // an end reason, or until ctx ends.
    Spawn([this] { Listen(); });
    // The cancel callback notifies idle_, so the wait below rechecks ctx.Done() when ctx is
    // cancelled.
    auto reg = ctx.OnCancel([this] {
      std::lock_guard wake(mu_);
      idle_.notify_all();
    });
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return !endpoint_.empty() || !end_reason_.empty() || ctx.Done(); });
    // An endpoint wins even if an end reason was also set.
    if (!endpoint_.empty()) return base::Ok();
    if (!end_reason_.empty()) return base::Error(end_reason_);
    return *ctx.Err();
  }

  base::Result<void> Write(const base::Context& ctx, std::string_view line) override {
    std::string endpoint;
    {
      std::lock_guard lock(mu_);
      // StartSSE builds a Client only after Open saw an endpoint, so one is set here; a later
      // endpoint event replaces it.
      endpoint = endpoint_;
    }
    base::http::ClientRequest req = NewRequest("POST", endpoint);
    req.headers.Set("Content-Type", "application/json");
    req.body = std::string(base::TrimSpace(line));
    auto sent = base::http::Fetch(ctx, base::http::DefaultTransport(), req, 64 * 1024);
    if (!sent.ok()) return std::move(sent).error();
    if (sent->status / 100 != 2) {
      return base::Error("mcp: POST " + endpoint + ": status " + std::to_string(sent->status) +
                         ": " + Snippet(sent->body));
    }
    return base::Ok();
  }

  void Close() override {
    std::call_once(closed_, [this] { Finish(); });
  }

 private:
  void Listen() {
    base::http::ClientRequest req = NewRequest("GET", url_);
    req.headers.Set("Accept", "text/event-stream");
    auto response = base::http::DefaultTransport().RoundTrip(life_, req);
    // Records the reason and wakes Open, which may still be waiting for an endpoint.
    auto fail = [this](std::string reason) {
      SetEndReason(std::move(reason));
      std::lock_guard lock(mu_);
      idle_.notify_all();
    };
    if (!response.ok()) return fail(response.error().Text());
    // Only status 200 opens the stream.
    if (response->status != 200) {
      return fail("mcp: GET " + url_ + ": status " + std::to_string(response->status));
    }
    auto read = ReadEvents(*response, std::nullopt, nullptr, [this](const base::sse::Event& e) {
      if (e.type != "endpoint") return;
      std::lock_guard lock(mu_);
      // The endpoint may be relative; it is resolved against the stream's URL.
      endpoint_ = ResolveURL(url_, base::TrimSpace(e.data));
      idle_.notify_all();
    });
    // Reaching this line always ends the session, even when the stream ended cleanly.
    fail(read.ok() ? "mcp: the server ended the event stream"
                   : "mcp: reading the event stream: " + read.error().Text());
    // No more messages can come: the reader sees the end.
    lines_.Close();
  }

  std::once_flag closed_;
  std::string endpoint_;  // guarded by mu_
};

}  // namespace

std::string ResolveURL(std::string_view base, std::string_view location) {
  if (location.starts_with("http://") || location.starts_with("https://")) {
    return std::string(location);
  }
  const size_t scheme = base.find("://");
  const size_t host_end =
      scheme == std::string_view::npos ? base.size() : base.find('/', scheme + 3);
  std::string_view origin = base.substr(0, host_end);
  if (location.starts_with("/")) return std::string(origin) + std::string(location);
  std::string_view path = host_end == std::string_view::npos ? "/" : base.substr(host_end);
  path = path.substr(0, path.find_first_of("?#"));
  path = path.substr(0, path.rfind('/') + 1);
  return std::string(origin) + std::string(path) + std::string(location);
}

// ---------------------------------------------------------------------------------------------

base::Result<std::unique_ptr<Client>> Client::StartStdio(const base::Context& ctx,
                                                         base::ProcessOptions program,
                                                         ClientOptions options) {
  // All three streams are piped: stdin carries our messages, stdout the server's, and stderr feeds
  // the tail that EndReason shows.
  program.stdin_mode = base::Stdio::kPipe;
  program.stdout_mode = base::Stdio::kPipe;
  program.stderr_mode = base::Stdio::kPipe;
  // Each line read from the process is capped at kMaxClientMessageBytes.
  program.max_line = kMaxClientMessageBytes;
  // The server lives as long as the session, not as long as the context that started it.
  ASSIGN_OR_RETURN(base::Process process, base::Process::Start(base::WithoutCancel(ctx), program));
  return std::make_unique<Client>(std::make_unique<StdioTransport>(std::move(process)),
                                  std::move(options));
}

base::Result<std::unique_ptr<Client>> Client::StartStreamableHTTP(const base::Context& /*ctx*/,
                                                                  std::string url,
                                                                  base::http::Headers headers,
                                                                  ClientOptions options) {
  // No request is sent here; the server is first contacted by the first Write, normally
  // initialize.
  return std::make_unique<Client>(
      std::make_unique<StreamableHTTPTransport>(std::move(url), std::move(headers)),
      std::move(options));
}

base::Result<std::unique_ptr<Client>> Client::StartSSE(const base::Context& ctx, std::string url,
                                                       base::http::Headers headers,
                                                       ClientOptions options) {
  auto transport = std::make_unique<SSETransport>(std::move(url), std::move(headers));
  // Starting fails when the stream cannot be opened or sends no endpoint before ctx ends.
  RETURN_IF_ERROR(transport->Open(ctx));
  return std::make_unique<Client>(std::move(transport), std::move(options));
}

Client::Client(std::unique_ptr<ClientTransport> transport, ClientOptions options)
    : transport_(std::move(transport)), options_(std::move(options)) {
  // The raw pointer is captured by the read and write functions handed to the connection;
  // transport_ keeps ownership.
  ClientTransport* t = transport_.get();
  rpc::Connection::Options conn;
  conn.on_request = [this](const base::Context& ctx,
                           const rpc::Message& request) -> base::Result<base::Json> {
    // ping is answered with an empty object before the owner's handler is asked.
    if (request.method == "ping") return base::Json::object();
    if (options_.on_request) return options_.on_request(ctx, request);
    return rpc::RpcError(rpc::kMethodNotFound, "Method not found: " + request.method);
  };
  conn.on_notification = options_.on_notification;
  conn.on_error = [this](const base::Error& err) {
    // Errors without a ProtocolError payload are not counted.
    if (err.As<rpc::ProtocolError>() == nullptr) return;
    std::lock_guard lock(mu_);
    // Only the first bad line's text is kept; later ones only raise the count.
    if (bad_lines_++ == 0) first_bad_line_ = err.Text();
  };
  conn_ = std::make_unique<rpc::Connection>(
      rpc::LineReader([this, t](const base::Context& ctx) {
        // Kept before the connection fails the calls, so that their error can name it.
        auto line = t->ReadLine(ctx);
        // Errors caused by the run context ending are not stored, so a plain Close leaves
        // run_error_ empty.
        if (!line.ok() && !ctx.Done()) {
          std::lock_guard lock(mu_);
          if (!run_error_) run_error_ = line.error();
        }
        return line;
      }),
      rpc::LineWriter(
          [t](const base::Context& ctx, std::string_view data) { return t->Write(ctx, data); }),
      std::move(conn));
  // The run context belongs to the Client alone; only Close cancels it, through stop_.
  auto [ctx, stop] = base::WithCancel(base::Context::Background());
  stop_ = stop;
  reader_ = std::thread([this, run_ctx = ctx] {
    auto ran = conn_->Run(run_ctx);
    if (!ran.ok()) {
      std::lock_guard lock(mu_);
      // The first error is kept, so a read error stored by the line function wins over Run's own.
      if (!run_error_) run_error_ = ran.error();
    }
  });
}

Client::~Client() { Close(); }

void Client::Close() {
  std::call_once(closed_, [this] {
    // Closing the transport ends its input, so Run sees the end. stop_ then covers a read that is
    // still blocked, and the join waits for Run to fail the calls still waiting.
    transport_->Close();
    stop_();
    reader_.join();
  });
}

base::Error Client::Closed(const base::Error& err) const {
  // Only Connection's exact connection-closed text is rewritten; the peer's errors and other
  // failures pass through.
  if (err.Text() != "jsonrpc: connection closed") return err;
  std::string reason;
  {
    std::lock_guard lock(mu_);
    if (run_error_) reason = run_error_->Text();
  }
  // The stored run error comes first, else the transport's reason, for example "mcp: connection
  // closed: server exited; its error output ends: ...".
  if (reason.empty()) reason = transport_->EndReason();
  return base::Error(reason.empty() ? "mcp: connection closed"
                                    : "mcp: connection closed: " + reason);
}

std::string Client::BadLines() const {
  std::lock_guard lock(mu_);
  // Empty when every line parsed. Otherwise the text reads, for example, "2 line(s) that are not
  // JSON-RPC messages, the first: ...".
  if (bad_lines_ == 0) return "";
  return std::to_string(bad_lines_) +
         " line(s) that are not JSON-RPC messages, the first: " + first_bad_line_;
}

base::Result<base::Json> Client::Initialize(const base::Context& ctx) {
  base::Json params = {
      {"protocolVersion", options_.protocol_version},
      {"capabilities", options_.capabilities},
      {"clientInfo", {{"name", options_.identity.name}, {"version", options_.identity.version}}},
  };
  ASSIGN_OR_RETURN(base::Json result, Call(ctx, "initialize", std::move(params)));
  if (!result.is_object()) return base::Error("mcp: initialize: the answer is not an object");
  std::string version = options_.protocol_version;
  // The server's protocolVersion replaces ours only when it is a string.
  if (result.contains("protocolVersion") && result.at("protocolVersion").is_string()) {
    version = result.at("protocolVersion").get<std::string>();
  }
  // The transport learns the version before the initialized notification, so streamable HTTP sends
  // that notification with the MCP-Protocol-Version header.
  transport_->Initialized(version);
  RETURN_IF_ERROR(Notify(ctx, "notifications/initialized", nullptr));
  return result;
}

base::Result<base::Json> Client::Call(const base::Context& ctx, std::string method,
                                      base::Json params) {
  auto result = conn_->Call(ctx, std::move(method), std::move(params));
  // Failures while ctx is still live go through Closed; once ctx is done, its error is returned
  // unchanged.
  if (!result.ok() && !ctx.Done()) return Closed(result.error());
  return result;
}

base::Result<void> Client::Notify(const base::Context& ctx, std::string method, base::Json params) {
  // Notify errors are returned without Closed's rewriting.
  return conn_->Notify(ctx, std::move(method), std::move(params));
}

}  // namespace quorvex::mcp
