/*
 * Formats and parses text following Go's fmt and time conventions. Quoting decodes runes with
 * `DecodeRune`, escapes them by Unicode category and hex-escapes bytes that are not valid UTF-8.
 * Floats are rendered from `std::to_chars` shortest digits in `%v` layout. Durations are written
 * right to left into a fixed buffer, and parsing accumulates unsigned 64-bit magnitudes capped at
 * 2^63 so the most negative duration still fits.
 */
#include "base/format.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>

#include "base/unicode.h"

namespace base {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

void appendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kLowerHex[b >> 4];
  out += kLowerHex[b & 0xF];
}

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  switch (CategoryOf(r)) {
    case GeneralCategory::kZs:
    case GeneralCategory::kZl:
    case GeneralCategory::kZp:
    case GeneralCategory::kCc:
    case GeneralCategory::kCf:
    case GeneralCategory::kCs:
    case GeneralCategory::kCo:
    case GeneralCategory::kCn:
      return false;
    default:
      return true;
  }
}

void appendEscapedRune(std::string& out, char32_t r, std::string_view raw) {
  // Both are printable, so they must be escaped before the printable check copies them unchanged.
  if (r == '"' || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (isPrint(r)) {
    out += raw;
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  // Controls with no named escape use two hex digits: 0x1B becomes "\x1b".
  if (r < ' ' || r == 0x7F) {
    appendHexByte(out, static_cast<unsigned char>(r));
    return;
  }
  const int digits = r < 0x10000 ? 4 : 8;
  out += r < 0x10000 ? "\\u" : "\\U";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += kLowerHex[(r >> shift) & 0xF];
  }
}

// Go's %v of a float: shortest round-trip digits, %e form when the exponent is < -4 or >= 6.
template <typename F>
std::string formatGoFloat(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::array<char, 64> buf{};
  // Scientific form with no precision gives the shortest digits that round-trip; the layout is
  // then rebuilt from its mantissa digits and exponent.
  auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";  // cannot happen with this buffer size
  std::string_view sci(buf.data(), static_cast<size_t>(end - buf.data()));
  // sci is "[-]d[.ddd]e[+-]xx".
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // Exponents keep at least two digits: 1e-5 gives "1e-05" and 1234567.0 gives "1.234567e+06".
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    const int abs_exp = std::abs(exp);
    if (abs_exp < 10) out += '0';
    out += std::to_string(abs_exp);
    return out;
  }
  // 0.00123 is "1.23e-03", so exp is -3: "0.", then two zeros, then "123".
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  const auto int_digits = static_cast<size_t>(exp) + 1;
  // 1200.0 has digits "12" and exp 3, so four integer digits: "12" padded to "1200".
  if (digits.size() <= int_digits) {
    out += digits;
    out.append(int_digits - digits.size(), '0');
    return out;
  }
  // 3.25 has digits "325" and exp 0, so one integer digit: "3.25".
  out.append(digits, 0, int_digits);
  out += '.';
  out.append(digits, int_digits);
  return out;
}

// Writes the fraction v / 10^prec (".12345") without trailing zeros, or nothing when it is zero,
// at the end of buf[0..w); returns the new start and v / 10^prec.
size_t fmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  // Digits are taken from the least significant end, and zeros are dropped until the first nonzero
  // one. With v=1500000 and prec=6, the result is ".5" and v becomes 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t fmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// The magnitude of the smallest int64, so "-9223372036854775808ns" can parse while the positive
// side is limited later.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

