// The in-process provider's transport: chat-completions requests decoded and answered by a local
// function, as a complete JSON response or as an event stream written through an in-memory pipe.

#include "quorvex/inprocess.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/http_client.h"
#include "base/json.h"

namespace quorvex {
namespace {

// The transport answers every request itself, so this address only has to satisfy the client's URL
// handling; with the OpenAI style requests go to it plus "/chat/completions".
constexpr std::string_view kPlaceholderURL = "http://in-process.quorvex.invalid/v1";
constexpr std::string_view kPlaceholderKey = "in-process";

// Only an array `messages`/`tools` and a string `model` are copied; anything else leaves the
// default (null or empty). The body is moved last because the lookups above read from it.
InProcessRequest requestOf(Json body) {
  InProcessRequest req;
  if (const Json* m = base::FindKey(body, "messages"); m != nullptr && m->is_array()) {
    req.messages = *m;
  }
  if (const Json* t = base::FindKey(body, "tools"); t != nullptr && t->is_array()) req.tools = *t;
  if (const Json* model = base::FindKey(body, "model"); model != nullptr && model->is_string()) {
    req.model = model->get<std::string>();
  }
  req.body = std::move(body);
  return req;
}

// An empty id becomes the call's position in the response, e.g. the second call gets "call_1".
std::string callID(const InProcessToolCall& call, size_t position) {
  return call.id.empty() ? "call_" + std::to_string(position) : call.id;
}

Json callRecord(const InProcessToolCall& call, size_t position) {
  return Json{{"id", callID(call, position)},
              {"type", "function"},
              {"function", Json{{"name", call.name}, {"arguments", EncodeArgs(call.arguments)}}}};
}

// Absent usage reports zeros. A zero total is derived: prompt 10 and completion 5 with total 0
// give 15.
Json usageOf(const std::optional<InProcessUsage>& usage) {
  const InProcessUsage u = usage.value_or(InProcessUsage{});
  const int64_t total =
      u.total_tokens != 0 ? u.total_tokens : u.prompt_tokens + u.completion_tokens;
  return Json{{"prompt_tokens", u.prompt_tokens},
              {"completion_tokens", u.completion_tokens},
              {"total_tokens", total}};
}

// Content is omitted when there are tool calls, and `finish_reason` is "tool_calls" then, else
// "stop". A usage object is always present, zeros when the function gave none.
Json completeBody(const InProcessResponse& resp) {
  Json message{{"role", "assistant"}};
  if (!resp.tool_calls.empty()) {
    Json calls = Json::array();
    for (size_t i = 0; i < resp.tool_calls.size(); ++i) {
      calls.push_back(callRecord(resp.tool_calls[i], i));
    }
    message["tool_calls"] = std::move(calls);
  } else {
    message["content"] = resp.content;
  }
  const char* finish = resp.tool_calls.empty() ? "stop" : "tool_calls";
  return Json{
      {"choices", Json::array({Json{
                      {"index", 0}, {"message", std::move(message)}, {"finish_reason", finish}}})},
      {"usage", usageOf(resp.usage)}};
}

// One server-sent event; the blank line ends the frame.
std::string frame(const Json& chunk) { return "data: " + base::Marshal(chunk) + "\n\n"; }

// `finish_reason` is included only when given, so intermediate chunks carry just the delta.
Json deltaChunk(Json delta, Json finish_reason = nullptr) {
  Json choice{{"index", 0}, {"delta", std::move(delta)}};
  if (!finish_reason.is_null()) choice["finish_reason"] = std::move(finish_reason);
  return Json{{"choices", Json::array({std::move(choice)})}};
}

// Writes one streamed answer into the pipe: the function's text as it comes, then the ending.
// Writes after the reader went away fail and are ignored.
//
// Thread safety: `Emit` may be called from any thread; writes are serialised.
class StreamWriter {
 public:
  StreamWriter(base::Context ctx, std::shared_ptr<base::http::BodyWriter> out)
      : ctx_(std::move(ctx)), out_(std::move(out)) {}

