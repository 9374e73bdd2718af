/*
 * Checks a streamed chunk or event as JSON in one pass and picks out only the delta text, handing
 * the payload to the full parse whenever it holds anything this pass might read differently. A
 * Scanner walks the payload recursively and tags each value with a Place, so Member knows which
 * keys matter: for OpenAI it follows root, "choices", the first choice, "delta", "content"; for
 * Anthropic it follows the event, its "delta", and that delta's "type", "text" and "partial_json".
 * Bail only sets full_ and lets the walk go on; once it is set, Scan reports kFull whatever
 * follows. Each Scanner reads its payload once.
 */
#include "quorvex/chunk_scan.h"

#include "base/strings.h"
#include "base/unicode.h"

namespace quorvex::internal {

namespace {

// Where a value sits, as far as the stream readers care.
enum class Place {
  // Values whose keys are never checked; Member reads them without looking at their keys.
  kOther,
  kRoot,        // the chunk
  kChoices,     // the "choices" list
  kChoice,      // its first element
  kDelta,       // that element's "delta"
  kEvent,       // an Anthropic event
  kEventDelta,  // its "delta"
};

// Past this depth Value bails without consuming the value, so the enclosing container meets an
// unexpected character and fails, and Scan reports kFull; recursion never goes deeper than this.
constexpr int kMaxDepth = 512;

// Holds a view of the payload (the payload must outlive it), the read position i_, and the pieces
// captured on the way.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  // Example: {"choices":[{"delta":{"content":"hi"}}]} gives kSimple with "hi"; with no "content"
  // key the content is "".
  ChunkScan RunChunk() {
    switch (Scan(Place::kRoot)) {
      case Outcome::kInvalid:
        return ChunkScan{};
      case Outcome::kFull:
        return ChunkScan{.kind = ChunkScan::kFull};
      case Outcome::kRead:
        break;
    }
    return ChunkScan{.kind = ChunkScan::kSimple, .content = std::move(content_)};
  }

  // Example: {"type":"message_stop"} reads cleanly but is not a content_block_delta, so it comes
  // back kFull and the full parse handles it.
  EventScan RunEvent() {
    switch (Scan(Place::kEvent)) {
      case Outcome::kInvalid:
        return EventScan{};
      case Outcome::kFull:
        return EventScan{.kind = EventScan::kFull};
      case Outcome::kRead:
        break;
    }
    EventScan out{.kind = EventScan::kFull};
    // An event without an index, or one whose index was bailed on, cannot be simple.
    if (event_type_ != "content_block_delta" || !has_index_) return out;
    if (delta_type_ == "text_delta" && has_text_) {
      return EventScan{.kind = EventScan::kSimple, .index = index_, .text = std::move(text_)};
    }
    if (delta_type_ == "input_json_delta" && has_partial_) {
      return EventScan{.kind = EventScan::kSimple,
                       .index = index_,
                       .json_delta = true,
                       .text = std::move(partial_)};
    }
    return out;
  }

 private:
  enum class Outcome { kInvalid, kFull, kRead };

  // One pass over the whole payload, which must be one object.
  Outcome Scan(Place root) {
    // A payload that starts with these three bytes goes to the full parse without being scanned.
    if (s_.starts_with("\xEF\xBB\xBF")) return Outcome::kFull;
    Space();
    // The payload must be an object: an empty payload, an array or a scalar is kInvalid.
    if (i_ >= s_.size() || s_[i_] != '{') return Outcome::kInvalid;
    if (!Value(0, root)) return full_ ? Outcome::kFull : Outcome::kInvalid;
    Space();
    // Any text other than whitespace after the closing brace makes the payload invalid, or kFull
    // if a bail already happened.
    if (i_ != s_.size()) return full_ ? Outcome::kFull : Outcome::kInvalid;
    return full_ ? Outcome::kFull : Outcome::kRead;
  }

  // Skips only JSON's four whitespace characters.
  void Space() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }

  bool Value(int depth, Place place) {
    if (depth > kMaxDepth) return Bail();
    Space();
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{':
        return Object(depth, place);
      case '[':
        return Array(depth, place);
      case '"': {
        std::string_view raw;
        return String(&raw);
      }
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        // Any other leading character is tried as a number, and a stray character fails there.
        return Number();
    }
  }

