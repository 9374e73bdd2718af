/*
 * Exercises the memory Store: an append-only JSON-lines log under memory/qa.jsonl, replayed into
 * an in-memory index on start, plus one Markdown page per app slug under wiki/apps that each
 * Record rewrites. Helpers open stores with a fixed clock and build records with a fixed time.
 * Tests check replay of damaged and long logs, line-size limits, and what stays after a failed log
 * or page write. They also cover Recall's ranking, app boost, cap and abstain reasons, History's
 * filter, the page layout, and live order under concurrent writers and readers. A reference Recall
 * checks the store on three thousand generated pairs.
 */
#include "vesk/memory/store.h"
#include "testing/scoped_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/sort.h"
#include "base/timefmt.h"
#include "testing/matchers.h"
#include "testing/owner_only.h"
#include "testing/regex.h"
#include "testing/temp_dir.h"
#include "vesk/memory/text.h"
#include "vesk/ranklet/bm25.h"
#include "vesk/ranklet/content.h"

namespace vesk::memory {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing_vesk::ErrorIs;
using ::testing_vesk::FullyMatches;
using ::testing_vesk::IsOk;
using ::testing_vesk::TempDir;

// Dereferences without a check, so the text must parse as RFC 3339.
core::Time At(std::string_view text) { return *base::ParseRFC3339(text); }

core::SnapshotRef SnapshotOf(std::string app, std::string title = "", std::string url = "") {
  auto s = std::make_shared<core::Snapshot>();
  s->foreground.app = std::move(app);
  s->foreground.title = std::move(title);
  s->foreground.url = std::move(url);
  return s;
}

// Every record gets the same fixed time, so order in these tests comes from recording order, not
// from timestamps.
core::QARecord Rec(std::string id, std::string question, std::string answer,
                   core::SnapshotRef context = nullptr) {
  return {.id = std::move(id),
          .ts = At("2026-03-05T09:07:00Z"),
          .question = std::move(question),
          .answer = std::move(answer),
          .context = std::move(context)};
}

// The clock returns one fixed instant, and it only shows where a record lacks its own id or time.
// After a failed open the expectation has already failed, and null is returned.
std::unique_ptr<Store> Open(const TempDir& dir) {
  auto store = Store::New(dir.path(), [] { return At("2026-03-05T10:00:00.5Z"); });
  EXPECT_THAT(store, IsOk());
  return store.ok() ? std::move(*store) : nullptr;
}

std::string ReadText(const std::string& path) {
  auto text = base::ReadFile(path);
  EXPECT_THAT(text, IsOk());
  return text.value_or("");
}

std::vector<std::string> Questions(const std::vector<core::QARecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.question);
  return out;
}

const base::Context kCtx = base::Context::Background();

TEST(MemoryStore, RecordsSurviveARestart) {
  TempDir dir;
  {
    auto store = Open(dir);
    ASSERT_THAT(store->Record(kCtx, Rec("a1", "first question", "one", SnapshotOf("Code"))),
                IsOk());
    ASSERT_THAT(store->Record(kCtx, Rec("a2", "second question", "two")), IsOk());
  }
  auto store = Open(dir);
  // Recent(n) gives the last n records oldest first: on two records, Recent(10) is a1 then a2,
  // while Recent(1) is only the second.
  const auto recent = store->Recent(10);
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].id, "a1");
  ASSERT_NE(recent[0].context, nullptr);
  EXPECT_EQ(recent[0].context->foreground.app, "Code");
  EXPECT_EQ(recent[1].answer, "two");
  EXPECT_THAT(Questions(store->Recent(1)), ElementsAre("second question"));
}

TEST(MemoryStore, LogLinesAndPermissions) {
  TempDir dir;
  auto store = Open(dir);
  ASSERT_THAT(store->Record(kCtx, Rec("a1", "q", "a")), IsOk());
  // An empty citation list and a missing context are both written as null, and the keys keep a
  // fixed order.
  EXPECT_EQ(ReadText(dir.Join("memory/qa.jsonl")),
            R"({"id":"a1","ts":"2026-03-05T09:07:00Z","question":"q","answer":"a",)"
            R"("citations":null,"context":null})"
            "\n");
  // A record without context has its page in unknown.md, and no temporary file is left beside that
  // page after the write.
  EXPECT_FALSE(base::Exists(dir.Join("wiki/apps/unknown.md.tmp")));

  // Where the platform supports such modes, log and page are owner read-write only and the memory
  // folder is owner-only.
  SKIP_WITHOUT_OWNER_ONLY_FILES();
  EXPECT_EQ(base::Stat(dir.Join("memory/qa.jsonl"))->mode, 0600u);
  EXPECT_EQ(base::Stat(dir.Join("memory"))->mode, 0700u);
  EXPECT_EQ(base::Stat(dir.Join("wiki/apps/unknown.md"))->mode, 0600u);
}

