// Runs that stop half-way, in both dialects: the sealing of calls left without answers, a
// question that interrupts a conversation and the answer that resumes it, runs cut off while
// tools were running, and the file conversation store. The check that matters everywhere: the
// transcript a provider receives answers every tool call exactly once, in the right place.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "quorvex/client.h"
#include "quorvex/fake_provider.h"
#include "quorvex/internal.h"
#include "quorvex/pending.h"
#include "testing/eventually.h"
#include "testing/matchers.h"
#include "testing/owner_only.h"
#include "testing/temp_dir.h"

namespace quorvex {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_quorvex::AnthropicMessage;
using testing_quorvex::FakeProvider;
using testing_quorvex::JsonReply;
using testing_quorvex::TextBlock;
using testing_quorvex::TextCompletion;
using testing_quorvex::ToolCompletion;
using testing_quorvex::ToolUseBlock;
using testing_vesk::ErrorContains;
using testing_vesk::Eventually;
using testing_vesk::IsOk;
using testing_vesk::TempDir;

// Reads `obj[key]` as a string, or gives "" when `obj` is not an object, lacks the key or holds a
// non-string there. This lets the checker below read roles, types and ids from any block without
// throwing; for example Str({"id":7}, "id") is "".
std::string Str(const Json& obj, const char* key) {
  return obj.is_object() && obj.contains(key) && obj[key].is_string() ? obj[key].get<std::string>()
                                                                      : "";
}

// Whether `messages` is a transcript the provider of `style` accepts as far as tool calls go:
// every call answered exactly once, right after the message that made it, and no answer
// without a call. An empty text is the reason it is not.
std::string TranscriptFault(const std::string& style, const Json& messages) {
  // One pass over the transcript. In the Anthropic branch `i` also jumps over the message that
  // answered a call, and in the OpenAI branch it jumps over each tool message consumed as an
  // answer.
  for (size_t i = 0; i < messages.size(); ++i) {
    const Json& m = messages[i];
    const std::string role = Str(m, "role");
    // Anthropic form: calls and answers are content blocks. A "system" role anywhere in the list
    // counts as a fault in this dialect.
    if (style == "anthropic") {
      if (role == "system") return "a system message at " + std::to_string(i);
      // String content, such as a plain prompt, has no blocks and cannot hold or answer a call.
      if (!m["content"].is_array()) continue;
      if (m["content"].empty()) return "empty content at " + std::to_string(i);
      // A multiset keeps repeated ids, so two calls with one id need two answers.
      std::multiset<std::string> calls;
      for (const Json& b : m["content"]) {
        if (Str(b, "type") == "text" && Str(b, "text").empty())
          return "empty text at " + std::to_string(i);
        if (Str(b, "type") == "tool_use") calls.insert(Str(b, "id"));
        // A tool_result is only accepted inside a user message.
        if (Str(b, "type") == "tool_result" && role != "user")
          return "a result outside a user message";
      }
      if (calls.empty()) continue;
      if (role != "assistant") return "tool use outside an assistant message";
      // An assistant message with tool_use blocks must be followed by a message that answers them.
      if (i + 1 >= messages.size()) return "unanswered calls at the end";
      std::multiset<std::string> answers;
      bool others = false;
      // Every tool_result must come before any other block in the answering message. The first
      // non-result block sets `others`, and a result seen after that is a fault.
      for (const Json& b : messages[i + 1]["content"]) {
        if (Str(b, "type") != "tool_result") {
          others = true;
          continue;
        }
        if (others) return "a tool result after other blocks at " + std::to_string(i + 1);
        answers.insert(Str(b, "tool_use_id"));
      }
      // The ids of the calls and of the answers must match exactly, counts included. For example,
      // calls {a, b} with answers {a} fail here, and so do calls {a} with answers {a, a}.
      if (answers != calls) return "calls and answers differ after " + std::to_string(i);
      // This step skips the answering user message, so the next pass starts at the message after
      // it.
      ++i;  // the answers were checked
      continue;
    }
    // Tool messages that follow an assistant call are consumed by the loop below, so a tool
    // message reached here answers nothing.
    if (role == "tool") return "an answer without a call at " + std::to_string(i);
    if (role != "assistant" || !m.contains("tool_calls")) continue;
    std::multiset<std::string> calls;
    for (const Json& c : m["tool_calls"]) calls.insert(Str(c, "id"));
    std::multiset<std::string> answers;
    // The run of consecutive tool messages right after the assistant message is taken as its
    // answers. `i` ends on the last of them, so the outer loop resumes after the run.
    while (i + 1 < messages.size() && Str(messages[i + 1], "role") == "tool") {
      answers.insert(Str(messages[++i], "tool_call_id"));
    }
    // The index reported here is the last answer in the run, or the assistant message itself when
    // it got no answers.
    if (answers != calls) return "calls and answers differ at " + std::to_string(i);
  }
  return "";
}

// Each case gives a transcript and what SealInterrupted should turn it into, with NOTE standing
// for internal::kInterruptedNote. The expected outputs show the rules. A transcript with no open
// calls comes back unchanged. In OpenAI form, a tool message carrying the note is added for each
// unanswered call, in call order, after the existing answers and before the next user message. In
// Anthropic form, an is_error tool_result carrying the note joins the existing results ahead of
// any text. If the next user message is a plain string, a new user message holding the results is
// put before it.
TEST(SealInterrupted, AnswersEveryOpenCallInPlace) {
  const std::string note(internal::kInterruptedNote);
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  };
  const Case kCases[] = {
      {"no assistant message", R"([{"role":"user","content":"q"}])",
       R"([{"role":"user","content":"q"}])"},
      {"OpenAI: two open calls, one answered, a user message after them",
       R"([{"role":"assistant","content":null,"tool_calls":[{"id":"a"},{"id":"b"},{"id":"c"}]},
           {"role":"tool","tool_call_id":"b","content":"ok"},
           {"role":"user","content":"next"}])",
       R"([{"role":"assistant","content":null,"tool_calls":[{"id":"a"},{"id":"b"},{"id":"c"}]},
           {"role":"tool","tool_call_id":"b","content":"ok"},
           {"role":"tool","tool_call_id":"a","content":"NOTE"},
           {"role":"tool","tool_call_id":"c","content":"NOTE"},
           {"role":"user","content":"next"}])"},
      {"OpenAI: all answered", R"([{"role":"assistant","tool_calls":[{"id":"a"}]},
           {"role":"tool","tool_call_id":"a","content":"ok"}])",
       R"([{"role":"assistant","tool_calls":[{"id":"a"}]},
           {"role":"tool","tool_call_id":"a","content":"ok"}])"},
      {"Anthropic: one of two answered, text after the results",
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"a"},{"type":"tool_use","id":"b"}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"ok"},
                                     {"type":"text","text":"and"}]}])",
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"a"},{"type":"tool_use","id":"b"}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"ok"},
                                     {"type":"tool_result","tool_use_id":"b","content":"NOTE","is_error":true},
                                     {"type":"text","text":"and"}]}])"},
      {"Anthropic: nothing answered, a text prompt after it",
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"a"}]},
           {"role":"user","content":"go on"}])",
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"a"}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"NOTE","is_error":true}]},
           {"role":"user","content":"go on"}])"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string want = c.out;
    // Each NOTE placeholder in the expected text is replaced by the real note before parsing.
    for (size_t at; (at = want.find("NOTE")) != std::string::npos;) want.replace(at, 4, note);
    // Both sides are compared as parsed JSON, so the spacing inside the raw strings does not
    // matter.
    EXPECT_EQ(internal::SealInterrupted(Json::parse(c.in)), Json::parse(want));
  }
}

