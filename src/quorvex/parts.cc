// Content parts and the part emitter, which turns the neutral message list into what goes on
// the wire: parts become the dialect's blocks (OpenAI tool media move into a following user
// message), the private keys of tool results are removed, and large payloads are left to be
// spliced into the encoded request.

#include "quorvex/parts.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/random.h"
#include "base/strings.h"
#include "quorvex/internal.h"

namespace quorvex {

namespace {

// The standard alphabet with '+' and '/'. The URL-safe '-' and '_' are not in it, so text that
// uses them fails DecodedSize and PlainBase64.
constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A reverse lookup from byte to symbol value, with -1 for every byte outside the alphabet, '='
// included. It is built at compile time.
constexpr std::array<int8_t, 256> Base64Table() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (size_t i = 0; i < kBase64Alphabet.size(); ++i) {
    table[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
  }
  return table;
}
constexpr std::array<int8_t, 256> kBase64 = Base64Table();

// The decoded size of standard base64 text (with padding; line ends are allowed and skipped),
// or nothing when the text is not valid.
std::optional<size_t> DecodedSize(std::string_view text) {
  // Counts symbols and '=' separately. A symbol after any padding, or any byte outside the
  // alphabet, makes the text invalid. Padding is required: "QUI" fails the multiple-of-four check.
  // "QUJD" gives 3 bytes, "QUI=" gives 2 (tail 3 → 2) and "QQ==" gives 1 (tail 2 → 1). A single
  // leftover symbol can encode no whole byte, so a tail of 1 is rejected, and empty text gives 0.
  size_t symbols = 0;
  size_t padding = 0;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    if (padding > 0 || kBase64[c] < 0) return std::nullopt;
    ++symbols;
  }
  if (padding > 2 || (symbols + padding) % 4 != 0) return std::nullopt;
  const size_t tail = symbols % 4;
  if (tail == 1) return std::nullopt;
  return symbols / 4 * 3 + (tail == 0 ? 0 : tail - 1);
}

// Whether `text` is base64 that JSON encoding writes unchanged (no line ends, no escapes).
bool PlainBase64(std::string_view text) {
  // Checks only the character set, not the padding layout, and empty text passes. It guards
  // Payloads::Put: only text that the JSON encoder writes byte for byte can be swapped for a token
  // and spliced back in afterwards.
  return std::all_of(text.begin(), text.end(), [](char ch) {
    return ch == '=' || kBase64[static_cast<unsigned char>(ch)] >= 0;
  });
}

// A base64 data URL's media type and payload.
struct DataURL {
  std::string_view mime_type;
  std::string_view data;
};

// The "data:" scheme and the ";base64" mark match case-insensitively. The media type ends at the
// first ';', so "data:image/png;charset=x;base64,AAAA" gives "image/png" and "AAAA". Both results
// are views into url.
std::optional<DataURL> SplitDataURL(std::string_view url) {
  if (url.size() < 5 || !base::EqualFoldASCII(url.substr(0, 5), "data:")) return std::nullopt;
  const size_t comma = url.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view meta = url.substr(5, comma - 5);
  constexpr std::string_view kBase64Mark = ";base64";
  if (meta.size() < kBase64Mark.size() ||
      !base::EqualFoldASCII(meta.substr(meta.size() - kBase64Mark.size()), kBase64Mark)) {
    return std::nullopt;
  }
  meta.remove_suffix(kBase64Mark.size());
  return DataURL{.mime_type = meta.substr(0, meta.find(';')), .data = url.substr(comma + 1)};
}

// A part as the emitter reads it: the large fields are views into the message list (or into a
// `ContentPart`), which outlives the view.
struct PartView {
  // text, data and url are views, so building a PartView copies no payload; the Json or
  // ContentPart it reads must stay unchanged while the view is used.
  std::string type;
  std::string_view text;
  std::string mime_type;
  std::string_view data;
  std::string_view url;
  std::string name;

  static PartView Of(const ContentPart& p) {
    return PartView{.type = p.type,
                    .text = p.text,
                    .mime_type = p.mime_type,
                    .data = p.data,
                    .url = p.url,
                    .name = p.name};
  }

