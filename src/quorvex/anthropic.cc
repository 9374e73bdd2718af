// The Anthropic messages dialect: endpoint and headers, request body, complete responses and
// event streams turned into assistant messages, text deltas and tool calls, and the
// `tool_result` blocks that carry results back in one "user" message.
//
// Only text and tool-use blocks enter the transcript. Thinking blocks and the provider's other
// block types are dropped, and so are empty text blocks (the provider refuses them when the
// conversation is sent again).

#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "quorvex/chunk_scan.h"
#include "quorvex/internal.h"

namespace quorvex::internal {

namespace {

constexpr std::string_view kVersion = "2023-06-01";
constexpr int kMaxTokens = 4096;

Usage ReadUsage(const Json& u) {
  Usage usage;
  if (!u.is_object()) return usage;
  usage.prompt_tokens = UsageNumber(u, "input_tokens");
  usage.completion_tokens = UsageNumber(u, "output_tokens");
  usage.total_tokens = usage.prompt_tokens + usage.completion_tokens;
  usage.cache_read_tokens = UsageNumber(u, "cache_read_input_tokens");
  usage.cache_write_tokens = UsageNumber(u, "cache_creation_input_tokens");
  return usage;
}

// A streamed message's usage: what its start event reports, each count replaced by the one a
// later delta event reports (those counts are totals so far, not increments).
void UpdateUsage(const Json& u, Usage* usage) {
  if (!u.is_object()) return;
  auto set = [&u](std::string_view key, int64_t* field) {
    if (base::FindKey(u, key) != nullptr) *field = UsageNumber(u, key);
  };
  set("input_tokens", &usage->prompt_tokens);
  set("output_tokens", &usage->completion_tokens);
  set("cache_read_input_tokens", &usage->cache_read_tokens);
  set("cache_creation_input_tokens", &usage->cache_write_tokens);
  usage->total_tokens = usage->prompt_tokens + usage->completion_tokens;
}

base::Error DecodeError(const base::Error& cause) {
  return base::Wrap(cause, "quorvex: decode message");
}

Json TextBlock(std::string text) { return Json{{"type", "text"}, {"text", std::move(text)}}; }

Json ToolUseBlock(const std::string& id, const std::string& name, Json input) {
  return Json{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(input)}};
}

// The text of `key` in `obj` when it is text, else "".
std::string TextOf(const Json& obj, std::string_view key) {
  const Json* v = base::FindKey(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// A content block of a streamed turn.
struct Block {
  int64_t index = 0;
  std::string type;
  std::string id;
  std::string name;
  std::string text;  // text blocks
  std::string args;  // tool-use blocks: the argument text as it arrived
};

// Turns the data lines of one streamed turn into text events and content blocks.
class EventDecoder {
 public:
  explicit EventDecoder(RunState& run) : run_(run) {}

  // Handles one line; false once the message ended. An error event fails the turn.
  base::Result<bool> Line(std::string_view line) {
    if (!line.starts_with("data:")) {
      if (!saw_data_ && !line.starts_with("event:") && stray_.size() < kMaxStrayBytes) {
        stray_.append(line);
        stray_ += '\n';
      }
      return true;
    }
    saw_data_ = true;
    const std::string_view payload = base::TrimSpace(line.substr(5));
    // Most events carry only a piece of text or of tool arguments: those are read without
    // building a document.
    EventScan scan = ScanEvent(payload);
    if (scan.kind == EventScan::kInvalid) return true;  // malformed events are skipped
    if (scan.kind == EventScan::kSimple) {
      Delta(scan.index, scan.json_delta, std::move(scan.text));
      return true;
    }
    base::Result<Json> event = base::Parse(payload);
    if (!event.ok() || !event->is_object()) return true;
    return Event(*event);
  }

  // After the stream: a complete JSON answer sent instead of events (an error report, or a
  // message from a server that does not stream), if that is what came.
  std::optional<Json> StrayBody() const {
    if (saw_data_ || stray_.empty()) return std::nullopt;
    base::Result<Json> body = base::Parse(stray_);
    if (!body.ok() || !body->is_object()) return std::nullopt;
    return std::move(body).value();
  }

  bool stopped() const { return stopped_; }
  const Usage& usage() const { return usage_; }
  const std::string& stop_reason() const { return stop_reason_; }
  const std::vector<Block>& blocks() const { return blocks_; }

 private:
  base::Result<bool> Event(const Json& event) {
    if (std::optional<base::Error> err = ErrorInBody(event)) return *err;
    const std::string type = TextOf(event, "type");
    if (type == "message_start") {
      if (const Json* message = base::FindKey(event, "message");
          message != nullptr && message->is_object()) {
        if (const Json* u = base::FindKey(*message, "usage"); u != nullptr) {
          UpdateUsage(*u, &usage_);
        }
      }
    } else if (type == "content_block_start") {
      Start(event);
    } else if (type == "content_block_delta") {
      const Json* delta = base::FindKey(event, "delta");
      if (delta == nullptr || !delta->is_object()) return true;
      const std::string delta_type = TextOf(*delta, "type");
      if (delta_type == "text_delta") {
        Delta(IndexOf(event), false, TextOf(*delta, "text"));
      } else if (delta_type == "input_json_delta") {
        Delta(IndexOf(event), true, TextOf(*delta, "partial_json"));
      }
    } else if (type == "message_delta") {
      if (const Json* delta = base::FindKey(event, "delta");
          delta != nullptr && delta->is_object()) {
        if (std::string reason = TextOf(*delta, "stop_reason"); !reason.empty()) {
          stop_reason_ = std::move(reason);
        }
      }
      if (const Json* u = base::FindKey(event, "usage"); u != nullptr) UpdateUsage(*u, &usage_);
    } else if (type == "message_stop") {
      stopped_ = true;
      return false;
    }
    return true;  // pings and event types this reader does not know
  }

  static int64_t IndexOf(const Json& event) {
    const Json* i = base::FindKey(event, "index");
    if (i == nullptr || i->is_null()) return 0;
    if (!i->is_number()) return -1;  // no block has it
    return UsageNumber(event, "index");
  }

  // Opens a block; a second start for an index already open changes nothing.
  void Start(const Json& event) {
    const int64_t index = IndexOf(event);
    if (index < 0 || Find(index) != nullptr) return;
    const Json* block = base::FindKey(event, "content_block");
    Block b{.index = index};
    if (block != nullptr && block->is_object()) {
      b.type = TextOf(*block, "type");
      b.id = TextOf(*block, "id");
      b.name = TextOf(*block, "name");
    }
    blocks_.push_back(std::move(b));
    last_ = nullptr;
  }

  // A text piece for a text block, or an argument piece for a tool-use block. Pieces for an
  // index never started, or of the wrong kind for their block, are ignored.
  void Delta(int64_t index, bool json, std::string piece) {
    Block* block = Find(index);
    if (block == nullptr) return;
    if (json) {
      if (block->type == "tool_use") block->args += piece;
      return;
    }
    if (block->type != "text" || piece.empty()) return;
    block->text += piece;
    if (run_.streaming()) run_.Emit(StreamEvent{.type = "text", .delta = std::move(piece)});
  }

  Block* Find(int64_t index) {
    if (last_ != nullptr && last_->index == index) return last_;
    for (Block& b : blocks_) {
      if (b.index == index) return last_ = &b;
    }
    return nullptr;
  }

  RunState& run_;
  std::vector<Block> blocks_;
  Block* last_ = nullptr;  // the block of the previous delta
  std::string stop_reason_;
  Usage usage_;
  bool stopped_ = false;
  bool saw_data_ = false;
  std::string stray_;
};

class Anthropic final : public Dialect {
 public:
  void StartMessages(Json&, const std::string&, bool) const override {}

  Json ToolRecord(const Tool& tool) const override {
    // The provider refuses a tool without an input schema: such a tool takes an empty object.
    Json schema = tool.input_schema.is_null() ? Json{{"type", "object"}} : tool.input_schema;
    return Json{{"name", tool.name},
                {"description", tool.description},
                {"input_schema", std::move(schema)}};
  }

  Json Body(const RunState& run, const std::string& model, Json wire_messages,
            const std::string& system, bool stream) const override {
    Json body = Json::object();
    body["model"] = model;
    body["max_tokens"] = kMaxTokens;
    body["messages"] = std::move(wire_messages);
    if (!system.empty()) body["system"] = system;
    if (run.tools.is_array() && !run.tools.empty()) body["tools"] = run.tools;
    if (stream) body["stream"] = true;
    return body;
  }

  std::string Endpoint(std::string_view base_url) const override {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    if (base_url.ends_with("/v1")) return std::string(base_url) + "/messages";
    return std::string(base_url) + "/v1/messages";
  }

  base::http::Headers CallHeaders(std::string_view key) const override {
    base::http::Headers h;
    h.Set("anthropic-version", std::string(kVersion));
    h.Set("x-api-key", std::string(key));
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
      return base::Error("quorvex: decode message: the response is not a JSON object");
    }
    if (std::optional<base::Error> err = ErrorInBody(response)) return *err;
    Json content = Json::array();
    if (base::Result<void> r = base::ReadField(response, "content", &content); !r.ok()) {
      return DecodeError(r.error());
    }
    if (!content.is_array()) return base::Error("quorvex: decode message: content is not a list");

    TurnReply reply;
    if (const Json* u = base::FindKey(response, "usage"); u != nullptr && u->is_object()) {
      reply.turn_usage = ReadUsage(*u);
      run.usage.Add(reply.turn_usage);
    }
    Json blocks = Json::array();
    for (const Json& block : content) {
      if (!block.is_object()) continue;
      const std::string type = TextOf(block, "type");
      if (type == "text") {
        std::string text = TextOf(block, "text");
        if (text.empty()) continue;
        reply.text += text;
        blocks.push_back(TextBlock(std::move(text)));
      } else if (type == "tool_use") {
        const Json* input = base::FindKey(block, "input");
        Json args = input != nullptr && input->is_object() ? *input : Json::object();
        const std::string id = TextOf(block, "id");
        const std::string name = TextOf(block, "name");
        blocks.push_back(ToolUseBlock(id, name, args));
        reply.calls.push_back(PlannedCall{.id = id, .name = name, .args = std::move(args)});
      }
    }
    reply.append = !blocks.empty();
    reply.assistant = Json{{"role", "assistant"}, {"content", std::move(blocks)}};
    reply.response = std::move(response);
    return reply;
  }

  base::Result<TurnReply> Stream(RunState& run, const std::string& url,
                                 std::string body) const override {
    ASSIGN_OR_RETURN(base::http::Response resp,
                     LlmFetch(run.ctx, run.c, url, CallHeaders(run.key), std::move(body)));
    if (resp.status < 200 || resp.status > 299) return ReadFailure(run.ctx, resp);

    EventDecoder decoder(run);
    RETURN_IF_ERROR(
        ForEachLine(run, resp, [&decoder](std::string_view line) { return decoder.Line(line); }));
    resp.body.reset();
    if (std::optional<Json> stray = decoder.StrayBody()) {
      if (std::optional<base::Error> err = ErrorInBody(*stray)) return *err;
      if (base::FindKey(*stray, "content") != nullptr) return Unstreamed(run, std::move(*stray));
    }
    // A message always ends with its stop event; without it the answer may be cut anywhere.
    if (!decoder.stopped()) {
      return base::Error("quorvex: the event stream ended before the message was complete");
    }
    run.usage.Add(decoder.usage());

    TurnReply reply;
    reply.response = Json{{"streamed", true}};
    Json blocks = Json::array();
    std::vector<PlannedCall> calls;
    for (const Block& b : decoder.blocks()) {
      if (b.type == "tool_use") {
        Json args = ParseArgs(b.args);
        blocks.push_back(ToolUseBlock(b.id, b.name, args));
        calls.push_back(PlannedCall{.id = b.id, .name = b.name, .args = std::move(args)});
      } else if (b.type == "text" && !b.text.empty()) {
        reply.text += b.text;
        blocks.push_back(TextBlock(b.text));
      }
    }
    // Tool-use blocks with another stop reason (the arguments may be cut short) stay in the
    // transcript but are not run.
    if (decoder.stop_reason() == "tool_use") reply.calls = std::move(calls);
    reply.append = !blocks.empty();
    reply.assistant = Json{{"role", "assistant"}, {"content", std::move(blocks)}};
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

  Json ResultEntry(const PlannedCall& call, const ToolResult& result) const override {
    Json block{{"type", "tool_result"},
               {"tool_use_id", call.id},
               {"content", result.output},
               {"is_error", result.is_error}};
    if (!result.parts.empty()) {
      Json parts = Json::array();
      for (const ContentPart& p : result.parts) parts.push_back(ToJson(p));
      block["parts"] = std::move(parts);
      block["name"] = call.name;
    }
    return block;
  }

  void AppendResults(Json& messages, Json entries) const override {
    if (entries.empty()) return;
    messages.push_back(Json{{"role", "user"}, {"content", std::move(entries)}});
  }

  bool KeepsRecordsOnToolError() const override { return false; }

  std::string ExhaustedText(const Json&) const override { return ""; }
};

}  // namespace

const Dialect& AnthropicDialect() {
  static const Anthropic dialect;
  return dialect;
}

}  // namespace quorvex::internal