// Both dialects, against one scripted provider.
class InterruptTest : public ::testing::TestWithParam<std::string> {
 protected:
  // The test parameter is the dialect, either "openai" or "anthropic", as instantiated below.
  const std::string& style() const { return GetParam(); }

  // Every client built from these options shares `store_`. A second client created from them
  // therefore continues a conversation saved by an earlier one under the same id.
  ClientOptions Options() {
    return ClientOptions{.base_url = provider_.BaseURL(),
                         .style = style(),
                         .model = "m",
                         .api_key = "k",
                         .system_prompt = "sys",
                         .retries = -1,
                         .store = store_};
  }

  // A turn calling `names` (ids "c1", "c2", …), complete.
  void PushCalls(const std::vector<std::string>& names) {
    // Anthropic form: one tool_use block per name, with an empty-object input and stop reason
    // "tool_use". Ids count from 1, so {"x", "y"} gives "c1" and "c2".
    if (style() == "anthropic") {
      Json blocks = Json::array();
      for (size_t i = 0; i < names.size(); ++i) {
        blocks.push_back(ToolUseBlock("c" + std::to_string(i + 1), names[i], Json::object()));
      }
      provider_.Push(JsonReply(AnthropicMessage(blocks, "tool_use")));
      return;
    }
    // OpenAI form: one call spec per name with the same ids and "{}" as the argument text.
    std::vector<testing_quorvex::CallSpec> calls;
    for (size_t i = 0; i < names.size(); ++i) {
      calls.push_back({"c" + std::to_string(i + 1), names[i], "{}"});
    }
    provider_.Push(JsonReply(ToolCompletion(calls)));
  }
  // Queues a plain text reply, which ends a turn with no further calls.
  void PushAnswer(const std::string& text) {
    provider_.Push(JsonReply(style() == "anthropic"
                                 ? AnthropicMessage(Json::array({TextBlock(text)}))
                                 : TextCompletion(text)));
  }

