/*
 * Turns a coding-agent program's text reply into a ParsedReply, and builds the prompt that asks
 * for that reply. ParseReply narrows the text with objectText: it takes the tagged part, then a
 * fenced block, then a bare object. It then decodes the object, steps into `choices[0].message`
 * when that is present, and picks assistantForm or envelopeForm; both share readToolCalls and
 * readArguments. Every refusal goes through refused, so it wraps ErrNotAssistant and its reason
 * can be fed back through RequestPrompt's rejected section. TranslateNativeCalls maps calls made
 * with the program's own tools onto offered tool names through translate.
 */
#include "vesk/agentadapter/reply.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/strings.h"

namespace vesk::agentadapter {

using base::Json;

namespace {

// A rejected reply longer than this is quoted by its two ends in the repair prompt: more of it
// helps no program find its mistake, and prompts given as an argument have to fit the
// system's limit for one argument.
constexpr size_t kMaxQuotedReply = size_t{32} << 10;

// Appended after the request in every prompt; it spells out the tags and message shapes that
// taggedPattern and assistantForm accept, so a change to the format here has to match the parser.
constexpr std::string_view kInstructions =
    "<instructions>\n"
    "Answer that request as the model. Reply with ONLY the assistant message object, inside "
    "<openai_response> tags, and no prose outside them:\n"
    "\n"
    "<openai_response>\n"
    "{\"role\":\"assistant\",\"content\":\"your answer here\"}\n"
    "</openai_response>\n"
    "\n"
    "Rules:\n"
    "- The CALLER executes the functions in the request's \"tools\" — you cannot run them "
    "yourself, and you must NOT use any tools of your own to do the task.\n"
    "- To call functions, put them in the message:\n"
    "  {\"role\":\"assistant\",\"content\":null,\"tool_calls\":[{\"type\":\"function\","
    "\"function\":{\"name\":\"NAME\",\"arguments\":{...}}}]}\n"
    "- Count your brackets: every { and [ you open must be closed before </openai_response>.\n"
    "- \"content\" is plain prose or null — NEVER structured data. Data a function takes goes in "
    "that call's \"arguments\". Describing a call in \"content\" does nothing; it is not a call.\n"
    "- Put ALL independently runnable calls in one array. Never guess a value that must come "
    "from another call's result — make the prerequisite call first and wait for it.\n"
    "- The request's \"messages\" already contain every call you have made and its result. Never "
    "repeat a call whose result is already there; use the result.\n"
    "- Finish with a content-only message once the work is done.\n"
    "</instructions>\n"
    "\n";

// Shared by both reply patterns: Latin-1 makes each byte one character, so `.` and `[^>]` step
// over any byte instead of failing the match on bad UTF-8.
RE2::Options byteOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);  // replies may hold invalid UTF-8
  o.set_log_errors(false);
  return o;
}

// Compiled on first use and held through a pointer that is never deleted, so no destructor runs at
// exit. Group 1 is everything between the first opening tag (attributes allowed by `[^>]*`) and
// the nearest closing tag, because `.*?` is lazy and `(?s)` lets it span lines.
const RE2& taggedPattern() {
  static const RE2* const re =
      new RE2(R"((?s)<openai_response[^>]*>(.*?)</openai_response>)", byteOptions());
  return *re;
}

// A fence, optionally marked json, around text from the first `{` to the last `}` that is followed
// by a closing fence; the greedy `.*` lets the object hold nested braces.
const RE2& fencedPattern() {
  static const RE2* const re = new RE2(R"((?s)```(?:json)?\s*(\{.*\})\s*```)", byteOptions());
  return *re;
}

// Prefixes the reason with ErrNotAssistant's text and wraps it, so callers can test for
// ErrNotAssistant while the message names the specific problem, e.g. "…: tool_calls must be an
// array, got object".
base::Error refused(const std::string& why) {
  return base::Error::Wrapping(ErrNotAssistant().Text() + ": " + why, ErrNotAssistant());
}

// The kind of a decoded JSON value, for messages.
std::string typeName(const Json* v) {
  // A missing member (nullptr) reports as "null", the same as a JSON null.
  if (v == nullptr || v->is_null()) return "null";
  if (v->is_object()) return "object";
  if (v->is_array()) return "array";
  if (v->is_string()) return "string";
  if (v->is_boolean()) return "bool";
  // Integers and floats both fall through to "number".
  return "number";
}

