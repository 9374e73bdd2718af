// The OpenAI-compatible chat-completions endpoint: GET /v1/models and POST /v1/chat/completions,
// complete or streamed as server-sent chunks, so that any OpenAI SDK pointed at the daemon gets
// its grounded answers. The bearer check sits in front of it (front.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_server.h"
#include "base/json.h"
#include "vesk/serve/ask.h"

namespace vesk::serve {

// The largest chat-completions body read; a larger one is "invalid JSON body".
inline constexpr size_t kMaxChatBody = 4194304;

// One message of a chat-completions request.
struct OAIMessage {
  std::string role;
  base::Json content;  // kept raw: a string, or a list of parts with `type` and `text`

  // The message's text: the content when it is a string; the `text` of every part whose `type`
  // is "text", joined by "\n", when it is a list of parts; "" for anything else (including a
  // list that does not read as parts).
  std::string text() const;
};

// A chat-completions request; unknown keys are ignored, keys match without regard to case.
struct OAIRequest {
  std::string model;
  std::vector<OAIMessage> messages;
  bool stream = false;
};

base::Result<void> DecodeJson(const base::Json& j, OAIMessage* out);
base::Result<void> DecodeJson(const base::Json& j, OAIRequest* out);

// The question a request asks: the text of the last message whose role is exactly "user". The
// model picks the mode: "" or "vesk" asks ("ask" mode), an agent name of `deps` runs that agent
// ("agent" mode). Nothing when there is no user message, its text is blank, or the model is
// neither.
std::optional<core::Query> toQuery(const Deps& deps, const std::string& model,
                                   const std::vector<OAIMessage>& messages);

// Writes `body` as JSON (Content-Type "application/json", `status`, the JSON and a line feed).
void writeJSON(base::http::ResponseWriter& w, int status, const base::Json& body);

// Writes the error body {"error": {"message": <message>, "type": <type>}} with `status`.
void writeOAIError(base::http::ResponseWriter& w, int status, std::string_view message,
                   std::string_view type);

// The handler of "GET /v1/models" and "POST /v1/chat/completions"; other paths under /v1/ get
// the router's plain 404 and 405. `deps` is copied; what it points to must outlive the handler.
base::http::Handler NewOpenAIHandler(const Deps& deps);

}  // namespace vesk::serve
