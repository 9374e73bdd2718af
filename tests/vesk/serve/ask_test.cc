/*
 * Tests the ask path of the serving layer. runAsk drives a FakeAsker whose fn emits a scripted
 * list of core events, and each field of the AskResult it collects is checked. renderText turns a
 * result into the text shown to the user. Token and Answer build the two most common events.
 * Together the tests fix which events win, when an ask fails, how text reaches the on_token
 * callback, and that events emitted after the asker has returned are dropped.
 */
#include "vesk/serve/ask.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/matchers.h"
#include "vesk/serve/fakes.h"

namespace vesk::serve {
namespace {

using testing_vesk::ErrorIs;
using testing_vesk::IsOk;

core::Event Token(std::string text) { return {.type = "token", .text = std::move(text)}; }
core::Event Answer(std::string text, std::vector<core::Citation> citations = {}) {
  return {.type = "answer", .text = std::move(text), .citations = std::move(citations)};
}

// An answer takes precedence over an abstention. Sources follow after a blank line as "- path",
// and a non-empty quote is appended after a colon with its quotes and newline escaped. An empty
// result renders as an empty string.
TEST(RenderText, AnswerSourcesOrAbstention) {
  struct Case {
    const char* name;
    AskResult result;
    const char* text;
  } cases[] = {
      {"abstained", {.abstain = "nothing on screen"}, "vesk abstained: nothing on screen"},
      {"answer wins over abstention", {.answer = "42", .abstain = "x"}, "42"},
      {"plain", {.answer = "42"}, "42"},
      {"sources",
       {.answer = "Lyon at noon.",
        .citations = {{"notes/trip.md", "train to \"Lyon\"\nat noon"}, {"memory/firefox.md", ""}}},
       "Lyon at noon.\n\nSources:\n- notes/trip.md: \"train to \\\"Lyon\\\"\\nat noon\"\n- "
       "memory/firefox.md"},
      {"nothing", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(renderText(c.result), c.text);
  }
}

// streamed is true only when a token event arrived, and a later answer replaces the text built
// from tokens. Citations from every answer are added up, so the two-answer case ends with answer
// "b" and 2 citations. An abstain event's reason is used, or its text when no reason is given.
TEST(RunAsk, CollectsTheOutcomeOfTheEvents) {
  struct Case {
    const char* name;
    std::vector<core::Event> events;
    std::string answer;
    bool streamed;
    size_t citations;
    std::string abstain;
  } cases[] = {
      {"tokens only", {Token("Hel"), Token("lo")}, "Hello", true, 0, ""},
      {"answer replaces tokens", {Token("draft"), Answer("final")}, "final", true, 0, ""},
      {"citations of every answer",
       {Answer("a", {{"s1", "q1"}}), Answer("b", {{"s2", ""}})},
       "b",
       false,
       2,
       ""},
      {"abstain reason", {{.type = "abstain", .reason = "why"}}, "", false, 0, "why"},
      {"abstain text", {{.type = "abstain", .text = "because"}}, "", false, 0, "because"},
      {"other events ignored",
       {{.type = "tool", .name = "act", .status = "running"}, Answer("ok")},
       "ok",
       false,
       0,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAsker asker;
    asker.fn = [&](const base::Context&, const core::Query&, const core::Emit& emit) {
      for (const auto& ev : c.events) emit(ev);
      return base::Ok();
    };
    // A null token callback means nothing is forwarded to a caller; only the collected result is
    // checked.
    auto got = runAsk(base::Context::Background(), {"q", "ask", ""}, nullptr, {.asker = &asker});
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->answer, c.answer);
    EXPECT_EQ(got->streamed, c.streamed);
    EXPECT_EQ(got->citations.size(), c.citations);
    EXPECT_EQ(got->abstain, c.abstain);
  }
}

TEST(RunAsk, FailuresAreErrors) {
  // With no asker in the deps, runAsk fails before anything is asked.
  EXPECT_THAT(runAsk(base::Context::Background(), {"q", "ask", ""}, nullptr, {}),
              ErrorIs("serve: no asker configured"));
  FakeAsker asker;
  asker.fn = [](const base::Context&, const core::Query&, const core::Emit& emit) {
    // Emitting a partial token does not rescue the ask; the asker's returned error becomes the
    // result.
    emit(Token("partial"));
    return base::Error("model down");
  };
  EXPECT_THAT(runAsk(base::Context::Background(), {"q", "ask", ""}, nullptr, {.asker = &asker}),
              ErrorIs("model down"));
  // An error event fails the ask even when the asker returns success; its reason is the text.
  asker.fn = [](const base::Context&, const core::Query&, const core::Emit& emit) {
    emit({.type = "error", .reason = "quota used up"});
    // This answer comes after the error event and is not reported; the error's reason becomes the
    // message.
    emit(Answer("ignored"));
    return base::Ok();
  };
  EXPECT_THAT(runAsk(base::Context::Background(), {"q", "ask", ""}, nullptr, {.asker = &asker}),
              ErrorIs("quota used up"));
}

TEST(RunAsk, TokensReachTheCallbackOrTheRenderedTextDoesOnce) {
  FakeAsker asker;
  std::vector<std::string> got;
  auto on_token = [&got](std::string_view t) { got.emplace_back(t); };

  // Empty tokens are not forwarded, and the final answer does not repeat text that already went
  // out as tokens, so the callback sees exactly "a" and "b".
  asker.fn = [](const base::Context&, const core::Query&, const core::Emit& emit) {
    emit(Token("a"));
    emit(Token(""));
    emit(Token("b"));
    emit(Answer("ab"));
    return base::Ok();
  };
  ASSERT_THAT(runAsk(base::Context::Background(), {"q", "ask", ""}, on_token, {.asker = &asker}),
              IsOk());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));

  got.clear();
  // No tokens arrive here, so the rendered text of the result goes to the callback once instead,
  // in this case the abstention line.
  asker.fn = [](const base::Context&, const core::Query&, const core::Emit& emit) {
    emit({.type = "abstain", .reason = "no context"});
    return base::Ok();
  };
  ASSERT_THAT(runAsk(base::Context::Background(), {"q", "ask", ""}, on_token, {.asker = &asker}),
              IsOk());
  EXPECT_EQ(got, (std::vector<std::string>{"vesk abstained: no context"}));
}

TEST(RunAsk, EventsAfterTheAskerReturnedAreDropped) {
  FakeAsker asker;
  std::thread late;
  std::mutex mu;
  std::condition_variable cv;
  bool returned = false;
  asker.fn = [&](const base::Context&, const core::Query&, const core::Emit& emit) {
    // The late thread keeps its own copy of emit and calls it only after runAsk has returned;
    // neither the result nor the callback may show "too late".
    late = std::thread([&, emit] {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return returned; });
      emit(Token("too late"));
    });
    // No token came before this answer, so the callback receives the rendered answer "done".
    emit(Answer("done"));
    return base::Ok();
  };
  std::vector<std::string> got;
  auto result = runAsk(base::Context::Background(), {"q", "ask", ""},
                       [&got](std::string_view t) { got.emplace_back(t); }, {.asker = &asker});
  {
    // The flag is set under the mutex, so the waiting thread cannot miss the change between its
    // check and its wait.
    std::lock_guard lock(mu);
    returned = true;
  }
  cv.notify_all();
  // Joined before the checks, so the late emit has really run by the time got is compared.
  late.join();
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->answer, "done");
  EXPECT_EQ(got, (std::vector<std::string>{"done"}));
}

}  // namespace
}  // namespace vesk::serve
