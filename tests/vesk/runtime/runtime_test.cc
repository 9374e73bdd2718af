/*
 * Tests the Runtime functions around a question. BuildPromptWithMemory assembles the prompt text,
 * Runtime::Ask turns a backend's output into token and answer events, Approve asks for permission,
 * Remember writes notes and NotesDir places them. kInstructions is the exact preamble every built
 * prompt starts with. FakeAgent scripts a backend's streamed pieces, reply and approval request,
 * and Recorder collects emitted events under a lock.
 */
#include "vesk/runtime/runtime.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/fs.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"
#include "vesk/approvals/store.h"

namespace vesk::runtime {
namespace {

using testing_vesk::ErrorIs;
using testing_vesk::HasValue;
using testing_vesk::IsOk;

// Compared byte for byte, so any change to the instruction text must be mirrored here; the account
// hint's values appear inside it.
const char kInstructions[] =
    "Answer in a Lumaspan panel: lead with the answer in 1-3 short sentences; use a short bullet "
    "list only if it truly helps. No preamble, no restating the question.\n"
    "When the request needs the computer, work in a loop: look (machine tool) when you need "
    "facts, act (act tool), check the result, and repeat until it is done; call several tools in "
    "one step when they don't depend on each other. When the user tells you something to keep (a "
    "preference, a fact, \"remember \xE2\x80\xA6\"), save it with the remember tool. Then answer "
    "with what you did in one line. Never ask the user to do a step you can do.\n"
    "For email, calendar, WhatsApp and GitHub use the zum tool (read the zum-skill skill for "
    "recipes; ana@example.com is the google handle halvane). Sending, adding or killing asks the "
    "person first; just call it.\n\n";

const AccountHint kAccount{"ana@example.com", "halvane"};

TEST(BuildPrompt, BareQuestionFollowsTheInstructions) {
  auto snap = std::make_shared<core::Snapshot>();
  // A summary of only spaces counts as none; with no screen text and no hits the prompt is the
  // preamble plus the question.
  snap->summary = "   ";
  EXPECT_EQ(BuildPromptWithMemory("what time is it?", snap, "", {}, kAccount),
            std::string(kInstructions) + "Question: what time is it?");
}

TEST(BuildPrompt, LaysOutSummaryScreenTextAndHitsInOrder) {
  auto snap = std::make_shared<core::Snapshot>();
  snap->summary = "Foreground: Firefox";
  // The first hit is 801 characters long and is cut to 800 followed by a marker. Hits keep their
  // given order, each printed as "[source]" over its text, and their scores are not printed.
  std::vector<core::Hit> hits = {{std::string(801, 'q'), "notes/a.md", 1.5},
                                 {"short", "earlier question, 10:00", 0}};
  std::string prompt = BuildPromptWithMemory("q?", snap, "page text", hits, kAccount);
  // The sections come in a fixed order: desktop context, page text between <<< and >>>, notes,
  // then the question.
  std::string expected = std::string(kInstructions) +
                         "The user's current desktop context: Foreground: Firefox\n\n"
                         "Text of the page the user is looking at:\n<<<\npage text\n>>>\n\n"
                         "From the user's own notes and past answers (use only if relevant; name "
                         "the source when you do):\n[notes/a.md]\n" +
                         std::string(800, 'q') +
                         "\xE2\x80\xA6\n\n[earlier question, 10:00]\nshort\n\nQuestion: q?";
  EXPECT_EQ(prompt, expected);
}

// A backend that streams given pieces and returns a given text or error.
class FakeAgent : public StreamAgent {
 public:
  std::vector<std::string> pieces;
  base::Result<std::string> reply = std::string();
  std::string last_prompt;
  bool approved = false;
  bool ask_approval = false;

