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

}  // namespace
}  // namespace base
