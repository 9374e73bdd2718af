// The OpenAI chat-completions dialect: endpoint, request body, complete responses and
// server-sent-event streams turned into assistant messages, text deltas and tool calls, and the
// "tool" messages that carry results back.

#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "quorvex/chunk_scan.h"
#include "quorvex/internal.h"

namespace quorvex::internal {

namespace {

// Reads a usage object into token counts, with zeros when it is not an object. A total of zero is
// replaced by prompt plus completion: prompt 100, completion 20 and no total give 120. Cached
// prompt tokens come from the nested "prompt_tokens_details" object.
Usage ReadUsage(const Json& u) {
  Usage usage;
  if (!u.is_object()) return usage;
  usage.prompt_tokens = UsageNumber(u, "prompt_tokens");
  usage.completion_tokens = UsageNumber(u, "completion_tokens");
  usage.total_tokens = UsageNumber(u, "total_tokens");
  if (usage.total_tokens == 0) usage.total_tokens = usage.prompt_tokens + usage.completion_tokens;
  if (const Json* details = base::FindKey(u, "prompt_tokens_details");
      details != nullptr && details->is_object()) {
    usage.cache_read_tokens = UsageNumber(*details, "cached_tokens");
  }
  return usage;
}

// Every decode failure of a complete response carries the same prefix, so callers see which step
// failed.
base::Error DecodeError(const base::Error& cause) {
  return base::Wrap(cause, "quorvex: decode chat completion");
}

// The arguments stay the raw JSON text the model produced, so the history record keeps them as
// received, even when ParseArgs cannot read them.
Json ToolCallRecord(const std::string& id, const std::string& name, const std::string& args) {
  return Json{
      {"id", id}, {"type", "function"}, {"function", Json{{"name", name}, {"arguments", args}}}};
}

// A call slot of a streamed turn.
struct Slot {
  int64_t index = 0;
  std::string id;
  std::string name;
  std::string args;
};

// Turns the data lines of one streamed turn into text events and call slots.
class StreamDecoder {
 public:
  // Holds the run by reference, so the run must outlive the decoder; text events go to it as they
  // arrive.
  explicit StreamDecoder(RunState& run) : run_(run) {}

  // Handles one line; false once "[DONE]" arrived. An error chunk fails the turn.
  base::Result<bool> Line(std::string_view line) {
    // Lines before the first data line are kept, up to kMaxStrayBytes, because a server that
    // answers with one plain JSON body instead of events sends no data lines; StrayBody parses
    // them later. After the first data line, non-data lines such as comments or event names are
    // dropped.
    if (!line.starts_with("data:")) {
      if (!saw_data_ && stray_.size() < kMaxStrayBytes) {
        stray_.append(line);
        stray_ += '\n';
      }
      return true;
    }
    saw_data_ = true;
    // Drops the five bytes of "data:" and the optional space after them.
    const std::string_view payload = base::TrimSpace(line.substr(5));
    if (payload == "[DONE]") return false;
    // Most chunks carry only a piece of text: those are read without building a document.
    ChunkScan scan = ScanChunk(payload);
    if (scan.kind == ChunkScan::kInvalid) return true;  // malformed chunks are skipped
    if (scan.kind == ChunkScan::kSimple) {
      Text(std::move(scan.content));
      return true;
    }
    base::Result<Json> chunk = base::Parse(payload);
    if (!chunk.ok() || !chunk->is_object()) return true;
    // An error object inside the stream ends the turn with that error rather than being skipped
    // like a malformed chunk.
    if (std::optional<base::Error> err = ErrorInBody(*chunk)) return *err;
    // With include_usage set in Body, the usage arrives in its own chunk near the end; it is added
    // to the run, never to a turn total.
    if (const Json* u = base::FindKey(*chunk, "usage"); u != nullptr && u->is_object()) {
      run_.usage.Add(ReadUsage(*u));
    }
    const Json* choices = base::FindKey(*chunk, "choices");
    if (choices == nullptr || !choices->is_array() || choices->empty()) return true;
    // Only the first choice is followed; the request never asks for more than one.
    const Json& first = (*choices)[0];
    if (!first.is_object()) return true;
    const Json* delta = base::FindKey(first, "delta");
    if (delta == nullptr || !delta->is_object()) return true;
    if (const Json* content = base::FindKey(*delta, "content");
        content != nullptr && content->is_string()) {
      Text(content->get<std::string>());
    }
    if (const Json* calls = base::FindKey(*delta, "tool_calls");
        calls != nullptr && calls->is_array()) {
      for (const Json& entry : *calls) ApplyCallDelta(entry);
    }
    return true;
  }

