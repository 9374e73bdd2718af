/*
 * Tests the lexical path helpers. CleanPath collapses slashes, removes "." elements, resolves ".."
 * against the name before it, and gives "." for an empty path. JoinPath joins the non-empty
 * elements with '/' and cleans the result. ChildPath adds one name to a parent without cleaning.
 * IsAbsPath decides by the build platform's rules. Every CleanPath expectation is also fed back in
 * to show a clean path does not change.
 */
#include "base/path.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

// One input and the text CleanPath must return for it.
struct Case {
  std::string in;
  std::string want;
};

TEST(CleanPath, FollowsGoCleanRules) {
  const Case kCases[] = {
      // Already clean.
      {"abc", "abc"},
      {"a/b/c", "a/b/c"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      // Empty is the current folder.
      {"", "."},
      // Trailing slashes go, except on the root.
      {"abc/", "abc"},
      {"a/b/c/", "a/b/c"},
      {"./", "."},
      {"../", ".."},
      {"/abc/", "/abc"},
      {"//", "/"},
      // Doubled slashes become one.
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc//", "/abc"},
      // "." elements go.
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      // ".." takes the name before it; a relative path may climb, a rooted one may not.
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"a/../..", ".."},
      {"/..", "/"},
      {"/../abc", "/abc"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
    // Feeding each expected result back in checks that cleaning twice equals cleaning once.
    EXPECT_EQ(CleanPath(c.want), c.want) << "a clean path stays as it is";
  }
}

TEST(JoinPath, JoinsTheNonEmptyElementsAndCleans) {
  EXPECT_EQ(JoinPath("a", "b"), "a/b");
  EXPECT_EQ(JoinPath("a", "b", "c"), "a/b/c");
  EXPECT_EQ(JoinPath("/home/me/", ".vesk"), "/home/me/.vesk");
  // Empty elements are dropped before joining, so JoinPath("", "") gives "" even though
  // CleanPath("") gives ".".
  EXPECT_EQ(JoinPath("a", ""), "a");
  EXPECT_EQ(JoinPath("", "b"), "b");
  EXPECT_EQ(JoinPath("", "/x/"), "/x");
  EXPECT_EQ(JoinPath("", ""), "");
  // A leading slash on a later element does not restart at the root, unlike operator/ of
  // std::filesystem::path.
  EXPECT_EQ(JoinPath("a", "/b"), "a/b");
  // A relative result may climb: "a/b/../../.." cleans to "..".
  EXPECT_EQ(JoinPath("a/b", "../../.."), "..");
  // A rooted path stops at "/": "/a/../../etc" becomes "/etc".
  EXPECT_EQ(JoinPath("/a", "../../etc"), "/etc");
  EXPECT_EQ(JoinPath(std::string("dir"), std::string_view("f.json")), "dir/f.json");
}

TEST(ChildPath, AppendsTheNameWithoutCleaning) {
  EXPECT_EQ(ChildPath("a", "b"), "a/b");
  // A trailing slash on the parent is not doubled, and the root "/" gains no second slash.
  EXPECT_EQ(ChildPath("a/", "b"), "a/b");
  EXPECT_EQ(ChildPath("/", "b"), "/b");
  EXPECT_EQ(ChildPath(".", "b"), "./b");
  // Through a link, "link/.." is the target's parent: the path must stay as given.
  EXPECT_EQ(ChildPath("link/..", "b"), "link/../b");
  // An empty parent gives the bare name rather than "/b".
  EXPECT_EQ(ChildPath("", "b"), "b");
}

// Each row holds both platforms' answers, and only the column for the platform being built is
// checked. "//server/..." counts as rooted on both platforms.
TEST(IsAbsPath, RootedOnPosixDriveOrServerOnWindows) {
  struct AbsCase {
    const char* path;
    bool posix;
    bool windows;
  };
  const AbsCase kCases[] = {
      {"/usr/bin", true, false},  // the current drive's root on Windows
      {"/", true, false},
      {"C:/Users/ana", false, true},
      {"c:\\Users\\ana", false, true},
      {"C:", false, false},
      {"C:notes.md", false, false},  // the drive's current folder
      {"//server/share/x", true, true},
      {"\\\\server\\share", false, true},
      {"\\x", false, false},
      {"notes/a.md", false, false},
      {"./a", false, false},
      {"", false, false},
      {"1:/x", false, false},
  };
  for (const AbsCase& c : kCases) {
#ifdef _WIN32
    EXPECT_EQ(IsAbsPath(c.path), c.windows) << c.path;
#else
    EXPECT_EQ(IsAbsPath(c.path), c.posix) << c.path;
#endif
  }
}

}  // namespace
}  // namespace base
