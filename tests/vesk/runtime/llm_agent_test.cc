/*
 * Tests LLMAgent's HTTP path against FakeProvider, a local server that returns queued replies and
 * records each request's body and headers. The fixture puts the test key into an environment
 * variable and builds options that point at the provider with the openai style. The tests cover
 * streaming and non-streaming requests, which skills reach the system message and tools, keeping
 * the key out of errors and logs, a missing key, and one shared toolkit build under concurrent
 * first use. The last test runs the whole path from a saved config through Select, Live and
 * Runtime::Ask.
 */
#include "vesk/runtime/llm_agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "quorvex/fake_provider.h"
#include "testing/log_capture.h"
#include "testing/matchers.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "vesk/config/config.h"
#include "vesk/runtime/live.h"
#include "vesk/runtime/runtime.h"
#include "vesk/runtime/select.h"

namespace vesk::runtime {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_quorvex::FakeProvider;
using testing_quorvex::JsonReply;
using testing_quorvex::StreamReply;
using testing_quorvex::TextChunk;
using testing_quorvex::TextCompletion;
using testing_vesk::IsOk;
using testing_vesk::TempDir;
using Json = base::Json;

// The agent reads the key from this variable, named through api_key_env.
constexpr char kKeyVar[] = "VESK_LLM_AGENT_TEST_KEY";
constexpr char kKey[] = "sk-test-0123456789abcdefghij";

// Sets the test's key variable for the life of the fixture.
class LLMAgentTest : public ::testing::Test {
 protected:
  LLMAgentOptions Options() const {
    return LLMAgentOptions{.opts = {.base_url = provider_.BaseURL(),
                                    .style = "openai",
                                    .model = "test-model",
                                    .api_key_env = kKeyVar}};
  }

  // Declared before provider_, so the variable is already set when the provider and any agent are
  // built.
  testing_vesk::ScopedEnv key_{kKeyVar, kKey};
  FakeProvider provider_;
};

// Writes name/SKILL.md with a front matter holding the name and description; the ASSERTs return
// from this helper only, not from the calling test.
void PutSkill(const TempDir& dir, const std::string& name, const std::string& description) {
  ASSERT_THAT(base::MakeDirs(dir.Join(name)), IsOk());
  ASSERT_THAT(base::WriteFileAtomic(dir.Join(name + "/SKILL.md"),
                                    "---\nname: " + name + "\ndescription: " + description +
                                        "\n---\nSteps for " + name + ".\n"),
              IsOk());
}

TEST_F(LLMAgentTest, StreamsPiecesAndReturnsTheFinalText) {
  // Push queues a single reply, so only one request is expected.
  provider_.Push(StreamReply({TextChunk("Hel"), TextChunk("lo")}));
  LLMAgent agent(Options());
  std::vector<std::string> pieces;
  auto text =
      agent.PromptStream(base::Context::Background(), "say hello",
                         [&pieces](const std::string& piece) { pieces.push_back(piece); }, {});
  ASSERT_THAT(text, IsOk());
  EXPECT_EQ(*text, "Hello");
  EXPECT_THAT(pieces, ElementsAre("Hel", "lo"));

  // Skills and computer tools off: no toolkit, no tools, no system message.
  EXPECT_EQ(agent.toolkit(), nullptr);
  std::vector<Json> bodies = provider_.Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["model"], "test-model");
  EXPECT_EQ(bodies[0]["stream"], true);
  EXPECT_FALSE(bodies[0].contains("tools"));
  EXPECT_EQ(bodies[0]["messages"], Json::array({Json{{"role", "user"}, {"content", "say hello"}}}));
  // The key is sent as a bearer token.
  EXPECT_EQ(provider_.Headers()[0].Get("Authorization"), std::string("Bearer ") + kKey);
}

