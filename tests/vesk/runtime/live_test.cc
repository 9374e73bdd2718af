/*
 * Tests Live, a holder that passes prompts, warm-ups and close calls to its current agent and
 * swaps that agent with Set. HeldAgent can block inside PromptStream until released, which shows
 * that a swap does not wait for a running prompt; it also counts its Warm and Close calls.
 * PlainAgent implements only Prompt, which shows how Live treats a backend without streaming,
 * warm-up or close. The tests cover when replaced agents are closed, concurrent swaps and the name
 * reported for each backend.
 */
#include "vesk/runtime/live.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "testing/matchers.h"
#include "vesk/runtime/llm_agent.h"

namespace vesk::runtime {
namespace {

using testing_vesk::ErrorIs;
using testing_vesk::HasValue;
using testing_vesk::IsOk;

// A backend whose prompts can be held open, and that counts its closes and warms.
class HeldAgent : public StreamAgent, public Warmer, public Closer {
 public:
  explicit HeldAgent(std::string answer) : answer_(std::move(answer)) {}

  // Goes through PromptStream, so a hold blocks plain prompts too.
  base::Result<std::string> Prompt(const base::Context& ctx, const std::string& prompt) override {
    return PromptStream(ctx, prompt, {}, {});
  }
  base::Result<std::string> PromptStream(const base::Context&, const std::string&,
                                         const OnChunk& on_chunk, const Permit&) override {
    std::unique_lock lock(mu_);
    // entered_ is set and announced before waiting, so WaitEntered returns only once a prompt is
    // inside and blocked.
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !hold_; });
    // The callback may be empty, as it is when called from Prompt.
    if (on_chunk) on_chunk(answer_);
    return answer_;
  }
  base::Result<void> Warm(const base::Context&) override {
    warms.fetch_add(1);
    return base::Ok();
  }
  base::Result<void> Close() override {
    closes.fetch_add(1);
    return base::Error("close failed");  // ignored by Set
  }

  // Must be called before the prompt starts, or the prompt runs straight through.
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void WaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }

  std::atomic<int> closes{0};
  std::atomic<int> warms{0};

 private:
  const std::string answer_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  bool entered_ = false;
};

// A backend that neither streams nor warms nor closes.
class PlainAgent : public Agent {
 public:
  base::Result<std::string> Prompt(const base::Context&, const std::string& prompt) override {
    return "plain: " + prompt;
  }
};

TEST(Live, SetClosesTheOldAgentOnceWhileItsPromptFinishes) {
  auto old_agent = std::make_shared<HeldAgent>("old answer");
  auto new_agent = std::make_shared<HeldAgent>("new answer");
  Live live(old_agent);
  old_agent->Hold();

  // Starts as a value, so if the thread never assigns it the check below fails on the value rather
  // than on an error.
  base::Result<std::string> held = std::string();
  std::string streamed;
  std::thread prompt([&] {
    held = live.PromptStream(base::Context::Background(), "q",
                             [&](const std::string& piece) { streamed += piece; }, {});
  });
  // Guarantees the prompt is already inside the old agent before Set swaps it out.
  old_agent->WaitEntered();

  // The held prompt does not block the swap, and the old agent is closed at once.
  live.Set(new_agent);
  // The old agent is closed during Set, even though its prompt is still running.
  EXPECT_EQ(old_agent->closes.load(), 1);
  EXPECT_THAT(live.Prompt(base::Context::Background(), "q"), HasValue("new answer"));

  old_agent->Release();
  prompt.join();
  // Closing did not cut the running prompt short; it completes with the old agent's answer and
  // chunk.
  EXPECT_THAT(held, HasValue("old answer"));
  EXPECT_EQ(streamed, "old answer");

  // Setting the current agent again closes nothing.
  live.Set(new_agent);
  EXPECT_EQ(new_agent->closes.load(), 0);
  EXPECT_EQ(old_agent->closes.load(), 1);

  EXPECT_THAT(live.Warm(base::Context::Background()), IsOk());
  EXPECT_EQ(new_agent->warms.load(), 1);
  // Live::Close passes on the agent's error unchanged.
  EXPECT_THAT(live.Close(), ErrorIs("close failed"));
  EXPECT_EQ(new_agent->closes.load(), 1);
}

// Eight threads each set their own agent while also prompting and reading the name. Nine agents
// exist in all, and only the last one set stays open. So exactly eight closes are expected, and
// the first agent is closed exactly once.
TEST(Live, ConcurrentSetsCloseEachReplacedAgentOnce) {
  auto first = std::make_shared<HeldAgent>("first");
  Live live(first);
  std::vector<std::shared_ptr<HeldAgent>> agents;
  for (int i = 0; i < 8; ++i) agents.push_back(std::make_shared<HeldAgent>("a"));
  std::vector<std::thread> threads;
  for (const auto& agent : agents) {
    threads.emplace_back([&live, agent] {
      live.Set(agent);
      (void)live.Prompt(base::Context::Background(), "q");
      (void)live.Name();
    });
  }
  for (std::thread& t : threads) t.join();
  int closed = first->closes.load();
  for (const auto& agent : agents) closed += agent->closes.load();
  EXPECT_EQ(closed, 8);  // every agent but the last one set
  EXPECT_EQ(first->closes.load(), 1);
}

TEST(Live, PlainAgentGetsPromptsWithoutCallbacks) {
  Live live(std::make_shared<PlainAgent>());
  bool called = false;
  // PlainAgent has no streaming method, so the chunk callback is never called and the answer
  // arrives only as the return value.
  EXPECT_THAT(live.PromptStream(base::Context::Background(), "x",
                                [&](const std::string&) { called = true; }, {}),
              HasValue("plain: x"));
  EXPECT_FALSE(called);
  EXPECT_THAT(live.Warm(base::Context::Background()), IsOk());
  EXPECT_THAT(live.Close(), IsOk());
  // Live reports "llm" for this agent.
  EXPECT_EQ(live.Name(), "llm");
}

TEST(Live, NameOfTheCurrentBackend) {
  // The name follows each Set: an LLMAgent with a CLI reports that CLI's name, and an
  // UnavailableAgent reports the name it was given.
  Live live(std::make_shared<LLMAgent>(LLMAgentOptions{}));
  EXPECT_EQ(live.Name(), "llm");
  live.Set(std::make_shared<LLMAgent>(LLMAgentOptions{.cli = "codex", .cli_cmd = "codex"}));
  EXPECT_EQ(live.Name(), "codex");
  live.Set(std::make_shared<UnavailableAgent>("acp"));
  EXPECT_EQ(live.Name(), "acp");
}

}  // namespace
}  // namespace vesk::runtime
