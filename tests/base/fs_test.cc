/*
 * Tests the file system helpers under a umask of 0277, which would strip the owner's write bit, so
 * the checks show that each helper sets modes exactly. They cover MakeDirs, WriteFileAtomic with
 * its temporary file and rename, AppendFile under concurrent writers, ReadFile with a size limit,
 * Stat, Lstat, Exists, ReadDir, Walk with skip and stop actions, RemoveAll, Remove, Rename, Chmod,
 * temporary names and HomeDir. Errors are checked for exact texts of the form "op path: reason"
 * and for IsNotExist, IsExist and IsPermission, which go by how the error was made rather than by
 * its text and still work after wrapping.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/matchers.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace base {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing_vesk::ErrorIs;
using testing_vesk::HasValue;
using testing_vesk::IsOk;
using testing_vesk::TempDir;

// Sets a umask that would visibly change the modes we ask for (it removes the owner's write
// bit), so the tests show that modes are set exactly.
class FsTest : public ::testing::Test {
 protected:
  // The constructor installs the umask and keeps the old one, and the destructor puts it back so
  // later tests are unaffected.
  FsTest() : old_umask_(::umask(0277)) {}
  ~FsTest() override { ::umask(old_umask_); }

  // Uses Lstat so a link's own mode is read, not its target's; it returns 0 after reporting a
  // failure so the caller's comparison fails as well.
  uint32_t ModeOf(const std::string& path) {
    auto info = Lstat(path);
    EXPECT_TRUE(info.ok()) << info.error().Text();
    return info.ok() ? info->mode : 0;
  }

  void Touch(const std::string& path, const std::string& text = "") {
    ASSERT_THAT(WriteFileAtomic(path, text), IsOk());
  }

  TempDir dir_;

 private:
  mode_t old_umask_;
};

// top is made with 0755 and then chmod'ed, because the 0277 umask strips bits from mkdir's mode;
// MakeDirs must leave this existing folder's mode alone and give each new level 0700.
TEST_F(FsTest, MakeDirsCreatesOwnerOnlyFoldersAndLeavesExistingOnes) {
  const std::string top = dir_.Join("top");
  ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(top.c_str(), 0755), 0);

  const std::string deep = top + "/a/b/c";
  ASSERT_THAT(MakeDirs(deep), IsOk());
  EXPECT_EQ(ModeOf(top), 0755u);
  EXPECT_EQ(ModeOf(top + "/a"), 0700u);
  EXPECT_EQ(ModeOf(top + "/a/b"), 0700u);
  EXPECT_EQ(ModeOf(deep), 0700u);
  // Calling again, with or without a trailing slash, succeeds on the tree that already exists.
  EXPECT_THAT(MakeDirs(deep), IsOk());
  EXPECT_THAT(MakeDirs(deep + "/"), IsOk());

  const std::string file = dir_.Join("file");
  Touch(file);
  // A file in the way, whether it is the target or a parent, fails with ENOTDIR on the file's own
  // path.
  EXPECT_THAT(MakeDirs(file), ErrorIs("mkdir " + file + ": not a directory"));
  EXPECT_THAT(MakeDirs(file + "/sub"), ErrorIs("mkdir " + file + ": not a directory"));
}

// A new file gets 0600 by default despite the umask.
TEST_F(FsTest, WriteFileAtomicCreatesAndReplacesWithExactMode) {
  const std::string path = dir_.Join("config.json");
  ASSERT_THAT(WriteFileAtomic(path, "first"), IsOk());
  EXPECT_THAT(ReadFile(path), HasValue(std::string("first")));
  EXPECT_EQ(ModeOf(path), 0600u);

  // The replacement takes the mode asked for, and a stale temporary file from a crash does not
  // get in the way.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  Touch(path + ".tmp.keep");  // a neighbour that must survive
  // A dangling symlink at path.tmp stands for a stale temporary file; WriteFileAtomic must replace
  // it and still succeed, while the similarly named path.tmp.keep stays.
  ASSERT_EQ(::symlink("/nonexistent/target", (path + ".tmp").c_str()), 0);
  ASSERT_THAT(WriteFileAtomic(path, "second", 0640), IsOk());
  EXPECT_THAT(ReadFile(path), HasValue(std::string("second")));
  // The mode argument 0640 wins over the existing file's 0644.
  EXPECT_EQ(ModeOf(path), 0640u);
  EXPECT_FALSE(Exists(path + ".tmp"));
  EXPECT_TRUE(Exists(path + ".tmp.keep"));
}

TEST_F(FsTest, WriteFileAtomicRemovesItsTemporaryFileOnFailure) {
  // Renaming a file over a folder fails after the temporary file was written, even as root.
  const std::string folder = dir_.Join("page");
  // The temporary file folder.tmp is written first, then the rename onto the folder fails with
  // EISDIR, and the temporary file must be gone afterwards.
  ASSERT_THAT(MakeDirs(folder), IsOk());
  EXPECT_THAT(WriteFileAtomic(folder, "text"),
              ErrorIs("rename " + folder + ".tmp " + folder + ": is a directory"));
  EXPECT_FALSE(Exists(folder + ".tmp"));

  // Here opening the temporary file fails because its parent folder does not exist, and the error
  // still counts as not-exist.
  const std::string missing = dir_.Join("missing/page.md");
  auto r = WriteFileAtomic(missing, "text");
  EXPECT_THAT(r, ErrorIs("open " + missing + ".tmp: no such file or directory"));
  EXPECT_TRUE(IsNotExist(r.error()));
}

TEST_F(FsTest, WriteFileAtomicInReadOnlyFolderFailsWithPermissionError) {
  // Root can create files in folders without write permission, so the check is skipped for root.
  if (::geteuid() == 0) GTEST_SKIP() << "root may write into read-only folders";
  const std::string folder = dir_.Join("ro");
  ASSERT_THAT(MakeDirs(folder), IsOk());
  // 0500 lets the owner list and enter the folder but not create files in it.
  ASSERT_EQ(::chmod(folder.c_str(), 0500), 0);
  auto r = WriteFileAtomic(folder + "/f", "x");
  EXPECT_THAT(r, ErrorIs("open " + folder + "/f.tmp: permission denied"));
  EXPECT_TRUE(IsPermission(r.error()));
  EXPECT_FALSE(IsNotExist(r.error()));
}

// A writer alternates 100 replacements between 100000 and 150000 bytes while another thread keeps
// reading; any failed read or content equal to neither counts as torn, and none may occur.
TEST_F(FsTest, ReadersSeeEitherTheOldOrTheNewContentDuringReplacement) {
  const std::string path = dir_.Join("page.md");
  const std::string a(100'000, 'a');
  const std::string b(150'000, 'b');
  Touch(path, a);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      auto text = ReadFile(path);
      if (!text.ok() || (*text != a && *text != b)) ++torn;
    }
  });
  for (int i = 0; i < 100; ++i) {
    ASSERT_THAT(WriteFileAtomic(path, i % 2 == 0 ? b : a), IsOk());
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

// Two appends add up in order, and the new file is 0600 despite the umask.
TEST_F(FsTest, AppendFileCreatesOwnerOnlyAndKeepsLinesWhole) {
  const std::string path = dir_.Join("qa.jsonl");
  ASSERT_THAT(AppendFile(path, "one\n"), IsOk());
  ASSERT_THAT(AppendFile(path, "two\n"), IsOk());
  EXPECT_THAT(ReadFile(path), HasValue(std::string("one\ntwo\n")));
  EXPECT_EQ(ModeOf(path), 0600u);

  // An existing file keeps its mode.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_THAT(AppendFile(path, "three\n"), IsOk());
  EXPECT_EQ(ModeOf(path), 0644u);

  // Six threads each append 150 lines of about 4000 bytes; every line read back must match the
  // pattern as a whole and the set of thread:index prefixes must hold all 900, so no line was
  // split, mixed or lost.
  const std::string shared = dir_.Join("shared.jsonl");
  constexpr int kThreads = 6;
  constexpr int kLines = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        const std::string line =
            std::to_string(t) + ":" + std::to_string(i) + ":" + std::string(4000, 'x') + "\n";
        EXPECT_THAT(AppendFile(shared, line), IsOk());
      }
    });
  }
  for (auto& th : threads) th.join();
  auto text = ReadFile(shared);
  ASSERT_TRUE(text.ok());
  std::istringstream in(*text);
  const std::regex kLine(R"(\d+:\d+:x{4000})");
  std::set<std::string> seen;
  for (std::string line; std::getline(in, line);) {
    ASSERT_TRUE(std::regex_match(line, kLine)) << line.substr(0, 40);
    // The text before ":x" is the thread and index, which differ for every line.
    seen.insert(line.substr(0, line.find(":x")));
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

// The limit is inclusive: a 10-byte file reads with a limit of 10 and fails with a limit of 9.
TEST_F(FsTest, ReadFileEnforcesTheLimitAndNamesThePath) {
  const std::string path = dir_.Join("token");
  Touch(path, "0123456789");
  EXPECT_THAT(ReadFile(path, 10), HasValue(std::string("0123456789")));
  EXPECT_THAT(ReadFile(path, 9), ErrorIs("read " + path + ": file is larger than 9 bytes"));
  // A file whose size the system does not report up front is still cut off.
  EXPECT_THAT(ReadFile("/proc/self/maps", 16),
              ErrorIs("read /proc/self/maps: file is larger than 16 bytes"));

  // A missing file counts as not-exist but not as exist.
  const std::string missing = dir_.Join("nope");
  auto r = ReadFile(missing);
  EXPECT_THAT(r, ErrorIs("open " + missing + ": no such file or directory"));
  EXPECT_TRUE(IsNotExist(r.error()));
  EXPECT_FALSE(IsExist(r.error()));
  // The classification survives wrapping.
  EXPECT_TRUE(IsNotExist(Wrap(r.error(), "load config")));
  // An Error built by hand with the same text is not classified, so the classification does not
  // come from the text.
  EXPECT_FALSE(IsNotExist(Error("open x: no such file or directory")));

  // Reading a folder fails at the read step, not the open, with EISDIR.
  EXPECT_THAT(ReadFile(dir_.path()), ErrorIs("read " + dir_.path() + ": is a directory"));
}

// The file times are set with nanoseconds so mtime precision can be checked; Stat follows the link
// and reports the target's size, mode and type under the link's own name.
TEST_F(FsTest, StatDescribesFilesAndLinks) {
  const std::string path = dir_.Join("note.md");
  Touch(path, "hello");
  const timespec times[2] = {{1767366245, 123456789}, {1767366245, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  const std::string link = dir_.Join("link");
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);

  auto info = Stat(link);
  ASSERT_TRUE(info.ok()) << info.error().Text();
  EXPECT_EQ(info->name, "link");
  EXPECT_EQ(info->size, 5);
  EXPECT_EQ(info->mode, 0600u);
  EXPECT_TRUE(info->is_regular);
  EXPECT_FALSE(info->is_symlink);
  EXPECT_FALSE(info->is_dir);
  // mtime keeps all nine digits of nanoseconds.
  EXPECT_EQ(FormatRFC3339Nano(info->mtime, Zone::kUTC), "2026-01-02T15:04:05.123456789Z");

  // Lstat describes the link itself rather than its target.
  auto linfo = Lstat(link);
  ASSERT_TRUE(linfo.ok());
  EXPECT_TRUE(linfo->is_symlink);
  EXPECT_FALSE(linfo->is_regular);

  // A trailing slash still stats the folder itself.
  auto dinfo = Stat(dir_.path() + "/");
  ASSERT_TRUE(dinfo.ok());
  EXPECT_TRUE(dinfo->is_dir);
  EXPECT_EQ(dinfo->mode, 0700u);

  EXPECT_TRUE(Exists(path));
  EXPECT_TRUE(Exists(dir_.path()));
  EXPECT_FALSE(Exists(dir_.Join("nope")));
  // Exists follows links, so a link to a missing target does not exist, and Stat gives ENOENT for
  // it.
  const std::string dangling = dir_.Join("dangling");
  ASSERT_EQ(::symlink("nope", dangling.c_str()), 0);
  EXPECT_FALSE(Exists(dangling));
  EXPECT_THAT(Stat(dangling), ErrorIs("stat " + dangling + ": no such file or directory"));
}

// The order is by byte value, so uppercase B sorts before lowercase a.
TEST_F(FsTest, ReadDirListsEntriesSortedByName) {
  for (const char* name : {"c", "a", "B", "b.txt"}) Touch(dir_.Join(name));
  ASSERT_THAT(MakeDirs(dir_.Join("dir")), IsOk());
  auto entries = ReadDir(dir_.path());
  ASSERT_TRUE(entries.ok()) << entries.error().Text();
  std::vector<std::string> names;
  for (const FileInfo& e : *entries) names.push_back(e.name + (e.is_dir ? "/" : ""));
  EXPECT_THAT(names, ElementsAre("B", "a", "b.txt", "c", "dir/"));

  auto missing = ReadDir(dir_.Join("nope"));
  // A missing folder fails at the open step.
  EXPECT_THAT(missing, ErrorIs("open " + dir_.Join("nope") + ": no such file or directory"));
}

// The Walk tests share this fixed tree, which includes a link c to folder b that Walk must report
// but not enter.
class WalkTest : public FsTest {
 protected:
  // root/{a.txt, b/{x.txt, y/z.txt}, c -> b, d/w.txt, e.txt}
  void SetUp() override {
    root_ = dir_.Join("root");
    ASSERT_THAT(MakeDirs(root_ + "/b/y"), IsOk());
    ASSERT_THAT(MakeDirs(root_ + "/d"), IsOk());
    for (const char* f : {"a.txt", "b/x.txt", "b/y/z.txt", "d/w.txt", "e.txt"}) {
      Touch(root_ + "/" + f);
    }
    ASSERT_EQ(::symlink("b", (root_ + "/c").c_str()), 0);
  }

  // The visited paths relative to the root, folders marked with "/", links with "@".
  std::vector<std::string> Visit(const std::function<WalkAction(const std::string& rel)>& decide) {
    // Any error on an entry fails the test; the root maps to "." and every other entry to its path
    // after root_ and the separator.
    std::vector<std::string> seen;
    Walk(root_, [&](const WalkEntry& e) {
      EXPECT_FALSE(e.error.has_value()) << e.error->Text();
      std::string rel = e.path == root_ ? "." : e.path.substr(root_.size() + 1);
      seen.push_back(rel + (e.info.is_dir ? "/" : e.info.is_symlink ? "@" : ""));
      // The action for each entry comes from the caller, chosen by relative path.
      return decide(rel);
    });
    return seen;
  }

  std::string root_;
};

// Entries in each folder come in byte order, a folder's contents right after it, and c is listed
// as a link without its contents.
TEST_F(WalkTest, VisitsDepthFirstInLexicalOrderWithoutFollowingLinks) {
  EXPECT_THAT(Visit([](const std::string&) { return WalkAction::kContinue; }),
              ElementsAre("./", "a.txt", "b/", "b/x.txt", "b/y/", "b/y/z.txt", "c@", "d/",
                          "d/w.txt", "e.txt"));
}

// kSkipDir on a folder skips its contents, and on a file skips the rest of that file's folder;
// kStop ends the walk at once; skipping the root leaves only the root.
TEST_F(WalkTest, CallbackCanSkipFoldersAndStop) {
  struct Case {
    const char* name;
    std::string at;
    WalkAction action;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"skip a folder",
       "b",
       WalkAction::kSkipDir,
       {"./", "a.txt", "b/", "c@", "d/", "d/w.txt", "e.txt"}},
      {"skip the rest of a folder from a file",
       "b/x.txt",
       WalkAction::kSkipDir,
       {"./", "a.txt", "b/", "b/x.txt", "c@", "d/", "d/w.txt", "e.txt"}},
      {"stop", "b/y", WalkAction::kStop, {"./", "a.txt", "b/", "b/x.txt", "b/y/"}},
      {"skip the root", ".", WalkAction::kSkipDir, {"./"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(Visit([&](const std::string& rel) {
                  return rel == c.at ? c.action : WalkAction::kContinue;
                }),
                ElementsAreArray(c.want));
  }
}

// A missing root is still reported to the callback once, with the lstat error.
TEST_F(WalkTest, ReportsAMissingRootToTheCallback) {
  std::vector<std::string> errors;
  Walk(dir_.Join("nope"), [&](const WalkEntry& e) {
    errors.push_back(e.error ? e.error->Text() : "no error");
    EXPECT_TRUE(e.error && IsNotExist(*e.error));
    return WalkAction::kContinue;
  });
  EXPECT_THAT(errors, ElementsAre("lstat " + dir_.Join("nope") + ": no such file or directory"));
}

// With b at 0300 (write and search but no read), b is visited once as a normal entry and then
// again with the error from listing it, and the walk goes on with c.
TEST_F(WalkTest, ReportsAnUnreadableFolderTwice) {
  if (::geteuid() == 0) GTEST_SKIP() << "root can list folders without read permission";
  ASSERT_EQ(::chmod((root_ + "/b").c_str(), 0300), 0);
  std::vector<std::string> seen;
  Walk(root_, [&](const WalkEntry& e) {
    seen.push_back(e.path.substr(root_.size()) + (e.error ? " error" : ""));
    return WalkAction::kContinue;
  });
  ::chmod((root_ + "/b").c_str(), 0700);
  EXPECT_THAT(seen, ElementsAre("", "/a.txt", "/b", "/b error", "/c", "/d", "/d/w.txt", "/e.txt"));
}

// RemoveAll deletes the link inside the tree, not the folder it points to, so outside/keep
// survives.
TEST_F(FsTest, RemoveAllRemovesTreesButNotWhatLinksPointTo) {
  const std::string outside = dir_.Join("outside");
  ASSERT_THAT(MakeDirs(outside), IsOk());
  Touch(outside + "/keep");
  const std::string tree = dir_.Join("tree");
  ASSERT_THAT(MakeDirs(tree + "/x/y"), IsOk());
  Touch(tree + "/x/y/f");
  Touch(tree + "/g");
  ASSERT_EQ(::symlink(outside.c_str(), (tree + "/x/link").c_str()), 0);

  EXPECT_THAT(RemoveAll(tree), IsOk());
  EXPECT_FALSE(Exists(tree));
  EXPECT_TRUE(Exists(outside + "/keep"));
  EXPECT_THAT(RemoveAll(tree), IsOk());  // already gone
  // RemoveAll also removes a single file.
  EXPECT_THAT(RemoveAll(outside + "/keep"), IsOk());
  EXPECT_FALSE(Exists(outside + "/keep"));

  Touch(outside + "/f");
  // Remove deletes a single entry only; a folder that is not empty gives ENOTEMPTY, which IsExist
  // accepts.
  auto r = Remove(outside);
  EXPECT_THAT(r, ErrorIs("remove " + outside + ": directory not empty"));
  EXPECT_TRUE(IsExist(r.error()));
  EXPECT_THAT(Remove(outside + "/f"), IsOk());
  EXPECT_THAT(Remove(outside), IsOk());
}

// Rename replaces an existing target; renaming again after from is gone gives ENOENT.
TEST_F(FsTest, RenameAndChmod) {
  const std::string from = dir_.Join("from");
  const std::string to = dir_.Join("to");
  Touch(from, "x");
  Touch(to, "old");
  ASSERT_THAT(Rename(from, to), IsOk());
  EXPECT_THAT(ReadFile(to), HasValue(std::string("x")));
  auto r = Rename(from, to);
  EXPECT_THAT(r, ErrorIs("rename " + from + " " + to + ": no such file or directory"));
  EXPECT_TRUE(IsNotExist(r.error()));

  // Chmod sets 0604 exactly despite the umask.
  ASSERT_THAT(Chmod(to, 0604), IsOk());
  EXPECT_EQ(ModeOf(to), 0604u);
  EXPECT_THAT(Chmod(from, 0600), ErrorIs("chmod " + from + ": no such file or directory"));
}

// The star in the pattern is replaced by digits that differ on each call; files come out as 0600
// and folders as 0700.
TEST_F(FsTest, TemporaryFilesAndFoldersGetFreshOwnerOnlyNames) {
  auto first = WriteTempFile(dir_.path(), ".config-*.json", "{}");
  auto second = WriteTempFile(dir_.path(), ".config-*.json", "{}");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(*first, *second);
  const std::regex kName(R"(.*/\.config-\d+\.json)");
  EXPECT_TRUE(std::regex_match(*first, kName)) << *first;
  EXPECT_THAT(ReadFile(*first), HasValue(std::string("{}")));
  EXPECT_EQ(ModeOf(*first), 0600u);

  // Without a star the digits go at the end of the name.
  auto suffixless = WriteTempFile(dir_.path(), "devin-prompt-", "p");
  ASSERT_TRUE(suffixless.ok());
  EXPECT_TRUE(std::regex_match(*suffixless, std::regex(R"(.*/devin-prompt-\d+)")));

  auto made = MakeTempDir(dir_.path(), "work-*-x");
  ASSERT_TRUE(made.ok()) << made.error().Text();
  EXPECT_TRUE(std::regex_match(*made, std::regex(R"(.*/work-\d+-x)"))) << *made;
  EXPECT_EQ(ModeOf(*made), 0700u);

  // A missing folder fails at the open step.
  EXPECT_THAT(WriteTempFile(dir_.Join("nope"), "x*", ""), testing_vesk::ErrorContains("open "));
}

// An empty folder argument uses internal::DefaultTempRoot as the parent.
TEST(WriteTempFile, EmptyFolderMeansTheTemporaryFolder) {
  auto path = WriteTempFile("", "vesk-fs-test-*", "x");
  ASSERT_THAT(path, IsOk());
  EXPECT_EQ(path->rfind(internal::DefaultTempRoot() + "/vesk-fs-test-", 0), 0u) << *path;
  EXPECT_THAT(Remove(*path), IsOk());
}

// With HOME set, its value is used as it is; with HOME unset, HomeDir falls back to the password
// database, which must give an absolute path.
TEST(HomeDir, PrefersHomeAndFallsBackToThePasswordDatabase) {
  testing_vesk::ScopedEnv env("HOME", "/home/someone");
  EXPECT_THAT(HomeDir(), HasValue(std::string("/home/someone")));
  env.Unset("HOME");
  auto fallback = HomeDir();
  env.Restore();
  ASSERT_TRUE(fallback.ok()) << fallback.error().Text();
  EXPECT_FALSE(fallback->empty());
  EXPECT_EQ(fallback->front(), '/');
}

}  // namespace
}  // namespace base
