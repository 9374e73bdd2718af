// Error number texts on POSIX systems.
#include <cstring>
#include <string>

#include "base/errno_text.h"

namespace base {
namespace {

// The text of either strerror_r: the GNU one returns it (in `buf` or in static storage), the
// XSI one fills `buf` and returns 0.
[[maybe_unused]] const char* strerrorText(const char* result, const char* /*buf*/) {
  return result;
}
[[maybe_unused]] const char* strerrorText(int rc, const char* buf) {
  return rc == 0 ? buf : nullptr;
}

}  // namespace

std::string ErrnoText(int code) {
#if defined(__GLIBC__)
  // The description alone, from static storage, without "Unknown error" for unknown numbers.
  const char* desc = strerrordesc_np(code);
#else
  char buf[256];
  const char* desc = strerrorText(strerror_r(code, buf, sizeof buf), buf);
#endif
  if (desc == nullptr || *desc == '\0') return "errno " + std::to_string(code);
  std::string text = desc;
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  if (upper(text[0]) && !(text.size() > 1 && upper(text[1]))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace base