  FakeProvider provider_;
  std::shared_ptr<InMemoryConversationStore> store_ = NewInMemoryConversationStore();
  base::Context ctx_ = base::Context::Background();
};

INSTANTIATE_TEST_SUITE_P(Dialects, InterruptTest, ::testing::Values("openai", "anthropic"));

TEST_P(InterruptTest, QuestionInterruptsAndTheAnswerResumes) {
  // Counts how many times the lookup tool ran.
  std::atomic<int> lookups = 0;
  auto toolkit = std::make_shared<Toolkit>(std::vector<Tool>{
      Tool{.name = "ask_user",
           .execute = [](const Json&, ToolContext&) -> base::Result<ToolResult> {
             // Returning Pending makes the run stop with status "pending", and the request's
             // prompt becomes the reply text.
             return Pending(Request{.kind = "question", .prompt = "Which city?"});
           },
           .hints = ToolHints{.read_only = true}},
      Tool{.name = "lookup",
           .execute = [&lookups](const Json&, ToolContext&) -> base::Result<ToolResult> {
             ++lookups;
             return ToolResult{.output = "3 trains a day"};
           },
           .hints = ToolHints{.read_only = true}}});
  Client client = CreateClient(Options());

  // The question comes first; the lookup after it in the same turn still ran and keeps its
  // answer.
  PushCalls({"ask_user", "lookup"});
  // This call uses up the one queued tool-call reply. The conversation id "trip" links it to the
  // resume below.
  auto asked = client.Ask(ctx_, "plan a trip", toolkit, "trip");
  ASSERT_THAT(asked, IsOk());
  EXPECT_EQ(asked->status, "pending");
  EXPECT_EQ(asked->text, "Which city?");
  // The lookup comes after the question in the same turn, yet it ran once.
  EXPECT_EQ(lookups, 1);
  // Both calls of the interrupted turn are reported.
  EXPECT_EQ(asked->tool_calls.size(), 2u);

  PushAnswer("Booked for Paris.");
  // Sending the next user text under the same id answers the pending question and starts a new
  // request to the provider.
  auto resumed = client.Ask(ctx_, "Paris", toolkit, "trip");
  ASSERT_THAT(resumed, IsOk());
  EXPECT_EQ(resumed->text, "Booked for Paris.");
  // This is the message list of the last request the fake provider received.
  const Json sent = provider_.Bodies().back()["messages"];
  EXPECT_EQ(TranscriptFault(style(), sent), "");
  // The user's answer is the final message, after the complete exchange of the interrupted turn.
  EXPECT_EQ(sent.back(), (Json{{"role", "user"}, {"content", "Paris"}}));
  const std::string wire = base::Marshal(sent);
  // Both the question's prompt and the lookup's output reach the provider in that request.
  EXPECT_THAT(wire, HasSubstr("Which city?"));
  EXPECT_THAT(wire, HasSubstr("3 trains a day"));
}