  // Non-text events bypass the pipe and the lock and go to the run's event stream. Setting
  // `streamed_` tells `Finish` the text has been sent, so `resp.content` is not repeated.
  void Emit(StreamEvent ev) {
    if (ev.type != "text") {
      EmitSideEvent(ctx_, std::move(ev));
      return;
    }
    if (ev.delta.empty()) return;
    std::lock_guard lock(mu_);
    streamed_ = true;
    (void)out_->Write(ctx_, frame(deltaChunk(Json{{"content", std::move(ev.delta)}})));
  }

  // Writes the ending in this order: the tool calls (each with its `index`), or the content when
  // nothing was streamed; then the finish chunk; then a usage chunk with empty `choices` only when
  // usage was given; then "[DONE]". The pipe is closed last. Content is never sent when there are
  // tool calls, even if none was streamed.
  void Finish(const InProcessResponse& resp) {
    std::lock_guard lock(mu_);
    std::string finish = "stop";
    if (!resp.tool_calls.empty()) {
      Json calls = Json::array();
      for (size_t i = 0; i < resp.tool_calls.size(); ++i) {
        Json record = callRecord(resp.tool_calls[i], i);
        record["index"] = i;
        calls.push_back(std::move(record));
      }
      (void)out_->Write(ctx_, frame(deltaChunk(Json{{"tool_calls", std::move(calls)}})));
      finish = "tool_calls";
    } else if (!streamed_ && !resp.content.empty()) {
      (void)out_->Write(ctx_, frame(deltaChunk(Json{{"content", resp.content}})));
    }
    (void)out_->Write(ctx_, frame(deltaChunk(Json::object(), finish)));
    if (resp.usage) {
      (void)out_->Write(ctx_,
                        frame(Json{{"choices", Json::array()}, {"usage", usageOf(resp.usage)}}));
    }
    (void)out_->Write(ctx_, "data: [DONE]\n\n");
    out_->Close();
  }

  // Closing with the error makes the reading side see the failure instead of a normal end of
  // stream.
  void Fail(const base::Error& err) { out_->Close(err); }

 private:
  base::Context ctx_;
  std::shared_ptr<base::http::BodyWriter> out_;
  // Serialises `Emit` calls from the function's threads with each other and with `Finish`.
  std::mutex mu_;
  bool streamed_ = false;  // guarded by mu_
};

class InProcessTransport final : public base::http::Transport {
 public:
  struct Funcs {
    GenerateFunc generate;
    GenerateStreamFunc generate_stream;
  };

  explicit InProcessTransport(Funcs funcs)
      : funcs_(std::make_shared<const Funcs>(std::move(funcs))) {}

  // An unparsable or non-object body is treated as an empty object, so the function still gets
  // called. Streaming is chosen only when "stream" is the boolean true.
  base::Result<base::http::Response> RoundTrip(const base::Context& ctx,
                                               const base::http::ClientRequest& req) override {
    Json body = base::Parse(req.body).value_or(Json::object());
    if (!body.is_object()) body = Json::object();
    const Json* stream = base::FindKey(body, "stream");
    const bool streaming = stream != nullptr && stream->is_boolean() && stream->get<bool>();
    base::http::Response resp{.status = 200, .method = req.method, .url = req.url};
    if (streaming) {
      if (!funcs_->generate_stream) {
        return base::Error(
            "quorvex: CreateInProcessClient does not support streaming — Generate returns a "
            "complete answer. Use Run, or supply an HTTPClient that streams");
      }
      return Stream(ctx, requestOf(std::move(body)), std::move(resp));
    }

    const InProcessRequest request = requestOf(std::move(body));
    // Without `generate`, a complete request is answered by `generate_stream` with an emitter that
    // discards every event, text and side events alike.
    base::Result<InProcessResponse> answer = funcs_->generate
                                                 ? funcs_->generate(ctx, request)
                                                 : funcs_->generate_stream(
                                                       ctx, [](StreamEvent) {}, request);
    // The function's error is returned unchanged as the transport error, so the client's error
    // handling sees it as a failed request.
    if (!answer.ok()) return std::move(answer).error();
    resp.headers.Set("Content-Type", "application/json");
    resp.body = base::http::StringBody(base::Marshal(completeBody(*answer)));
    return resp;
  }