// Returns a pointer into `obj`, valid while `obj` lives; nullptr when `obj` is not an object or
// lacks the key, so callers may pass any JSON value.
const Json* member(const Json& obj, std::string_view key) {
  const std::string k(key);
  if (!obj.is_object() || !obj.contains(k)) return nullptr;
  return &obj.at(k);
}

// Absent, non-string and empty-string values all give "", which callers treat as "not given".
std::string stringMember(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : "";
}

// The arguments of call `i`: an object, or a string holding one; absent means none.
base::Result<Json> readArguments(const Json& fn, size_t i) {
  const Json* args = member(fn, "arguments");
  // "arguments" is preferred; "args" is only a fallback when the first is absent.
  if (args == nullptr) args = member(fn, "args");
  if (args == nullptr || args->is_null()) return Json::object();
  if (args->is_object()) return *args;
  if (!args->is_string()) {
    return refused("tool_calls[" + std::to_string(i) + "] arguments must be a JSON object, got " +
                   typeName(args));
  }
  const std::string& text = args->get_ref<const std::string&>();
  // A blank or whitespace-only string also counts as no arguments.
  if (base::TrimSpace(text).empty()) return Json::object();
  // The string is parsed only to check that it holds a JSON object; parse errors go into the
  // refusal text.
  base::Result<Json> parsed = base::Parse(text);
  if (!parsed.ok()) {
    return refused("tool_calls[" + std::to_string(i) + "] arguments are not valid JSON (" +
                   parsed.error().Text() + ")");
  }
  if (!parsed->is_object()) {
    return refused("tool_calls[" + std::to_string(i) + "] arguments must be a JSON object, got " +
                   typeName(&*parsed));
  }
  return *args;
}

// An absent or null list gives no calls rather than an error. The first bad entry refuses the
// whole reply, so no partial list is ever returned.
base::Result<std::vector<quorvex::InProcessToolCall>> readToolCalls(const Json& msg) {
  std::vector<quorvex::InProcessToolCall> calls;
  const Json* list = member(msg, "tool_calls");
  if (list == nullptr || list->is_null()) return calls;
  if (!list->is_array()) return refused("tool_calls must be an array, got " + typeName(list));
  for (size_t i = 0; i < list->size(); ++i) {
    const Json& entry = (*list)[i];
    if (!entry.is_object())
      return refused("tool_calls[" + std::to_string(i) + "] is not an object");
    const Json* fn = member(entry, "function");
    // Accepts both the nested shape `{"function":{"name":…,"arguments":…}}` and a flat entry such
    // as `{"name":"read","arguments":{…}}`.
    const Json& part = fn != nullptr && fn->is_object() ? *fn : entry;
    std::string name = stringMember(part, "name");
    if (name.empty()) return refused("tool_calls[" + std::to_string(i) + "] has no function name");
    ASSIGN_OR_RETURN(Json args, readArguments(part, i));
    // The id is always taken from the entry itself, not from "function"; a missing id gives "".
    calls.push_back({.id = stringMember(entry, "id"), .name = std::move(name), .arguments = args});
  }
  return calls;
}

// The JSON object text of a reply, or the failure.
base::Result<std::string_view> objectText(std::string_view text) {
  re2::StringPiece inside;
  // The tags only narrow the search; without them the whole text is searched, e.g.
  // "<openai_response>{…}</openai_response>" becomes "{…}".
  if (RE2::PartialMatch(text, taggedPattern(), &inside)) text = inside;
  re2::StringPiece fenced;
  // A fenced object wins over the bare text.
  if (RE2::PartialMatch(text, fencedPattern(), &fenced)) return std::string_view(fenced);
  const std::string_view trimmed = base::TrimSpace(text);
  // Only the first and last characters are checked; e.g. "Sure: {…}" is refused because it does
  // not start with '{'. Whether the object is valid is left to the JSON parse.
  if (trimmed.starts_with('{') && trimmed.ends_with('}')) return trimmed;
  return refused("no json object found — expected one inside <openai_response> tags");
}

