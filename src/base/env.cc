/*
 * Reads environment variables and expands "${NAME}" references in text, each looked up once with
 * `LookupEnv`.
 */
#include "base/env.h"

#include <algorithm>
#include <cstdlib>

namespace base {
namespace {

bool isNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

}  // namespace

std::optional<std::string> LookupEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());  // NOLINT(concurrency-mt-unsafe)
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string ExpandEnvRefs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // Text between references is copied as is; when no "${" is left, the tail is appended after
    // the loop.
    const size_t ref = text.find("${", i);
    if (ref == std::string_view::npos) break;
    out.append(text.substr(i, ref - i));
    size_t end = ref + 2;
    if (end < text.size() && isNameStart(text[end])) {
      while (end < text.size() && isNameChar(text[end])) ++end;
    }
    // An empty or malformed name stays literal. "${1}" and "${A" are both copied unchanged, and
    // scanning resumes right after the "${".
    if (end == ref + 2 || end >= text.size() || text[end] != '}') {
      out.append(text.substr(ref, 2));
      i = ref + 2;
      continue;
    }
    out += LookupEnv(std::string(text.substr(ref + 2, end - ref - 2))).value_or("");
    i = end + 1;
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

}  // namespace base
