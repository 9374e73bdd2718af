/*
 * Tests the notes Index, which reads Markdown notes from the folders passed to SetDirs, splits
 * them into passages and answers Search with the best-scoring passages as hits. The tests show a
 * rebuild when a folder's modification time changes, or after about a minute on the index's clock,
 * which FakeClock moves by hand. They cover which files count as notes, how passages are quoted
 * and ordered, stale in-place edits, and odd file types. They also cover the cap on notes per
 * rebuild, canceled contexts, ChangeKey, and SetDirs racing Search.
 */
#include "vesk/notes/index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "testing/eventually.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace vesk::notes {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing_vesk::Eventually;
using ::testing_vesk::IsOk;
using ::testing_vesk::TempDir;

const base::Context kCtx = base::Context::Background();

// A clock the test moves by hand.
class FakeClock {
 public:
  // The returned function reads the count on each call, so Advance takes effect at the next
  // search; the clock must outlive the index.
  Index::Clock Fn() {
    return [this] { return base::Clock::time_point(std::chrono::seconds(seconds_.load())); };
  }
  void Advance(int seconds) { seconds_ += seconds; }

 private:
  std::atomic<int> seconds_{1000};
};

void Write(const std::string& path, std::string_view text) {
  // The path must contain a slash, and its folder is made before the file is written.
  const size_t slash = path.rfind('/');
  ASSERT_THAT(base::MakeDirs(path.substr(0, slash)), IsOk());
  ASSERT_THAT(base::WriteFileAtomic(path, text), IsOk());
}

std::vector<std::string> Sources(const std::vector<core::Hit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.source);
  return out;
}

// Folder modification times come from a coarse clock. Waits until a file made now carries a
// later time than `dir` has, so the next change to `dir` shows as one.
void WaitForALaterTimeThan(const std::string& dir) {
  auto before = base::Stat(dir);
  ASSERT_THAT(before, IsOk());
  TempDir scratch;
  // Writes a probe in a separate folder until the probe's time passes dir's, which shows the
  // coarse clock has ticked.
  ASSERT_TRUE(Eventually([&] {
    if (!base::WriteFileAtomic(scratch.Join("probe"), "x").ok()) return false;
    auto probe = base::Stat(scratch.Join("probe"));
    return probe.ok() && probe->mtime > before->mtime;
  }));
}

TEST(NotesIndex, ChoosesWhichFilesAreNotes) {
  TempDir dir;
  Write(dir.Join("NOTES.MD"), "zebra in capitals");
  Write(dir.Join("secrets.env.md"), "zebra secret");
  Write(dir.Join("Keys.ENV.md"), "zebra keys");
  Write(dir.Join("list.txt"), "zebra list");
  Write(dir.Join("node_modules/pkg/readme.md"), "zebra package");
  Write(dir.Join("sub/vault/x.md"), "zebra vault");
  Write(dir.Join(".git/notes.md"), "zebra git");
  Write(dir.Join("vendor/v.md"), "zebra vendor");
  Write(dir.Join(".build/b.md"), "zebra build");
  Write(dir.Join("sub/deep/Zebra.Md"), "zebra deep");
  Write(dir.Join("a.md.bak"), "zebra backup");
  // big.md is six bytes over kMaxNoteBytes and is skipped, while limit.md is exactly kMaxNoteBytes
  // and is kept.
  Write(dir.Join("big.md"), "zebra " + std::string(kMaxNoteBytes, 'x'));
  Write(dir.Join("limit.md"), "zebra " + std::string(kMaxNoteBytes - 6, ' '));
  Index index;
  index.SetDirs({dir.path(), dir.Join("missing")});
  // Only .md files count, with the extension matched case-free. Left out are .env.md names in any
  // case, backups, and files under node_modules, vault, .git, vendor and .build, even when nested.
  // A missing folder is ignored.
  EXPECT_THAT(Sources(index.Search(kCtx, "zebra", 10)),
              ::testing::UnorderedElementsAre(dir.Join("NOTES.MD"), dir.Join("limit.md"),
                                              dir.Join("sub/deep/Zebra.Md")));
}