  // The inline base64 payload: the data, or a data URL's payload.
  std::string_view Inline() const {
    if (!data.empty()) return data;
    if (std::optional<DataURL> d = SplitDataURL(url)) return d->data;
    return {};
  }
  bool IsDataURL() const { return data.empty() && SplitDataURL(url).has_value(); }
  // The media type, or a data URL's when the part names none.
  std::string Mime() const {
    if (!mime_type.empty() || !data.empty()) return mime_type;
    if (std::optional<DataURL> d = SplitDataURL(url)) return std::string(d->mime_type);
    return mime_type;
  }
  // Remote URLs and invalid base64 both count as 0 bytes, so size limits never reject them.
  int64_t Bytes() const {
    std::optional<size_t> n = DecodedSize(Inline());
    return n ? static_cast<int64_t>(*n) : 0;
  }
};

// The PartError rides along as payload, so callers can branch on its kind ("size", "both",
// "neither", "mime") instead of parsing the text.
base::Error MakePartError(std::string kind, std::string msg) {
  PartError pe{.kind = std::move(kind), .msg = std::move(msg)};
  return base::Error(pe.Text()).WithPayload(std::move(pe));
}

base::Error SizeError(int64_t bytes, int64_t limit) {
  return MakePartError("size", "part is " + std::to_string(bytes) + " decoded bytes, over the " +
                                   std::to_string(limit) + " byte limit");
}

// Everything but the size; the size check needs a pass over the payload.
base::Result<void> ValidateShape(const PartView& p) {
  if (p.type == "text") return base::Ok();
  const std::string kind = base::Quote(p.type);
  if (!p.data.empty() && !p.url.empty()) {
    return MakePartError("both",
                         "a " + kind + " part carries both data and url — exactly one is allowed");
  }
  if (p.data.empty() && p.url.empty()) {
    return MakePartError(
        "neither", "a " + kind + " part carries neither data nor url — exactly one is required");
  }
  if (p.Mime().empty()) return MakePartError("mime", "a " + kind + " part needs a mimeType");
  return base::Ok();
}

// Copies the string; a missing or non-string value gives "".
std::string TextField(const Json& obj, std::string_view key) {
  const Json* v = base::FindKey(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// The view points into the Json string, which must stay unchanged while the view is used.
std::string_view ViewField(const Json& obj, std::string_view key) {
  const Json* v = base::FindKey(obj, key);
  if (v == nullptr || !v->is_string()) return {};
  return v->get_ref<const std::string&>();
}

bool IsPartType(std::string_view type) {
  return type == "text" || type == "image" || type == "audio" || type == "file";
}

// `value` read as parts, as views into it.
std::optional<std::vector<PartView>> PartViewsOf(const Json& value) {
  if (!value.is_array() || value.empty()) return std::nullopt;
  std::vector<PartView> parts;
  parts.reserve(value.size());
  for (const Json& element : value) {
    if (!element.is_object()) return std::nullopt;
    PartView p{.type = TextField(element, "type")};
    if (!IsPartType(p.type)) return std::nullopt;
    p.text = ViewField(element, "text");
    p.mime_type = TextField(element, "mimeType");
    p.data = ViewField(element, "data");
    p.url = ViewField(element, "url");
    p.name = TextField(element, "name");
    parts.push_back(std::move(p));
  }
  return parts;
}

}  // namespace

std::string UnsupportedPartError::Text() const {
  return "quorvex: the " + base::Quote(style) + " style has no block for a " +
         base::Quote(part_type) + " part (" + (mime_type.empty() ? "no mime type" : mime_type) +
         ")";
}

int64_t PartBytes(const ContentPart& part) { return PartView::Of(part).Bytes(); }

// A summary for logs that never includes payload bytes or URL text. Text shows its length, a
// remote URL shows only its declared type, and inline data shows its media type and decoded size.
std::string PartString(const ContentPart& part) {
  if (part.type == "text") return "{type:text, chars:" + std::to_string(part.text.size()) + "}";
  const PartView view = PartView::Of(part);
  if (!part.url.empty() && !view.IsDataURL()) {
    return "{type:" + part.type + ", mimeType:" + part.mime_type + ", url}";
  }
  return "{type:" + part.type + ", mimeType:" + view.Mime() +
         ", bytes:" + std::to_string(view.Bytes()) + "}";
}

std::string DescribePart(const ContentPart& part) {
  const PartView view = PartView::Of(part);
  return part.type + " (" + view.Mime() + ", " + std::to_string(view.Bytes()) + " bytes)";
}

// Shape errors come first. A limit below 1 turns the size check off, and text parts are never
// size-checked.
base::Result<void> ValidatePart(const ContentPart& part, int64_t limit) {
  const PartView view = PartView::Of(part);
  RETURN_IF_ERROR(ValidateShape(view));
  if (part.type == "text" || limit < 1) return base::Ok();
  const int64_t bytes = view.Bytes();
  if (bytes > limit) return SizeError(bytes, limit);
  return base::Ok();
}

std::optional<MediaInfo> LookupMedia(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string ext = base::ToLowerASCII(path.substr(dot + 1));
  struct Entry {
    std::string_view ext, mime, type;
  };
  static constexpr Entry kTable[] = {
      {"png", "image/png", "image"},   {"jpg", "image/jpeg", "image"},
      {"jpeg", "image/jpeg", "image"}, {"gif", "image/gif", "image"},
      {"webp", "image/webp", "image"}, {"pdf", "application/pdf", "file"},
      {"mp3", "audio/mpeg", "audio"},  {"wav", "audio/wav", "audio"},
  };
  for (const Entry& e : kTable) {
    if (ext == e.ext)
      return MediaInfo{.mime_type = std::string(e.mime), .type = std::string(e.type)};
  }
  return std::nullopt;
}

ContentPart EncodeBytes(std::string_view bytes, std::string_view mime_type, std::string_view type) {
  ContentPart part{.type = std::string(type), .mime_type = std::string(mime_type)};
  std::string& out = part.data;
  // Four output characters per started group of three bytes: 5 bytes give (5+2)/3*4 = 8
  // characters.
  out.resize((bytes.size() + 2) / 3 * 4);
  size_t o = 0;
  size_t i = 0;
  const auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out[o++] = kBase64Alphabet[v >> 18 & 63];
    out[o++] = kBase64Alphabet[v >> 12 & 63];
    out[o++] = kBase64Alphabet[v >> 6 & 63];
    out[o++] = kBase64Alphabet[v & 63];
  }
  // A leftover single byte gives two symbols and "==", and two bytes give three symbols and "=".
  // This matches the padding DecodedSize requires.
  if (const size_t rest = bytes.size() - i; rest > 0) {
    const uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out[o++] = kBase64Alphabet[v >> 18 & 63];
    out[o++] = kBase64Alphabet[v >> 12 & 63];
    out[o++] = rest == 2 ? kBase64Alphabet[v >> 6 & 63] : '=';
    out[o++] = '=';
  }
  return part;
}

// Owning copies of what PartViewsOf reads, so the result does not depend on value staying alive.
std::optional<std::vector<ContentPart>> PartsOf(const Json& value) {
  std::optional<std::vector<PartView>> views = PartViewsOf(value);
  if (!views) return std::nullopt;
  std::vector<ContentPart> parts;
  parts.reserve(views->size());
  for (const PartView& v : *views) {
    parts.push_back(ContentPart{.type = v.type,
                                .text = std::string(v.text),
                                .mime_type = v.mime_type,
                                .data = std::string(v.data),
                                .url = std::string(v.url),
                                .name = v.name});
  }
  return parts;
}

namespace internal {

// ---------------------------------------------------------------------------------------------
// Payloads

Payloads Payloads::Enabled() {
  Payloads p;
  base::Result<std::string> nonce = base::RandomHex(16);
  if (nonce.ok()) p.nonce_ = "qvx" + *nonce;
  return p;
}

// The trailing '.' ends each token, so the token for index 1 is not found inside the token for
// index 10.
std::string Payloads::Token(size_t i) const { return nonce_ + "-" + std::to_string(i) + "."; }

// The payload is replaced by a numbered token only when a nonce exists, the data is at least
// kMinBytes and PlainBase64 holds. Only a view is stored, so the data must outlive Splice.
std::string Payloads::Put(std::string_view prefix, std::string_view data) {
  std::string out(prefix);
  if (nonce_.empty() || data.size() < kMinBytes || !PlainBase64(data)) {
    out.append(data);
    return out;
  }
  out += Token(data_.size());
  data_.push_back(data);
  return out;
}

// Each token is looked up once in the encoded body. The final size is summed first so the output
// grows only once, and the spots are sorted because body rewrites may reorder fields. Text between
// tokens is copied as it stands.
std::string Payloads::Splice(std::string encoded) const {
  struct Spot {
    size_t at;
    size_t token_size;
    std::string_view data;
  };
  std::vector<Spot> spots;
  size_t size = encoded.size();
  for (size_t i = 0; i < data_.size(); ++i) {
    const std::string token = Token(i);
    const size_t at = encoded.find(token);
    if (at == std::string::npos) continue;  // dropped by a body rewrite
    spots.push_back(Spot{.at = at, .token_size = token.size(), .data = data_[i]});
    size += data_[i].size() - token.size();
  }
  if (spots.empty()) return encoded;
  std::sort(spots.begin(), spots.end(), [](const Spot& a, const Spot& b) { return a.at < b.at; });
  std::string out;
  out.reserve(size);
  size_t from = 0;
  for (const Spot& s : spots) {
    out.append(encoded, from, s.at - from);
    out.append(s.data);
    from = s.at + s.token_size;
  }
  out.append(encoded, from, std::string::npos);
  return out;
}

// ---------------------------------------------------------------------------------------------
// The emitter

namespace {

// kStrict parts come from message content and fail when no block fits. kLenient parts come from
// tool results and get a text placeholder. Both behaviours yield to an explicit "text" or "error"
// policy.
enum class Strictness { kStrict, kLenient };

class Emitter {
 public:
  // A zero or negative max_part_bytes means no size cap. payloads must outlive the emitter because
  // Put stores views into the messages.
  Emitter(const ClientOptions& opts, Payloads& payloads)
      : anthropic_(opts.style == kStyleAnthropic),
        cap_(opts.max_part_bytes > 0 ? opts.max_part_bytes : 0),
        policy_(opts.on_unsupported_part),
        payloads_(payloads) {}