  // After the stream: a complete JSON answer sent instead of events (an error report, or a
  // completion from a server that does not stream), if that is what came.
  std::optional<Json> StrayBody() const {
    if (saw_data_ || stray_.empty()) return std::nullopt;
    base::Result<Json> body = base::Parse(stray_);
    if (!body.ok() || !body->is_object()) return std::nullopt;
    return std::move(body).value();
  }

  const std::string& text() const { return text_; }
  const std::vector<Slot>& slots() const { return slots_; }

 private:
  // Empty pieces are dropped so no empty "text" event is emitted. Text is always accumulated, but
  // events go out only when the run streams.
  void Text(std::string piece) {
    if (piece.empty()) return;
    text_ += piece;
    if (run_.streaming()) run_.Emit(StreamEvent{.type = "text", .delta = std::move(piece)});
  }

  // Merges one streamed tool-call fragment into its slot. A missing or null index counts as 0,
  // while a non-numeric index drops the whole entry. A new index appends a slot, so slots keep the
  // order in which indexes first appear. A non-empty id replaces the stored one, while name and
  // argument pieces are appended: "{\"a\"" then ":1}" give "{\"a\":1}".
  void ApplyCallDelta(const Json& entry) {
    if (!entry.is_object()) return;
    int64_t index = 0;
    if (const Json* i = base::FindKey(entry, "index"); i != nullptr && !i->is_null()) {
      if (!i->is_number()) return;
      index = UsageNumber(entry, "index");
    }
    Slot* slot = nullptr;
    for (Slot& s : slots_) {
      // Slots are added only when no slot has the index, so at most one matches.
      if (s.index == index) slot = &s;
    }
    if (slot == nullptr) slot = &slots_.emplace_back(Slot{.index = index});
    if (const Json* id = base::FindKey(entry, "id"); id != nullptr && id->is_string()) {
      if (!id->get_ref<const std::string&>().empty()) slot->id = id->get<std::string>();
    }
    const Json* fn = base::FindKey(entry, "function");
    if (fn == nullptr || !fn->is_object()) return;
    if (const Json* name = base::FindKey(*fn, "name"); name != nullptr && name->is_string()) {
      slot->name += name->get_ref<const std::string&>();
    }
    if (const Json* args = base::FindKey(*fn, "arguments"); args != nullptr && args->is_string()) {
      slot->args += args->get_ref<const std::string&>();
    }
  }

  RunState& run_;
  std::string text_;
  std::vector<Slot> slots_;
  // Set by the first data line; from then on StrayBody gives nothing.
  bool saw_data_ = false;
  std::string stray_;
};

class OpenAI final : public Dialect {
 public:
  // The system prompt is added as a leading "system" message only when no_history is set and the
  // prompt is non-empty; otherwise the list is left as it is.
  void StartMessages(Json& messages, const std::string& system, bool no_history) const override {
    if (no_history && !system.empty()) {
      messages.push_back(Json{{"role", "system"}, {"content", system}});
    }
  }

  Json ToolRecord(const Tool& tool) const override {
    return Json{{"type", "function"},
                {"function", Json{{"name", tool.name},
                                  {"description", tool.description},
                                  {"parameters", tool.input_schema}}}};
  }

  // The system argument is unused because this dialect carries the system prompt as a message (see
  // StartMessages). Tools and tool_choice are sent only for a non-empty tool list.
  Json Body(const RunState& run, const std::string& model, Json wire_messages,
            const std::string& /*system*/, bool stream) const override {
    Json body = Json::object();
    body["model"] = model;
    body["messages"] = std::move(wire_messages);
    if (run.tools.is_array() && !run.tools.empty()) {
      body["tools"] = run.tools;
      body["tool_choice"] = "auto";
    }
    if (stream) {
      body["stream"] = true;
      body["stream_options"] = Json{{"include_usage", true}};
    }
    return body;
  }

  std::string Endpoint(std::string_view base_url) const override {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    return std::string(base_url) + "/chat/completions";
  }

