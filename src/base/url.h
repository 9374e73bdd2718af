// Pieces of URLs built from text.
#pragma once

#include <string>
#include <string_view>

namespace base {

// `s` made safe to place in a URL query, as Go's url.QueryEscape: the ASCII letters, digits and
// "-_.~" stay, a blank becomes "+", and every other byte (UTF-8 bytes included) becomes %XX
// with upper-case hex digits. "a b&c=d/é" gives "a+b%26c%3Dd%2F%C3%A9".
std::string QueryEscape(std::string_view s);

}  // namespace base