// Tool calls take precedence: once any call is read, "content" is ignored entirely.
base::Result<ParsedReply> assistantForm(const Json& msg) {
  ASSIGN_OR_RETURN(std::vector<quorvex::InProcessToolCall> calls, readToolCalls(msg));
  if (!calls.empty()) return ParsedReply{.tool_calls = std::move(calls)};
  const Json* content = member(msg, "content");
  if (content == nullptr) return refused("object has neither content nor tool_calls");
  if (content->is_null()) {
    return refused("content is null and tool_calls is empty — say something or call something");
  }
  if (!content->is_string()) {
    return refused("content must be a plain string, got " + typeName(content) +
                   " — structured data belongs in a tool call's arguments");
  }
  // Whitespace-only content counts as empty.
  if (base::TrimSpace(content->get_ref<const std::string&>()).empty()) {
    return refused("content is empty and tool_calls is empty");
  }
  return ParsedReply{.content = content->get<std::string>()};
}

// Unlike assistantForm, an empty "answer" string is accepted. Any kind other than "answer" is
// valid only together with tool calls.
base::Result<ParsedReply> envelopeForm(const Json& msg, const std::string& kind) {
  ASSIGN_OR_RETURN(std::vector<quorvex::InProcessToolCall> calls, readToolCalls(msg));
  if (!calls.empty()) return ParsedReply{.tool_calls = std::move(calls)};
  if (kind != "answer") return refused("kind=" + base::Quote(kind) + " with no tool_calls");
  const Json* answer = member(msg, "answer");
  if (answer == nullptr || !answer->is_string()) {
    return refused("answer must be a plain string, got " + typeName(answer));
  }
  return ParsedReply{.content = answer->get<std::string>()};
}

// Empty values are skipped, so optional keys are left out rather than set to "".
void put(Json& args, const char* key, const std::string& value) {
  if (!value.empty()) args[key] = value;
}

// The first non-empty string among `keys` of `input`.
std::string firstString(const Json& input, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    std::string v = stringMember(input, key);
    if (!v.empty()) return v;
  }
  return "";
}

// Tool and kind are compared in lower case, and the checks run in order, so tool "read" with kind
// "search" becomes a read. A missing required field gives nullopt and the call is dropped. The id
// is "native-" followed by the call's id, e.g. "7" becomes "native-7".
std::optional<quorvex::InProcessToolCall> translate(const NativeCall& call) {
  const std::string tool = base::ToLowerASCII(call.tool);
  const std::string kind = base::ToLowerASCII(call.kind);
  const Json& in = call.input;
  const std::string id = "native-" + call.id;
  if (tool == "read" || kind == "read") {
    // "filePath" is preferred, then "path", then "file".
    std::string path = firstString(in, {"filePath", "path", "file"});
    if (path.empty()) return std::nullopt;
    return quorvex::InProcessToolCall{.id = id, .name = "read", .arguments = Json{{"path", path}}};
  }
  if (tool == "glob") {
    std::string pattern = stringMember(in, "pattern");
    if (pattern.empty()) return std::nullopt;
    Json args{{"pattern", pattern}};
    put(args, "path", stringMember(in, "path"));
    return quorvex::InProcessToolCall{.id = id, .name = "glob", .arguments = std::move(args)};
  }
  // A listing becomes a glob of "*" under the given path, so it is kept only when "glob" is
  // offered.
  if (tool == "list") {
    std::string path = stringMember(in, "path");
    if (path.empty()) return std::nullopt;
    return quorvex::InProcessToolCall{
        .id = id, .name = "glob", .arguments = Json{{"pattern", "*"}, {"path", path}}};
  }
  if (tool == "grep" || kind == "search") {
    std::string pattern = stringMember(in, "pattern");
    if (pattern.empty()) return std::nullopt;
    Json args{{"pattern", pattern}};
    put(args, "path", stringMember(in, "path"));
    put(args, "include", stringMember(in, "include"));
    return quorvex::InProcessToolCall{.id = id, .name = "grep", .arguments = std::move(args)};
  }
  if (kind == "execute" || tool == "bash") {
    std::string command = stringMember(in, "command");
    if (command.empty()) return std::nullopt;
    return quorvex::InProcessToolCall{
        .id = id, .name = "bash", .arguments = Json{{"command", command}}};
  }
  return std::nullopt;
}

}  // namespace

// Allocated once and never destroyed, so every call returns a reference to the same object.
const base::Error& ErrNotAssistant() {
  static const base::Error* err =
      new base::Error("agentadapter: reply is not an OpenAI assistant message");
  return *err;
}