TEST_F(LLMAgentTest, PromptWithoutCallbacksDoesNotStream) {
  // A plain JSON completion; Prompt has no callback, so the request must not ask for a stream.
  provider_.Push(JsonReply(TextCompletion("Hi")));
  LLMAgent agent(Options());
  EXPECT_THAT(agent.Prompt(base::Context::Background(), "hi"), testing_vesk::HasValue("Hi"));
  EXPECT_NE(provider_.Bodies()[0]["stream"], true);
}

TEST_F(LLMAgentTest, OffersOnlyTheEnabledSkills) {
  TempDir skills;
  PutSkill(skills, "zum-skill", "Mail and calendar through zum");
  PutSkill(skills, "pdf", "Read PDF files");
  provider_.Push(JsonReply(TextCompletion("ok")));
  LLMAgentOptions options = Options();
  options.skills_dirs = {skills.path()};
  // Only "zum-skill" is enabled, so "pdf" must be absent from both the system message and the
  // tools, and a single "skill" tool is offered.
  options.enabled_skills = {"zum-skill"};
  LLMAgent agent(std::move(options));
  ASSERT_THAT(agent.Prompt(base::Context::Background(), "mail?"), IsOk());

  const Json body = provider_.Bodies()[0];
  EXPECT_EQ(body["messages"][0]["role"], "system");
  const std::string system = body["messages"][0]["content"];
  EXPECT_THAT(system, HasSubstr("- **zum-skill**: Mail and calendar through zum"));
  EXPECT_THAT(system, Not(HasSubstr("pdf")));
  ASSERT_EQ(body["tools"].size(), 1u);
  EXPECT_EQ(body["tools"][0]["function"]["name"], "skill");
}

// Enabled names with no skill folders: Warm still succeeds and no toolkit is built.
TEST_F(LLMAgentTest, EnabledNamesWithoutFoldersGiveNoToolkit) {
  provider_.Push(JsonReply(TextCompletion("ok")));
  LLMAgentOptions options = Options();
  options.enabled_skills = {"zum-skill"};
  LLMAgent agent(std::move(options));
  ASSERT_THAT(agent.Warm(base::Context::Background()), IsOk());
  EXPECT_EQ(agent.toolkit(), nullptr);
}

TEST_F(LLMAgentTest, TheKeyNeverReachesErrorsOrLogs) {
  testing_vesk::LogCapture log;
  // A provider that echoes the key it was sent.
  provider_.Push(JsonReply(
      Json{{"error", {{"message", std::string("Incorrect API key provided: ") + kKey}}}}, 400));
  LLMAgentOptions options = Options();
  options.opts.retries = -1;
  LLMAgent agent(std::move(options));
  auto text = agent.Prompt(base::Context::Background(), "hi");
  ASSERT_FALSE(text.ok());
  EXPECT_THAT(text.error().Text(), Not(HasSubstr(kKey)));
  EXPECT_THAT(text.error().Text(), HasSubstr("Incorrect API key provided: «redacted»"));
  // The HTTP status is kept on the error even after redaction.
  EXPECT_EQ(base::HttpStatusOf(text.error()), 400);
  for (const std::string& line : log.Lines()) EXPECT_THAT(line, Not(HasSubstr(kKey)));
}

TEST_F(LLMAgentTest, MissingKeyFailsThePrompt) {
  key_.Unset(kKeyVar);
  LLMAgent agent(Options());
  EXPECT_FALSE(agent.Prompt(base::Context::Background(), "hi").ok());
  // With the variable unset the prompt fails before any request reaches the provider.
  EXPECT_EQ(provider_.Count(), 0u);
}