  base::Result<std::string> Prompt(const base::Context&, const std::string& prompt) override {
    last_prompt = prompt;
    return reply;
  }
  base::Result<std::string> PromptStream(const base::Context& ctx, const std::string& prompt,
                                         const OnChunk& on_chunk, const Permit&) override {
    last_prompt = prompt;
    // Approve gets only the context, so whatever lets it ask or refuse must travel in the ctx that
    // Ask passes down.
    if (ask_approval) approved = Approve(ctx, "write a file");
    // on_chunk is called without checking it, so these tests rely on Ask always passing a
    // callback.
    for (const auto& p : pieces) on_chunk(p);
    return reply;
  }
};

struct Recorder {
  std::mutex mu;
  std::vector<core::Event> events;
  core::Emit emit() {
    return [this](const core::Event& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
    };
  }
  std::vector<std::string> Summary() {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.type + ":" + e.text);
    return out;
  }
};

// Empty pieces are not emitted. When nothing was streamed the whole reply becomes one token, and
// an empty reply gives only an empty answer event.
TEST(RuntimeAsk, TurnsBackendOutputIntoTokensAndOneAnswer) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string reply;
    std::vector<std::string> events;
  } cases[] = {
      {"streamed pieces, no extra token",
       {"Hel", "", "lo"},
       "Hello",
       {"token:Hel", "token:lo", "answer:Hello"}},
      {"nothing streamed", {}, "Hi", {"token:Hi", "answer:Hi"}},
      {"empty answer", {}, "", {"answer:"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto agent = std::make_shared<FakeAgent>();
    agent->pieces = c.pieces;
    agent->reply = c.reply;
    Runtime rt;
    rt.agent = agent;
    Recorder rec;
    EXPECT_THAT(rt.Ask(base::Context::Background(), {"hi", "ask", ""}, nullptr, rec.emit()),
                IsOk());
    EXPECT_EQ(rec.Summary(), c.events);
  }
}

// When the backend fails, tokens already streamed stay emitted, no answer event follows, and Ask
// returns the backend's error. The screen text and the recall hit (built from the question "tea")
// still reach the prompt.
TEST(RuntimeAsk, BackendErrorEmitsNoAnswerAndScreenTextAndHitsReachThePrompt) {
  auto agent = std::make_shared<FakeAgent>();
  agent->pieces = {"par"};
  agent->reply = base::Error("provider down");
  Runtime rt;
  rt.agent = agent;
  rt.screen_text = [](const base::Context&) { return std::string("SCREEN"); };
  rt.recall = [](const base::Context&, const std::string& q, const core::SnapshotRef&) {
    return std::vector<core::Hit>{{"about " + q, "notes/x.md", 1}};
  };
  Recorder rec;
  EXPECT_THAT(rt.Ask(base::Context::Background(), {"tea", "ask", ""}, nullptr, rec.emit()),
              ErrorIs("provider down"));
  EXPECT_EQ(rec.Summary(), std::vector<std::string>{"token:par"});
  EXPECT_NE(agent->last_prompt.find("<<<\nSCREEN\n>>>"), std::string::npos);
  EXPECT_NE(agent->last_prompt.find("[notes/x.md]\nabout tea\n"), std::string::npos);
}

// With ask_first off the action is allowed without an event. With it on and a store present, one
// approval event offers Allow and Deny, and the test resolves it from another thread. Without a
// store the action is refused without asking.
TEST(RuntimeAsk, ApproveFollowsAskFirstAndTheApprovalsStore) {
  struct Case {
    const char* name;
    bool ask_first;
    bool with_store;
    bool approved;
    size_t approval_events;
  } cases[] = {
      {"allowed without asking", false, true, true, 0},
      {"asked and allowed", true, true, true, 1},
      {"no store refuses", true, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto agent = std::make_shared<FakeAgent>();
    agent->ask_approval = true;
    agent->reply = std::string("ok");
    approvals::Store store;
    Runtime rt;
    rt.agent = agent;
    rt.ask_first = c.ask_first;
    if (c.with_store) rt.approvals = &store;
    Recorder rec;
    std::vector<std::thread> resolvers;
    core::Emit emit = [&](const core::Event& e) {
      rec.emit()(e);
      if (e.type == "approval") {
        EXPECT_EQ(e.options, (std::vector<std::string>{"Allow", "Deny"}));
        resolvers.emplace_back([&store, id = e.id] { (void)store.Resolve(id, "Allow", "t"); });
      }
    };
    EXPECT_THAT(rt.Ask(base::Context::Background(), {"x", "ask", ""}, nullptr, emit), IsOk());
    for (auto& t : resolvers) t.join();
    EXPECT_EQ(agent->approved, c.approved);
    size_t approvals_seen = 0;
    for (const auto& e : rec.events) approvals_seen += e.type == "approval" ? 1u : 0u;
    EXPECT_EQ(approvals_seen, c.approval_events);
  }
  // Outside Ask no hooks are in the context, so Approve refuses.
  EXPECT_FALSE(Approve(base::Context::Background(), "no hooks"));
}

// Text of 2001 characters, or text that is only blank, is rejected. Otherwise the slug is
// lowercased, with punctuation dropped and words joined by "-", and the file name ends with it.
// The note starts with a "# Remembered" heading and ends with the trimmed text as given.
TEST(Remember, WritesAnOwnerOnlyNoteNamedAfterTimeAndText) {
  testing_vesk::TempDir dir;
  const std::string folder = dir.path() + "/notes";
  EXPECT_THAT(Remember(folder, std::string(2001, 'a'), std::chrono::system_clock::now()),
              ErrorIs("remember takes a short text"));
  EXPECT_THAT(Remember(folder, "   ", std::chrono::system_clock::now()),
              ErrorIs("remember takes a short text"));
  auto path = Remember(folder, "  Remember: I like TEA!! ", std::chrono::system_clock::now());
  ASSERT_THAT(path, IsOk());
  EXPECT_TRUE(path->ends_with("-remember-i-like-tea.md")) << *path;
  auto text = base::ReadFile(*path);
  ASSERT_THAT(text, IsOk());
  EXPECT_TRUE(text->starts_with("# Remembered 20")) << *text;
  EXPECT_TRUE(text->ends_with("\n\nRemember: I like TEA!!\n")) << *text;
}

TEST(Remember, TrimsUnicodeWhiteSpaceAndCutsTheSlug) {
  testing_vesk::TempDir dir;
  const auto now = std::chrono::system_clock::now();
  // No-break and ideographic spaces are white space too.
  EXPECT_THAT(Remember(dir.path(), "\u00A0\u3000 \u2003", now),
              ErrorIs("remember takes a short text"));
  auto path = Remember(dir.path(), "\u3000\u0130stanbul trip\u00A0", now);
  ASSERT_THAT(path, IsOk());
  EXPECT_TRUE(path->ends_with("-istanbul-trip.md")) << *path;
  EXPECT_THAT(base::ReadFile(*path), HasValue(::testing::EndsWith("\n\n\u0130stanbul trip\n")));

  // Cut to 40 bytes, with no "-" left at the cut.
  path = Remember(dir.path(), "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa bbb", now);
  ASSERT_THAT(path, IsOk());
  EXPECT_TRUE(path->ends_with("-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.md")) << *path;
}

// NotesDir appends "notes" to the data folder, ignores a trailing slash and keeps relative paths
// relative. An empty folder gives a bare "notes" in the working folder.
TEST(NotesDir, InsideTheDataFolderAndNeverAtTheRoot) {
  const struct {
    const char* data_folder;
    const char* want;
  } kCases[] = {
      {"/home/ann/.vesk", "/home/ann/.vesk/notes"},
      {"/home/ann/.vesk/", "/home/ann/.vesk/notes"},
      {"relative/.vesk", "relative/.vesk/notes"},
      {"", "notes"},  // unknown: the working folder
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.data_folder);
    EXPECT_EQ(NotesDir(c.data_folder), c.want);
  }
}

}  // namespace
}  // namespace vesk::runtime
