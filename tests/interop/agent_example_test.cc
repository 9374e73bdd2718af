// The example coding agent (examples/agent.cc) run as a program: against the third-party mock
// server @copilotkit/aimock in both dialects it reads a file, edits it, runs the project's test
// and finishes, asking on its standard input before each changing step; `agent tool` runs single
// tools without a model. The aimock tests skip, saying why, when node or the package is missing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "quorvex/builtins.h"
#include "quorvex/client.h"
#include "testing/aimock.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"
#include "testing/vesk_daemon.h"

namespace {

using base::Json;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_vesk::IsOk;
using testing_vesk::TempDir;

// The model's side of one session: read calc.sh, fix the sum, run test.sh, report. Each step
// answers only the result of the step before, so a step that went wrong stops the chain.
constexpr std::string_view kFixtures = R"json({"fixtures": [
  {"match": {"userMessage": "fix add in calc.sh", "hasToolResult": false},
   "response": {"toolCalls": [{"id": "call_read", "name": "read",
                               "arguments": {"path": "calc.sh"}}]}},
  {"match": {"toolCallId": "call_read", "toolResultContains": "$(( $1 - $2 ))"},
   "response": {"toolCalls": [{"id": "call_edit", "name": "edit",
                               "arguments": {"path": "calc.sh", "oldString": "$1 - $2",
                                             "newString": "$1 + $2"}}]}},
  {"match": {"toolCallId": "call_edit", "toolResultContains": "Edited calc.sh (1 replacement)"},
   "response": {"toolCalls": [{"id": "call_test", "name": "bash",
                               "arguments": {"command": "sh test.sh"}}]}},
  {"match": {"toolCallId": "call_edit", "toolResultContains": "The user declined this step."},
   "response": {"content": "Understood, calc.sh stays as it is."}},
  {"match": {"toolCallId": "call_test", "toolResultContains": "ok: 2+3=5"},
   "response": {"content": "Fixed add in calc.sh; test.sh passes."}},
  {"match": {"userMessage": "look at pic.png", "hasToolResult": false},
   "response": {"toolCalls": [{"id": "call_pic", "name": "read",
                               "arguments": {"path": "pic.png"}}]}},
  {"match": {"userMessage": "[unsupported image part (image/png, 4096 bytes)]"},
   "response": {"content": "The picture is too big to look at."}}
]})json";

constexpr std::string_view kCalc = "add() { echo $(( $1 - $2 )); }\n";
constexpr std::string_view kTest =
    ". ./calc.sh\nr=$(add 2 3)\n[ \"$r\" = 5 ] && echo \"ok: 2+3=$r\" || { echo \"FAIL: $r\"; "
    "exit 1; }\n";

std::string AgentProgram() { return testing_vesk::BuildDir() + "/examples/agent"; }

base::ProcessOutput RunAgent(const std::string& dir, std::vector<std::string> args,
                             std::string_view input) {
  base::ProcessOptions opts(AgentProgram(), std::move(args));
  opts.dir = dir;
  opts.extra_env = {"AGENT_API_KEY=sk-aimock-agent",
                    "AGENT_BASE_URL=",
                    "AGENT_STYLE=",
                    "AGENT_MODEL=",
                    "AGENT_KEY_ENV=",
                    "AGENT_DIR="};
  opts.time_limit = std::chrono::seconds(60);
  return base::Process::Run(base::Context::Background(), opts, input);
}

class AgentExampleTest : public testing_vesk::AimockSuite<kFixtures> {
 protected:
  void SetUp() override {
    AimockSuite::SetUp();
    if (IsSkipped()) return;
    ASSERT_THAT(base::WriteFileAtomic(project_.Join("calc.sh"), kCalc, 0644), IsOk());
    ASSERT_THAT(base::WriteFileAtomic(project_.Join("test.sh"), kTest, 0644), IsOk());
  }
  std::string Calc() const {
    auto text = base::ReadFile(project_.Join("calc.sh"));
    return text.ok() ? *text : "<missing>";
  }

