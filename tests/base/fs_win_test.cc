// The file layer on Windows, where fs_test.cc's permission bits, umask and symbolic links do not
// apply: owner-only access lists stand for modes 0600/0700, the read-only attribute for a mode
// without the owner's write bit, and replacement goes through ReplaceFileW/MoveFileExW.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace base {
namespace {

using ::testing::ElementsAre;
using testing_vesk::ErrorIs;
using testing_vesk::HasValue;
using testing_vesk::IsOk;
using testing_vesk::TempDir;

uint32_t ModeOf(const std::string& path) {
  auto info = Stat(path);
  EXPECT_THAT(info, IsOk()) << path;
  return info.ok() ? info->mode : 0;
}

TEST(FsWin, WriteFileAtomicReplacesWithOwnerOnlyOrInheritedAccess) {
  TempDir dir;
  const std::string path = dir.Join("config.json");
  ASSERT_THAT(WriteFileAtomic(path, "first"), IsOk());
  EXPECT_THAT(ReadFile(path), HasValue(std::string("first")));
  EXPECT_EQ(ModeOf(path), 0600u);

  // A reader holding the file open does not stop the replacement, and sees the old content.
  HANDLE reader = CreateFileA(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  ASSERT_THAT(WriteFileAtomic(path, "second", 0644), IsOk());
  char buf[16] = {};
  DWORD n = 0;
  EXPECT_TRUE(::ReadFile(reader, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "first");
  CloseHandle(reader);
  EXPECT_THAT(ReadFile(path), HasValue(std::string("second")));
  EXPECT_EQ(ModeOf(path), 0666u) << "0644 keeps the folder's inherited access";
  EXPECT_FALSE(Exists(path + ".tmp"));

  // Back to owner-only, and read-only without the owner's write bit.
  ASSERT_THAT(WriteFileAtomic(path, "third", 0400), IsOk());
  EXPECT_EQ(ModeOf(path), 0400u);
  ASSERT_THAT(WriteFileAtomic(path, "fourth"), IsOk()) << "a read-only file is still replaced";
  EXPECT_THAT(ReadFile(path), HasValue(std::string("fourth")));
  EXPECT_EQ(ModeOf(path), 0600u);
}

TEST(FsWin, ReadersSeeEitherTheOldOrTheNewContentDuringReplacement) {
  TempDir dir;
  const std::string path = dir.Join("page.md");
  const std::string a(100'000, 'a');
  const std::string b(100'000, 'b');
  ASSERT_THAT(WriteFileAtomic(path, a), IsOk());
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      auto text = ReadFile(path);
      if (text.ok() && *text != a && *text != b) ++torn;
    }
  });
  for (int i = 0; i < 50; ++i) ASSERT_THAT(WriteFileAtomic(path, i % 2 == 0 ? b : a), IsOk());
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST(FsWin, FoldersAppendsAndTemporaryFilesAreOwnerOnly) {
  TempDir dir;
  const std::string deep = dir.Join("a/b/c");
  ASSERT_THAT(MakeDirs(deep), IsOk());
  EXPECT_EQ(ModeOf(dir.Join("a")), 0700u);
  EXPECT_EQ(ModeOf(deep), 0700u);
  EXPECT_THAT(MakeDirs(deep), IsOk());

  const std::string file = dir.Join("file");
  ASSERT_THAT(AppendFile(file, "one\n"), IsOk());
  ASSERT_THAT(AppendFile(file, "two\n"), IsOk());
  EXPECT_THAT(ReadFile(file), HasValue(std::string("one\ntwo\n")));
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_THAT(MakeDirs(file + "/sub"), ErrorIs("mkdir " + file + ": not a directory"));

  auto temp = WriteTempFile(dir.path(), "note-*.txt", "x");
  ASSERT_THAT(temp, IsOk());
  EXPECT_EQ(ModeOf(*temp), 0600u);
  auto made = MakeTempDir(dir.path(), "run-*");
  ASSERT_THAT(made, IsOk());
  EXPECT_EQ(ModeOf(*made), 0700u);
}

TEST(FsWin, ChmodListingAndRemovalOfReadOnlyTrees) {
  TempDir dir;
  const std::string root = dir.Join("tree");
  ASSERT_THAT(MakeDirs(root + "/b/inner"), IsOk());
  ASSERT_THAT(WriteFileAtomic(root + "/c.txt", "c"), IsOk());
  ASSERT_THAT(WriteFileAtomic(root + "/a.txt", "a"), IsOk());
  ASSERT_THAT(WriteFileAtomic(root + "/b/inner/x", "x"), IsOk());
  ASSERT_THAT(Chmod(root + "/b/inner/x", 0444), IsOk());
  EXPECT_EQ(ModeOf(root + "/b/inner/x"), 0444u);

  auto listed = ReadDir(root);
  ASSERT_THAT(listed, IsOk());
  std::vector<std::string> names;
  for (const auto& e : *listed) names.push_back(e.name);
  EXPECT_THAT(names, ElementsAre("a.txt", "b", "c.txt"));

  std::vector<std::string> walked;
  Walk(root, [&](const WalkEntry& e) {
    walked.push_back(e.path.substr(root.size()));
    return WalkAction::kContinue;
  });
  EXPECT_THAT(walked, ElementsAre("", "/a.txt", "/b", "/b/inner", "/b/inner/x", "/c.txt"));

  ASSERT_THAT(Rename(root + "/a.txt", root + "/b/a.txt"), IsOk());
  EXPECT_THAT(ReadFile(root + "/b/a.txt"), HasValue(std::string("a")));
  ASSERT_THAT(RemoveAll(root), IsOk());
  EXPECT_FALSE(Exists(root));
  EXPECT_THAT(RemoveAll(root), IsOk()) << "removing what is gone is no error";
}

}  // namespace
}  // namespace base
