/*
 * Tests the server-sent-event reader, its line reader and the frame writer. ReadEvents and
 * ReadLines feed a list of pieces into a reader, drain every ready item after each piece, stop at
 * the first error and finish with whatever is left unterminated, so a whole outcome can be
 * compared in one assertion. Split turns cut offsets into those pieces, which lets the table tests
 * show that where the input is cut never changes the result. The last tests write frames with
 * FormatEvent and read them back.
 */
#include "base/sse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/matchers.h"

namespace base::sse {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing_vesk::ErrorIs;

// Everything a reader reports for one input.
struct Outcome {
  std::vector<Event> events;
  // What Finish returned, an event still being built when the input ended; left empty when reading
  // stopped at an error.
  std::optional<Event> pending;
  std::string error;

  // Defaulted equality compares events, pending event and error together, so one assertion covers
  // the whole outcome.
  bool operator==(const Outcome&) const = default;
};

// Print helpers so failure messages show each field of an event or outcome.
void PrintTo(const Event& e, std::ostream* os) {
  *os << "{type=\"" << e.type << "\" data=\"" << e.data << "\" id=\"" << e.id << "\"}";
}

void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "events=[";
  for (const Event& e : o.events) PrintTo(e, os);
  *os << "] pending=";
  if (o.pending) {
    PrintTo(*o.pending, os);
  } else {
    *os << "none";
  }
  *os << " error=\"" << o.error << "\"";
}

// Next yields a result holding an optional event: an error ends the run at once, and an empty
// optional means the bytes fed so far hold no further complete event, so the loop moves on to the
// next piece.
Outcome ReadEvents(const std::vector<std::string_view>& pieces, size_t max_line) {
  EventReader reader(max_line);
  Outcome out;
  for (std::string_view piece : pieces) {
    reader.Feed(piece);
    for (;;) {
      auto next = reader.Next();
      if (!next.ok()) {
        out.error = next.error().Text();
        return out;
      }
      if (!*next) break;
      out.events.push_back(std::move(**next));
    }
  }
  // Reached only when no error occurred, so an outcome with an error never has a pending event.
  out.pending = reader.Finish();
  return out;
}

// The input cut at `cuts` (ascending offsets).
std::vector<std::string_view> Split(std::string_view input, const std::vector<size_t>& cuts) {
  std::vector<std::string_view> pieces;
  size_t from = 0;
  // A cut equal to the previous one, or at 0 or at the end, yields an empty piece, so the tests
  // also feed empty reads; a cut past the input size makes the next substr throw.
  for (size_t cut : cuts) {
    pieces.push_back(input.substr(from, cut - from));
    from = cut;
  }
  pieces.push_back(input.substr(from));
  return pieces;
}

struct EventCase {
  const char* name;
  std::string_view input;
  std::vector<Event> events;
  std::optional<Event> pending;
  std::string error;
  // Rows that leave this out read with the default limit.
  size_t max_line = kDefaultMaxLine;
};

// The three limit rows use 8 bytes, counted without the line end: "data: 12" is exactly 8 and
// passes, "data: 123" is 9 and fails; events dispatched before the error are still reported.
const EventCase kEventCases[] = {
    {"named event",
     "event: token\ndata: {\"t\":\"Hel\"}\n\n",
     {{"token", "{\"t\":\"Hel\"}", ""}},
     std::nullopt,
     ""},
    {"data only", "data: hello\n\n", {{"", "hello", ""}}, std::nullopt, ""},
    {"multi-line data joined with LF",
     "data: a\ndata: b\ndata:\n\n",
     {{"", "a\nb\n", ""}},
     std::nullopt,
     ""},
    {"CRLF line ends",
     "event: x\r\ndata: y\r\n\r\ndata: z\r\n\r\n",
     {{"x", "y", ""}, {"", "z", ""}},
     std::nullopt,
     ""},
    {"CR line ends",
     "event: x\rdata: y\r\rdata: z\r\r",
     {{"x", "y", ""}, {"", "z", ""}},
     std::nullopt,
     ""},
    {"mixed line ends",
     "data: a\r\ndata: b\rdata: c\n\r\n",
     {{"", "a\nb\nc", ""}},
     std::nullopt,
     ""},
    {"comments ignored",
     ": keep-alive\n\ndata: x\n: inside\n\n:\n\n",
     {{"", "x", ""}},
     std::nullopt,
     ""},
    {"one space removed after colon",
     "data:x\n\ndata:  y\n\n",
     {{"", "x", ""}, {"", " y", ""}},
     std::nullopt,
     ""},
    {"field without colon has empty value", "data\n\n", {{"", "", ""}}, std::nullopt, ""},
    {"event without data is not dispatched",
     "event: ping\n\ndata: x\n\n",
     {{"", "x", ""}},
     std::nullopt,
     ""},
    {"id carries over to later events",
     "id: 7\ndata: a\n\ndata: b\n\nid\ndata: c\n\n",
     {{"", "a", "7"}, {"", "b", "7"}, {"", "c", ""}},
     std::nullopt,
     ""},
    {"unknown fields ignored",
     "retry: 100\nfoo: bar\ndata: x\n\n",
     {{"", "x", ""}},
     std::nullopt,
     ""},
    {"leading byte-order mark skipped",
     "\xEF\xBB\xBF"
     "data: x\n\n",
     {{"", "x", ""}},
     std::nullopt,
     ""},
    {"blank lines between events", "\n\n\ndata: x\n\n\n", {{"", "x", ""}}, std::nullopt, ""},
    {"openai stream",
     "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\ndata: [DONE]\n\n",
     {{"", "{\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}", ""}, {"", "[DONE]", ""}},
     std::nullopt,
     ""},
    {"empty stream", "", {}, std::nullopt, ""},
    {"missing final blank line",
     "data: a\n\nevent: e\ndata: b\n",
     {{"", "a", ""}},
     Event{"e", "b", ""},
     ""},
    {"unterminated last line", "data: a\n\ndata: b", {{"", "a", ""}}, Event{"", "b", ""}, ""},
    {"pending event without data", "id: 3\nevent: e\n", {}, Event{"e", "", "3"}, ""},
    {"pending comment is not an event", "data: a\n\n: bye", {{"", "a", ""}}, std::nullopt, ""},
    {"line at the limit", "data: 12\n\n", {{"", "12", ""}}, std::nullopt, "", 8},
    {"complete line over the limit",
     "data: a\n\ndata: 123\n\n",
     {{"", "a", ""}},
     std::nullopt,
     "line longer than 8 bytes",
     8},
    {"unterminated line over the limit",
     "data: a\n\ndata: 123456789",
     {{"", "a", ""}},
     std::nullopt,
     "line longer than 8 bytes",
     8},
};

