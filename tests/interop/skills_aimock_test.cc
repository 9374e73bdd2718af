// The live agent against a real third-party OpenAI-compatible server, @copilotkit/aimock: a
// config.json pointing at aimock selects the model-client agent, which answers through the ask
// pipeline with the enabled skills offered in the system prompt. aimock's request journal shows
// what was sent. Skips, saying why, when node or the package is missing (scripts/bootstrap
// installs it with `npm ci`).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/process.h"
#include "testing/aimock.h"
#include "testing/matchers.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "vesk/config/config.h"
#include "vesk/runtime/live.h"
#include "vesk/runtime/runtime.h"
#include "vesk/runtime/select.h"

namespace {

using base::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_vesk::IsOk;
using testing_vesk::TempDir;

constexpr char kKeyVar[] = "VESK_INTEROP_SKILLS_KEY";

// aimock answers only when the system prompt lists the enabled skill, so a missing skills
// prompt shows as a failed answer, not just as a journal mismatch.
constexpr std::string_view kFixtures = R"({"fixtures": [
  {"match": {"userMessage": "Question: any new mail?",
             "systemMessage": ["## Available Skills", "- **zum-skill**: Mail and calendar recipes"]},
   "response": {"content": "You have two new mails."}},
  {"match": {"userMessage": "Question: load your mail skill", "hasToolResult": false},
   "response": {"toolCalls": [{"id": "call_s1", "name": "skill",
                               "arguments": {"name": "zum-skill"}}]}},
  {"match": {"userMessage": "Question: load your mail skill", "hasToolResult": true,
             "toolResultContains": "# Skill: zum-skill"},
   "response": {"content": "Skill loaded."}}
]})";

void PutSkill(const TempDir& dir, const std::string& name, const std::string& description) {
  ASSERT_THAT(base::MakeDirs(dir.Join(name)), IsOk());
  ASSERT_THAT(base::WriteFileAtomic(dir.Join(name + "/SKILL.md"),
                                    "---\nname: " + name + "\ndescription: " + description +
                                        "\n---\nSteps for " + name + ": run zum.\n"),
              IsOk());
}

class SkillsAimockTest : public testing_vesk::AimockSuite<kFixtures> {
 protected:
  void SetUp() override {
    AimockSuite::SetUp();
    if (IsSkipped()) return;
    env_.Set(kKeyVar, "sk-aimock-skills-test");
    for (const char* name :
         {"VESK_AGENT", "VESK_LLM_BASE_URL", "VESK_LLM_MODEL", "VESK_LLM_KEY_ENV"}) {
      env_.Unset(name);
    }

    // Two skills in the folder, one of them enabled; a second folder that does not exist.
    PutSkill(skills_, "zum-skill", "Mail and calendar recipes");
    PutSkill(skills_, "pdf-skill", "Read PDF files");
    vesk::config::Config c;
    c.agent.backend = "llm";
    c.agent.base_url = mock().url() + "/v1";
    c.agent.model = "gpt-test";
    c.agent.key_env = kKeyVar;
    c.skills.dirs = {skills_.path(), data_.Join("no-such-folder")};
    c.machine.enabled = false;
    c.account = {.email = "ana@example.com", .handle = "halvane"};
    ASSERT_THAT(vesk::config::Save(data_.path(), c), IsOk());
  }
  // Loads config.json, selects the backend into a live holder and asks `question` through the
  // ask pipeline; returns the events as "type:text".
  std::vector<std::string> Ask(const std::string& question) {
    vesk::config::Loaded loaded = vesk::config::Load(data_.path());
    EXPECT_FALSE(loaded.error.has_value());
    auto live = std::make_shared<vesk::runtime::Live>(
        vesk::runtime::Select(vesk::runtime::SelectOptionsFrom(loaded.config)));
    EXPECT_EQ(live->Name(), "llm");
    vesk::runtime::Runtime rt;
    rt.agent = live;
    rt.account = vesk::runtime::AccountHintFrom(loaded.config);
    std::mutex mu;
    std::vector<vesk::core::Event> events;
    auto asked = rt.Ask(base::Context::Background(), vesk::core::Query{.text = question}, nullptr,
                        [&](const vesk::core::Event& e) {
                          std::lock_guard lock(mu);
                          events.push_back(e);
                        });
    EXPECT_THAT(asked, IsOk());
    EXPECT_THAT(live->Close(), IsOk());
    std::vector<std::string> out;
    std::string tokens;
    for (const auto& e : events) {
      if (e.type == "token") {
        tokens += e.text;
      } else {
        out.push_back(e.type + ":" + e.text);
      }
    }
    out.insert(out.begin(), "tokens:" + tokens);
    return out;
  }

  testing_vesk::ScopedEnv env_;
  TempDir data_;
  TempDir skills_;
};

TEST_F(SkillsAimockTest, ConfiguredAgentAnswersWithTheEnabledSkillOffered) {
  EXPECT_THAT(Ask("any new mail?"),
              ElementsAre("tokens:You have two new mails.", "answer:You have two new mails."));

  std::vector<Json> sent = mock().ChatRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["model"], "gpt-test");
  EXPECT_EQ(sent[0]["stream"], true);
  const Json& system = sent[0]["messages"][0];
  EXPECT_EQ(system["role"], "system");
  EXPECT_EQ(system["content"],
            "Skills provide specialized instructions and workflows for specific tasks.\n"
            "Use the skill tool to load a skill when a task matches its description.\n\n"
            "## Available Skills\n- **zum-skill**: Mail and calendar recipes");
  EXPECT_THAT(system["content"].get<std::string>(), Not(HasSubstr("pdf-skill")));
  ASSERT_EQ(sent[0]["tools"].size(), 1u);
  EXPECT_EQ(sent[0]["tools"][0]["function"]["name"], "skill");
  const std::string user = sent[0]["messages"][1]["content"];
  EXPECT_THAT(user, HasSubstr("(read the zum-skill skill for recipes; ana@example.com is the "
                              "google handle halvane)"));
  EXPECT_TRUE(user.ends_with("Question: any new mail?"));
}

TEST_F(SkillsAimockTest, ModelLoadsTheSkillThroughTheTool) {
  EXPECT_THAT(Ask("load your mail skill"),
              ElementsAre("tokens:Skill loaded.", "answer:Skill loaded."));

  std::vector<Json> sent = mock().ChatRequests();
  ASSERT_EQ(sent.size(), 2u);
  const Json& messages = sent[1]["messages"];
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[3]["role"], "tool");
  EXPECT_EQ(messages[3]["tool_call_id"], "call_s1");
  const std::string output = messages[3]["content"];
  EXPECT_THAT(output, HasSubstr("<skill_content name=\"zum-skill\">\n# Skill: zum-skill\n\n"
                                "Steps for zum-skill: run zum.\n"));
  EXPECT_THAT(output, HasSubstr("Base directory for this skill: file://" + skills_.path() +
                                "/zum-skill\n"));
}

}  // namespace