TEST_P(InterruptTest, RunCutOffWhileToolsRanSavesASealedTranscript) {
  // Counts the tool runs that started. It is shared with the cancelling thread, so it is atomic.
  std::atomic<int> started = 0;
  auto toolkit = std::make_shared<Toolkit>(std::vector<Tool>{
      Tool{.name = "quick",
           .execute = [&started](const Json&, ToolContext&) -> base::Result<ToolResult> {
             ++started;
             return ToolResult{.output = "quick done"};
           },
           .hints = ToolHints{.read_only = true}},
      Tool{.name = "slow",
           .execute = [&started](const Json&, ToolContext& tc) -> base::Result<ToolResult> {
             ++started;
             // The slow tool blocks until its context ends and then returns that context's error.
             tc.ctx.Wait();
             return *tc.ctx.Err();
           },
           .hints = ToolHints{.read_only = true}}});
  // The cancel only fires after all three calls have started. A slow call cannot return before the
  // cancel, so if the calls ran one after another, the count would stay at 1 and the Eventually
  // check would fail. The test therefore needs the calls of one turn to run at the same time.
  PushCalls({"slow", "quick", "slow"});
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // The cancelling thread waits for all three starts and then cancels the run's context.
  std::thread canceller([&started, cancel = cancel] {
    EXPECT_TRUE(Eventually([&] { return started == 3; }));
    cancel();
  });
  auto result = CreateClient(Options()).Ask(ctx, "work", toolkit, "job");
  canceller.join();
  // The run as a whole fails with the context's cancellation error.
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().Is(base::ContextCanceled())) << result.error().Text();

  // The failed run still left its transcript in the store under "job".
  auto saved = store_->Get("job");
  ASSERT_THAT(saved, IsOk());
  EXPECT_EQ(TranscriptFault(style(), *saved), "");
  const std::string wire = base::Marshal(*saved);
  EXPECT_THAT(wire, HasSubstr("quick done"));
  // Counts occurrences of the note's phrase in the saved transcript. The expected count of 2 is
  // one per slow call, while the quick call keeps its real output.
  size_t notes = 0;
  // Searching again from `at + 1` moves past the match just found.
  for (size_t at = 0; (at = wire.find("interrupted: the turn ended", at)) != std::string::npos;
       ++at) {
    ++notes;
  }
  EXPECT_EQ(notes, 2u);

  // The conversation goes on from the saved list.
  PushAnswer("Resumed.");
  // A fresh client with the same store continues "job". The request it sends must still pass the
  // transcript check.
  ASSERT_THAT(CreateClient(Options()).Ask(ctx_, "status?", toolkit, "job"), IsOk());
  EXPECT_EQ(TranscriptFault(style(), provider_.Bodies().back()["messages"]), "");
}

TEST_P(InterruptTest, MissingKeySavesHistoryAndQuestion) {
  ClientOptions opts = Options();
  opts.api_key = "";
  // Without an API key the run fails with "no API key", and no toolkit is needed.
  EXPECT_THAT(CreateClient(opts).Ask(ctx_, "question", nullptr, "c1"), ErrorContains("no API key"));
  auto saved = store_->Get("c1");
  ASSERT_THAT(saved, IsOk());
  Json want = Json::array();
  // In OpenAI form the saved history starts with the system prompt as a message. In Anthropic form
  // it does not, which matches the checker's refusal of system messages there.
  if (style() == "openai") want.push_back(Json{{"role", "system"}, {"content", "sys"}});
  want.push_back(Json{{"role", "user"}, {"content", "question"}});
  EXPECT_EQ(*saved, want);
}

TEST(InterruptAnthropic, UnrunToolUseIsSealedWhenTheConversationGoesOn) {
  FakeProvider provider;
  ClientOptions opts{.base_url = provider.BaseURL(),
                     .style = "anthropic",
                     .model = "m",
                     .api_key = "k",
                     .retries = -1};
  Client client = CreateClient(opts);
  using namespace testing_quorvex;
  // This stream is a reply cut off at max_tokens. It has a text block, then a tool_use "tu_1"
  // whose argument JSON stops partway through, so the tool never runs.
  provider.Push(EventStream({MessageStart(), TextStart(0), TextDelta(0, "Let me"),
                             ToolStart(1, "tu_1", "look"), JsonDelta(1, R"({"a)"),
                             MessageDelta("max_tokens"), MessageStop()}));
  // The cut-off stream still counts as a successful ask.
  ASSERT_THAT(
      client.AskStream(base::Context::Background(), "q", nullptr, "conv", [](std::string_view) {}),
      IsOk());
  provider.Push(EventTextStream({"Sorry, again."}));
  // The same client and conversation id carry the cut-off turn into this second request.
  ASSERT_THAT(client.AskStream(base::Context::Background(), "retry", nullptr, "conv",
                               [](std::string_view) {}),
              IsOk());
  // The request that continues the conversation must still answer "tu_1" exactly once.
  EXPECT_EQ(TranscriptFault("anthropic", provider.Bodies().back()["messages"]), "");
}