base::Result<ParsedReply> ParseReply(std::string_view text) {
  ASSIGN_OR_RETURN(std::string_view object, objectText(text));
  base::Result<Json> parsed = base::Parse(object);
  if (!parsed.ok()) return refused("invalid json (" + parsed.error().Text() + ")");
  if (!parsed->is_object()) return refused("invalid json (not an object)");
  const Json* msg = &*parsed;
  // Only the first choice is used, and only when its "message" is an object; otherwise the
  // top-level object itself is read.
  if (const Json* choices = member(*msg, "choices");
      choices != nullptr && choices->is_array() && !choices->empty() && (*choices)[0].is_object()) {
    if (const Json* inner = member((*choices)[0], "message");
        inner != nullptr && inner->is_object()) {
      msg = inner;
    }
  }
  const Json* kind = member(*msg, "kind");
  const Json* role = member(*msg, "role");
  // The envelope is chosen only when "kind" is a string and "role" is absent or null, e.g.
  // {"kind":"answer","answer":"hi"}; {"role":"assistant","kind":"x","content":"hi"} goes to
  // assistantForm.
  if (kind == nullptr || !kind->is_string() || (role != nullptr && !role->is_null())) {
    return assistantForm(*msg);
  }
  return envelopeForm(*msg, kind->get<std::string>());
}

std::string RequestPrompt(std::string_view body, const std::optional<Rejected>& rejected) {
  constexpr std::string_view kOpening =
      "You are the model serving an OpenAI-compatible endpoint. Below is a real request to POST "
      "/v1/chat/completions, exactly as it arrived.\n\n"
      "<openai_request endpoint=\"/v1/chat/completions\">\n";
  constexpr std::string_view kClosing = "\n</openai_request>\n\n";
  std::string prompt;
  // Only a capacity hint; the extra 512 bytes allow for the repair section's fixed text and the
  // reason.
  prompt.reserve(kOpening.size() + body.size() + kClosing.size() + kInstructions.size() +
                 (rejected ? rejected->reply.size() + 512 : 0));
  prompt.append(kOpening).append(body).append(kClosing).append(kInstructions);
  if (!rejected) return prompt;

  // The reply is trimmed before it is measured, so surrounding whitespace does not count toward
  // the limit.
  std::string_view reply = base::TrimSpace(rejected->reply);
  std::string clipped;
  // With kMaxQuotedReply at 32768, half is 16384; a 40000-byte reply keeps its first and last
  // 16384 bytes around "[… 7232 bytes left out …]".
  if (reply.size() > kMaxQuotedReply) {
    const size_t half = kMaxQuotedReply / 2;
    clipped = std::string(reply.substr(0, half)) + "\n[… " +
              std::to_string(reply.size() - 2 * half) + " bytes left out …]\n" +
              std::string(reply.substr(reply.size() - half));
    reply = clipped;
  }
  prompt.append("\n<previous_attempt_rejected>\n")
      .append("Your previous reply to THIS request could not be parsed: ")
      .append(rejected->reason.Text())
      .append("\n\n")
      .append("It was:\n")
      .append(reply)
      .append("\n\n")
      .append("Send the corrected <openai_response> now. Do not explain the correction.\n")
      .append("</previous_attempt_rejected>\n");
  return prompt;
}

// Fields splits on white space and Join puts single blanks back, so runs collapse and leading and
// trailing white space disappear. The limit is counted on the collapsed text before quoting, e.g.
// with n=3, "a  bcdefg" collapses to "a bcdefg" (8 > 6), which gives the quoted "a b" and the
// quoted "efg" joined by " … ".
std::string ClipEnds(std::string_view text, size_t n) {
  const std::string collapsed = base::Join(base::Fields(text), " ");
  if (collapsed.size() <= 2 * n) return base::Quote(collapsed);
  return base::Quote(std::string_view(collapsed).substr(0, n)) + " … " +
         base::Quote(std::string_view(collapsed).substr(collapsed.size() - n));
}

std::vector<quorvex::InProcessToolCall> TranslateNativeCalls(
    const std::vector<NativeCall>& calls, const std::vector<std::string>& offered) {
  // Offered names are compared after translation, so the offered list must hold the translated
  // name, e.g. "glob" for a native list call.
  const std::set<std::string> names(offered.begin(), offered.end());
  std::vector<quorvex::InProcessToolCall> out;
  for (const NativeCall& call : calls) {
    // Inputs that are not objects are skipped before translate sees them; the kept calls stay in
    // their input order.
    if (!call.input.is_object()) continue;
    std::optional<quorvex::InProcessToolCall> translated = translate(call);
    if (translated && names.contains(translated->name)) out.push_back(std::move(*translated));
  }
  return out;
}

}  // namespace vesk::agentadapter