  base::http::Headers CallHeaders(std::string_view key) const override {
    base::http::Headers h;
    h.Set("Authorization", "Bearer " + std::string(key));
    return h;
  }

  base::Result<TurnReply> Complete(RunState& run, const std::string& url,
                                   std::string body) const override {
    ASSIGN_OR_RETURN(std::string text,
                     PostJSON(run.ctx, run.c, url, CallHeaders(run.key), std::move(body)));
    base::Result<Json> parsed = base::Parse(text);
    if (!parsed.ok()) return DecodeError(parsed.error());
    return DecodeResponse(run, std::move(parsed).value());
  }

  // A complete response.
  static base::Result<TurnReply> DecodeResponse(RunState& run, Json response) {
    if (!response.is_object()) {
      return base::Error("quorvex: decode chat completion: the response is not a JSON object");
    }
    const Json* choices = base::FindKey(response, "choices");
    // When choices is missing or null, an error envelope in the body is reported first, so an API
    // error is not hidden behind a decode failure.
    if (choices == nullptr || choices->is_null()) {
      if (std::optional<base::Error> err = ErrorInBody(response)) return *err;
    }
    Json choice_list = Json::array();
    if (base::Result<void> r = base::ReadField(response, "choices", &choice_list); !r.ok()) {
      return DecodeError(r.error());
    }
    if (!choice_list.is_array()) {
      return base::Error("quorvex: decode chat completion: choices is not a list");
    }

    TurnReply reply;
    // The usage counts both toward the run total and as this turn's own usage.
    if (const Json* u = base::FindKey(response, "usage"); u != nullptr && u->is_object()) {
      const Usage usage = ReadUsage(*u);
      run.usage.Add(usage);
      reply.turn_usage = usage;
    }
    reply.response = response;
    // No choices means no assistant message; append is cleared so nothing is added to the history.
    if (choice_list.empty()) {
      reply.append = false;
      return reply;
    }
    ASSIGN_OR_RETURN(reply, DecodeChoice(std::move(reply), choice_list[0]));
    return reply;
  }

  base::Result<TurnReply> Stream(RunState& run, const std::string& url,
                                 std::string body) const override {
    ASSIGN_OR_RETURN(base::http::Response resp,
                     LlmFetch(run.ctx, run.c, url, CallHeaders(run.key), std::move(body)));
    // A non-2xx status is read as a failure before any line is decoded.
    if (resp.status < 200 || resp.status > 299) return ReadFailure(run.ctx, resp);

    StreamDecoder decoder(run);
    RETURN_IF_ERROR(
        ForEachLine(run, resp, [&decoder](std::string_view line) { return decoder.Line(line); }));
    // Releases the response body once every line has been read, before the reply is built.
    resp.body.reset();
    // With no data lines at all, the gathered text may be a whole JSON answer. An error envelope
    // fails the turn, and a completion with "choices" is decoded as Unstreamed. Any other stray
    // text falls through to an empty reply.
    if (std::optional<Json> stray = decoder.StrayBody()) {
      if (std::optional<base::Error> err = ErrorInBody(*stray)) return *err;
      if (base::FindKey(*stray, "choices") != nullptr) return Unstreamed(run, std::move(*stray));
    }

    TurnReply reply;
    // The raw chunks are not kept, so the response only marks that the turn was streamed.
    reply.response = Json{{"streamed", true}};
    reply.text = decoder.text();
    // Without calls, the assistant content is the gathered text as a string, which may be empty.
    if (decoder.slots().empty()) {
      reply.assistant = Json{{"role", "assistant"}, {"content", reply.text}};
      return reply;
    }
    Json calls = Json::array();
    // Calls keep slot order. The wire records hold the raw argument text, while the planned calls
    // get ParseArgs of the same text.
    for (const Slot& slot : decoder.slots()) {
      calls.push_back(ToolCallRecord(slot.id, slot.name, slot.args));
      reply.calls.push_back(
          PlannedCall{.id = slot.id, .name = slot.name, .args = ParseArgs(slot.args)});
    }
    // With tool calls, empty text becomes a null content instead of "".
    reply.assistant = Json{{"role", "assistant"},
                           {"content", reply.text.empty() ? Json(nullptr) : Json(reply.text)},
                           {"tool_calls", std::move(calls)}};
    return reply;
  }

