/*
 * Implements the codec declared in json.h on top of nlohmann-json. Writing is done by a Writer
 * that walks a value recursively. It sends scalars to small append helpers and lays out arrays and
 * objects compactly or with prefix and indent. Reading first runs PrepareText, which measures
 * nesting and, only when needed, builds a repaired copy of the text. nlohmann's parser then reads
 * that text, and any exception it throws becomes an Error. Line splitting, case-folded key lookup
 * and kind naming are shared templates, and each public overload forwards to them for both Json
 * and OrderedJson.
 */
#include "base/json.h"

#include <charconv>
#include <cstdlib>
#include <exception>

#include "base/strings.h"
#include "base/unicode.h"

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// ---------------------------------------------------------------------------------------------
// Writing

// Appends `s` as a JSON string the way Go's encoder escapes it (HTML-safe).
void AppendQuoted(std::string* out, std::string_view s) {
  out->push_back('"');
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  // Copies the pending run [start, i) of bytes that need no escape in one append; it must run
  // before every escape so output keeps the input's order.
  auto flush = [&] { out->append(s.substr(start, i - start)); };
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // Printable ASCII other than quote, backslash, <, > and & joins the pending run untouched.
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      flush();
      switch (b) {
        case '"':
        case '\\':
          out->push_back('\\');
          out->push_back(static_cast<char>(b));
          break;
        case '\b':
          out->append("\\b");
          break;
        case '\f':
          out->append("\\f");
          break;
        case '\n':
          out->append("\\n");
          break;
        case '\r':
          out->append("\\r");
          break;
        case '\t':
          out->append("\\t");
          break;
        default:
          out->append("\\u00");
          out->push_back(kHex[b >> 4]);
          out->push_back(kHex[b & 0xF]);
      }
      // Moving start past the escaped byte keeps the next flush from copying it again.
      start = ++i;
      continue;
    }
    // A valid non-ASCII rune spans at least two bytes, so a width of 1 here marks a byte that did
    // not decode.
    const DecodedRune d = DecodeRune(s.substr(i));
    if (d.width == 1) {  // an invalid byte
      flush();
      out->append("\\ufffd");
      start = ++i;
      continue;
    }
    if (d.rune == U'\u2028' || d.rune == U'\u2029') {
      flush();
      out->append("\\u202");
      out->push_back(kHex[d.rune & 0xF]);
      i += d.width;
      start = i;
      continue;
    }
    // Valid multibyte runes stay in the pending run and are copied verbatim.
    i += d.width;
  }
  flush();
  out->push_back('"');
}

template <typename Int>
void AppendInteger(std::string* out, Int v) {
  // 24 bytes hold any 64-bit integer (at most 20 digits plus a sign), so the result's error code
  // is not checked.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, res.ptr);
}

// Appends `d` as Go's encoder writes a float64: the shortest digits that read back exactly,
// in plain notation for magnitudes in [1e-6, 1e21), else as d.ddde±X with the exponent's
// leading zero dropped for negative exponents (1e-7, 1.5e+21).
void AppendFloat(std::string* out, double d) {
  if (!std::isfinite(d)) {
    out->append("null");
    return;
  }
  char buf[40];
  // Without a precision, to_chars gives the shortest digits that round-trip; the plain form below
  // is rebuilt from this mantissa and exponent.
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));  // [-]d[.ddd]e±XX[X]
  const size_t e = sci.find('e');
  const double magnitude = std::fabs(d);
  // Zero skips this branch: "0e+00" gives digits "0" and exponent 0, written "0".
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    std::string_view exponent = sci.substr(e + 2);
    // Trims only two-digit negative exponents, so "1e-07" becomes 1e-7; exponents here that are 21
    // or more never start with zero.
    if (sci[e + 1] == '-' && exponent.size() == 2 && exponent[0] == '0') exponent.remove_prefix(1);
    out->append(sci.substr(0, e + 2));
    out->append(exponent);
    return;
  }
  size_t pos = 0;
  if (sci[0] == '-') {
    out->push_back('-');
    pos = 1;
  }
  // The mantissa digits without the point: -123.45 is "-1.2345e+02", giving digits "12345" and exp
  // 2.
  std::string digits(1, sci[pos]);
  if (e > pos + 1) digits.append(sci.substr(pos + 2, e - pos - 2));  // after the point
  int exp = 0;
  std::from_chars(sci.data() + e + 2, sci.data() + sci.size(), exp);
  if (sci[e + 1] == '-') exp = -exp;
  // 0.00125 is "1.25e-03": "0." then two zeros then "125".
  if (exp < 0) {
    out->append("0.");
    out->append(static_cast<size_t>(-exp - 1), '0');
    out->append(digits);
    return;
  }
  // Digits before the point: with "12345" and exp 2, whole is 3, giving 123.45. With 1500
  // ("1.5e+03") whole is 4 and zeros pad "15" to 1500; 3.0 becomes 3.
  const auto whole = static_cast<size_t>(exp) + 1;
  if (digits.size() <= whole) {
    out->append(digits);
    out->append(whole - digits.size(), '0');
    return;
  }
  out->append(digits, 0, whole);
  out->push_back('.');
  out->append(digits, whole);
}