TEST(EventReader, EverySplitGivesTheSameEvents) {
  for (const EventCase& c : kEventCases) {
    SCOPED_TRACE(c.name);
    Outcome want{c.events, c.pending, c.error};
    // The unsplit input is checked first, so a failure that needs no cut is reported without a cut
    // trace.
    ASSERT_EQ(ReadEvents({c.input}, c.max_line), want);
    // For an input of n bytes these loops try (n+1)(n+2)/2 splits, since i and j may be equal or
    // sit at either end; n = 3 gives 10.
    for (size_t i = 0; i <= c.input.size(); ++i) {
      for (size_t j = i; j <= c.input.size(); ++j) {
        SCOPED_TRACE(testing::Message() << "cut at " << i << " and " << j);
        ASSERT_EQ(ReadEvents(Split(c.input, {i, j}), c.max_line), want);
      }
    }
    std::vector<size_t> every_byte;
    // Cuts at 1..n-1 give one byte per piece, so every CR LF pair is split across reads; an input
    // of zero or one byte stays one piece.
    for (size_t i = 1; i < c.input.size(); ++i) every_byte.push_back(i);
    EXPECT_EQ(ReadEvents(Split(c.input, every_byte), c.max_line), want);
  }
}

TEST(EventReader, CrlfSplitAcrossReadsIsOneLineEnd) {
  // Were the LF after a trailing CR taken as a second line end, the empty line would dispatch
  // the event early and "data: b" would start a second one.
  EXPECT_EQ(ReadEvents({"data: a\r", "\ndata: b\r", "\n\r", "\n"}, kDefaultMaxLine),
            (Outcome{{{"", "a\nb", ""}}, std::nullopt, ""}));
}

TEST(EventReader, KeepsFailingAfterAnOverlongLine) {
  // With a 4-byte limit the 13-byte "data: toolong" fails, and the later calls show the reader
  // stays failed: a valid frame gives the same error and Finish reports nothing pending.
  EventReader reader(4);
  reader.Feed("data: toolong\n\n");
  EXPECT_THAT(reader.Next(), ErrorIs("line longer than 4 bytes"));
  reader.Feed("data\n\n");
  EXPECT_THAT(reader.Next(), ErrorIs("line longer than 4 bytes"));
  EXPECT_EQ(reader.Finish(), std::nullopt);
}

