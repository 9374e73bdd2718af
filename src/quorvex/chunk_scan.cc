#include "quorvex/chunk_scan.h"

#include "base/strings.h"
#include "base/unicode.h"

namespace quorvex::internal {

namespace {

// Where a value sits, as far as the stream reader cares.
enum class Place {
  kOther,
  kRoot,     // the chunk
  kChoices,  // the "choices" list
  kChoice,   // its first element
  kDelta,    // that element's "delta"
};

constexpr int kMaxDepth = 512;

class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  ChunkScan Run() {
    ChunkScan out;
    if (s_.starts_with("\xEF\xBB\xBF")) return Full();
    Space();
    if (i_ >= s_.size() || s_[i_] != '{') return out;  // not an object
    if (!Value(0, Place::kRoot)) return full_ ? Full() : out;
    Space();
    if (i_ != s_.size()) return full_ ? Full() : out;
    if (full_) return Full();
    out.kind = ChunkScan::kSimple;
    out.content = std::move(content_);
    return out;
  }

 private:
  static ChunkScan Full() { return ChunkScan{.kind = ChunkScan::kFull}; }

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
        return Number();
    }
  }

  bool Literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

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
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) return Bail();  // range rules
    return i_ - start <= 20 || Bail();
  }

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  static bool IsHex(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  // A string; `raw` is its text between the quotes, escapes undecoded.
  bool String(std::string_view* raw) {
    const size_t start = ++i_;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        *raw = s_.substr(start, i_ - start);
        ++i_;
        return true;
      }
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
    bool seen = false;  // the one key of interest at this place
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
  static bool Plain(std::string_view key) {
    for (char c : key) {
      if (c == '\\' || static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
  }

  bool Member(int depth, Place place, std::string_view key, bool* seen) {
    if (place == Place::kOther) return Value(depth + 1, Place::kOther);
    if (!Plain(key)) Bail();
    switch (place) {
      case Place::kRoot:
        if (key == "choices") return Once(seen) && Value(depth + 1, Place::kChoices);
        if (key == "usage" || key == "error") return NullOrBail(depth);
        if (Folds(key, "choices") || Folds(key, "usage") || Folds(key, "error")) Bail();
        return Value(depth + 1, Place::kOther);
      case Place::kChoice:
        if (key == "delta") return Once(seen) && Value(depth + 1, Place::kDelta);
        if (Folds(key, "delta")) Bail();
        return Value(depth + 1, Place::kOther);
      case Place::kDelta:
        if (key == "content") return Once(seen) && Content(depth);
        if (Folds(key, "content") || Folds(key, "tool_calls")) Bail();
        return Value(depth + 1, Place::kOther);
      default:
        return Value(depth + 1, Place::kOther);
    }
  }

  // A key of interest seen a second time: the full parse decides which one counts.
  bool Once(bool* seen) {
    if (*seen) Bail();
    *seen = true;
    return true;
  }

  bool NullOrBail(int depth) {
    if (s_.substr(i_, 4) == "null") return Literal("null");
    Bail();
    return Value(depth + 1, Place::kOther);
  }

  // The delta's "content": text is kept; anything else is read and ignored.
  bool Content(int depth) {
    if (i_ >= s_.size() || s_[i_] != '"') return Value(depth + 1, Place::kOther);
    std::string_view raw;
    if (!String(&raw)) return false;
    content_.clear();
    content_.reserve(raw.size());
    for (size_t k = 0; k < raw.size(); ++k) {
      const char c = raw[k];
      if (c != '\\') {
        content_ += c;
        continue;
      }
      switch (raw[++k]) {
        case 'n':
          content_ += '\n';
          break;
        case 't':
          content_ += '\t';
          break;
        case 'r':
          content_ += '\r';
          break;
        case 'b':
          content_ += '\b';
          break;
        case 'f':
          content_ += '\f';
          break;
        case 'u':
          Bail();
          k += 4;
          break;  // the full parse decodes code points
        default:
          content_ += raw[k];
          break;  // " \ /
      }
    }
    if (!base::ValidUTF8(content_)) Bail();  // the full parse repairs it
    return true;
  }

  // The chunk needs the full parse; scanning goes on only to tell invalid text apart.
  bool Bail() {
    full_ = true;
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
  bool full_ = false;
  std::string content_;
};

}  // namespace

ChunkScan ScanChunk(std::string_view payload) { return Scanner(payload).Run(); }

}  // namespace quorvex::internal
