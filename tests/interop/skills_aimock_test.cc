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
#include "testing/matchers.h"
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

std::string SourceDir() {
  if (const char* dir = std::getenv("VESK_SOURCE_DIR"); dir != nullptr && *dir != '\0') return dir;
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().string();
}

// One aimock server for the whole suite, started as the model client's interop test starts it.
class Aimock {
 public:
  // Starts the server; a reason to skip when it cannot run here.
  std::optional<std::string> Start() {
    if (!base::LookPath("node").ok()) return "node is not installed";
    const std::string cli =
        SourceDir() + "/tests/interop/node_modules/@copilotkit/aimock/dist/cli.js";
    if (!base::Stat(cli).ok()) {
      return "@copilotkit/aimock is not installed (run npm ci in tests/interop)";
    }
    if (!base::WriteFileAtomic(dir_.Join("fixtures.json"), kFixtures, 0600).ok()) {
      return "cannot write the fixtures";
    }
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    base::ProcessOptions opts("node", {cli, "--port", "0", "--host", "127.0.0.1", "--fixtures",
                                       dir_.Join("fixtures.json"), "--log-level", "info"});
    opts.stdout_mode = base::Stdio::kPipe;
    opts.stderr_mode = base::Stdio::kMerge;
    auto started = base::Process::Start(ctx, opts);
    if (!started.ok()) return "starting aimock: " + started.error().Text();
    process_ = std::make_unique<base::Process>(std::move(started).value());

    // "[aimock] aimock server listening on http://127.0.0.1:PORT"
    auto [wait_ctx, stop] =
        base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    constexpr std::string_view kListening = "listening on ";
    while (url_.empty()) {
      auto line = process_->ReadLine(wait_ctx);
      if (!line.ok() || !line->has_value()) return "aimock did not start";
      const size_t at = (*line)->find(kListening);
      if (at != std::string::npos) url_ = (*line)->substr(at + kListening.size());
    }
    stop();
    if (!url_.starts_with("http://127.0.0.1:")) return "aimock listens on " + url_;
    for (int i = 0; i < 100; ++i) {
      auto health = Get("/health");
      if (health.ok() && health->status == 200) return std::nullopt;
      (void)base::Context::Background().Sleep(std::chrono::milliseconds(50));
    }
    return "aimock does not answer /health";
  }

  void Stop() {
    cancel_();
    if (process_) (void)process_->Wait(base::Context::Background());
    process_.reset();
  }

  const std::string& url() const { return url_; }

  base::Result<base::http::FetchResult> Get(std::string_view path) {
    base::http::ClientRequest req{.url = url_ + std::string(path)};
    return base::http::Fetch(base::Context::Background(), base::http::DefaultTransport(), req,
                             size_t{16} << 20);
  }
  base::Result<void> ResetJournal() {
    base::http::ClientRequest req{.method = "POST", .url = url_ + "/__aimock/reset/journal"};
    req.headers.Set("Content-Type", "application/json");
    req.body = "{}";
    auto got = base::http::Fetch(base::Context::Background(), base::http::DefaultTransport(), req,
                                 size_t{1} << 20);
    if (!got.ok()) return got.error();
    return base::Ok();
  }

  // The bodies of the chat requests aimock recorded, oldest first.
  std::vector<Json> ChatRequests() {
    std::vector<Json> bodies;
    auto got = Get("/__aimock/journal?path=/v1/chat/completions&limit=1000");
    if (!got.ok()) return bodies;
    auto journal = base::Parse(got->body);
    if (!journal.ok() || !journal->is_array()) return bodies;
    for (const Json& entry : *journal) bodies.push_back(entry.value("body", Json()));
    return bodies;
  }

 private:
  TempDir dir_;
  base::CancelFunc cancel_;
  std::unique_ptr<base::Process> process_;
  std::string url_;
};

void PutSkill(const TempDir& dir, const std::string& name, const std::string& description) {
  ASSERT_THAT(base::MakeDirs(dir.Join(name)), IsOk());
  ASSERT_THAT(base::WriteFileAtomic(dir.Join(name + "/SKILL.md"),
                                    "---\nname: " + name + "\ndescription: " + description +
                                        "\n---\nSteps for " + name + ": run zum.\n"),
              IsOk());
}

class SkillsAimockTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new Aimock();
    skip_ = server_->Start();
  }
  static void TearDownTestSuite() {
    server_->Stop();
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    if (skip_) GTEST_SKIP() << *skip_;
    ASSERT_THAT(server_->ResetJournal(), IsOk());
    setenv(kKeyVar, "sk-aimock-skills-test", 1);
    for (const char* name :
         {"VESK_AGENT", "VESK_LLM_BASE_URL", "VESK_LLM_MODEL", "VESK_LLM_KEY_ENV"}) {
      unsetenv(name);
    }

    // Two skills in the folder, one of them enabled; a second folder that does not exist.
    PutSkill(skills_, "zum-skill", "Mail and calendar recipes");
    PutSkill(skills_, "pdf-skill", "Read PDF files");
    vesk::config::Config c;
    c.agent.backend = "llm";
    c.agent.base_url = server_->url() + "/v1";
    c.agent.model = "gpt-test";
    c.agent.key_env = kKeyVar;
    c.skills.dirs = {skills_.path(), data_.Join("no-such-folder")};
    c.machine.enabled = false;
    c.account = {.email = "ana@example.com", .handle = "halvane"};
    ASSERT_THAT(vesk::config::Save(data_.path(), c), IsOk());
  }
  void TearDown() override { unsetenv(kKeyVar); }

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

  static inline Aimock* server_ = nullptr;
  static inline std::optional<std::string> skip_;
  TempDir data_;
  TempDir skills_;
};

TEST_F(SkillsAimockTest, ConfiguredAgentAnswersWithTheEnabledSkillOffered) {
  EXPECT_THAT(Ask("any new mail?"),
              ElementsAre("tokens:You have two new mails.", "answer:You have two new mails."));

  std::vector<Json> sent = server_->ChatRequests();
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

  std::vector<Json> sent = server_->ChatRequests();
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
