/*
 * Tests the JSON text that Encode writes for Event, Query, Recall, Snapshot and QARecord, and how
 * base::Unmarshal reads it back. Most cases compare the exact string, so key order, escaping and
 * the choice between leaving a field out, writing null or writing an empty list are all fixed
 * here.
 */
#include "vesk/core/records.h"

#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace vesk::core {
namespace {

using testing_vesk::ErrorContains;
using testing_vesk::IsOk;

// Each case compares the whole encoded string, so an empty field must be left out rather than
// written as "" and keys must keep this order.
TEST(Records, EventsWriteOnlyTheirNonEmptyFieldsInTableOrder) {
  Event done{.type = "done"};
  Event error{.type = "error", .reason = "boom <x> & y"};
  Event answer{.type = "answer", .text = "Hi"};
  Event approval{.type = "approval", .action = "rm", .id = "ab", .options = {"Allow", "Deny"}};
  // Designated initializers must follow declaration order, so the order here also shows citations
  // declared before reason; the expected JSON keeps that order.
  Event cited{.type = "answer", .text = "t", .citations = {{"s", "q"}}, .reason = "r"};
  struct Case {
    const char* name;
    Event event;
    const char* json;
  } cases[] = {
      {"done", done, R"({"type":"done"})"},
      {"error under reason, html escaped", error,
       R"({"type":"error","reason":"boom \u003cx\u003e \u0026 y"})"},
      {"answer without citations", answer, R"({"type":"answer","text":"Hi"})"},
      {"approval", approval,
       R"({"type":"approval","action":"rm","id":"ab","options":["Allow","Deny"]})"},
      {"citations before reason", cited,
       R"({"type":"answer","text":"t","citations":[{"source":"s","quote":"q"}],"reason":"r"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encode(c.event), c.json);
  }
}

TEST(Records, QueryAndRecallKeys) {
  // An empty agent is left out. An empty Recall still writes hits as [] while leaving out an empty
  // abstain.
  EXPECT_EQ(Encode(Query{"hi", "ask", ""}), R"({"text":"hi","mode":"ask"})");
  EXPECT_EQ(Encode(Query{"hi", "agent", "mail"}), R"({"text":"hi","mode":"agent","agent":"mail"})");
  EXPECT_EQ(Encode(Recall{}), R"({"hits":[]})");
  EXPECT_EQ(Encode(Recall{{{"q", "s", 1.5}}, "none"}),
            R"({"hits":[{"quote":"q","source":"s","score":1.5}],"abstain":"none"})");
}

// A default Snapshot writes both times as the zero time and its lists as null. Foreground keeps
// app, pid and title even when empty, while empty errors are left out.
TEST(Records, FreshSnapshotWritesZeroTimesAndNullLists) {
  Snapshot s;
  s.summary = "Context not ready yet.";
  EXPECT_EQ(Encode(s), R"({"ts":"0001-01-01T00:00:00Z","tabs_ts":"0001-01-01T00:00:00Z",)"
                       R"("foreground":{"app":"","pid":0,"title":""},"windows":null,"tabs":null,)"
                       R"("summary":"Context not ready yet."})");
}

TEST(Records, SnapshotAndRecordRoundTrip) {
  auto snap = std::make_shared<Snapshot>();
  // The nanosecond count checks that encoding keeps all nine fractional digits.
  snap->ts = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1765720776123456789));
  snap->foreground = {"firefox.exe", 42, "Docs", "browser", "https://example.com/?a=1&b=2"};
  snap->windows = std::vector<Window>{{"w1", "Docs", "firefox.exe", 42, 1, true, "browser"}};
  // A set but empty vector encodes as [], unlike the unset windows and tabs above, which encode as
  // null.
  snap->tabs = std::vector<Tab>{};
  snap->summary = "Foreground: Firefox";
  snap->errors = {"hux tab list: exit status 1"};
  QARecord rec{"0123456789abcdef", snap->ts, "q", "a", {}, snap};

  std::string text = Encode(rec);
  EXPECT_NE(text.find(R"("ts":"2025-12-14T13:59:36.123456789Z")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("citations":null)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("tabs":[])"), std::string::npos) << text;

  auto back = base::Unmarshal<QARecord>(text);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(back->ts, rec.ts);
  ASSERT_NE(back->context, nullptr);
  EXPECT_EQ(back->context->ts, snap->ts);
  // tabs_ts was never set, so it decodes to kZeroTime.
  EXPECT_EQ(back->context->tabs_ts, kZeroTime);
  // Re-encoding the decoded record must give the identical text.
  EXPECT_EQ(Encode(*back), text);
}

// Key matching ignores case and extra keys are skipped, but a type mismatch fails with an error
// naming the key, and a bad time names the value.
TEST(Records, DecodingIgnoresCaseAndUnknownKeysButNotWrongTypes) {
  auto q = base::Unmarshal<Query>(R"({"TEXT":"hello","Mode":"ask","extra":[1,2]})");
  ASSERT_THAT(q, IsOk());
  EXPECT_EQ(q->text, "hello");
  EXPECT_EQ(q->mode, "ask");
  EXPECT_THAT(base::Unmarshal<Query>(R"({"text":5})"), ErrorContains("text"));
  EXPECT_THAT(base::Unmarshal<Snapshot>(R"({"ts":"yesterday"})"), ErrorContains("yesterday"));
}

}  // namespace
}  // namespace vesk::core