TEST(MemoryStore, RecordFillsMissingIdAndTime) {
  TempDir dir;
  auto store = Open(dir);
  ASSERT_THAT(store->Record(kCtx, {.question = "q", .answer = "a"}), IsOk());
  ASSERT_THAT(store->Record(kCtx, Rec("given", "q2", "a2")), IsOk());
  const auto recent = store->Recent(2);
  // The made-up id is qa- followed by the clock's instant in nanoseconds since the Unix epoch, and
  // ts is that instant. A record that brings its own id and time keeps both.
  EXPECT_EQ(recent[0].id, "qa-1772704800500000000");
  EXPECT_EQ(recent[0].ts, At("2026-03-05T10:00:00.5Z"));
  EXPECT_EQ(recent[1].id, "given");
  EXPECT_EQ(recent[1].ts, At("2026-03-05T09:07:00Z"));
  EXPECT_THAT(ReadText(dir.Join("memory/qa.jsonl")),
              HasSubstr(R"("id":"qa-1772704800500000000","ts":"2026-03-05T10:00:00.5Z")"));
}

TEST(MemoryStore, DefaultClockStampsUtcIds) {
  TempDir dir;
  auto store = Store::New(dir.path());
  ASSERT_THAT(store, IsOk());
  ASSERT_THAT((*store)->Record(kCtx, {.question = "q"}), IsOk());
  // With the real clock, only the id's digits and the trailing Z of a UTC time can be checked.
  EXPECT_THAT((*store)->Recent(1)[0].id, FullyMatches("qa-[0-9]+"));
  EXPECT_THAT(ReadText(dir.Join("memory/qa.jsonl")), FullyMatches(R"(.*"ts":"[^"]*Z".*\n)"));
}

TEST(MemoryStore, EndedContextStopsRecordAndRecall) {
  TempDir dir;
  auto store = Open(dir);
  auto [ctx, cancel] = base::WithCancel(kCtx);
  cancel();
  // The canceled context is checked before anything is written, so the log file is never created
  // and the index stays empty.
  EXPECT_THAT(store->Record(ctx, Rec("a", "q", "a")), ErrorIs("context canceled"));
  EXPECT_THAT(store->Recall(ctx, "anything", nullptr), ErrorIs("context canceled"));
  EXPECT_THAT(store->Recent(5), IsEmpty());
  EXPECT_FALSE(base::Exists(dir.Join("memory/qa.jsonl")));
}

TEST(MemoryStore, RecallAbstainsWithAReason) {
  TempDir empty_dir;
  auto empty = Open(empty_dir);
  TempDir dir;
  auto store = Open(dir);
  ASSERT_THAT(store->Record(kCtx, Rec("a", "how do I rotate a pdf", "Use the rotate tool.")),
              IsOk());
  struct Case {
    const char* name;
    Store* store;
    const char* question;
    const char* want;
  };
  // The first case shows the stop-word check runs before the empty-memory check. Stop words match
  // whatever their case and with trailing punctuation.
  const Case kCases[] = {
      {"only stop words, empty memory", empty.get(), "what is the", "empty question"},
      {"only stop words", store.get(), "What is THE?", "empty question"},
      {"empty memory", empty.get(), "rotate pdf", "no memory yet"},
      {"nothing shared", store.get(), "weather tomorrow",
       "no remembered Q&A shares a content term with the question"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto recall = c.store->Recall(kCtx, c.question, nullptr);
    ASSERT_THAT(recall, IsOk());
    EXPECT_THAT(recall->hits, IsEmpty());
    EXPECT_EQ(recall->abstain, c.want);
  }
}

TEST(MemoryStore, RecallQuotesAnswersWithPageSources) {
  TempDir dir;
  auto store = Open(dir);
  ASSERT_THAT(store->Record(kCtx, Rec("id1", "rotate a pdf", "Use the rotate tool.",
                                      SnapshotOf("Acrobat Reader"))),
              IsOk());
  // The hit quotes the answer, not the question. Its source is the app's page with the record id
  // as the anchor.
  auto recall = store->Recall(kCtx, "how do I rotate this pdf?", nullptr);
  ASSERT_THAT(recall, IsOk());
  ASSERT_EQ(recall->hits.size(), 1u);
  EXPECT_EQ(recall->hits[0].quote, "Use the rotate tool.");
  EXPECT_EQ(recall->hits[0].source, "wiki/apps/acrobat-reader.md#id1");
  EXPECT_GT(recall->hits[0].score, 0);
  EXPECT_EQ(recall->abstain, "");
}

TEST(MemoryStore, SixMatchesGiveFiveHits) {
  TempDir dir;
  auto store = Open(dir);
  for (int i = 0; i < 6; ++i) {
    ASSERT_THAT(store->Record(kCtx, Rec("id" + std::to_string(i), "budget report", "answer")),
                IsOk());
  }
  auto recall = store->Recall(kCtx, "budget", nullptr);
  ASSERT_THAT(recall, IsOk());
  // Recall keeps at most five hits.
  ASSERT_EQ(recall->hits.size(), 5u);
  // Equal scores keep log order.
  EXPECT_EQ(recall->hits[0].source, "wiki/apps/unknown.md#id0");
  EXPECT_EQ(recall->hits[4].source, "wiki/apps/unknown.md#id4");
}

TEST(MemoryStore, SameApplicationScoresOneAndAHalfTimes) {
  TempDir dir;
  auto store = Open(dir);
  // The better textual match was recorded in another application.
  ASSERT_THAT(store->Record(kCtx, Rec("chrome", "export bookmarks", "Menu, then Export.",
                                      SnapshotOf("Google Chrome"))),
              IsOk());
  ASSERT_THAT(store->Record(kCtx, Rec("code", "export bookmarks", "Use Settings Sync here.",
                                      SnapshotOf("Code.exe"))),
              IsOk());
  auto plain = store->Recall(kCtx, "export bookmarks", nullptr);
  ASSERT_THAT(plain, IsOk());
  ASSERT_EQ(plain->hits.size(), 2u);
  EXPECT_EQ(plain->hits[0].source, "wiki/apps/google-chrome.md#chrome");
  const double chrome_plain = plain->hits[0].score;
  const double code_plain = plain->hits[1].score;
  // Guards the premise: the other app's record scores lower on its own, yet 1.5 times its score
  // beats the first.
  ASSERT_GT(code_plain * 1.5, chrome_plain);

  // Slug trims and case-folds the context app, so it names the same page as the recorded app. The
  // boost multiplies by exactly 1.5 and leaves the other hit's score unchanged.
  auto boosted = store->Recall(kCtx, "export bookmarks", SnapshotOf("  code.EXE "));
  ASSERT_THAT(boosted, IsOk());
  ASSERT_EQ(boosted->hits.size(), 2u);
  EXPECT_EQ(boosted->hits[0].source, "wiki/apps/code-exe.md#code");
  EXPECT_EQ(boosted->hits[0].score, code_plain * 1.5);
  EXPECT_EQ(boosted->hits[1].score, chrome_plain);
}

TEST(MemoryStore, ReplaySkipsDamagedLines) {
  TempDir dir;
  ASSERT_THAT(base::MakeDirs(dir.Join("memory")), IsOk());
  const std::string good1 = core::Encode(Rec("g1", "first", "one"));
  const std::string good2 = core::Encode(Rec("g2", "second \xff\xfe bytes", "two"));
  // Each line is damaged a different way, and only good1 and the padded good2 should replay. Lines
  // whose fields have the wrong JSON types are dropped whole. White space and a CRLF ending around
  // a good line are tolerated. The last line has no newline at all.
  const std::string log = good1 + "\n" +          //
                          "\n" +                  // blank
                          "   \t  \n" +           // white space only
                          "{not json at all\n" +  // invalid JSON
                          R"({"id":"bad","question":"q","context":"a string"})" + "\n" +
                          R"({"id":"bad2","citations":{"x":1}})" + "\n" + "  " + good2 +
                          "  \r\n" +                                     // padded
                          R"({"id":"cut","question":"interrupted wri)";  // truncated
  ASSERT_THAT(base::WriteFileAtomic(dir.Join("memory/qa.jsonl"), log), IsOk());
  {
    auto store = Open(dir);
    const auto recent = store->Recent(10);
    ASSERT_EQ(recent.size(), 2u);
    EXPECT_EQ(recent[0].id, "g1");
    EXPECT_EQ(recent[1].id, "g2");
    // Each invalid byte reads back as one U+FFFD replacement character.
    EXPECT_EQ(recent[1].question, "second \uFFFD\uFFFD bytes");
    // The next record must not join the truncated line.
    ASSERT_THAT(store->Record(kCtx, Rec("g3", "third", "three")), IsOk());
  }
  auto store = Open(dir);
  // g3 replays right after the two good records, so the damaged lines still in the log cost
  // nothing on later starts.
  EXPECT_THAT(Questions(store->Recent(10)),
              ElementsAre("first", "second \uFFFD\uFFFD bytes", "third"));
  // The damaged lines are still there, untouched.
  EXPECT_THAT(ReadText(dir.Join("memory/qa.jsonl")), HasSubstr("interrupted wri\n"));
}

TEST(MemoryStore, OverlongLogLineFailsStartWithoutTouchingTheLog) {
  TempDir dir;
  ASSERT_THAT(base::MakeDirs(dir.Join("memory")), IsOk());
  // The second line holds a 20 MiB answer, over the 16 MiB (16777216-byte) line limit. Start fails
  // rather than skip it, and the size check shows the log was left as it was.
  const std::string log = core::Encode(Rec("g1", "first", "one")) + "\n" +
                          R"({"id":"huge","answer":")" + std::string(20 << 20, 'x') + "\"}\n";
  ASSERT_THAT(base::WriteFileAtomic(dir.Join("memory/qa.jsonl"), log), IsOk());
  auto store = Store::New(dir.path());
  EXPECT_THAT(store, ::testing_vesk::ErrorContains("line longer than 16777216 bytes"));
  EXPECT_EQ(ReadText(dir.Join("memory/qa.jsonl")).size(), log.size());
}

TEST(MemoryStore, LongLinesUnderTheLimitReplay) {
  TempDir dir;
  {
    auto store = Open(dir);
    // Lines of several MiB cross the pieces the log is read in.
    for (int i = 0; i < 4; ++i) {
      // Answers of 3, 5, 7 and 9 MiB, each under the 16 MiB line limit.
      const std::string answer(static_cast<size_t>(3 + 2 * i) << 20, static_cast<char>('a' + i));
      ASSERT_THAT(store->Record(kCtx, Rec(std::to_string(i), "q" + std::to_string(i), answer)),
                  IsOk());
    }
  }
  const auto recent = Open(dir)->Recent(10);
  ASSERT_EQ(recent.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    // Full length and last character both survive, so no line was cut or joined where a read piece
    // ended.
    EXPECT_EQ(recent[i].answer.size(), (3 + 2 * i) << 20);
    EXPECT_EQ(recent[i].answer.back(), static_cast<char>('a' + i));
  }
}

TEST(MemoryStore, RecordRefusesALineReplayCouldNotRead) {
  TempDir dir;
  auto store = Open(dir);
  ASSERT_THAT(store->Record(kCtx, Rec("small", "q", "a")), IsOk());
  // A 17 MiB answer would make a line that replay refuses, so Record rejects it before writing.
  // Neither the live index nor a reopened store holds it.
  EXPECT_THAT(store->Record(kCtx, Rec("big", "q", std::string(17 << 20, 'x'))),
              ::testing_vesk::ErrorContains("more than the log's 16777216"));
  EXPECT_EQ(store->Recent(5).size(), 1u);
  EXPECT_EQ(Open(dir)->Recent(5).size(), 1u);
}

TEST(MemoryStore, FailedAppendLeavesTheIndexUnchanged) {
  TempDir dir;
  auto store = Open(dir);
  // A plain file named memory stands where the log's folder belongs, so the append fails. The
  // index changes only after a successful append.
  ASSERT_THAT(base::WriteFileAtomic(dir.Join("memory"), "in the way"), IsOk());
  EXPECT_FALSE(store->Record(kCtx, Rec("a", "rotate pdf", "a")).ok());
  EXPECT_THAT(store->Recent(5), IsEmpty());
  auto recall = store->Recall(kCtx, "rotate", nullptr);
  ASSERT_THAT(recall, IsOk());
  EXPECT_EQ(recall->abstain, "no memory yet");
}

TEST(MemoryStore, UnreadableLogFailsStart) {
  TempDir dir;
  // Start fails when the log's folder is a file, while a fresh folder with no log just opens an
  // empty store.
  ASSERT_THAT(base::WriteFileAtomic(dir.Join("memory"), "a file where the folder belongs"), IsOk());
  EXPECT_FALSE(Store::New(dir.path()).ok());
}

TEST(MemoryStore, FailedPageWriteKeepsTheRecord) {
  TempDir dir;
  auto store = Open(dir);
  ASSERT_THAT(base::MakeDirs(dir.Join("wiki")), IsOk());
  ASSERT_THAT(base::WriteFileAtomic(dir.Join("wiki/apps"), "in the way"), IsOk());
  // The log append comes first and succeeds; only the page write fails. Record reports an error,
  // yet the record stays in the index and in the log.
  EXPECT_FALSE(store->Record(kCtx, Rec("a", "rotate pdf", "answer")).ok());
  EXPECT_EQ(store->Recent(5).size(), 1u);
  auto recall = store->Recall(kCtx, "rotate", nullptr);
  ASSERT_THAT(recall, IsOk());
  EXPECT_EQ(recall->hits.size(), 1u);
  EXPECT_EQ(Open(dir)->Recent(5).size(), 1u);
}

TEST(MemoryStore, HistoryNewestFirstWithCaseFreeSearch) {
  TempDir dir;
  auto store = Open(dir);
  ASSERT_THAT(store->Record(kCtx, Rec("1", "open tabs", "x", SnapshotOf("Google Chrome", "T1"))),
              IsOk());
  ASSERT_THAT(store->Record(kCtx, Rec("2", "weather", "Sunny")), IsOk());
  ASSERT_THAT(store->Record(kCtx, Rec("3", "CHROME extensions?", "y")), IsOk());
  ASSERT_THAT(store->Record(kCtx, Rec("4", "budget", "Use Chromebook")), IsOk());
  ASSERT_THAT(store->Record(kCtx, Rec("5", "Москва", "Столица")), IsOk());

  // History is newest first, unlike Recent, and a record without context reports its app as
  // unknown.
  const auto newest = store->History("", 3);
  ASSERT_EQ(newest.size(), 3u);
  EXPECT_EQ(newest[0].id, "5");
  EXPECT_EQ(newest[1].id, "4");
  EXPECT_EQ(newest[2].id, "3");
  EXPECT_EQ(newest[2].app, "unknown");

  std::vector<std::string> ids;
  // The filter is trimmed and matched as a case-free substring. Record 4 matches by its answer, 3
  // by its question and 1 by its app, while 2 and 5 do not. Case folding covers Cyrillic, and a
  // limit of 0 gives nothing.
  for (const Item& i : store->History("  Chrome ", 10)) ids.push_back(i.id);
  EXPECT_THAT(ids, ElementsAre("4", "3", "1"));
  const auto chrome = store->History("google", 10);
  ASSERT_EQ(chrome.size(), 1u);
  EXPECT_EQ(chrome[0].title, "T1");
  EXPECT_EQ(chrome[0].app, "Google Chrome");
  EXPECT_EQ(store->History("москва", 10).size(), 1u);
  EXPECT_THAT(store->History("chrome", 0), IsEmpty());
}

TEST(MemoryStore, ItemJsonKeys) {
  const Item item{.id = "i",
                  .ts = At("2026-03-05T09:07:00Z"),
                  .app = "A",
                  .title = "T",
                  .question = "Q",
                  .answer = "<b>"};
  EXPECT_EQ(base::Marshal(base::OrderedJson(item)),
            R"({"id":"i","ts":"2026-03-05T09:07:00Z","app":"A","title":"T","question":"Q",)"
            R"("answer":"\u003cb\u003e"})");
}

TEST(MemoryPage, LaidOutForReading) {
  TempDir dir;
  auto store = Open(dir);
  // Both app spellings here share the slug code, and so share one page.
  core::QARecord first = Rec("aaaa", "How do I\nsplit   panes?", "  Press Ctrl+\\.  \n",
                             SnapshotOf("Code", "main.go \u2014 vesk\n(Workspace)"));
  first.ts = At("2026-03-05T09:07:00.75Z");
  core::QARecord second = Rec("bbbb", "and close one?", "Ctrl+W closes the pane.",
                              SnapshotOf("code", "", "https://example.org/a?b=1"));
  second.ts = At("2026-03-06T10:00:00+02:00");
  second.citations = {{.source = "notes/keys.md", .quote = "Ctrl+W\n closes \"it\""},
                      {.source = "web", .quote = ""}};
  ASSERT_THAT(store->Record(kCtx, first), IsOk());
  ASSERT_THAT(store->Record(kCtx, second), IsOk());
  // The front matter holds the app name as first recorded, the slug, the entry count and the
  // newest time in UTC; entries follow newest first. Runs of white space in questions, window
  // titles and citation quotes become one space, and answers are trimmed. The +02:00 time is
  // written in UTC and fractional seconds are dropped. A url or window line appears only when the
  // snapshot has one.
  EXPECT_EQ(ReadText(dir.Join("wiki/apps/code.md")),
            "---\n"
            "app: \"Code\"\n"
            "slug: code\n"
            "entries: 2\n"
            "updated: 2026-03-06T08:00:00Z\n"
            "---\n"
            "\n"
            "# Code\n"
            "\n"
            "## Q: and close one?\n"
            "<a id=\"bbbb\"></a>\n"
            "\n"
            "- id: `bbbb`\n"
            "- asked: 2026-03-06T08:00:00Z\n"
            "- url: https://example.org/a?b=1\n"
            "\n"
            "Ctrl+W closes the pane.\n"
            "\n"
            "Citations:\n"
            "- notes/keys.md \u2014 \"Ctrl+W closes \\\"it\\\"\"\n"
            "- web \u2014 \"\"\n"
            "\n"
            "## Q: How do I split panes?\n"
            "<a id=\"aaaa\"></a>\n"
            "\n"
            "- id: `aaaa`\n"
            "- asked: 2026-03-05T09:07:00Z\n"
            "- window: main.go \u2014 vesk (Workspace)\n"
            "\n"
            "Press Ctrl+\\.\n"
            "\n");
}

TEST(MemoryPage, OnePagePerSlugCountingItsEntries) {
  TempDir dir;
  auto store = Open(dir);
  ASSERT_THAT(store->Record(kCtx, Rec("1", "q1", "a", SnapshotOf("Google Chrome"))), IsOk());
  // Three spellings slug to the same page. That page counts three entries, keeps the first
  // spelling as its app name and heading, and lists q4, q2, q1 newest first.
  ASSERT_THAT(store->Record(kCtx, Rec("2", "q2", "a", SnapshotOf("google-chrome"))), IsOk());
  ASSERT_THAT(store->Record(kCtx, Rec("3", "q3", "a", SnapshotOf("Notepad"))), IsOk());
  ASSERT_THAT(store->Record(kCtx, Rec("4", "q4", "a", SnapshotOf("GOOGLE CHROME"))), IsOk());
  const std::string page = ReadText(dir.Join("wiki/apps/google-chrome.md"));
  EXPECT_THAT(page, HasSubstr("app: \"Google Chrome\"\n"));
  EXPECT_THAT(page, HasSubstr("entries: 3\n"));
  EXPECT_THAT(page, HasSubstr("# Google Chrome\n"));
  EXPECT_LT(page.find("## Q: q4"), page.find("## Q: q2"));
  EXPECT_LT(page.find("## Q: q2"), page.find("## Q: q1"));
  EXPECT_THAT(ReadText(dir.Join("wiki/apps/notepad.md")), HasSubstr("entries: 1\n"));
}

// Recall as its rules read: the plain ranking over every remembered pair, boosted, stable
// sorted, cut to five.
core::Recall ReferenceRecall(const std::vector<core::QARecord>& records,
                             const std::string& question, const std::string& app) {
  const std::string query = ranklet::ContentQuery(question);
  if (query.empty()) return {.abstain = "empty question"};
  if (records.empty()) return {.abstain = "no memory yet"};
  std::vector<ranklet::Row> rows;
  for (size_t i = 0; i < records.size(); ++i) {
    // Row ids are record indexes as text, so each ranked row maps straight back to its record. The
    // ranked text is the question and answer joined by a newline.
    rows.push_back({std::to_string(i), records[i].question + "\n" + records[i].answer});
  }
  const auto ranked = ranklet::Rank(rows, query);
  if (ranked.empty())
    return {.abstain = "no remembered Q&A shares a content term with the question"};
  core::Recall recall;
  for (const auto& r : ranked) {
    const core::QARecord& rec = records[std::stoul(r.eu_id)];
    // No context, or an app that trims to empty, counts as unknown, matching the page name the
    // store uses.
    std::string rec_app = rec.context ? std::string(TrimSpace(rec.context->foreground.app)) : "";
    if (rec_app.empty()) rec_app = "unknown";
    double score = r.score;
    // Slugs are compared, so spellings that share a page share the boost; an empty app gives no
    // boost.
    if (!app.empty() && Slug(app) == Slug(rec_app)) score *= 1.5;
    recall.hits.push_back({.quote = rec.answer,
                           .source = "wiki/apps/" + Slug(rec_app) + ".md#" + rec.id,
                           .score = score});
  }
  // A stable sort on score alone keeps Rank's order among equal scores before the cut to five.
  base::StableSort(recall.hits,
                   [](const core::Hit& a, const core::Hit& b) { return a.score > b.score; });
  if (recall.hits.size() > 5) recall.hits.resize(5);
  return recall;
}

// Records are written straight into the log, so the store under test builds its index by replay.
// The words mix scripts and digits. The app list has two spellings of one slug plus an empty name
// that leaves the context null.
TEST(MemoryStore, RecallAgreesWithThePlainRankingOnGeneratedPairs) {
  TempDir dir;
  ASSERT_THAT(base::MakeDirs(dir.Join("memory")), IsOk());
  static const std::vector<std::string> kWords = {
      "export", "bookmarks", "pdf",   "rotate", "budget", "report", "meeting", "friday",
      "東京",   "会議",      "отчёт", "план",   "chrome", "tabs",   "2024",    "café"};
  static const std::vector<std::string> kApps = {"Google Chrome", "Code", "code",
                                                 "Notepad",       "",     "Acrobat Reader"};
  // A fixed seed yields the same records and questions on each run.
  std::mt19937 rng(5);
  auto words = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += kWords[rng() % kWords.size()] + " ";
    return s;
  };
  std::vector<core::QARecord> records;
  std::string log;
  for (int i = 0; i < 3000; ++i) {
    const std::string& app = kApps[rng() % kApps.size()];
    core::QARecord rec = Rec("r" + std::to_string(i), words(1 + rng() % 6), words(rng() % 20),
                             app.empty() ? nullptr : SnapshotOf(app));
    log += core::Encode(rec) + "\n";
    records.push_back(std::move(rec));
  }
  ASSERT_THAT(base::WriteFileAtomic(dir.Join("memory/qa.jsonl"), log), IsOk());
  auto store = Open(dir);
  for (int q = 0; q < 60; ++q) {
    // Each question starts with stop words, so only the drawn words count. The app cycles through
    // the list, so every boost case, including no app, is queried.
    const std::string question = "what is the " + words(1 + static_cast<size_t>(q) % 4);
    const std::string app = kApps[static_cast<size_t>(q) % kApps.size()];
    SCOPED_TRACE(question + " in " + app);
    const core::Recall want = ReferenceRecall(records, question, app);
    auto got = store->Recall(kCtx, question, app.empty() ? nullptr : SnapshotOf(app));
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->abstain, want.abstain);
    ASSERT_EQ(got->hits.size(), want.hits.size());
    for (size_t i = 0; i < want.hits.size(); ++i) {
      EXPECT_EQ(got->hits[i].source, want.hits[i].source) << "at " << i;
      // Scores are compared for exact equality, so the store must reach them by the same
      // arithmetic as the reference.
      EXPECT_EQ(got->hits[i].score, want.hits[i].score) << "at " << i;
      EXPECT_EQ(got->hits[i].quote, want.hits[i].quote) << "at " << i;
    }
  }
}