TEST(EventReader, LongLineBuiltFromManyPiecesWithinTheLimit) {
  std::string payload(200'000, 'x');
  // The line "data: " plus payload is 200006 bytes and no error is expected, so kDefaultMaxLine
  // must be at least that; the 1000-byte cuts make the reader join 201 pieces into that line.
  std::string input = "data: " + payload + "\n\n";
  std::vector<size_t> cuts;
  for (size_t i = 1000; i < input.size(); i += 1000) cuts.push_back(i);
  Outcome got = ReadEvents(Split(input, cuts), kDefaultMaxLine);
  ASSERT_EQ(got.error, "");
  ASSERT_EQ(got.events.size(), 1u);
  EXPECT_EQ(got.events[0].data, payload);
}

// The LineReader counterpart of Outcome; rest is the unterminated tail that Finish returns.
struct LineOutcome {
  std::vector<std::string> lines;
  std::optional<std::string> rest;
  std::string error;
  bool operator==(const LineOutcome&) const = default;
};

LineOutcome ReadLines(const std::vector<std::string_view>& pieces, size_t max_line) {
  LineReader reader(max_line);
  LineOutcome out;
  for (std::string_view piece : pieces) {
    reader.Feed(piece);
    for (;;) {
      auto next = reader.Next();
      if (!next.ok()) {
        out.error = next.error().Text();
        return out;
      }
      if (!*next) break;
      out.lines.emplace_back(**next);
    }
  }
  out.rest = reader.Finish();
  return out;
}

TEST(LineReader, SplitsOnEveryLineEndAtEveryCut) {
  struct Case {
    const char* name;
    std::string_view input;
    LineOutcome want;
    size_t max_line = kDefaultMaxLine;
  };
  // Only a CR directly followed by LF is one line end, so "a\r\rb\n" and "a\n\rb\n" each hold an
  // empty line between a and b; the limit row shows "abcd" passing at 4 bytes and "abcde" failing.
  const Case kCases[] = {
      {"LF", "a\nb\n", {{"a", "b"}, std::nullopt, ""}},
      {"CRLF", "a\r\nb\r\n", {{"a", "b"}, std::nullopt, ""}},
      {"CR", "a\rb\r", {{"a", "b"}, std::nullopt, ""}},
      {"empty lines", "\n\r\n\r\n", {{"", "", ""}, std::nullopt, ""}},
      {"CR CR is two lines", "a\r\rb\n", {{"a", "", "b"}, std::nullopt, ""}},
      {"LF CR is two line ends", "a\n\rb\n", {{"a", "", "b"}, std::nullopt, ""}},
      {"unterminated rest", "data: x\ndata: [DONE]", {{"data: x"}, "data: [DONE]", ""}},
      {"over the limit", "abcd\nabcde\n", {{"abcd"}, std::nullopt, "line longer than 4 bytes"}, 4},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ReadLines({c.input}, c.max_line), c.want);
    for (size_t i = 0; i <= c.input.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "cut at " << i);
      ASSERT_EQ(ReadLines(Split(c.input, {i}), c.max_line), c.want);
    }
  }
}

TEST(LineReader, ReportsAnOverlongLineBeforeItEnds) {
  // A peer that never sends a line end must not make the reader buffer without limit.
  LineReader reader(16);
  std::string chunk(10, 'x');
  reader.Feed(chunk);
  // Ten bytes with no line end are under the 16-byte limit, so Next succeeds with no line.
  EXPECT_THAT(reader.Next(), testing_vesk::HasValue(std::optional<std::string_view>()));
  reader.Feed(chunk);
  // Twenty bytes now exceed 16, so the error comes before any line end arrives.
  EXPECT_THAT(reader.Next(), ErrorIs("line longer than 16 bytes"));
}

TEST(FormatEvent, WritesOneFrame) {
  EXPECT_EQ(FormatEvent("token", R"({"text":"Hel"})"),
            "event: token\ndata: {\"text\":\"Hel\"}\n\n");
  // Clients find a frame by its lines; an empty type still gets its "event:" line.
  EXPECT_EQ(FormatEvent("", R"({"type":""})"), "event: \ndata: {\"type\":\"\"}\n\n");
  // Empty data still gets a "data: " line; the reader drops an event with no data line, as the
  // "event without data" row shows, while an empty data line still dispatches.
  EXPECT_EQ(FormatEvent("done", ""), "event: done\ndata: \n\n");
}

TEST(FormatEvent, FramesReadBackAsTheSameEvents) {
  // The "cr\r\nlf\rmix\n" frame must read back with each line end turned into LF, the trailing one
  // included.
  const std::pair<std::string_view, std::string_view> kFrames[] = {
      {"context", R"({"app":"Firefox"})"}, {"done", "{}"}, {"", "plain"}, {"note", "two\nlines"},
      {"note", "cr\r\nlf\rmix\n"},         {"empty", ""},
  };
  std::string stream;
  for (const auto& [type, data] : kFrames) stream += FormatEvent(type, data);
  Outcome got = ReadEvents({stream}, kDefaultMaxLine);
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.pending, std::nullopt);
  EXPECT_THAT(got.events,
              ElementsAre(Event{"context", R"({"app":"Firefox"})", ""}, Event{"done", "{}", ""},
                          Event{"", "plain", ""}, Event{"note", "two\nlines", ""},
                          Event{"note", "cr\nlf\nmix\n", ""}, Event{"empty", "", ""}));
}

}  // namespace
}  // namespace base::sse