// Consumes the leading [0-9]* of `s`; false on overflow past 2^63.
bool leadingInt(std::string_view& s, uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Checked before multiplying so that x*10 cannot wrap; the second check catches the added
    // digit.
    if (x > kMaxMagnitude / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kMaxMagnitude) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes the leading [0-9]* of a fraction; stops gaining precision instead of overflowing.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // After overflow, the remaining digits are still consumed but scale stops growing, so x/scale
    // still approximates the fraction.
    if (overflow) continue;
    if (x > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

uint64_t unitNanos(std::string_view unit) {
  struct Unit {
    std::string_view name;
    uint64_t nanos;
  };
  // No unit is zero nanoseconds, so the zero returned for "not found" cannot be confused with a
  // real unit. The micro unit is accepted in both of its Unicode spellings.
  static constexpr Unit kUnits[] = {
      {"ns", 1},          {"us", 1'000},        {"\u00b5s", 1'000},  // micro sign
      {"\u03bcs", 1'000},                                            // Greek small letter mu
      {"ms", 1'000'000},  {"s", 1'000'000'000}, {"m", 60'000'000'000}, {"h", 3'600'000'000'000},
  };
  for (const Unit& u : kUnits) {
    if (u.name == unit) return u.nanos;
  }
  return 0;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    const auto [r, width] = DecodeRune(s);
    // A correctly encoded U+FFFD is three bytes wide, so only an invalid byte gives width 1 here.
    if (width == 1 && r == kRuneError) {
      appendHexByte(out, static_cast<unsigned char>(s[0]));
    } else {
      appendEscapedRune(out, r, s.substr(0, width));
    }
    s.remove_prefix(width);
  }
  out += '"';
  return out;
}

std::string FormatFloat(double v) { return formatGoFloat(v); }
std::string FormatFloat(float v) { return formatGoFloat(v); }

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

std::string FormatDuration(Duration d) {
  // The longest output, "-2562047h47m16.854775808s", is 25 bytes, which fits in 32.
  std::array<char, 32> arr{};
  char* buf = arr.data();
  size_t w = arr.size();
  const int64_t n = d.count();
  const bool neg = n < 0;
  uint64_t u = static_cast<uint64_t>(n);
  if (neg) u = ~u + 1;  // two's complement magnitude; exact for the minimum value too

  if (u < 1'000'000'000) {
    // Below a second, use smaller units: 1.2ms.
    int prec = 0;
    buf[--w] = 's';
    // Zero is returned directly, so every later branch has a nonzero value to print.
    if (u == 0) return "0s";
    if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      // The buffer is filled from its end, so the two UTF-8 bytes are written in reverse order.
      buf[--w] = '\xb5';  // U+00B5 micro sign, encoded as C2 B5
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    // For 1500000 ns: prec 6 and "m", the fraction ".5" leaves u=1, and the result is "1.5ms".
    w = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // For 3723.5 s: the fraction is ".5" and u becomes 3723; the seconds are 3, then 62 minutes
    // give "2m" and 1 hour, giving "1h2m3.5s".
    w = fmtFrac(buf, w, u, 9);
    // u is now whole seconds.
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, arr.size() - w);
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Error("time: invalid duration " + internal::TimeQuote(orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero (also "+0" or "-0") is the only number accepted without a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();

  uint64_t total = 0;
  while (!s.empty()) {
    // The next character must be [0-9.].
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    const size_t before_int = s.size();
    uint64_t v = 0;
    if (!leadingInt(s, v)) return invalid();
    const bool pre = before_int != s.size();
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t before_frac = s.size();
      leadingFraction(s, f, scale);
      post = before_frac != s.size();
    }
    if (!pre && !post) return invalid();  // no digits, as in ".s"

    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return Error("time: missing unit in duration " + internal::TimeQuote(orig));
    const std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    const uint64_t unit = unitNanos(unit_text);
    if (unit == 0) {
      return Error("time: unknown unit " + internal::TimeQuote(unit_text) + " in duration " +
                   internal::TimeQuote(orig));
    }
    // Checked before multiplying, so the product cannot wrap past 2^63.
    if (v > kMaxMagnitude / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // A double keeps nanosecond accuracy here: f * unit / scale is at most 3.6e12.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return invalid();
    }
    total += v;
    if (total > kMaxMagnitude) return invalid();
  }
  // A negative total may be exactly 2^63; negating it in two's complement gives the int64 minimum,
  // whereas a positive total must stay at or below 2^63-1.
  if (neg) return Duration(static_cast<int64_t>(~total + 1));
  if (total > kMaxMagnitude - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

namespace internal {

// Escapes byte by byte rather than by rune, so any byte at or above 0x80 is hex-escaped: "µs" is
// quoted as "\xc2\xb5s".
std::string TimeQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80 || b < ' ') {
      appendHexByte(out, b);
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace internal
}  // namespace base