// Appends bytes as a standard base64 string, as Go writes a []byte.
void AppendBase64(std::string* out, const std::vector<std::uint8_t>& bytes) {
  out->push_back('"');
  out->append(
      Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  out->push_back('"');
}

// prefix_ and indent_ are views, so the caller's strings must outlive the Writer; Encode uses one
// within a single expression.
template <typename J>
class Writer {
 public:
  // Compact when `pretty` is false; otherwise laid out with `prefix` and `indent`.
  Writer(std::string* out, bool pretty, std::string_view prefix, std::string_view indent)
      : out_(out), pretty_(pretty), prefix_(prefix), indent_(indent) {}

  // depth is the nesting level and only decides indentation; discarded values are written as null.
  void Write(const J& v, size_t depth) {
    using Type = nlohmann::detail::value_t;
    switch (v.type()) {
      case Type::null:
      case Type::discarded:
        out_->append("null");
        return;
      case Type::boolean:
        out_->append(v.template get<bool>() ? "true" : "false");
        return;
      case Type::number_integer:
        AppendInteger(out_, v.template get<std::int64_t>());
        return;
      case Type::number_unsigned:
        AppendInteger(out_, v.template get<std::uint64_t>());
        return;
      case Type::number_float:
        AppendFloat(out_, v.template get<double>());
        return;
      case Type::string:
        AppendQuoted(out_, v.template get_ref<const std::string&>());
        return;
      case Type::binary:
        AppendBase64(out_, v.get_binary());
        return;
      case Type::array:
        WriteArray(v, depth);
        return;
      case Type::object:
        WriteObject(v, depth);
        return;
    }
  }

 private:
  // With indent "  ", pretty [1,2] becomes "[\n  1,\n  2\n]"; an empty array stays "[]" with no
  // line break inside.
  void WriteArray(const J& v, size_t depth) {
    if (v.empty()) {
      out_->append("[]");
      return;
    }
    out_->push_back('[');
    bool first = true;
    for (const J& item : v) {
      if (!first) out_->push_back(',');
      first = false;
      Newline(depth + 1);
      Write(item, depth + 1);
    }
    Newline(depth);
    out_->push_back(']');
  }

  void WriteObject(const J& v, size_t depth) {
    if (v.empty()) {
      out_->append("{}");
      return;
    }
    out_->push_back('{');
    bool first = true;
    // Members come in the value's iteration order: sorted keys for Json, insertion order for
    // OrderedJson. Keys are escaped like strings.
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out_->push_back(',');
      first = false;
      Newline(depth + 1);
      AppendQuoted(out_, it.key());
      out_->append(pretty_ ? ": " : ":");
      Write(it.value(), depth + 1);
    }
    Newline(depth);
    out_->push_back('}');
  }

  // Compact output gets nothing here; because the prefix follows each newline, the first line has
  // none.
  void Newline(size_t depth) {
    if (!pretty_) return;
    out_->push_back('\n');
    out_->append(prefix_);
    for (size_t i = 0; i < depth; ++i) out_->append(indent_);
  }

  std::string* out_;
  bool pretty_;
  std::string_view prefix_;
  std::string_view indent_;
};