  // The blocks of `parts`, one per part, in order.
  base::Result<Json> Blocks(const std::vector<PartView>& parts, Strictness strictness) {
    Json blocks = Json::array();
    for (const PartView& p : parts) {
      ASSIGN_OR_RETURN(Json block, Block(p, strictness));
      blocks.push_back(std::move(block));
    }
    return blocks;
  }

  bool anthropic() const { return anthropic_; }

 private:
  // Shape errors always fail, whatever the strictness. Only oversize parts and parts without a
  // dialect block are passed to Degrade.
  base::Result<Json> Block(const PartView& p, Strictness strictness) {
    RETURN_IF_ERROR(ValidateShape(p));
    if (p.type != "text" && cap_ > 0) {
      const int64_t bytes = p.Bytes();
      if (bytes > cap_) return Degrade(p, SizeError(bytes, cap_), strictness);
    }
    std::optional<Json> block = anthropic_ ? AnthropicBlock(p) : OpenAIBlock(p);
    if (!block) {
      UnsupportedPartError ue{.part_type = p.type,
                              .mime_type = p.Mime(),
                              .style = std::string(anthropic_ ? kStyleAnthropic : kStyleOpenAI)};
      return Degrade(p, base::Error(ue.Text()).WithPayload(ue), strictness);
    }
    return std::move(*block);
  }