// Six threads alternate between Prompt and Warm on a fresh agent. All must succeed, and toolkit
// must return the same pointer each time, which shows only one build was shared. After Close the
// HTTP path still answers.
TEST_F(LLMAgentTest, ConcurrentFirstUsesShareOneBuild) {
  TempDir skills;
  PutSkill(skills, "zum-skill", "Mail");
  // A responder instead of a queue, so every one of the concurrent requests gets a reply.
  provider_.SetResponder([](const Json&) { return JsonReply(TextCompletion("ok")); });
  LLMAgentOptions options = Options();
  options.skills_dirs = {skills.path()};
  options.enabled_skills = {"zum-skill"};
  LLMAgent agent(std::move(options));
  std::vector<std::thread> threads;
  // Pre-filled with values, so a slot that is never assigned fails on its value rather than on an
  // error.
  std::vector<base::Result<std::string>> results(6, std::string());
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      if (i % 2 == 0) {
        results[i] = agent.Prompt(base::Context::Background(), "q");
      } else {
        auto warmed = agent.Warm(base::Context::Background());
        // Turns Warm's void result into a string result so all six slots can be checked the same
        // way.
        results[i] = warmed.ok() ? base::Result<std::string>("ok") : warmed.error();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const auto& r : results) EXPECT_THAT(r, testing_vesk::HasValue("ok"));
  auto toolkit = agent.toolkit();
  ASSERT_NE(toolkit, nullptr);
  EXPECT_EQ(toolkit, agent.toolkit());
  EXPECT_THAT(agent.Close(), IsOk());
  // A closed agent's prompts already running (or later ones) still work on the HTTP path.
  EXPECT_THAT(agent.Prompt(base::Context::Background(), "q"), testing_vesk::HasValue("ok"));
}

// The daemon's road: config.json -> selection -> live holder -> ask pipeline -> provider.
TEST_F(LLMAgentTest, AgentChosenFromConfigAnswersThroughTheAskPipeline) {
  TempDir data;
  TempDir skills;
  PutSkill(skills, "zum-skill", "Mail recipes");
  PutSkill(skills, "other", "Left out");
  config::Config c;
  c.agent.backend = "llm";
  c.agent.base_url = provider_.BaseURL();
  c.agent.model = "test-model";
  c.agent.key_env = kKeyVar;
  // The missing folder is listed on purpose; loading must still succeed and offer the skills of
  // the folder that exists.
  c.skills.dirs = {skills.path(), data.Join("absent")};
  c.machine.enabled = false;
  c.account = {.email = "ana@example.com", .handle = "halvane"};
  ASSERT_THAT(config::Save(data.path(), c), IsOk());
  config::Loaded loaded = config::Load(data.path());
  ASSERT_FALSE(loaded.error.has_value());

  provider_.Push(StreamReply({TextChunk("Two "), TextChunk("mails.")}));
  // The agent is chosen from the reloaded config rather than from c, so the save-and-load round
  // trip is part of the test.
  Live live(Select(SelectOptionsFrom(loaded.config)));
  EXPECT_EQ(live.Name(), "llm");
  Runtime rt;
  // The no-op deleter keeps the shared_ptr from freeing live, which is on the stack and outlives
  // rt.
  rt.agent = std::shared_ptr<Agent>(&live, [](Agent*) {});
  rt.account = AccountHintFrom(loaded.config);
  std::vector<core::Event> events;
  std::mutex mu;
  auto done = rt.Ask(base::Context::Background(), core::Query{.text = "any mail?"}, nullptr,
                     [&](const core::Event& e) {
                       std::lock_guard lock(mu);
                       events.push_back(e);
                     });
  ASSERT_THAT(done, IsOk());
  std::vector<std::string> seen;
  for (const core::Event& e : events) seen.push_back(e.type + ":" + e.text);
  EXPECT_THAT(seen, ElementsAre("token:Two ", "token:mails.", "answer:Two mails."));

  const Json body = provider_.Bodies()[0];
  const std::string system = body["messages"][0]["content"];
  EXPECT_THAT(system, HasSubstr("- **zum-skill**: Mail recipes"));
  EXPECT_THAT(system, Not(HasSubstr("other")));
  // The second message is the user prompt built by Ask, with the account hint and the question.
  const std::string user = body["messages"][1]["content"];
  EXPECT_THAT(user, HasSubstr("ana@example.com is the google handle halvane"));
  EXPECT_THAT(user, HasSubstr("Question: any mail?"));
}

}  // namespace
}  // namespace vesk::runtime