std::vector<std::string> IdsOf(const std::vector<core::QARecord>& records) {
  std::vector<std::string> ids;
  for (const core::QARecord& r : records) ids.push_back(r.id);
  return ids;
}

// Writers and readers at once: every record lands whole, and the log replays into exactly the
// order the live index holds.
TEST(MemoryStore, ConcurrentRecordsAndRecallsReplayInTheLiveOrder) {
  TempDir dir;
  auto store = Open(dir);
  std::atomic<bool> writing{true};
  std::vector<std::thread> readers;
  // Two readers keep calling Recall, History and Recent until all writers have finished.
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&store, &writing] {
      while (writing) {
        EXPECT_THAT(store->Recall(kCtx, "topic answer", SnapshotOf("Code")), IsOk());
        (void)store->History("topic", 3);
        (void)store->Recent(2);
      }
    });
  }
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // Four writers record 25 each, 100 in all. Even-numbered writers use one app, giving the 50
    // entries checked on its page at the end.
    writers.emplace_back([&store, t] {
      for (int i = 0; i < 25; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        EXPECT_THAT(store->Record(kCtx, Rec(id, "topic " + id, "answer",
                                            SnapshotOf(t % 2 == 0 ? "Code" : "Chrome"))),
                    IsOk());
        EXPECT_THAT(store->Recall(kCtx, "topic answer", SnapshotOf("Code")), IsOk());
      }
    });
  }
  for (auto& t : writers) t.join();
  writing = false;
  for (auto& t : readers) t.join();
  const std::vector<std::string> live = IdsOf(store->Recent(1000));
  EXPECT_EQ(live.size(), 100u);
  // A reopened store replays the log in the same order the live index holds, so appends reach the
  // log in the order records enter the index.
  EXPECT_EQ(IdsOf(Open(dir)->Recent(1000)), live);
  EXPECT_THAT(ReadText(dir.Join("wiki/apps/code.md")), HasSubstr("entries: 50\n"));
}