TEST(FileConversationStore, EveryIdStaysInsideItsFolder) {
  TempDir dir;
  FileConversationStore store(dir.Join("conversations"));
  // An id that was never saved reads as an empty list, not as an error.
  EXPECT_THAT(store.Get("never"), testing_vesk::HasValue(Json::array()));
  // These ids include path separators, dot segments, an absolute path, a non-ASCII UTF-8 id and
  // percent-encoded text.
  const std::vector<std::string> ids = {"plain-id_1", "a/b",         "../escape",   "..",
                                        ".",          "/etc/passwd", "caf\xC3\xA9", "A%2F"};
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    // Each id gets its own payload {"n": i}, so any two ids sharing a file would show up in the
    // reads below.
    ASSERT_THAT(store.Save(ids[i], Json::array({Json{{"n", i}}})), IsOk());
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    // Every id reads back its own payload, so no save overwrote another.
    EXPECT_THAT(store.Get(ids[i]), testing_vesk::HasValue(Json::array({Json{{"n", i}}})));
  }
  auto files = base::ReadDir(dir.Join("conversations"));
  ASSERT_THAT(files, IsOk());
  // "a/b" and "/etc/passwd" make no subfolders, and each id is one plain file in the store's
  // folder.
  EXPECT_EQ(files->size(), ids.size());  // one file each, nothing left over
  for (const base::FileInfo& f : *files) EXPECT_FALSE(f.is_dir) << f.name;
  // "../escape" wrote nothing into the folder above the store.
  EXPECT_FALSE(base::Exists(dir.Join("escape.json")));
  EXPECT_THAT(store.Get(""), ErrorContains("conversation id is empty"));
  // An id of 100 '/' characters is refused with "is too long".
  EXPECT_THAT(store.Save(std::string(100, '/'), Json::array()), ErrorContains("is too long"));

  // The file mode check only runs where owner-only files are supported.
  SKIP_WITHOUT_OWNER_ONLY_FILES();
  // Each conversation file may be read and written by its owner only.
  for (const base::FileInfo& f : *files) EXPECT_EQ(f.mode & 0777, 0600u) << f.name;
}

TEST(FileConversationStore, ABrokenFileFailsTheRunAndStaysAsItWas) {
  TempDir dir;
  auto store = std::make_shared<FileConversationStore>(dir.path());
  FakeProvider provider;
  ClientOptions opts{
      .base_url = provider.BaseURL(), .model = "m", .api_key = "k", .retries = -1, .store = store};
  provider.Push(JsonReply(TextCompletion("first")));
  // The id "../c" is accepted and its run is saved.
  ASSERT_THAT(CreateClient(opts).Ask(base::Context::Background(), "one", nullptr, "../c"), IsOk());
  auto path = store->PathOf("../c");
  ASSERT_THAT(path, IsOk());
  // The id maps to a path inside the store's folder.
  EXPECT_THAT(*path, StartsWith(dir.path() + "/"));
  // One question and its answer give two saved entries.
  EXPECT_THAT(store->Get("../c"), testing_vesk::HasValue(::testing::SizeIs(2)));

  // The stored file is replaced with truncated JSON.
  ASSERT_THAT(base::WriteFileAtomic(*path, "[{\"role\":\"user\""), IsOk());
  // The run fails with the store's error prefix.
  EXPECT_THAT(CreateClient(opts).Ask(base::Context::Background(), "two", nullptr, "../c"),
              ErrorContains("quorvex: conversation store: "));
  // The provider saw only the first request, so the broken file stopped the run before any request
  // was sent.
  EXPECT_EQ(provider.Count(), 1u);
  // The failed run did not rewrite the broken file.
  EXPECT_THAT(base::ReadFile(*path), testing_vesk::HasValue(std::string("[{\"role\":\"user\"")));
}

}  // namespace
}  // namespace quorvex
