// What a plain YAML scalar (one written without quotes and without a tag) stands for, under the
// YAML 1.2 core schema that Go's yaml.v3 follows. YAML readers such as yaml-cpp hand such
// scalars over as text and leave typing to the caller; this is that typing, in one place.
//
// Unlike YAML 1.1, only true and false (also True, TRUE, False, FALSE) are booleans: yes, no,
// on, off, y and n stay text.
#pragma once

#include <string_view>

#include "base/json.h"

namespace base {

// The value of the plain scalar `text`:
//   - null for "", "~", "null", "Null" and "NULL";
//   - a boolean for the six spellings above;
//   - an integer for decimal, 0x, 0o and 0b numbers, and octal with a leading zero, with an
//     optional sign and "_" between digits (a signed integer where it fits, else unsigned);
//   - a floating number for "1.5", ".5", "1e3", "-.inf", ".nan" and the like, and for integers
//     too large for 64 bits;
//   - the text itself for anything else.
Json ResolvePlainScalar(std::string_view text);

}  // namespace base