  // Policy "text" always substitutes a placeholder and "error" never does; any other policy,
  // including empty, substitutes only in lenient mode. An 1200-byte "audio/ogg" part becomes
  // "[unsupported audio part (audio/ogg, 1200 bytes)]".
  base::Result<Json> Degrade(const PartView& p, const base::Error& err, Strictness strictness) {
    const bool replace =
        policy_ == "text" || (policy_ != "error" && strictness == Strictness::kLenient);
    if (!replace) return err;
    if (!warned_) {
      warned_ = true;
      base::Logf("[quorvex] {} — replaced with a text placeholder", err.Text());
    }
    return Text("[unsupported " + p.type + " part (" + p.Mime() + ", " + std::to_string(p.Bytes()) +
                " bytes)]");
  }

  static Json Text(std::string text) { return Json{{"type", "text"}, {"text", std::move(text)}}; }

  // The prefix is always written literally; only the base64 payload after it may become a splice
  // token.
  std::string DataURL(const PartView& p) {
    return payloads_.Put("data:" + p.Mime() + ";base64,", p.Inline());
  }

  // The media types each dialect's blocks take; a part of another type has no block (the
  // provider would refuse the whole request).
  static bool ImageType(std::string_view mime) {
    return mime == "image/png" || mime == "image/jpeg" || mime == "image/gif" ||
           mime == "image/webp";
  }