  // A streamed turn answered with a complete response: decoded as one, its text sent as one
  // "text" event.
  static base::Result<TurnReply> Unstreamed(RunState& run, Json response) {
    ASSIGN_OR_RETURN(TurnReply reply, DecodeResponse(run, std::move(response)));
    if (!reply.text.empty()) run.Emit(StreamEvent{.type = "text", .delta = reply.text});
    reply.turn_usage = Usage{};
    return reply;
  }

  // With result parts, the message also gets "parts" and "name". These keys are private: the
  // OpenAI emitter in parts.cc reads them to build blocks and a follow-up user message, then
  // strips them with WithoutPrivate.
  Json ResultEntry(const PlannedCall& call, const ToolResult& result) const override {
    Json msg{{"role", "tool"}, {"tool_call_id", call.id}, {"content", result.output}};
    if (!result.parts.empty()) {
      Json parts = Json::array();
      for (const ContentPart& p : result.parts) parts.push_back(ToJson(p));
      msg["parts"] = std::move(parts);
      msg["name"] = call.name;
    }
    return msg;
  }

  void AppendResults(Json& messages, Json entries) const override {
    for (Json& entry : entries) messages.push_back(std::move(entry));
  }

  bool KeepsRecordsOnToolError() const override { return true; }

  // Searches from the newest message for an assistant message whose content is a string. Assistant
  // messages with null content, such as tool-call-only turns, are passed over; the result is ""
  // when none is found.
  std::string ExhaustedText(const Json& messages) const override {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if (!it->is_object()) continue;
      const Json* role = base::FindKey(*it, "role");
      if (role == nullptr || *role != "assistant") continue;
      const Json* content = base::FindKey(*it, "content");
      if (content != nullptr && content->is_string()) return content->get<std::string>();
    }
    return "";
  }

 private:
  // The first choice of a complete response.
  static base::Result<TurnReply> DecodeChoice(TurnReply reply, const Json& choice) {
    Json message = Json::object();
    if (base::Result<void> r = base::ReadField(choice, "message", &message); !r.ok()) {
      return DecodeError(r.error());
    }
    std::string content;
    Json raw_calls = Json::array();
    if (!message.is_null()) {
      if (!message.is_object()) {
        return base::Error("quorvex: decode chat completion: message is not a JSON object");
      }
      if (base::Result<void> r = base::ReadField(message, "content", &content); !r.ok()) {
        return DecodeError(r.error());
      }
      if (base::Result<void> r = base::ReadField(message, "tool_calls", &raw_calls); !r.ok()) {
        return DecodeError(r.error());
      }
      if (!raw_calls.is_array()) {
        return base::Error("quorvex: decode chat completion: tool_calls is not a list");
      }
    }
    Json calls = Json::array();
    for (const Json& raw : raw_calls) {
      std::string id, name, args;
      Json fn = Json::object();
      if (base::Result<void> r = base::ReadField(raw, "id", &id); !r.ok())
        return DecodeError(r.error());
      if (base::Result<void> r = base::ReadField(raw, "function", &fn); !r.ok()) {
        return DecodeError(r.error());
      }
      if (base::Result<void> r = base::ReadField(fn, "name", &name); !r.ok()) {
        return DecodeError(r.error());
      }
      if (base::Result<void> r = base::ReadField(fn, "arguments", &args); !r.ok()) {
        return DecodeError(r.error());
      }
      calls.push_back(ToolCallRecord(id, name, args));
      reply.calls.push_back(PlannedCall{.id = id, .name = name, .args = ParseArgs(args)});
    }
    reply.text = content;
    reply.assistant = Json{{"role", "assistant"}, {"content", content}};
    if (!calls.empty()) reply.assistant["tool_calls"] = std::move(calls);
    return reply;
  }
};

}  // namespace

// A function-local static, so one shared instance is built on first use, with thread-safe
// initialization as C++ guarantees.
const Dialect& OpenAIDialect() {
  static const OpenAI dialect;
  return dialect;
}

// Any style other than kStyleAnthropic, including an empty or unknown one, gets the OpenAI
// dialect.
const Dialect& DialectFor(std::string_view style) {
  if (style == kStyleAnthropic) return AnthropicDialect();
  return OpenAIDialect();
}

}  // namespace quorvex::internal
