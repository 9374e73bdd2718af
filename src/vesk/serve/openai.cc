/*
 * Implements the OpenAI-compatible routes on top of runAsk. A chat request is size-checked,
 * parsed, decoded into OAIRequest and turned into a core::Query by toQuery. It is then answered
 * either as one chat.completion object or as server-sent chunk events that share one head (id,
 * created, model). A streamed answer goes out as a role chunk, each token, any sources text not
 * yet sent, a stop chunk and the [DONE] line, in that order. writeJSON and writeOAIError are also
 * used by the front's bearer check.
 */
#include "vesk/serve/openai.h"

#include <chrono>
#include <memory>

#include "base/strings.h"
#include "fmt/format.h"

namespace vesk::serve {
namespace {

using base::Json;
using base::http::Request;
using base::http::ResponseWriter;

// One element of a list-form message content; only parts whose type is "text" contribute text.
struct Part {
  std::string type;
  std::string text;
};

// DecodeValue uses this for every element when OAIMessage::text reads a list; an error on any one
// part makes the whole content read as "".
base::Result<void> DecodeJson(const Json& j, Part* out) {
  RETURN_IF_ERROR(base::ReadField(j, "type", &out->type));
  RETURN_IF_ERROR(base::ReadField(j, "text", &out->text));
  return base::Ok();
}

void ServeModels(const Deps& deps, ResponseWriter& w) {
  // Every entry reports created 0 and owner "vesk"; "vesk" comes first, then each agent name,
  // which toQuery accepts as a model.
  auto model = [](const std::string& id) {
    return Json{{"created", 0}, {"id", id}, {"object", "model"}, {"owned_by", "vesk"}};
  };
  Json data = Json::array({model("vesk")});
  for (const std::string& name : deps.agents) data.push_back(model(name));
  writeJSON(w, 200, {{"data", std::move(data)}, {"object", "list"}});
}

// One streamed chunk: "data: <json>\n\n", flushed at once.
void SendChunk(ResponseWriter& w, const Json& head, Json delta, Json finish_reason) {
  // The head is copied per chunk, so every chunk carries the same id, created, model and object.
  Json chunk = head;
  chunk["choices"] = Json::array(
      {{{"delta", std::move(delta)}, {"finish_reason", std::move(finish_reason)}, {"index", 0}}});
  (void)w.Write("data: " + base::Marshal(chunk) + "\n\n");
  (void)w.Flush();
}

void Stream(const Deps& deps, const core::Query& query, Json head, ResponseWriter& w, Request& r) {
  // Set on the moved-in head, so every chunk sent below carries this object type.
  head["object"] = "chat.completion.chunk";
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  // Status 200 and the event-stream headers go out before asking, so a later failure can only be
  // reported inside the stream.
  w.WriteHeader(200);
  SendChunk(w, head, {{"role", "assistant"}}, nullptr);
  // Tokens become chunks while runAsk blocks. When no token arrives, runAsk passes the rendered
  // text once through this same callback, so the client still gets the full answer.
  auto asked = runAsk(
      r.ctx, query,
      [&w, &head](std::string_view token) {
        SendChunk(w, head, {{"content", token}}, nullptr);
      },
      deps);
  if (!asked.ok()) {
    // Reported as content text, since the 200 status is already sent.
    SendChunk(w, head, {{"content", "\n[vesk error: " + asked.error().Text() + "]"}}, nullptr);
  } else if (asked->streamed && !asked->citations.empty() && !asked->answer.empty()) {
    // The tokens carried the answer; what rendering adds is the sources list.
    std::string text = renderText(*asked);
    // Runs only for streamed answers, because without tokens runAsk already sent the full rendered
    // text. renderText starts with the answer when there are citations, so removing that prefix
    // leaves the sources: answer "Hi" rendered as "Hi\n\nSources:\n- a" sends only
    // "\n\nSources:\n- a".
    if (text.starts_with(asked->answer)) text.erase(0, asked->answer.size());
    if (!text.empty()) SendChunk(w, head, {{"content", text}}, nullptr);
  }
  // An empty delta with finish_reason "stop" closes the choice, and the [DONE] line closes the
  // stream; both are sent after an error too.
  SendChunk(w, head, Json::object(), "stop");
  (void)w.Write("data: [DONE]\n\n");
  (void)w.Flush();
}

void ServeChat(const Deps& deps, ResponseWriter& w, Request& r) {
  OAIRequest req;
  // Starts as an error so that a body over kMaxChatBody skips parsing and is answered like
  // malformed JSON.
  base::Result<Json> parsed = base::Error("body too large");
  if (r.body.size() <= kMaxChatBody) parsed = base::Parse(r.body);
  // A body that parses but does not decode into OAIRequest gets the same 400 as unparsable JSON.
  if (!parsed.ok() || !base::DecodeValue(*parsed, &req).ok()) {
    writeOAIError(w, 400, "invalid JSON body", "invalid_request_error");
    return;
  }
  std::optional<core::Query> query = toQuery(deps, req.model, req.messages);
  if (!query) {
    writeOAIError(w, 400, "unknown model or no user message", "invalid_request_error");
    return;
  }
  // One clock read feeds both values: 1.5 s after the epoch gives created 1 and id
  // "chatcmpl-1500000000".
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // The model echoes the request's, with an empty one reported as "vesk".
  Json head = {
      {"created", std::chrono::duration_cast<std::chrono::seconds>(now).count()},
      {"id", fmt::format("chatcmpl-{}",
                         std::chrono::duration_cast<std::chrono::nanoseconds>(now).count())},
      {"model", req.model.empty() ? "vesk" : req.model}};
  if (req.stream) {
    Stream(deps, *query, std::move(head), w, r);
    return;
  }
  // Without a token callback the answer is rendered once at the end; an ask failure can still
  // become a 500 because nothing has been written yet.
  auto asked = runAsk(r.ctx, *query, nullptr, deps);
  if (!asked.ok()) {
    writeOAIError(w, 500, asked.error().Text(), "server_error");
    return;
  }
  head["object"] = "chat.completion";
  head["choices"] =
      Json::array({{{"finish_reason", "stop"},
                    {"index", 0},
                    {"message", {{"content", renderText(*asked)}, {"role", "assistant"}}}}});
  writeJSON(w, 200, head);
}

}  // namespace

std::string OAIMessage::text() const {
  // String content is returned as is; anything else must be a list that decodes as parts.
  if (content.is_string()) return content.get<std::string>();
  std::vector<Part> parts;
  // An empty list, or a list without text parts, joins to "".
  if (!content.is_array() || !base::DecodeValue(content, &parts).ok()) return "";
  std::vector<std::string> texts;
  for (const Part& p : parts) {
    if (p.type == "text") texts.push_back(p.text);
  }
  return base::Join(texts, "\n");
}

// Content is read into raw Json, so both the string form and the list form survive decoding.
base::Result<void> DecodeJson(const Json& j, OAIMessage* out) {
  RETURN_IF_ERROR(base::ReadField(j, "role", &out->role));
  RETURN_IF_ERROR(base::ReadField(j, "content", &out->content));
  return base::Ok();
}

base::Result<void> DecodeJson(const Json& j, OAIRequest* out) {
  RETURN_IF_ERROR(base::ReadField(j, "model", &out->model));
  RETURN_IF_ERROR(base::ReadField(j, "messages", &out->messages));
  RETURN_IF_ERROR(base::ReadField(j, "stream", &out->stream));
  return base::Ok();
}

std::optional<core::Query> toQuery(const Deps& deps, const std::string& model,
                                   const std::vector<OAIMessage>& messages) {
  // All messages are scanned and the last "user" one kept, so earlier turns and trailing messages
  // of other roles do not become the question.
  const OAIMessage* last_user = nullptr;
  for (const OAIMessage& m : messages) {
    if (m.role == "user") last_user = &m;
  }
  if (last_user == nullptr) return std::nullopt;
  std::string text = last_user->text();
  // TrimSpace only tests for blankness; the question keeps its surrounding whitespace.
  if (base::TrimSpace(text).empty()) return std::nullopt;
  if (model.empty() || model == "vesk") return core::Query{std::move(text), "ask", ""};
  // Matched exactly and case-sensitively; with no agents configured, any model other than "" or
  // "vesk" gives nothing.
  for (const std::string& agent : deps.agents) {
    if (agent == model) return core::Query{std::move(text), "agent", model};
  }
  return std::nullopt;
}

// Headers are set before WriteHeader, since they go out with the status line.
void writeJSON(ResponseWriter& w, int status, const Json& body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(base::Marshal(body) + "\n");
}

void writeOAIError(ResponseWriter& w, int status, std::string_view message, std::string_view type) {
  writeJSON(w, status, {{"error", {{"message", message}, {"type", type}}}});
}

base::http::Handler NewOpenAIHandler(const Deps& deps) {
  // One shared copy of deps backs both routes. The patterns include the method, so another method
  // on either path gets the router's 405.
  auto shared = std::make_shared<const Deps>(deps);
  base::http::Router router;
  router.Handle("GET /v1/models",
                [shared](ResponseWriter& w, Request&) { ServeModels(*shared, w); });
  router.Handle("POST /v1/chat/completions",
                [shared](ResponseWriter& w, Request& r) { ServeChat(*shared, w, r); });
  return router;
}

}  // namespace vesk::serve