  TempDir project_;
};

TEST_F(AgentExampleTest, ReadsEditsRunsTheTestAndFinishesInBothDialects) {
  struct Case {
    std::string style;
    std::string base_url;
  };
  for (const Case& c : {Case{"openai", mock().url() + "/v1"}, Case{"anthropic", mock().url()}}) {
    SCOPED_TRACE(c.style);
    ASSERT_THAT(base::WriteFileAtomic(project_.Join("calc.sh"), kCalc, 0644), IsOk());
    // Two changing steps (the edit and the test command), each approved on standard input.
    base::ProcessOutput out = RunAgent(
        project_.path(),
        {"--base-url", c.base_url, "--style", c.style, "--model", "gpt-test", "fix add in calc.sh"},
        "y\ny\n");
    ASSERT_THAT(out.status, IsOk()) << out.stdout_text << out.stderr_text;
    EXPECT_EQ(Calc(), "add() { echo $(( $1 + $2 )); }\n");
    const std::string& shown = out.stdout_text;
    EXPECT_THAT(shown, HasSubstr("── edit\ncalc.sh\n- $1 - $2\n+ $1 + $2\nRun this step?"));
    EXPECT_THAT(shown, HasSubstr("── bash\n$ sh test.sh\nRun this step?"));
    EXPECT_THAT(shown,
                HasSubstr("-add() { echo $(( $1 - $2 )); }\n+add() { echo $(( $1 + $2 )); }"));
    EXPECT_THAT(shown, HasSubstr("✓ bash: ok: 2+3=5"));
    EXPECT_TRUE(shown.ends_with("Fixed add in calc.sh; test.sh passes.\n")) << shown;
    // The read needed no approval: exactly two questions were asked.
    size_t asked = 0;
    for (size_t at = shown.find("Run this step?"); at != std::string::npos;
         at = shown.find("Run this step?", at + 1)) {
      ++asked;
    }
    EXPECT_EQ(asked, 2u);
  }
  // The OpenAI requests carried the built-in tools and the project folder in the system text.
  std::vector<Json> sent = mock().ChatRequests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0]["messages"][0]["role"], "system");
  EXPECT_THAT(sent[0]["messages"][0]["content"].get<std::string>(), HasSubstr(project_.path()));
  std::vector<std::string> tools;
  for (const Json& t : sent[0]["tools"]) tools.push_back(t["function"]["name"]);
  EXPECT_THAT(tools, ::testing::IsSupersetOf({"read", "edit", "bash", "apply_patch", "grep"}));
}

TEST_F(AgentExampleTest, ADeclinedStepChangesNothingAndTheModelIsTold) {
  base::ProcessOutput out = RunAgent(
      project_.path(),
      {"--base-url", mock().url() + "/v1", "--model", "gpt-test", "fix add in calc.sh"}, "n\n");
  ASSERT_THAT(out.status, IsOk()) << out.stdout_text << out.stderr_text;
  EXPECT_EQ(Calc(), kCalc);
  EXPECT_THAT(out.stdout_text, HasSubstr("✗ edit: declined\n"));
  EXPECT_THAT(out.stdout_text, HasSubstr("Understood, calc.sh stays as it is."));
  EXPECT_THAT(out.stdout_text, Not(HasSubstr("── bash")));
  // Without an answer on standard input the step is declined too.
  out = RunAgent(project_.path(),
                 {"--base-url", mock().url() + "/v1", "--model", "gpt-test", "fix add in calc.sh"},
                 "");
  ASSERT_THAT(out.status, IsOk()) << out.stdout_text << out.stderr_text;
  EXPECT_EQ(Calc(), kCalc);
}

