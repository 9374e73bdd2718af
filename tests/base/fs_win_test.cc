// The file layer on Windows, where fs_test.cc's permission bits, umask and symbolic links do not
// apply: owner-only access lists stand for modes 0600/0700, the read-only attribute for a mode
// without the owner's write bit, and replacement goes through MoveFileExW.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "testing/matchers.h"
#include "testing/owner_only.h"
#include "testing/temp_dir.h"

namespace base {
namespace {

using ::testing::ElementsAre;
using testing_vesk::ErrorIs;
using testing_vesk::HasValue;
using testing_vesk::IsOk;
using testing_vesk::TempDir;

// Reads the mode through Stat; on a failed Stat it marks the test failed with the path and returns
// 0, which ReadOnly then reads as read-only.
uint32_t ModeOf(const std::string& path) {
  auto info = Stat(path);
  EXPECT_THAT(info, IsOk()) << path;
  return info.ok() ? info->mode : 0;
}

// 0200 is the owner's write bit, the one bit the read-only attribute maps to.
bool ReadOnly(const std::string& path) { return (ModeOf(path) & 0200) == 0; }

TEST(FsWin, WriteFileAtomicReplacesAndClearsReadOnly) {
  TempDir dir;
  const std::string path = dir.Join("config.json");
  ASSERT_THAT(WriteFileAtomic(path, "first"), IsOk());
  EXPECT_THAT(ReadFile(path), HasValue(std::string("first")));
  // Mode 0400 lacks the owner's write bit, so the replaced file should carry the read-only
  // attribute, checked just below.
  ASSERT_THAT(WriteFileAtomic(path, "second", 0400), IsOk());
  EXPECT_THAT(ReadFile(path), HasValue(std::string("second")));
  EXPECT_TRUE(ReadOnly(path));
  // Without a mode argument the write must still replace the read-only file and leave the result
  // writable again.
  ASSERT_THAT(WriteFileAtomic(path, "third"), IsOk()) << "a read-only file is still replaced";
  EXPECT_THAT(ReadFile(path), HasValue(std::string("third")));
  EXPECT_FALSE(ReadOnly(path));
  // No sibling with a .tmp suffix may be left behind by the three replacements.
  EXPECT_FALSE(Exists(path + ".tmp"));
}

TEST(FsWin, OwnerOnlyModesBecomeProtectedAccessLists) {
  SKIP_WITHOUT_OWNER_ONLY_FILES();
  TempDir dir;
  const std::string path = dir.Join("secret");
  ASSERT_THAT(WriteFileAtomic(path, "x"), IsOk());
  // The default mode of WriteFileAtomic comes back as 0600, the owner-only access list.
  EXPECT_EQ(ModeOf(path), 0600u);
  ASSERT_THAT(WriteFileAtomic(path, "y", 0644), IsOk());
  EXPECT_EQ(ModeOf(path), 0666u) << "0644 keeps the folder's inherited access";
  ASSERT_THAT(Chmod(path, 0600), IsOk());
  EXPECT_EQ(ModeOf(path), 0600u);
  ASSERT_THAT(MakeDirs(dir.Join("a/b")), IsOk());
  // Every folder MakeDirs creates, the intermediate one included, is owner-only and reports 0700.
  EXPECT_EQ(ModeOf(dir.Join("a/b")), 0700u);
  ASSERT_THAT(AppendFile(dir.Join("log"), "line\n"), IsOk());
  // AppendFile and WriteTempFile also create new files owner-only.
  EXPECT_EQ(ModeOf(dir.Join("log")), 0600u);
  auto temp = WriteTempFile(dir.path(), "note-*.txt", "x");
  ASSERT_THAT(temp, IsOk());
  EXPECT_EQ(ModeOf(*temp), 0600u);
}

TEST(FsWin, ReadersSeeEitherTheOldOrTheNewContentDuringReplacement) {
  TempDir dir;
  const std::string path = dir.Join("page.md");
  // Both contents have the same length, so any partial or mixed read matches neither a nor b.
  const std::string a(100'000, 'a');
  const std::string b(100'000, 'b');
  ASSERT_THAT(WriteFileAtomic(path, a), IsOk());
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      auto text = ReadFile(path);
      // Failed reads are not counted; only a successful read whose text is neither whole version
      // counts as torn.
      if (text.ok() && *text != a && *text != b) ++torn;
    }
  });
  // Fifty replacements, alternating b, a, b and so on, starting with b at i = 0.
  for (int i = 0; i < 50; ++i) ASSERT_THAT(WriteFileAtomic(path, i % 2 == 0 ? b : a), IsOk());
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST(FsWin, FoldersAppendsAndTemporaryFiles) {
  TempDir dir;
  const std::string deep = dir.Join("a/b/c");
  ASSERT_THAT(MakeDirs(deep), IsOk());
  EXPECT_TRUE(Stat(deep).ok() && Stat(deep)->is_dir);
  // MakeDirs on a folder that already exists succeeds.
  EXPECT_THAT(MakeDirs(deep), IsOk());

  const std::string file = dir.Join("file");
  ASSERT_THAT(AppendFile(file, "one\n"), IsOk());
  ASSERT_THAT(AppendFile(file, "two\n"), IsOk());
  EXPECT_THAT(ReadFile(file), HasValue(std::string("one\ntwo\n")));
  // The error names the existing file that blocks the path, not the sub path asked for.
  EXPECT_THAT(MakeDirs(file + "/sub"), ErrorIs("mkdir " + file + ": not a directory"));

  auto temp = WriteTempFile(dir.path(), "note-*.txt", "x");
  ASSERT_THAT(temp, IsOk());
  EXPECT_THAT(ReadFile(*temp), HasValue(std::string("x")));
  auto made = MakeTempDir(dir.path(), "run-*");
  ASSERT_THAT(made, IsOk());
  EXPECT_TRUE(Stat(*made).ok() && Stat(*made)->is_dir);
}

TEST(FsWin, ChmodListingAndRemovalOfReadOnlyTrees) {
  TempDir dir;
  const std::string root = dir.Join("tree");
  ASSERT_THAT(MakeDirs(root + "/b/inner"), IsOk());
  ASSERT_THAT(WriteFileAtomic(root + "/c.txt", "c"), IsOk());
  ASSERT_THAT(WriteFileAtomic(root + "/a.txt", "a"), IsOk());
  ASSERT_THAT(WriteFileAtomic(root + "/b/inner/x", "x"), IsOk());
  // 0444 has no owner write bit, so the file becomes read-only; RemoveAll below must still delete
  // it.
  ASSERT_THAT(Chmod(root + "/b/inner/x", 0444), IsOk());
  EXPECT_TRUE(ReadOnly(root + "/b/inner/x"));

  auto listed = ReadDir(root);
  ASSERT_THAT(listed, IsOk());
  std::vector<std::string> names;
  for (const auto& e : *listed) names.push_back(e.name);
  // Names come back sorted, although c.txt was written before a.txt.
  EXPECT_THAT(names, ElementsAre("a.txt", "b", "c.txt"));

  std::vector<std::string> walked;
  Walk(root, [&](const WalkEntry& e) {
    // Stripping the root prefix makes the root itself "" and each other entry a relative path.
    walked.push_back(e.path.substr(root.size()));
    return WalkAction::kContinue;
  });
  // Each folder comes before its contents, and siblings appear in sorted order.
  EXPECT_THAT(walked, ElementsAre("", "/a.txt", "/b", "/b/inner", "/b/inner/x", "/c.txt"));

  ASSERT_THAT(Rename(root + "/a.txt", root + "/b/a.txt"), IsOk());
  EXPECT_THAT(ReadFile(root + "/b/a.txt"), HasValue(std::string("a")));
  ASSERT_THAT(RemoveAll(root), IsOk());
  EXPECT_FALSE(Exists(root));
  EXPECT_THAT(RemoveAll(root), IsOk()) << "removing what is gone is no error";
}

}  // namespace
}  // namespace base