template <typename J>
std::string Encode(const J& v, bool pretty, std::string_view prefix, std::string_view indent) {
  std::string out;
  Writer<J>(&out, pretty, prefix, indent).Write(v, 0);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reading

// The value of four hex digits at `at`, or -1.
int Hex4(std::string_view s, size_t at) {
  // Returns -1 for fewer than four characters left or a non-hex digit; -1 is never a surrogate, so
  // callers can test it directly.
  if (at + 4 > s.size()) return -1;
  int v = 0;
  const auto res = std::from_chars(s.data() + at, s.data() + at + 4, v, 16);
  if (res.ec != std::errc() || res.ptr != s.data() + at + 4) return -1;
  return v;
}

bool IsHighSurrogate(int u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(int u) { return u >= 0xDC00 && u <= 0xDFFF; }

enum class Prepared { kClean, kRepaired, kTooDeep };

// One lexical pass over raw JSON text before nlohmann sees it: measures nesting and, where Go's
// decoder would read a replacement character, writes one into `*repaired` (each invalid UTF-8
// byte becomes U+FFFD; a \u escape of an unpaired surrogate inside a string becomes \ufffd).
// `*repaired` is only written when something needed repairing.
Prepared PrepareText(std::string_view in, std::string* repaired) {
  // Counts brackets outside strings only; an unmatched closer never takes it below zero, and the
  // parser reports that.
  size_t depth = 0;
  bool in_string = false;
  bool repairing = false;
  size_t copied = 0;  // bytes of `in` already carried into *repaired
  // On the first repair it starts *repaired, then copies the untouched span since the last repair
  // plus the replacement, so a clean text never touches *repaired.
  auto replace = [&](size_t at, size_t len, std::string_view with) {
    if (!repairing) {
      repaired->clear();
      repaired->reserve(in.size() + 16);
      repairing = true;
    }
    repaired->append(in.substr(copied, at - copied));
    repaired->append(with);
    copied = at + len;
  };
  size_t i = 0;
  while (i < in.size()) {
    const char c = in[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      const DecodedRune d = DecodeRune(in.substr(i));
      // An invalid byte is replaced wherever it appears, inside or outside strings, by the encoded
      // replacement character itself rather than an escape.
      if (d.width == 1) replace(i, 1, "\uFFFD");
      i += d.width;
    } else if (!in_string) {
      if (c == '"') in_string = true;
      // The 1001st bracket still open returns kTooDeep before nlohmann recurses at all.
      if ((c == '[' || c == '{') && ++depth > kMaxJsonDepth) return Prepared::kTooDeep;
      if ((c == ']' || c == '}') && depth > 0) --depth;
      ++i;
    } else if (c == '"') {
      in_string = false;
      ++i;
    } else if (c != '\\') {
      ++i;
    } else if (i + 1 < in.size() && in[i + 1] == 'u') {
      const int u = Hex4(in, i + 2);
      if (IsHighSurrogate(u) && i + 7 < in.size() && in[i + 6] == '\\' && in[i + 7] == 'u' &&
          IsLowSurrogate(Hex4(in, i + 8))) {
        i += 12;  // a valid pair
      } else if (IsHighSurrogate(u) || IsLowSurrogate(u)) {
        // Only this half is replaced; a following escape is examined on its own in the next
        // iteration.
        replace(i, 6, "\\ufffd");
        i += 6;
      } else {
        i += 2;  // the hex digits are plain characters
      }
    } else {
      // Skipping two bytes keeps an escaped quote from being taken as the string's end.
      i += 2;  // a one-character escape; a malformed one is left for the parser to report
    }
  }
  if (!repairing) return Prepared::kClean;
  // The tail after the last repair completes the copy.
  repaired->append(in.substr(copied));
  return Prepared::kRepaired;
}

// "invalid JSON at line 1, column 5: syntax error ..." from nlohmann's
// "[json.exception.parse_error.101] parse error at line 1, column 5: syntax error ...".
std::string ParseErrorText(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    const size_t close = what.find("] ");
    // Drops the bracketed exception id and the space after it.
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  constexpr std::string_view kParseError = "parse error";
  if (what.starts_with(kParseError)) {
    what.remove_prefix(kParseError.size());
    return "invalid JSON" + std::string(what);
  }
  return "invalid JSON: " + std::string(what);
}

template <typename J>
Result<J> ParseImpl(std::string_view text) {
  std::string repaired;
  switch (PrepareText(text, &repaired)) {
    case Prepared::kTooDeep:
      return Error("invalid JSON: nesting deeper than " + std::to_string(kMaxJsonDepth) +
                   " levels");
    case Prepared::kRepaired:
      // text now views the local copy, which lives until this function returns and so through the
      // parse below.
      text = repaired;
      break;
    case Prepared::kClean:
      break;
  }
  try {
    // The parse throws on malformed input; the catch turns that into an Error value.
    return J::parse(text.data(), text.data() + text.size());
  } catch (const std::exception& e) {
    return Error(ParseErrorText(e.what()));
  }
}

bool IsBlank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

template <typename J>
JsonLines<J> ParseLinesImpl(std::string_view buffer) {
  JsonLines<J> result;
  while (!buffer.empty()) {
    const size_t newline = buffer.find('\n');
    const std::string_view line = buffer.substr(0, newline);
    // A last line without "\n" is taken whole. For "x\n\n{}", "x" counts as skipped, the blank
    // line is passed over and {} is kept.
    buffer.remove_prefix(newline == std::string_view::npos ? buffer.size() : newline + 1);
    // A lone "\r" line counts as blank.
    if (IsBlank(line)) continue;
    Result<J> value = ParseImpl<J>(line);
    if (!value.ok()) {
      ++result.skipped;
      continue;
    }
    result.values.push_back(std::move(value).value());
  }
  return result;
}

template <typename J>
const J* FindKeyImpl(const J& object, std::string_view key) {
  // An exact match always wins. Otherwise the loop keeps the last folded match: in a Json object
  // holding "ID" and "id", a search for "Id" returns "id", which sorts later.
  if (!object.is_object()) return nullptr;
  const auto exact = object.find(key);
  if (exact != object.end()) return &*exact;
  const J* folded = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFold(it.key(), key)) folded = &it.value();
  }
  return folded;
}