// A picture read by the read tool travels as an image part; over the client's part size cap
// (`max_part_bytes`) it reaches the model as a placeholder text instead, and the run goes on.
TEST_F(AgentExampleTest, AReadPictureOverThePartCapReachesTheModelAsAPlaceholder) {
  ASSERT_THAT(base::WriteFileAtomic(project_.Join("pic.png"), std::string(4096, 'p'), 0644),
              IsOk());
  auto tools = quorvex::SelectBuiltinsChecked(
      quorvex::BuiltinsConfig{.base_dir = project_.path(), .confine_to_base_dir = true});
  ASSERT_THAT(tools, IsOk());
  auto toolkit = std::make_shared<const quorvex::Toolkit>(std::move(*tools));
  quorvex::Client client = quorvex::CreateClient({.base_url = mock().url() + "/v1",
                                                  .model = "gpt-test",
                                                  .api_key = "sk-aimock-agent",
                                                  .retry_base_ms = 10,
                                                  .max_part_bytes = 1000});
  auto result = client.Run(base::Context::Background(), "look at pic.png", toolkit);
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->text, "The picture is too big to look at.");
  ASSERT_EQ(result->tool_calls.size(), 1u);
  // The tool's text answers the call; the part follows in a user message, as a placeholder.
  std::vector<Json> sent = mock().ChatRequests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_THAT(sent[1].dump(), HasSubstr("pic.png (image/png, 4096 bytes)"));
  EXPECT_THAT(sent[1].dump(), HasSubstr("[unsupported image part (image/png, 4096 bytes)]"));
  EXPECT_THAT(sent[1].dump(), Not(HasSubstr("cHBwcHBwcHBw")));  // the bytes, in base64
}

// `agent tool` drives single tools by hand, no model involved.
TEST(AgentToolCommand, RunsOneToolAndPrintsItsResult) {
  TempDir project;
  ASSERT_THAT(base::WriteFileAtomic(project.Join("calc.sh"), kCalc, 0644), IsOk());
  struct Case {
    std::vector<std::string> args;
    std::string out;  // the start of standard output, or of standard error when `code` is 2
    int code;
  };
  const std::vector<Case> cases = {
      {{"tool", "read", R"({"path": "calc.sh"})"}, std::string(kCalc), 0},
      {{"tool", "write", R"({"path": "sub/n.txt", "content": "hi\n"})"},
       "Wrote 3 bytes to sub/n.txt\n",
       0},
      {{"tool", "grep", R"({"pattern": "echo"})"}, "calc.sh:1:add() { echo", 0},
      {{"tool", "glob", R"({"pattern": "**/*.txt"})"}, "sub/n.txt\n", 0},
      {{"tool", "bash", R"({"command": "echo out; exit 3"})"},
       "out\n\nbash: command exited with code 3\n",
       1},
      {{"tool", "read", R"({"path": "../escape"})"}, "read: ../escape resolves outside baseDir", 1},
      {{"--no-confine", "tool", "read", R"({"path": "../escape"})"}, "read: ", 1},
      {{"tool", "edit", "{}"}, "edit: path is required\n", 1},
      {{"tool", "read", R"({"path": "calc.sh"})", "--json"}, "{\n  \"isError\": false,", 0},
      {{"tool", "nope"}, "agent: no built-in tool nope (bash, read", 2},
      {{"tool", "read", "[1]"}, "agent: the arguments must be a JSON object", 2},
      {{"tool", "read", "{"}, "agent: the arguments must be a JSON object: invalid JSON", 2},
  };
  for (const Case& c : cases) {
    base::ProcessOutput out = RunAgent(project.path(), c.args, "");
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    int code = 0;
    if (!out.status.ok()) {
      const auto* exit = out.status.error().As<base::ExitInfo>();
      code = exit != nullptr ? exit->code : -1;
    }
    EXPECT_EQ(code, c.code) << joined << out.stderr_text;
    EXPECT_THAT(c.code == 2 ? out.stderr_text : out.stdout_text, ::testing::StartsWith(c.out))
        << joined;
  }
  auto written = base::ReadFile(project.Join("sub/n.txt"));
  EXPECT_THAT(written, testing_vesk::HasValue(std::string("hi\n")));
}

}  // namespace