  // Images may be inline or remote. Files must be inline PDFs and audio must be inline mp3 or wav,
  // so a remote file or audio part gets no block. Media types are compared in lowercase.
  std::optional<Json> OpenAIBlock(const PartView& p) {
    if (p.type == "text") return Text(std::string(p.text));
    const bool inline_data = !p.data.empty() || p.IsDataURL();
    const std::string mime = base::ToLowerASCII(p.Mime());
    if (p.type == "image" && !ImageType(mime)) return std::nullopt;
    if (p.type == "file" && mime != "application/pdf") return std::nullopt;
    if (p.type != "image" && p.type != "file") {
      const std::string format = AudioFormat(mime);
      if (format != "mp3" && format != "wav") return std::nullopt;
    }
    if (p.type == "image") {
      std::string url = inline_data ? DataURL(p) : std::string(p.url);
      return Json{{"type", "image_url"}, {"image_url", Json{{"url", std::move(url)}}}};
    }
    if (!inline_data) return std::nullopt;
    if (p.type == "file") {
      return Json{{"type", "file"},
                  {"file", Json{{"filename", p.name.empty() ? "file" : p.name},
                                {"file_data", DataURL(p)}}}};
    }
    return Json{{"type", "input_audio"},
                {"input_audio", Json{{"data", payloads_.Put("", p.Inline())},
                                     {"format", AudioFormat(base::ToLowerASCII(p.Mime()))}}}};
  }

  // Only images of the four image types and PDF or plain-text files get blocks, and audio never
  // does. Inline payloads become base64 sources, and remote URLs are passed through as url
  // sources.
  std::optional<Json> AnthropicBlock(const PartView& p) {
    if (p.type == "text") return Text(std::string(p.text));
    const std::string mime = base::ToLowerASCII(p.Mime());
    std::string kind;
    if (p.type == "image" && ImageType(mime)) kind = "image";
    if (p.type == "file" && (mime == "application/pdf" || mime == "text/plain")) kind = "document";
    if (kind.empty()) return std::nullopt;
    Json source;
    if (!p.data.empty() || p.IsDataURL()) {
      source = Json{
          {"type", "base64"}, {"media_type", p.Mime()}, {"data", payloads_.Put("", p.Inline())}};
    } else {
      source = Json{{"type", "url"}, {"url", std::string(p.url)}};
    }
    return Json{{"type", std::move(kind)}, {"source", std::move(source)}};
  }

  // Expects a lowercased type. Known aliases map to "mp3" or "wav", and anything else is returned
  // without its "audio/" prefix: "audio/ogg" gives "ogg", which OpenAIBlock then refuses.
  static std::string AudioFormat(std::string_view mime) {
    if (mime == "audio/mp3" || mime == "audio/mpeg") return "mp3";
    if (mime == "audio/wav" || mime == "audio/wave" || mime == "audio/x-wav") return "wav";
    if (mime.starts_with("audio/")) mime.remove_prefix(6);
    return std::string(mime);
  }

