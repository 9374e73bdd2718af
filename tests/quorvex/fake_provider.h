// A scriptable model provider (chat completions or Anthropic messages) on a loopback port, for
// the model client's tests and benchmarks: each request takes the next scripted reply (status,
// headers, body pieces flushed one by one, an optional cut connection or a reply that never
// comes), and every request is recorded.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/http_server.h"
#include "base/json.h"

namespace testing_quorvex {

using Json = base::Json;

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> pieces;  // each written and flushed in turn
  bool cut = false;                 // drop the connection after the pieces
  bool hang = false;                // answer nothing until the client hangs up
};

// A JSON answer.
inline Reply JsonReply(const Json& body, int status = 200) {
  return Reply{.status = status,
               .headers = {{"Content-Type", "application/json"}},
               .pieces = {base::Marshal(body)}};
}

// An event stream of "data:" lines, one piece per chunk, ending with "[DONE]" when `done`.
inline Reply StreamReply(const std::vector<Json>& chunks, bool done = true) {
  Reply r{.headers = {{"Content-Type", "text/event-stream"}}};
  for (const Json& c : chunks) r.pieces.push_back("data: " + base::Marshal(c) + "\n\n");
  if (done) r.pieces.push_back("data: [DONE]\n\n");
  return r;
}

// A raw event stream made of the given pieces.
inline Reply RawStream(std::vector<std::string> pieces) {
  return Reply{.headers = {{"Content-Type", "text/event-stream"}}, .pieces = std::move(pieces)};
}

// A complete answer with text content (and usage when `prompt_tokens` is set).
inline Json TextCompletion(const std::string& text, int prompt_tokens = 0,
                           int completion_tokens = 0) {
  Json body{
      {"id", "chatcmpl-1"},
      {"object", "chat.completion"},
      {"choices", Json::array({Json{{"index", 0},
                                    {"message", Json{{"role", "assistant"}, {"content", text}}},
                                    {"finish_reason", "stop"}}})}};
  if (prompt_tokens > 0 || completion_tokens > 0) {
    body["usage"] = Json{{"prompt_tokens", prompt_tokens},
                         {"completion_tokens", completion_tokens},
                         {"total_tokens", prompt_tokens + completion_tokens}};
  }
  return body;
}

struct CallSpec {
  std::string id;
  std::string name;
  std::string args;  // the raw argument text
};

// A complete answer calling tools, with optional text content.
inline Json ToolCompletion(const std::vector<CallSpec>& calls, const Json& content = nullptr) {
  Json list = Json::array();
  for (const CallSpec& c : calls) {
    list.push_back(Json{{"id", c.id},
                        {"type", "function"},
                        {"function", Json{{"name", c.name}, {"arguments", c.args}}}});
  }
  return Json{
      {"choices",
       Json::array({Json{
           {"index", 0},
           {"message", Json{{"role", "assistant"}, {"content", content}, {"tool_calls", list}}},
           {"finish_reason", "tool_calls"}}})}};
}

// A stream chunk whose delta carries `delta`.
inline Json DeltaChunk(const Json& delta) {
  return Json{{"choices", Json::array({Json{{"index", 0}, {"delta", delta}}})}};
}
inline Json TextChunk(const std::string& text) { return DeltaChunk(Json{{"content", text}}); }
inline Json UsageChunk(int prompt, int completion) {
  return Json{{"choices", Json::array()},
              {"usage", Json{{"prompt_tokens", prompt},
                             {"completion_tokens", completion},
                             {"total_tokens", prompt + completion}}}};
}
// A tool-call delta entry.
inline Json CallDelta(int index, const std::string& id, const std::string& name,
                      const std::string& args) {
  Json entry{{"index", index}};
  if (!id.empty()) entry["id"] = id;
  Json fn = Json::object();
  if (!name.empty()) fn["name"] = name;
  if (!args.empty()) fn["arguments"] = args;
  entry["function"] = fn;
  return DeltaChunk(Json{{"tool_calls", Json::array({entry})}});
}

// Anthropic messages.

// A complete message with `content` blocks and usage.
inline Json AnthropicMessage(const Json& content, const std::string& stop_reason = "end_turn",
                             int input_tokens = 0, int output_tokens = 0) {
  return Json{{"id", "msg_1"},
              {"type", "message"},
              {"role", "assistant"},
              {"content", content},
              {"stop_reason", stop_reason},
              {"usage", Json{{"input_tokens", input_tokens}, {"output_tokens", output_tokens}}}};
}
inline Json TextBlock(const std::string& text) { return Json{{"type", "text"}, {"text", text}}; }
inline Json ToolUseBlock(const std::string& id, const std::string& name, const Json& input) {
  return Json{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}};
}