TEST(NotesIndex, HitsQuotePassagesBestFirst) {
  TempDir dir;
  Write(dir.Join("trip.md"),
        "# Trip\n\nFlights to Lisbon on Monday.\n\n## Hotel\n\nHotel Lisbon, Lisbon old town.");
  Write(dir.Join("work.md"), "Quarterly report due Friday.");
  Index index;
  index.SetDirs({dir.path()});
  const auto hits = index.Search(kCtx, "Which hotel in Lisbon?", 3);
  ASSERT_EQ(hits.size(), 2u);
  // A heading starts a new passage, and the quote keeps the heading line. The passage with more
  // Lisbon matches ranks first, and the note sharing no term gives nothing. The last argument caps
  // the hit count, and 0 gives none.
  EXPECT_EQ(hits[0].quote, "## Hotel\n\nHotel Lisbon, Lisbon old town.");
  EXPECT_EQ(hits[0].source, dir.Join("trip.md"));
  EXPECT_GT(hits[0].score, hits[1].score);
  EXPECT_EQ(hits[1].quote, "# Trip\n\nFlights to Lisbon on Monday.");
  EXPECT_EQ(index.Search(kCtx, "Which hotel in Lisbon?", 1).size(), 1u);
  EXPECT_THAT(index.Search(kCtx, "Which hotel in Lisbon?", 0), IsEmpty());
}

TEST(NotesIndex, NothingToFind) {
  TempDir dir;
  ASSERT_THAT(base::MakeDirs(dir.Join("own")), IsOk());
  Index index;
  EXPECT_THAT(index.Search(kCtx, "anything at all", 3), IsEmpty());  // no folders
  index.SetDirs({dir.Join("own")});
  EXPECT_THAT(index.Search(kCtx, "anything at all", 3), IsEmpty());  // an empty folder
  Write(dir.Join("own/a.md"), "what is the answer");
  EXPECT_THAT(index.Search(kCtx, "what is the", 3), IsEmpty());  // only stop words
  EXPECT_THAT(index.Search(kCtx, "weather", 3), IsEmpty());      // nothing shared
}

