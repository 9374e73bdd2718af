/*
 * Checks ExpandEnvRefs, which replaces only braced references with a valid name by the variable's
 * value, or by nothing when the variable is unset, and leaves every malformed or unterminated form
 * as written; LookupEnv marks an unset variable by returning nullopt.
 */
#include "base/env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/scoped_env.h"

namespace base {
namespace {

TEST(ExpandEnvRefs, ReplacesWellFormedReferencesOnly) {
  testing_vesk::ScopedEnv env("ENV_TEST_KEY", "s3cr3t");
  env.Set("ENV_TEST_DOLLAR", "${ENV_TEST_KEY}");
  env.Unset("ENV_TEST_UNSET");
  struct Case {
    const char* in;
    const char* out;
  };
  // The cases show that expansion is a single pass, and that a bare dollar name, an empty name, a
  // name that starts with a digit and a name with a dash are all left untouched.
  const Case kCases[] = {
      {"Bearer ${ENV_TEST_KEY}", "Bearer s3cr3t"},
      {"${ENV_TEST_KEY}:${ENV_TEST_KEY}", "s3cr3t:s3cr3t"},
      {"[${ENV_TEST_UNSET}]", "[]"},
      {"${ENV_TEST_DOLLAR}", "${ENV_TEST_KEY}"},  // values are not expanded again
      {"$ENV_TEST_KEY and ${} and ${1X} and ${A-B}", "$ENV_TEST_KEY and ${} and ${1X} and ${A-B}"},
      {"${ENV_TEST_KEY", "${ENV_TEST_KEY"},
      {"tail ${", "tail ${"},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ExpandEnvRefs(c.in), c.out);
  }
  EXPECT_EQ(LookupEnv("ENV_TEST_KEY"), "s3cr3t");
  EXPECT_EQ(LookupEnv("ENV_TEST_UNSET"), std::nullopt);
}

}  // namespace
}  // namespace base