  bool Literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // Reads JSON integer and fraction forms, e.g. "-0.5". In "01" only the "0" is taken, and the
  // enclosing container then fails on the "1".
  bool Number() {
    const size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (i_ >= s_.size()) return false;
    if (s_[i_] == '0') {
      ++i_;
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
    } else {
      return false;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (i_ >= s_.size() || !IsDigit(s_[i_])) return false;
      while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
    }
    // Bail leaves the 'e' unread, so the container fails on it and Scan reports kFull.
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) return Bail();  // range rules
    // A number longer than 20 characters, sign and point included, is read but bailed on.
    return i_ - start <= 20 || Bail();
  }

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  static bool IsHex(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  // A string; `raw` is its text between the quotes, escapes undecoded.
  bool String(std::string_view* raw) {
    // i_ points at the opening quote; the raw text starts just after it.
    const size_t start = ++i_;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        *raw = s_.substr(start, i_ - start);
        ++i_;
        return true;
      }
      // A raw control character inside a string is not valid JSON.
      if (c < 0x20) return false;
      if (c != '\\') {
        ++i_;
        continue;
      }
      if (i_ + 1 >= s_.size()) return false;
      const char e = s_[i_ + 1];
      if (e == 'u') {
        if (i_ + 6 > s_.size()) return false;
        for (size_t k = i_ + 2; k < i_ + 6; ++k) {
          if (!IsHex(s_[k])) return false;
        }
        i_ += 6;
      } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' ||
                 e == 'r' || e == 't') {
        i_ += 2;
      } else {
        return false;
      }
    }
    // The payload ended before the closing quote.
    return false;
  }

  bool Array(int depth, Place place) {
    ++i_;
    Space();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return true;
    }
    for (size_t n = 0;; ++n) {
      // Only the first element of "choices" is followed; later choices are read as kOther.
      const Place inner = place == Place::kChoices && n == 0 ? Place::kChoice : Place::kOther;
      if (!Value(depth + 1, inner)) return false;
      Space();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == ']') {
        ++i_;
        return true;
      }
      if (s_[i_] != ',') return false;
      ++i_;
    }
  }

  bool Object(int depth, Place place) {
    ++i_;
    Space();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return true;
    }
    // One bit per key of interest (1, 2, 4), used by Once to spot duplicates.
    unsigned seen = 0;  // the keys of interest met at this place
    for (;;) {
      Space();
      if (i_ >= s_.size() || s_[i_] != '"') return false;
      std::string_view key;
      if (!String(&key)) return false;
      Space();
      if (i_ >= s_.size() || s_[i_] != ':') return false;
      ++i_;
      Space();
      if (!Member(depth, place, key, &seen)) return false;
      Space();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == '}') {
        ++i_;
        return true;
      }
      if (s_[i_] != ',') return false;
      ++i_;
    }
  }

  // A key that matters at `place`, or a spelling of one the full parse would also match.
  static bool Folds(std::string_view key, std::string_view name) {
    return base::EqualFoldASCII(key, name);
  }
  // An escaped or non-ASCII key could decode to a key of interest, so Member bails on it.
  static bool Plain(std::string_view key) {
    for (char c : key) {
      if (c == '\\' || static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
  }

  bool Member(int depth, Place place, std::string_view key, unsigned* seen) {
    if (place == Place::kOther) return Value(depth + 1, Place::kOther);
    // The bail only flags the payload; the key is still compared below so that its value is read.
    if (!Plain(key)) Bail();
    switch (place) {
      case Place::kRoot:
        if (key == "choices") return Once(seen, 1) && Value(depth + 1, Place::kChoices);
        // A null "usage" or "error" leaves the chunk simple; any other value needs the full parse.
        if (key == "usage" || key == "error") return NullOrBail(depth);
        // A spelling such as "Choices" bails, because the full parse matches keys without regard
        // to case.
        if (Folds(key, "choices") || Folds(key, "usage") || Folds(key, "error")) Bail();
        return Value(depth + 1, Place::kOther);
      case Place::kChoice:
        if (key == "delta") return Once(seen, 1) && Value(depth + 1, Place::kDelta);
        if (Folds(key, "delta")) Bail();
        return Value(depth + 1, Place::kOther);
      case Place::kDelta:
        if (key == "content") return Once(seen, 1) && Text(depth, &content_, nullptr);
        // A delta that carries tool calls always needs the full parse.
        if (Folds(key, "content") || Folds(key, "tool_calls")) Bail();
        return Value(depth + 1, Place::kOther);
      case Place::kEvent:
        if (key == "type") return Once(seen, 1) && Text(depth, &event_type_, nullptr);
        if (key == "index") return Once(seen, 2) && Index(depth);
        if (key == "delta") return Once(seen, 4) && Value(depth + 1, Place::kEventDelta);
        if (Folds(key, "type") || Folds(key, "index") || Folds(key, "delta")) Bail();
        return Value(depth + 1, Place::kOther);
      case Place::kEventDelta:
        if (key == "type") return Once(seen, 1) && Text(depth, &delta_type_, nullptr);
        if (key == "text") return Once(seen, 2) && Text(depth, &text_, &has_text_);
        if (key == "partial_json") return Once(seen, 4) && Text(depth, &partial_, &has_partial_);
        if (Folds(key, "type") || Folds(key, "text") || Folds(key, "partial_json")) Bail();
        return Value(depth + 1, Place::kOther);
      default:
        return Value(depth + 1, Place::kOther);
    }
  }

  // A key of interest seen a second time: the full parse decides which one counts.
  bool Once(unsigned* seen, unsigned bit) {
    // On a duplicate the bail happens and the value is still read, so reading goes on.
    if ((*seen & bit) != 0) Bail();
    *seen |= bit;
    return true;
  }

  // An event's "index": a plain non-negative integer is kept; anything else is left to the
  // full parse.
  bool Index(int depth) {
    // Reads the value fully, then checks its raw text. "3" is kept; "-1", "1.0" and "\"3\"" bail.
    // The 18-digit limit keeps v below 10^18, so v * 10 cannot overflow int64_t.
    const size_t start = i_;
    if (!Value(depth + 1, Place::kOther)) return false;
    const std::string_view raw = s_.substr(start, i_ - start);
    if (raw.empty() || raw.size() > 18) return Bail();
    int64_t v = 0;
    for (char c : raw) {
      if (!IsDigit(c)) return Bail();
      v = v * 10 + (c - '0');
    }
    index_ = v;
    has_index_ = true;
    return true;
  }

  bool NullOrBail(int depth) {
    // "null" is consumed here; anything after it that does not belong there makes the container
    // fail.
    if (s_.substr(i_, 4) == "null") return Literal("null");
    Bail();
    return Value(depth + 1, Place::kOther);
  }

  // A text value of interest, decoded into `*out` (`*found` set when given); a value of any
  // other kind is read and ignored.
  bool Text(int depth, std::string* out, bool* found) {
    // A value of another kind is skipped, and `found` stays false. For example, a numeric "text"
    // leaves has_text_ unset, so RunEvent returns kFull.
    if (i_ >= s_.size() || s_[i_] != '"') return Value(depth + 1, Place::kOther);
    std::string_view raw;
    if (!String(&raw)) return false;
    if (found != nullptr) *found = true;
    out->clear();
    out->reserve(raw.size());
    for (size_t k = 0; k < raw.size(); ++k) {
      const char c = raw[k];
      if (c != '\\') {
        *out += c;
        continue;
      }
      // String has already checked every escape, so a character always follows the backslash.
      switch (raw[++k]) {
        case 'n':
          *out += '\n';
          break;
        case 't':
          *out += '\t';
          break;
        case 'r':
          *out += '\r';
          break;
        case 'b':
          *out += '\b';
          break;
        case 'f':
          *out += '\f';
          break;
        case 'u':
          // Bails, then skips the four hex digits so that decoding goes on.
          Bail();
          k += 4;
          break;  // the full parse decodes code points
        default:
          *out += raw[k];
          break;  // " \ /
      }
    }
    // Decoding can produce bytes that are not valid UTF-8; such a payload goes to the full parse.
    if (!base::ValidUTF8(*out)) Bail();  // the full parse repairs it
    return true;
  }

  // The chunk needs the full parse; scanning goes on only to tell invalid text apart.
  bool Bail() {
    // Returns true so that callers keep reading.
    full_ = true;
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
  bool full_ = false;
  std::string content_;  // OpenAI: the delta's content
  // Anthropic: the event's type and index, the delta's type and its text or JSON piece.
  std::string event_type_;
  std::string delta_type_;
  std::string text_;
  std::string partial_;
  int64_t index_ = 0;
  bool has_index_ = false;
  bool has_text_ = false;
  bool has_partial_ = false;
};

}  // namespace

ChunkScan ScanChunk(std::string_view payload) { return Scanner(payload).RunChunk(); }

EventScan ScanEvent(std::string_view payload) { return Scanner(payload).RunEvent(); }

}  // namespace quorvex::internal