// One event frame as the provider writes it: "event: <type>" and "data: <json>".
inline std::string EventFrame(const Json& event) {
  return "event: " + event.value("type", std::string()) + "\ndata: " + base::Marshal(event) +
         "\n\n";
}
// An event stream of `events`, one piece per event.
inline Reply EventStream(const std::vector<Json>& events) {
  Reply r{.headers = {{"Content-Type", "text/event-stream"}}};
  for (const Json& e : events) r.pieces.push_back(EventFrame(e));
  return r;
}

inline Json MessageStart(int input_tokens = 0) {
  return Json{
      {"type", "message_start"},
      {"message", Json{{"id", "msg_1"},
                       {"role", "assistant"},
                       {"content", Json::array()},
                       {"usage", Json{{"input_tokens", input_tokens}, {"output_tokens", 0}}}}}};
}
inline Json BlockStart(int index, const Json& block) {
  return Json{{"type", "content_block_start"}, {"index", index}, {"content_block", block}};
}
inline Json TextStart(int index) { return BlockStart(index, TextBlock("")); }
inline Json ToolStart(int index, const std::string& id, const std::string& name) {
  return BlockStart(index, ToolUseBlock(id, name, Json::object()));
}
inline Json TextDelta(int index, const std::string& text) {
  return Json{{"type", "content_block_delta"},
              {"index", index},
              {"delta", Json{{"type", "text_delta"}, {"text", text}}}};
}
inline Json JsonDelta(int index, const std::string& piece) {
  return Json{{"type", "content_block_delta"},
              {"index", index},
              {"delta", Json{{"type", "input_json_delta"}, {"partial_json", piece}}}};
}
inline Json BlockStop(int index) { return Json{{"type", "content_block_stop"}, {"index", index}}; }
inline Json MessageDelta(const std::string& stop_reason, int output_tokens = 0) {
  return Json{{"type", "message_delta"},
              {"delta", Json{{"stop_reason", stop_reason}}},
              {"usage", Json{{"output_tokens", output_tokens}}}};
}
inline Json MessageStop() { return Json{{"type", "message_stop"}}; }

// A whole streamed answer with one text block.
inline Reply EventTextStream(const std::vector<std::string>& pieces) {
  std::vector<Json> events{MessageStart(), TextStart(0)};
  for (const std::string& p : pieces) events.push_back(TextDelta(0, p));
  events.push_back(BlockStop(0));
  events.push_back(MessageDelta("end_turn"));
  events.push_back(MessageStop());
  return EventStream(events);
}

// Thread safety: scripting and inspection may happen from any thread while requests arrive.
class FakeProvider {
 public:
  FakeProvider() : server_(Handler()) {
    auto addr = server_.ListenTcp("127.0.0.1:0");
    if (!addr.ok()) throw std::runtime_error(addr.error().Text());
    address_ = *addr;
    auto started = server_.Start();
    if (!started.ok()) throw std::runtime_error(started.error().Text());
  }
  ~FakeProvider() { server_.Close(); }

  // The base URL a client is given: "http://127.0.0.1:<port>/v1".
  std::string BaseURL() const { return "http://" + address_ + "/v1"; }

  void Push(Reply r) {
    std::lock_guard lock(mu_);
    replies_.push_back(std::move(r));
  }

  // Answers every request the script does not cover.
  void SetResponder(std::function<Reply(const Json& body)> responder) {
    std::lock_guard lock(mu_);
    responder_ = std::move(responder);
  }

  std::vector<Json> Bodies() const {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  std::vector<base::http::Headers> Headers() const {
    std::lock_guard lock(mu_);
    return headers_;
  }
  std::vector<std::string> Paths() const {
    std::lock_guard lock(mu_);
    return paths_;
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return bodies_.size();
  }

 private:
  base::http::Handler Handler() {
    return [this](base::http::ResponseWriter& w, base::http::Request& r) {
      Reply reply;
      {
        std::lock_guard lock(mu_);
        auto body = base::Parse(r.body);
        bodies_.push_back(body.ok() ? *body : Json(r.body));
        headers_.push_back(r.headers);
        paths_.push_back(r.path);
        if (!replies_.empty()) {
          reply = std::move(replies_.front());
          replies_.pop_front();
        } else if (responder_) {
          reply = responder_(bodies_.back());
        } else {
          reply = JsonReply(Json{{"error", "no scripted reply"}}, 500);
        }
      }
      if (reply.hang) {
        r.ctx.Wait();
        return;
      }
      for (const auto& [name, value] : reply.headers) w.Header().Set(name, value);
      w.WriteHeader(reply.status);
      for (const std::string& piece : reply.pieces) {
        if (!w.Write(piece).ok() || !w.Flush().ok()) return;
      }
      if (reply.cut) throw std::runtime_error("cut");
    };
  }

  mutable std::mutex mu_;
  std::deque<Reply> replies_;
  std::function<Reply(const Json&)> responder_;
  std::vector<Json> bodies_;
  std::vector<base::http::Headers> headers_;
  std::vector<std::string> paths_;
  base::http::Server server_;
  std::string address_;
};

}  // namespace testing_quorvex
