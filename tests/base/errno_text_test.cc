/*
 * Checks that ErrnoText renders system error codes as the lowercase messages Go prints, keeps a
 * leading acronym in capitals, and on glibc names a code that has no message by its number.
 */
#include "base/errno_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace base {
namespace {

TEST(ErrnoText, ReadsAsGoPrintsSystemErrors) {
  struct Case {
    int code;
    const char* want;
  };
  const Case kCases[] = {
    {ENOENT, "no such file or directory"},
    {EACCES, "permission denied"},
    {ECONNREFUSED, "connection refused"},
    {EADDRINUSE, "address already in use"},
    {EIO, "input/output error"},
#if defined(__linux__)
    // An acronym at the start keeps its case.
    {EDOTDOT, "RFS specific error"},
#endif
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(ErrnoText(c.code), c.want);
  }
}

#if defined(__GLIBC__)
TEST(ErrnoText, NumbersWithoutATextAreNamedByNumber) {
  EXPECT_EQ(ErrnoText(9999), "errno 9999");
  EXPECT_EQ(ErrnoText(-1), "errno -1");
}
#endif

}  // namespace
}  // namespace base