template <typename J>
std::string KindNameImpl(const J& v) {
  switch (v.type()) {
    case nlohmann::detail::value_t::null:
      return "null";
    case nlohmann::detail::value_t::boolean:
      return "bool";
    case nlohmann::detail::value_t::number_integer:
    case nlohmann::detail::value_t::number_unsigned:
    case nlohmann::detail::value_t::number_float:
      return "number";
    case nlohmann::detail::value_t::string:
      return "string";
    case nlohmann::detail::value_t::array:
      return "array";
    case nlohmann::detail::value_t::object:
      return "object";
    case nlohmann::detail::value_t::binary:
      return "binary";
    // Discarded values fall through to the generic word "value".
    case nlohmann::detail::value_t::discarded:
      break;
  }
  return "value";
}

}  // namespace

// pretty is false, so the empty prefix and indent are never used.
std::string Marshal(const Json& v) { return Encode(v, false, "", ""); }
std::string Marshal(const OrderedJson& v) { return Encode(v, false, "", ""); }

std::string MarshalIndent(const Json& v, std::string_view prefix, std::string_view indent) {
  return Encode(v, true, prefix, indent);
}
std::string MarshalIndent(const OrderedJson& v, std::string_view prefix, std::string_view indent) {
  return Encode(v, true, prefix, indent);
}

Result<Json> Parse(std::string_view text) { return ParseImpl<Json>(text); }
Result<OrderedJson> ParseOrdered(std::string_view text) { return ParseImpl<OrderedJson>(text); }

JsonLines<Json> ParseLines(std::string_view buffer) { return ParseLinesImpl<Json>(buffer); }
JsonLines<OrderedJson> ParseLinesOrdered(std::string_view buffer) {
  return ParseLinesImpl<OrderedJson>(buffer);
}

const Json* FindKey(const Json& object, std::string_view key) { return FindKeyImpl(object, key); }
const OrderedJson* FindKey(const OrderedJson& object, std::string_view key) {
  return FindKeyImpl(object, key);
}

std::string JsonTypeError::Text() const {
  // For got "string", want "int" and path "a.b": json: cannot unmarshal string into field "a.b" of
  // type int.
  std::string text = "json: cannot unmarshal " + got + " into ";
  text += path.empty() ? "value" : "field \"" + path + "\"";
  return text + " of type " + want;
}

namespace json_internal {

std::string KindName(const Json& v) { return KindNameImpl(v); }
std::string KindName(const OrderedJson& v) { return KindNameImpl(v); }

Error TypeError(std::string got, std::string want) {
  // The payload starts with an empty path; PrefixPath fills it as the error passes outward through
  // ReadField.
  JsonTypeError payload{std::move(got), std::move(want), ""};
  return Error(payload.Text()).WithPayload(std::move(payload));
}

Error PrefixPath(const Error& err, std::string_view key) {
  const JsonTypeError* inner = err.As<JsonTypeError>();
  // Only a type error as produced above is re-pathed; one wrapped by a record's decoder keeps
  // its own text.
  if (inner == nullptr || err.Text() != inner->Text()) return err;
  JsonTypeError payload = *inner;
  // Each enclosing ReadField prepends its key: inner path "b" under key "a" becomes "a.b", so the
  // outermost key ends up first.
  payload.path = inner->path.empty() ? std::string(key) : std::string(key) + "." + inner->path;
  return Error(payload.Text()).WithPayload(std::move(payload));
}

}  // namespace json_internal
}  // namespace base