 private:
  // The response with the pipe's reading end is returned at once while a detached thread generates
  // into the writing end. The thread holds its own references to the functions, the writer and a
  // copy of the context, so it can outlive this call and the transport.
  base::Result<base::http::Response> Stream(const base::Context& ctx, InProcessRequest request,
                                            base::http::Response resp) {
    auto [writer, reader] = base::http::MakeBodyPipe();
    auto out = std::make_shared<StreamWriter>(ctx, writer);
    try {
      std::thread([funcs = funcs_, ctx, request = std::move(request), out] {
        base::Result<InProcessResponse> answer = funcs->generate_stream(
            ctx, [&out](StreamEvent ev) { out->Emit(std::move(ev)); }, request);
        if (!answer.ok()) {
          out->Fail(answer.error());
          return;
        }
        out->Finish(*answer);
      }).detach();
    } catch (const std::system_error& e) {
      // Only a failure to start the thread is reported synchronously; generation errors arrive
      // through `Fail` on the stream.
      return base::Error(std::string("quorvex: start the in-process stream: ") + e.what());
    }
    resp.headers.Set("Content-Type", "text/event-stream");
    resp.body = std::move(reader);
    return resp;
  }

  std::shared_ptr<const Funcs> funcs_;
};

}  // namespace

// Examples: null gives "{}", the string "{\"a\":1}" is sent unchanged, and the object {"a":1} is
// marshalled to the same text. Strings and bytes are not checked to be JSON.
std::string EncodeArgs(const Json& arguments) {
  if (arguments.is_null()) return "{}";
  if (arguments.is_string()) return arguments.get<std::string>();
  if (arguments.is_binary()) {
    const auto& bytes = arguments.get_binary();
    return std::string(bytes.begin(), bytes.end());
  }
  return base::Marshal(arguments);
}

std::shared_ptr<base::http::Transport> NewInProcessTransport(GenerateFunc generate,
                                                             GenerateStreamFunc generate_stream) {
  return std::make_shared<InProcessTransport>(InProcessTransport::Funcs{
      .generate = std::move(generate), .generate_stream = std::move(generate_stream)});
}

// Neither function means no answer is possible, so the program stops instead of returning a
// client. Retries are -1 (none). Tool tiers, prompt caching and part limits are left at their
// defaults.
Client CreateInProcessClient(InProcessOptions options) {
  if (!options.generate && !options.generate_stream) {
    std::fputs("quorvex: CreateInProcessClient requires a Generate (or GenerateStream) function\n",
               stderr);
    std::abort();
  }
  return CreateClient(ClientOptions{
      .base_url = std::string(kPlaceholderURL),
      .style = std::string(kStyleOpenAI),
      .model = std::move(options.model),
      .api_key = std::string(kPlaceholderKey),
      .headers = std::move(options.headers),
      .system_prompt = std::move(options.system_prompt),
      .max_turns = options.max_turns,
      .max_tool_concurrency = options.max_tool_concurrency,
      .hooks = std::move(options.hooks),
      .retries = -1,
      .timeout_ms = options.timeout_ms,
      .store = std::move(options.store),
      .on_metric = std::move(options.on_metric),
      .wait_for = std::move(options.wait_for),
      .wait_for_ctx = std::move(options.wait_for_ctx),
      .request_params = std::move(options.request_params),
      .body_transform = std::move(options.body_transform),
      .http_client =
          NewInProcessTransport(std::move(options.generate), std::move(options.generate_stream)),
      .on_error = std::move(options.on_error)});
}

}  // namespace quorvex
