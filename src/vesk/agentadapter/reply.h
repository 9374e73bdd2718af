// What a coding-agent program answers, read back into the model's answer: the OpenAI assistant
// message between <openai_response> tags (answer text or tool calls), the prompt that asks for
// it, and the calls a program tried to make with its own tools, turned into calls of the tools
// the caller offers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "quorvex/inprocess.h"

namespace vesk::agentadapter {

// "agentadapter: reply is not an OpenAI assistant message": wrapped by every reason a reply is
// refused.
const base::Error& ErrNotAssistant();

struct ParsedReply {
  std::string content;  // the answer text; empty when there are tool calls
  std::vector<quorvex::InProcessToolCall> tool_calls;
};

// Reads a reply: the inside of the first <openai_response …>…</openai_response> pair (else the
// whole text), the JSON object in a fenced code block or the text itself, and in it an assistant
// message (also inside `choices[0].message`), or the older envelope with `kind`. Every failure
// wraps `ErrNotAssistant()` and says what to fix, for the repair prompt. Tool-call arguments
// must be a JSON object, or a string holding one.
base::Result<ParsedReply> ParseReply(std::string_view text);

// The request prompt: the request body (JSON text) and the instructions; for a repair also the
// rejected reply and why it was refused.
struct Rejected {
  base::Error reason;
  std::string reply;
};
std::string RequestPrompt(std::string_view body, const std::optional<Rejected>& rejected);

// `text` with every run of white space made one blank, quoted (double quotes, backslash escapes
// for quotes, backslashes, control characters and invalid bytes); when longer than 2·n bytes,
// the first n and the last n bytes quoted each, joined by " … ".
std::string ClipEnds(std::string_view text, size_t n);

// A call a program tried to make with its own tools.
struct NativeCall {
  std::string id;
  std::string tool;
  std::string kind;
  base::Json input;  // an object
};

// The native calls that match an offered tool (read, glob, grep, bash), as calls of that tool
// with the id "native-<id>"; the rest are dropped.
std::vector<quorvex::InProcessToolCall> TranslateNativeCalls(
    const std::vector<NativeCall>& calls, const std::vector<std::string>& offered);

}  // namespace vesk::agentadapter
