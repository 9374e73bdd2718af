/*
 * Covers Error, which carries a text, an optional cause and typed payloads, and Result, which
 * holds either a value or an Error. Wrap puts a context in front of the text and keeps the cause
 * chain; Is compares identity rather than text, and As finds payloads anywhere along the chain.
 * The ASSIGN_OR_RETURN and RETURN_IF_ERROR macros are tested for passing errors and values on, for
 * acting as one statement under an unbraced if, and for leaving the target untouched on error.
 * Death tests check that reading the wrong side of a Result aborts with the error text.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace base {
namespace {

using testing_vesk::ErrorIs;
using testing_vesk::HasValue;
using testing_vesk::IsOk;

struct ExitInfo {
  int code;
};

// Each Wrap puts its prefix and a colon before the cause's text, so two wraps give three segments,
// and Is follows the chain down to root.
TEST(Error, WrapAppendsCauseTextAndKeepsItInspectable) {
  Error root("exit status 1");
  Error wrapped = Wrap(Wrap(root, "hux [window list --json]"), "refresh");
  EXPECT_EQ(wrapped.Text(), "refresh: hux [window list --json]: exit status 1");
  EXPECT_TRUE(wrapped.Is(root));
  EXPECT_FALSE(wrapped.Is(Error("exit status 1")));  // same text, other error
  ASSERT_TRUE(wrapped.Cause().has_value());
  EXPECT_EQ(wrapped.Cause()->Cause()->Text(), "exit status 1");
  EXPECT_FALSE(root.Cause().has_value());
}

// WithHttpStatus and WithPayload attach data without changing the text, and the sentinel itself
// carries neither; outer still finds both through its cause.
TEST(Error, PayloadsAreFoundThroughWrappingAndKeepIdentity) {
  Error sentinel("not found");
  Error with = WithHttpStatus(sentinel, 404).WithPayload(ExitInfo{3});
  Error outer = Error::Wrapping("lookup failed (not found)", with);
  EXPECT_EQ(HttpStatusOf(outer), 404);
  ASSERT_NE(outer.As<ExitInfo>(), nullptr);
  EXPECT_EQ(outer.As<ExitInfo>()->code, 3);
  EXPECT_TRUE(outer.Is(sentinel));
  EXPECT_EQ(with.Text(), "not found");
  EXPECT_EQ(HttpStatusOf(sentinel), 0);
  EXPECT_EQ(sentinel.As<ExitInfo>(), nullptr);
}

// Half fails on odd input so the macros have an error to pass on: Quarter(6) halves to 3, then
// halving 3 fails with "odd".
Result<int> Half(int v) {
  if (v % 2 != 0) return Error("odd");
  return v / 2;
}

Result<int> Quarter(int v) {
  ASSIGN_OR_RETURN(int h, Half(v));
  ASSIGN_OR_RETURN(h, Half(h));
  return h;
}

Result<void> CheckEven(int v) {
  RETURN_IF_ERROR(Half(v));
  return Ok();
}

TEST(Result, MacrosPropagateErrorsAndValues) {
  EXPECT_THAT(Quarter(8), HasValue(2));
  EXPECT_THAT(Quarter(6), ErrorIs("odd"));
  EXPECT_THAT(CheckEven(4), IsOk());
  EXPECT_THAT(CheckEven(3), ErrorIs("odd"));
  Result<std::string> s = std::string("x");
  EXPECT_EQ(s.value_or("y"), "x");
  Result<std::string> e = Error("bad");
  EXPECT_EQ(e.value_or("y"), "y");
}

// Takes the value of `r` into `out` only when `take`; `out` is "skipped" otherwise.
Result<std::string> TakeIf(bool take, Result<std::string> r) {
  std::string out = "unset";
  // If ASSIGN_OR_RETURN expanded to several statements, only the first would sit under the if and
  // the else would no longer pair with it.
  if (take)
    ASSIGN_OR_RETURN(out, std::move(r));
  else
    out = "skipped";
  return out;
}

TEST(Result, AssignOrReturnIsOneStatementUnderAnUnbracedIf) {
  EXPECT_THAT(TakeIf(true, std::string("v")), HasValue(std::string("v")));
  EXPECT_THAT(TakeIf(true, Error("boom")), ErrorIs("boom"));
  // Not taken: the error is never looked at, and the else branch runs.
  EXPECT_THAT(TakeIf(false, Error("boom")), HasValue(std::string("skipped")));
  EXPECT_THAT(TakeIf(false, std::string("v")), HasValue(std::string("skipped")));
}

// The first assignment succeeds and sets *out to 4; the second fails, and *out must still hold 4.
Result<int> AssignThenFail(int* out) {
  ASSIGN_OR_RETURN(*out, Half(8));
  ASSIGN_OR_RETURN(*out, Half(7));
  return *out;
}

TEST(Result, AssignOrReturnLeavesTheTargetAloneOnError) {
  int out = 0;
  EXPECT_THAT(AssignThenFail(&out), ErrorIs("odd"));
  EXPECT_EQ(out, 4);
}

// The threadsafe style runs the test binary again for each death check, which death tests need
// when other threads may exist.
TEST(ResultDeathTest, ValueOfAnErrorAbortsWithTheErrorText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Result<std::string> failed = Wrap(Error("connection refused"), "dial");
  // Each way of reading the value, value(), operator*, operator-> and the rvalue value(), must
  // abort with the full wrapped text.
  EXPECT_DEATH((void)failed.value(), "Result::value\\(\\) on an error: dial: connection refused");
  EXPECT_DEATH((void)*failed, "on an error: dial: connection refused");
  EXPECT_DEATH((void)failed->size(), "on an error: dial: connection refused");
  EXPECT_DEATH((void)std::move(failed).value(), "on an error: dial: connection refused");
}

TEST(ResultDeathTest, ErrorOfASuccessAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Result<int> done = 3;
  EXPECT_DEATH((void)done.error(), "Result::error\\(\\) on a success");
  Result<void> fine = Ok();
  EXPECT_DEATH((void)fine.error(), "Result::error\\(\\) on a success");
  EXPECT_DEATH((void)std::move(fine).error(), "on a success");
}

}  // namespace
}  // namespace base
