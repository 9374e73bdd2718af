// The in-process provider: a local function plays the model. `CreateInProcessClient` builds an
// ordinary OpenAI-dialect client whose HTTP transport never touches the network: each
// chat-completions request is decoded, handed to the function, and its answer encoded back as a
// chat-completions response or event stream. Everything above the transport (turn loop, tools,
// hooks, metrics, conversation store) works as it does against an HTTP model; failed calls are
// never retried.
//
//   quorvex::Client client = quorvex::CreateInProcessClient({
//       .model = "local",
//       .generate = [](const base::Context& ctx, const quorvex::InProcessRequest& req)
//           -> base::Result<quorvex::InProcessResponse> { return {{.content = "hi"}}; }});
//
// `generate` answers complete requests; `generate_stream` answers streamed ones (and complete
// ones when `generate` is absent), sending text pieces and events of its own as it goes. A
// client with only `generate` fails every streamed run, so callers run it without a text
// callback.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "quorvex/client.h"
#include "quorvex/records.h"

namespace base::http {
class Transport;
}

namespace quorvex {

// What the function receives for one model turn.
struct InProcessRequest {
  Json messages;  // the request's `messages` list as sent; null when missing or not a list
  Json tools;     // the request's `tools` list (OpenAI tool records); null when there are none
  std::string model;
  Json body = Json::object();  // the whole decoded request body
};

// A tool call for the client to execute.
struct InProcessToolCall {
  std::string id;  // may be empty: the call then gets "call_<position from 0>"
  std::string name;
  // A JSON object (or any other value, encoded as JSON), a string holding JSON text (sent as it
  // is), or binary bytes holding JSON text. Null means no arguments: "{}".
  Json arguments;
};

struct InProcessUsage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;  // 0 is replaced by the sum of the other two
};

// What the function returns.
struct InProcessResponse {
  std::string content;  // the answer text; not sent when there are tool calls
  std::vector<InProcessToolCall> tool_calls;
  std::optional<InProcessUsage> usage;
};

// Receives the events of a streaming function: "text" pieces become the answer's text as it
// streams (empty ones are dropped); every other type goes to the streamed run's own event
// stream (see `EmitSideEvent`), so the caller sees what the function did on its own. Safe to
// call from any thread.
using InProcessEmitter = std::function<void(StreamEvent event)>;

// Answers a complete request. `ctx` is the request's: it ends when the run is cancelled or runs
// out of time.
using GenerateFunc = std::function<base::Result<InProcessResponse>(const base::Context& ctx,
                                                                   const InProcessRequest&)>;

// Answers a streamed request, sending pieces through `emit` as it goes; the returned response
// completes the answer (text already streamed is not sent again).
using GenerateStreamFunc = std::function<base::Result<InProcessResponse>(
    const base::Context& ctx, const InProcessEmitter& emit, const InProcessRequest&)>;

// What `CreateInProcessClient` takes. Every field except the functions is passed on to the
// `ClientOptions` field of the same name.
//
// Both functions may be called by independent runs of one client at once: they must allow that
// or serialise themselves.
struct InProcessOptions {
  std::string model;  // sent in every request
  GenerateFunc generate;
  GenerateStreamFunc generate_stream;
  std::function<Tier(const ErrorInfo&)> on_error;
  std::string system_prompt;
  int max_turns = 0;
  int max_tool_concurrency = 0;
  std::shared_ptr<const Hooks> hooks;
  int64_t timeout_ms = 0;
  std::shared_ptr<ConversationStore> store;
  std::function<void(const MetricEvent&)> on_metric;
  std::function<base::Result<Answer>(const Request&)> wait_for;
  std::function<base::Result<Answer>(const base::Context&, const Request&)> wait_for_ctx;
  Json request_params;
  std::function<std::optional<Json>(const Json& body)> body_transform;
  std::map<std::string, std::string> headers;
};

// A client whose model is the function in `options`: an OpenAI-style client on a placeholder
// address that is never resolved, with a fixed placeholder key and retries off. Without either
// function it is a programming error: the program stops with "quorvex: CreateInProcessClient
// requires a Generate (or GenerateStream) function".
Client CreateInProcessClient(InProcessOptions options);

// The transport under such a client, for callers that build the client options themselves.
// At least one of the functions must be set.
std::shared_ptr<base::http::Transport> NewInProcessTransport(GenerateFunc generate,
                                                             GenerateStreamFunc generate_stream);

// Tool-call arguments as JSON text: bytes and strings as they are (assumed to be JSON already),
// null as "{}", anything else encoded.
std::string EncodeArgs(const Json& arguments);

}  // namespace quorvex