  bool anthropic_;
  int64_t cap_;
  std::string policy_;
  Payloads& payloads_;
  bool warned_ = false;  // the placeholder warning goes out once per request
};

bool HasParts(const Json& v) { return v.is_object() && v.contains("parts"); }

// True when some message has private "parts", has a content array that reads as a part list, or
// holds a block with "parts". When it is false, EmitMessages returns the list unchanged.
bool NeedsConversion(const Json& messages) {
  for (const Json& m : messages) {
    if (!m.is_object()) continue;
    if (m.contains("parts")) return true;
    const Json* content = base::FindKey(m, "content");
    if (content == nullptr || !content->is_array()) continue;
    if (PartViewsOf(*content)) return true;
    for (const Json& block : *content) {
      if (block.is_object() && block.contains("parts")) return true;
    }
  }
  return false;
}

std::string RoleOf(const Json& m) { return m.is_object() ? TextField(m, "role") : std::string(); }

// A copy of `m` without the private keys.
Json WithoutPrivate(const Json& m) {
  Json copy = m;
  copy.erase("parts");
  copy.erase("name");
  return copy;
}

// Tool messages keep their place, and their media is collected and sent as one user message after
// the run of tool messages.
base::Result<Json> EmitOpenAI(Emitter& e, const Json& messages) {
  Json wire = Json::array();
  Json carried = Json::array();
  auto flush = [&] {
    if (carried.empty()) return;
    wire.push_back(Json{{"role", "user"}, {"content", std::move(carried)}});
    carried = Json::array();
  };
  for (const Json& m : messages) {
    const std::string role = RoleOf(m);
    // The collected media is flushed before any non-tool message, so the user message follows the
    // last tool message of the run.
    if (role != "tool") flush();
    if (role == "tool" && m.contains("parts")) {
      Json copy = WithoutPrivate(m);
      // Parts that do not read as a part list leave the copy with its original content; only the
      // private keys are removed.
      std::optional<std::vector<PartView>> parts = PartViewsOf(m["parts"]);
      if (parts) {
        std::vector<PartView> texts;
        std::vector<PartView> media;
        for (PartView& p : *parts) (p.type == "text" ? texts : media).push_back(std::move(p));
        if (!texts.empty()) {
          // The tool message's own content always leads as the first text block, even when it is
          // empty.
          std::vector<PartView> all{PartView{.type = "text", .text = ViewField(m, "content")}};
          for (PartView& p : texts) all.push_back(std::move(p));
          ASSIGN_OR_RETURN(copy["content"], e.Blocks(all, Strictness::kLenient));
        }
        if (!media.empty()) {
          // A header line names the tool and call id, so the carried media can be matched to the
          // tool message it came from.
          carried.push_back(Json{{"type", "text"},
                                 {"text", "Output of tool " + TextField(m, "name") + " (" +
                                              TextField(m, "tool_call_id") + "):"}});
          ASSIGN_OR_RETURN(Json blocks, e.Blocks(media, Strictness::kLenient));
          for (Json& b : blocks) carried.push_back(std::move(b));
        }
      }
      wire.push_back(std::move(copy));
      continue;
    }
    const Json* content = m.is_object() ? base::FindKey(m, "content") : nullptr;
    std::optional<std::vector<PartView>> parts =
        content != nullptr ? PartViewsOf(*content) : std::nullopt;
    if (!parts) {
      wire.push_back(m);
      continue;
    }
    Json copy = Json::object();
    // All keys except content are copied, found by address, so the large content array is not
    // copied only to be replaced.
    for (const auto& [key, value] : m.items()) {
      if (&value != content) copy[key] = value;
    }
    ASSIGN_OR_RETURN(copy["content"], e.Blocks(*parts, Strictness::kStrict));
    wire.push_back(std::move(copy));
  }
  flush();
  return wire;
}

// Message-level part lists are emitted strictly. Blocks with private parts, such as tool results,
// are rebuilt leniently, with their own content leading only when non-empty. A message with no
// such block is passed through as it stands.
base::Result<Json> EmitAnthropic(Emitter& e, const Json& messages) {
  Json wire = Json::array();
  for (const Json& m : messages) {
    const Json* content = m.is_object() ? base::FindKey(m, "content") : nullptr;
    if (content == nullptr || !content->is_array()) {
      wire.push_back(m);
      continue;
    }
    if (std::optional<std::vector<PartView>> parts = PartViewsOf(*content)) {
      Json copy = Json::object();
      for (const auto& [key, value] : m.items()) {
        if (&value != content) copy[key] = value;
      }
      ASSIGN_OR_RETURN(copy["content"], e.Blocks(*parts, Strictness::kStrict));
      wire.push_back(std::move(copy));
      continue;
    }
    bool changed = false;
    Json blocks = Json::array();
    for (const Json& block : *content) {
      if (!HasParts(block)) {
        blocks.push_back(block);
        continue;
      }
      changed = true;
      Json copy = WithoutPrivate(block);
      std::optional<std::vector<PartView>> parts = PartViewsOf(block["parts"]);
      if (parts) {
        std::vector<PartView> all;
        if (std::string_view own = ViewField(block, "content"); !own.empty()) {
          all.push_back(PartView{.type = "text", .text = own});
        }
        for (PartView& p : *parts) all.push_back(std::move(p));
        ASSIGN_OR_RETURN(copy["content"], e.Blocks(all, Strictness::kLenient));
      }
      blocks.push_back(std::move(copy));
    }
    if (!changed) {
      wire.push_back(m);
      continue;
    }
    Json copy = Json::object();
    for (const auto& [key, value] : m.items()) {
      if (&value != content) copy[key] = value;
    }
    copy["content"] = std::move(blocks);
    wire.push_back(std::move(copy));
  }
  return wire;
}

}  // namespace

// A non-list, or a list with nothing to convert, is returned as it stands; otherwise the dialect
// is chosen from the client's style.
base::Result<Json> EmitMessages(const ClientCore& c, const Json& messages, Payloads& payloads) {
  if (!messages.is_array() || !NeedsConversion(messages)) return messages;
  Emitter e(c.opts, payloads);
  return e.anthropic() ? EmitAnthropic(e, messages) : EmitOpenAI(e, messages);
}

}  // namespace internal
}  // namespace quorvex
