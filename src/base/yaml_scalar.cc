/*
 * Turns the text of an unquoted YAML scalar into a typed Json value. ResolvePlainScalar tries the
 * fixed null and boolean spellings first, then an integer through plainInteger, then a decimal
 * float through floatForm and strtod, then the infinity and NaN spellings. If none of these match,
 * it falls back to the text itself.
 */
#include "base/yaml_scalar.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

namespace base {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A whole number in the forms the core schema reads, or nothing.
std::optional<Json> plainInteger(std::string_view text) {
  // Underscores are dropped wherever they appear, so "1_000" reads as 1000.
  std::string digits;
  for (char c : text) {
    if (c != '_') digits += c;
  }
  std::string_view s = digits;
  bool negative = false;
  if (s.starts_with('+') || s.starts_with('-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int radix = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    radix = 8;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    radix = 2;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  // Digits beyond 64 bits give result_out_of_range, so the integer is refused and
  // ResolvePlainScalar then reads the text as a float.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, radix);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMaxSigned = uint64_t{std::numeric_limits<int64_t>::max()};
  if (negative) {
    // The magnitude of the int64 minimum is one more than the int64 maximum, so
    // "-9223372036854775808" is handled on its own. Any larger negative value has no integer form.
    if (value > kMaxSigned + 1) return std::nullopt;
    if (value == kMaxSigned + 1) return Json(std::numeric_limits<int64_t>::min());
    return Json(-static_cast<int64_t>(value));
  }
  // Positive values above the int64 maximum, up to 2^64 - 1, become unsigned.
  if (value > kMaxSigned) return Json(value);
  return Json(static_cast<int64_t>(value));
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool floatForm(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_digits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t frac_digits = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++frac_digits;
    if (int_digits == 0 && frac_digits == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

bool oneOf(std::string_view text, std::initializer_list<std::string_view> spellings) {
  for (std::string_view s : spellings) {
    if (text == s) return true;
  }
  return false;
}

}  // namespace

Json ResolvePlainScalar(std::string_view text) {
  if (oneOf(text, {"", "~", "null", "Null", "NULL"})) return Json(nullptr);
  if (oneOf(text, {"true", "True", "TRUE"})) return Json(true);
  if (oneOf(text, {"false", "False", "FALSE"})) return Json(false);
  // The text cannot be empty here, since "" matched null above. A first character other than a
  // sign, dot or digit cannot start a number, .inf or .nan, so such text is returned at once.
  const char first = text.front();
  if (!(first == '+' || first == '-' || first == '.' || isDigit(first))) return Json(text);
  if (std::optional<Json> integer = plainInteger(text)) return *integer;
  if (floatForm(text)) return Json(std::strtod(std::string(text).c_str(), nullptr));
  std::string_view unsigned_text = text;
  if (first == '+' || first == '-') unsigned_text.remove_prefix(1);
  if (oneOf(unsigned_text, {".inf", ".Inf", ".INF"})) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    return Json(first == '-' ? -kInf : kInf);
  }
  // NaN is compared with the full text, so only the unsigned spellings match and "-.nan" stays
  // text.
  if (oneOf(text, {".nan", ".NaN", ".NAN"})) return Json(std::numeric_limits<double>::quiet_NaN());
  return Json(text);
}

}  // namespace base
