// Text forms that match what Go programs print, so messages, files and wire values read the same
// as those of the tools this system talks to: `%q` quoting, `%v` of lists and numbers, and
// durations written and read like Go's time.Duration ("1m30s", "1.5h").
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"

namespace base {

// `s` in double quotes with backslash escapes, exactly as Go's strconv.Quote (and `%q`) writes
// it: \a \b \f \n \r \t \v \\ \" for those characters, printable Unicode as is, other ASCII
// control characters as \xhh, other non-printable characters (as Go's unicode.IsPrint decides)
// as \uhhhh or \Uhhhhhhhh, and every byte that is not part of valid UTF-8 as \xhh.
std::string Quote(std::string_view s);

// A floating-point number as Go's `%v` prints it: the fewest digits that read back exactly, in
// exponent form when the decimal exponent is below -4 or at least 6 ("1.5", "123456", "1e+06",
// "1e-05", "+Inf", "NaN"). A float keeps its own shortest digits (0.1f gives "0.1").
std::string FormatFloat(double v);
std::string FormatFloat(float v);

// A list as Go's `%v` prints it: the elements between square brackets separated by blanks,
// "[a b c]"; "[]" when empty. Numbers print as Go prints them (integers of every width,
// including bytes, in decimal; booleans as true/false).
std::string FormatList(const std::vector<std::string>& items);

template <typename T>
requires std::is_arithmetic_v<T> std::string FormatList(const std::vector<T>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    if constexpr (std::is_same_v<T, float>) {
      out += FormatFloat(items[i]);
    } else if constexpr (std::is_floating_point_v<T>) {
      out += FormatFloat(static_cast<double>(items[i]));
    } else if constexpr (std::is_same_v<T, bool>) {
      out += items[i] ? "true" : "false";
    } else if constexpr (std::is_signed_v<T>) {
      out += fmt::format("{}", static_cast<long long>(items[i]));  // int8_t is a number here
    } else {
      out += fmt::format("{}", static_cast<unsigned long long>(items[i]));
    }
  }
  out += ']';
  return out;
}

// `d` as Go's time.Duration.String() writes it: "0s", "1ns", "1.5µs", "250ms", "1.5s", "1m30s",
// "10m0s", "1h0m0s", "-3s". Units below a second use the micro sign U+00B5.
std::string FormatDuration(Duration d);

// Reads a duration as Go's time.ParseDuration does: an optional sign and one or more decimal
// numbers, each with an optional fraction and a unit among "ns", "us", "µs" (U+00B5 or U+03BC),
// "ms", "s", "m", "h"; "0" alone needs no unit. Fails with Go's texts:
//   time: invalid duration "x"
//   time: missing unit in duration "30"
//   time: unknown unit "d" in duration "3d"
// and with the first of these when the value does not fit in a Duration.
Result<Duration> ParseDuration(std::string_view text);

namespace internal {
// The quoting Go's time package uses inside its error texts: double quotes, a backslash before
// `"` and `\`, and every control or non-ASCII byte as \xhh.
std::string TimeQuote(std::string_view s);
}  // namespace internal

}  // namespace base
