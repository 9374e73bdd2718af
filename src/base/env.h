// Reading the process environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

// The value of the environment variable `name`, or nothing when it is not set.
std::optional<std::string> LookupEnv(const std::string& name);

// `text` with every reference "${NAME}" replaced by the value of the environment variable NAME
// (the empty text when it is not set). NAME is an ASCII letter or "_" followed by letters,
// digits or "_"; anything else, an unclosed "${" among them, stays as written. Values are
// inserted as they are, never expanded again.
//
// The result may hold secrets (an API key in a header): keep it out of logs and error texts.
std::string ExpandEnvRefs(std::string_view text);

}  // namespace base