// A record stuck in its log write (here: a log that is a pipe nobody drains) does not hold up
// recall, recent records or history; the record shows once it is written.
TEST(MemoryStore, ReadersDoNotWaitForARecordsDiskWrite) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a named pipe (mkfifo) in place of the log, which Windows has not";
#else
  TempDir dir;
  auto store = Open(dir);
  ASSERT_THAT(store->Record(kCtx, Rec("a", "first budget question", "first answer")), IsOk());
  // The first record went to the regular log, which is then replaced by a FIFO. The next append
  // opens the path anew and lands in the pipe.
  const std::string log = dir.Join("memory/qa.jsonl");
  ASSERT_THAT(base::Remove(log), IsOk());
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  // Opening the read end first, without blocking, lets the writer's open of the FIFO for writing
  // go ahead.
  const int fd = ::open(log.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);

  // More than a pipe holds, so the append blocks until the test reads the rest.
  const std::string big(512 << 10, 'x');
  std::thread writer(
      [&] { EXPECT_THAT(store->Record(kCtx, Rec("b", "second budget question", big)), IsOk()); });
  std::string written;
  char buf[4096];
  // Polls about ten thousand times, sleeping 1 ms each, until the first bytes arrive, which shows
  // the append has begun.
  for (int i = 0; i < 10000 && written.empty(); ++i) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) written.append(buf, static_cast<size_t>(n));
    if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(written.empty()) << "the record never started writing";

  // The writer is inside its append now.
  auto read = std::async(std::launch::async, [&store] {
    auto recall = store->Recall(kCtx, "budget", nullptr);
    return std::make_pair(recall.ok() ? recall->hits.size() : 0,
                          store->Recent(5).size() + store->History("", 5).size());
  });
  // The outcome is only noted here. Asserting waits until the pipe is drained, so a failure cannot
  // leave the writer thread blocked and unjoined.
  const bool answered = read.wait_for(std::chrono::seconds(30)) == std::future_status::ready;

  ASSERT_EQ(::fcntl(fd, F_SETFL, 0), 0);  // drain the rest, blocking, until the writer closes
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    written.append(buf, static_cast<size_t>(n));
  ::close(fd);
  writer.join();
  ASSERT_TRUE(answered) << "readers waited for the log write";
  // Recall finds only a (1 hit), and Recent and History hold one record each (2), so the record
  // still being written is not yet visible.
  EXPECT_EQ(read.get(), std::make_pair(size_t{1}, size_t{2}));
  EXPECT_TRUE(written.starts_with(R"({"id":"b",)")) << written.substr(0, 40);
  EXPECT_EQ(IdsOf(store->Recent(5)), (std::vector<std::string>{"a", "b"}));
#endif
}

TEST(MemoryStore, NeedsADataFolder) {
  // An empty data folder is refused with this exact message.
  EXPECT_THAT(Store::New(""), ErrorIs("memory: no data folder given"));
}

}  // namespace
}  // namespace vesk::memory