TEST(NotesIndex, NewNoteShowsAtOnceAndEditsWithinAMinute) {
  TempDir dir;
  FakeClock clock;
  Write(dir.Join("a.md"), "apples");
  Index index(clock.Fn());
  index.SetDirs({dir.path()});
  EXPECT_THAT(Sources(index.Search(kCtx, "apples", 3)), ElementsAre(dir.Join("a.md")));

  ASSERT_NO_FATAL_FAILURE(WaitForALaterTimeThan(dir.path()));
  // Adding a file changes the folder's time, so the next search already sees the new note.
  Write(dir.Join("b.md"), "bananas");  // a new entry changes the folder's time
  EXPECT_THAT(Sources(index.Search(kCtx, "bananas", 3)), ElementsAre(dir.Join("b.md")));

  // Writing over a note in place leaves the folder's time alone: the old passages stay until
  // the minute is up.
  {
    FILE* f = std::fopen(dir.Join("a.md").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("cherries", f);
    std::fclose(f);
  }
  // After 59 seconds the old passages still answer; 61 in all bring the rebuild.
  clock.Advance(59);
  EXPECT_THAT(Sources(index.Search(kCtx, "apples", 3)), ElementsAre(dir.Join("a.md")));
  clock.Advance(2);
  EXPECT_THAT(index.Search(kCtx, "apples", 3), IsEmpty());
  EXPECT_THAT(Sources(index.Search(kCtx, "cherries", 3)), ElementsAre(dir.Join("a.md")));
}

TEST(NotesIndex, SetDirsTakesEffectOnTheNextSearch) {
  TempDir one;
  TempDir two;
  Write(one.Join("n.md"), "kiwi");
  Write(two.Join("n.md"), "kiwi kiwi");
  Index index;
  index.SetDirs({one.path()});
  EXPECT_THAT(Sources(index.Search(kCtx, "kiwi", 3)), ElementsAre(one.Join("n.md")));
  index.SetDirs({one.path(), two.path()});
  // The note with the term twice ranks first.
  EXPECT_THAT(Sources(index.Search(kCtx, "kiwi", 3)),
              ElementsAre(two.Join("n.md"), one.Join("n.md")));
  index.SetDirs({});
  // An empty folder list leaves nothing to search.
  EXPECT_THAT(index.Search(kCtx, "kiwi", 3), IsEmpty());
}

TEST(NotesIndex, OddFilesNeitherBlockNorCrash) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a named pipe (mkfifo) and links to /dev/zero, which Windows has not";
#else
  TempDir dir;
  Write(dir.Join("real.md"), "plums are purple");
  // A binary file is still read, and its word is found.
  Write(dir.Join("binary.md"), std::string("\x00\xff\xfe plums \x80\x81\x00\x01", 15));
  ASSERT_EQ(::mkfifo(dir.Join("pipe.md").c_str(), 0600), 0);              // would block a read
  ASSERT_EQ(::symlink(dir.path().c_str(), dir.Join("loop").c_str()), 0);  // a folder loop
  ASSERT_EQ(::symlink(dir.Join("real.md").c_str(), dir.Join("link.md").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", dir.Join("zero.md").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Join("gone").c_str(), dir.Join("dangling.md").c_str()), 0);
  Index index;
  index.SetDirs({dir.path()});
  // The FIFO is not read and the folder loop does not hang the walk. The /dev/zero link and the
  // dangling link are left out, and the link to a real note is listed under its own path.
  EXPECT_THAT(Sources(index.Search(kCtx, "plums", 10)),
              ::testing::UnorderedElementsAre(dir.Join("real.md"), dir.Join("link.md"),
                                              dir.Join("binary.md")));
#endif
}

TEST(NotesIndex, AtMostFiveThousandNotesPerRebuild) {
  TempDir dir;
  // Plain writes: ten thousand atomic replacements take minutes under Wine.
  for (int i = 0; i < 10000; ++i) {
    char name[32];
    std::snprintf(name, sizeof(name), "n%05d.md", i);
    // Names are zero-padded, so n04999 sorts before n05000.
    std::ofstream(dir.Join(name), std::ios::binary) << "note" << i;
  }
  TempDir later;
  Write(later.Join("x.md"), "note9999 note4999");
  Index index;
  index.SetDirs({dir.path(), later.path()});
  // Only the first five thousand notes in name order are read. So note4999 is found once, not
  // again in x.md, and note5000 not at all.
  EXPECT_EQ(index.Search(kCtx, "note4999", 3).size(), 1u);
  EXPECT_THAT(index.Search(kCtx, "note5000", 3), IsEmpty());
  // The limit counts across folders: the second folder is not read either.
  EXPECT_THAT(Sources(index.Search(kCtx, "note9999", 3)), IsEmpty());
}

TEST(NotesIndex, EndedContextKeepsThePreviousPassages) {
  TempDir dir;
  FakeClock clock;
  Write(dir.Join("a.md"), "grapes");
  Index index(clock.Fn());
  index.SetDirs({dir.path()});
  EXPECT_EQ(index.Search(kCtx, "grapes", 3).size(), 1u);
  // After 61 seconds a rebuild is due. With a canceled context the search finds nothing, yet the
  // old passages are kept for the next search.
  clock.Advance(61);
  auto [ctx, cancel] = base::WithCancel(kCtx);
  cancel();
  EXPECT_THAT(index.Search(ctx, "grapes", 3), IsEmpty());
  EXPECT_EQ(index.Search(kCtx, "grapes", 3).size(), 1u);
}

TEST(ChangeKey, FoldersAndTheirTimes) {
  TempDir dir;
  const std::string missing = dir.Join("missing");
  // A missing folder contributes only its path. Paths are joined by a NUL, and an existing folder
  // adds its time, so the key changes when that folder's time does.
  EXPECT_EQ(ChangeKey({missing}), missing);
  EXPECT_EQ(ChangeKey({}), "");
  const std::string key = ChangeKey({dir.path(), missing});
  EXPECT_TRUE(key.starts_with(dir.path() + std::string(1, '\0') + missing));
  EXPECT_GT(key.size(), dir.path().size() + 1 + missing.size());
  ASSERT_NO_FATAL_FAILURE(WaitForALaterTimeThan(dir.path()));
  Write(dir.Join("new.md"), "x");
  EXPECT_NE(ChangeKey({dir.path(), missing}), key);
}

TEST(NotesIndex, ConcurrentSearchesAndFolderChanges) {
  TempDir dir;
  for (int i = 0; i < 20; ++i) Write(dir.Join("n" + std::to_string(i) + ".md"), "melon");
  Index index;
  index.SetDirs({dir.path()});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&index, &dir, t] {
      for (int i = 0; i < 20; ++i) {
        // Thread 0 swaps in a list with an extra missing folder every fifth search, and every
        // search must still return three of the twenty notes.
        if (t == 0 && i % 5 == 0) index.SetDirs({dir.path(), dir.Join("x" + std::to_string(i))});
        EXPECT_EQ(index.Search(kCtx, "melon", 3).size(), 3u);
      }
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace vesk::notes
