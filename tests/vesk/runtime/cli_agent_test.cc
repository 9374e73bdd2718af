// The CLI path of the model-client agent: the coding-agent presets, and answers through the
// fake one-shot agent and the fake Claude Code, with the agent's tools run on the program's
// tool calls.

#include "vesk/runtime/cli_agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "testing/eventually.h"
#include "testing/fake_programs.h"
#include "testing/matchers.h"
#include "testing/procs.h"
#include "testing/temp_dir.h"
#include "vesk/agentadapter/claude_stream.h"
#include "vesk/agentadapter/codex_server.h"
#include "vesk/agentadapter/command_agent.h"
#include "vesk/runtime/live.h"
#include "vesk/runtime/llm_agent.h"

namespace vesk::runtime {
namespace {

using base::Json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing_vesk::ErrorContains;
using testing_vesk::ErrorIs;
using testing_vesk::Eventually;
using testing_vesk::FakeProgram;
using testing_vesk::IsOk;
using testing_vesk::Running;

// For each preset and model pair, the test runs one turn against the fake and compares the
// recorded arguments. In the expected lists "PROMPT" and "FILE" are replaced by the turn's prompt
// and prompt-file path. The preset's own model wins over the turn's (g2 rather than req). When
// both models are empty, --model is left out. Only the preset marked stdin_prompt gets the prompt
// on standard input.
TEST(CLIAgent, PresetsRunTheirProgramsWithTheirArguments) {
  const struct Case {
    std::string name;
    std::string model;
    std::vector<std::string> args;  // "PROMPT" and "FILE" stand for the turn's
    std::string turn_model;         // a model a request names
    bool stdin_prompt;
  } kCases[] = {
      {"gemini", "", {"-p", "PROMPT", "-m", "req"}, "req", false},
      {"gemini", "g2", {"-p", "PROMPT", "-m", "g2"}, "req", false},
      {"copilot", "", {"-p", "PROMPT", "--log-level", "none", "--no-color"}, "", false},
      {"copilot",
       "gpt-5",
       {"-p", "PROMPT", "--log-level", "none", "--no-color", "--model", "gpt-5"},
       "req",
       false},
      {"opencode", "", {"run", "--standalone", "-m", "req"}, "req", true},
      {"opencode", "oc", {"run", "--standalone", "-m", "oc"}, "", true},
      {"devin",
       "",
       {"--prompt-file", "FILE", "-p", "--permission-mode", "dangerous", "--model", "req"},
       "req",
       false},
      {"devin",
       "d1",
       {"--prompt-file", "FILE", "-p", "--permission-mode", "dangerous", "--model", "d1"},
       "",
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name + " " + c.model);
    FakeProgram fake("agent");
    testing_vesk::TempDir work;
    // CLIAgent returns a Result that holds a pointer to the agent, hence the (*agent)-> calls
    // below.
    auto agent = CLIAgent(c.name, fake.path(), c.model);
    ASSERT_THAT(agent, IsOk());
    EXPECT_EQ((*agent)->Name(), c.name);
    const std::string file = work.Join("p.md");
    // The file must exist, because the FILE preset passes its path instead of the prompt text.
    ASSERT_THAT(base::WriteFileAtomic(file, "in the file"), IsOk());
    const agentadapter::Turn turn{
        .model = c.turn_model, .prompt_file = file, .prompt = "the prompt", .workdir = work.path()};
    ASSERT_THAT((*agent)->Execute(base::Context::Background(), turn), IsOk());
    std::vector<std::string> want;
    for (const std::string& a : c.args) {
      // Replaces each placeholder with the real value and keeps every other argument unchanged.
      want.push_back(a == "PROMPT" ? "the prompt" : a == "FILE" ? file : a);
    }
    // Calls holds one argument list per run; exactly one run with exactly these arguments is
    // expected.
    EXPECT_THAT(fake.Calls(), ElementsAre(ElementsAreArray(want)));
    // For presets that pass the prompt as an argument, the first run's standard input stays empty.
    EXPECT_EQ(fake.Read("stdin-1"), c.stdin_prompt ? "the prompt" : "");
  }
}

// These two names build long-lived adapter types rather than a one-shot command; with an empty
// model the stream's arguments carry no --model.
TEST(CLIAgent, ClaudeAndCodexKeepTheirProcessAndUnknownNamesFail) {
  auto claude = CLIAgent("claude", "/opt/claude", "");
  ASSERT_THAT(claude, IsOk());
  auto* stream = dynamic_cast<agentadapter::ClaudeStream*>(claude->get());
  ASSERT_NE(stream, nullptr);
  EXPECT_THAT(stream->Arguments(""), ::testing::Not(::testing::Contains("--model")));
  auto codex = CLIAgent("codex", "codex", "o4");
  ASSERT_THAT(codex, IsOk());
  EXPECT_NE(dynamic_cast<agentadapter::CodexServer*>(codex->get()), nullptr);
  EXPECT_THAT(CLIAgent("cursor", "", ""), ErrorIs("unknown CLI backend \"cursor\""));

  // Name matching is exact ("Cursor" is rejected); an LLMAgent with an unknown CLI name still
  // constructs, and the error only appears when Prompt or Warm is called.
  LLMAgent unknown({.cli = "Cursor", .cli_cmd = "cursor"});
  EXPECT_THAT(unknown.Prompt(base::Context::Background(), "hi"),
              ErrorIs("unknown CLI backend \"Cursor\""));
  EXPECT_THAT(unknown.Warm(base::Context::Background()), ErrorIs("unknown CLI backend \"Cursor\""));
}

// The computer tools' stand-in: reports the weather of the city it is given.
std::vector<quorvex::Tool> weatherTools(std::vector<Json>* seen) {
  return {quorvex::Tool{
      .name = "machine",
      .description = "What is on the screen.",
      .input_schema = Json::parse(R"({"type":"object","properties":{"op":{"type":"string"}}})"),
      .execute = [seen](const Json& args,
                        quorvex::ToolContext&) -> base::Result<quorvex::ToolResult> {
        // Records each call's arguments so the test can check what the program asked the tool for.
        seen->push_back(args);
        return quorvex::ToolResult{.output = "window: Paris forecast, sunny"};
      }}};
}

// The first scripted reply is a tool call and the second is plain text. The agent must run the
// tool between the two program runs and return only the final text. That text reaches the chunk
// callback whole, as one piece.
TEST(LLMAgentCLI, TheProgramsToolCallsRunAndTheAnswerArrivesWhole) {
  FakeProgram fake("agent");
  fake.Write("reply-1",
             R"(<openai_response>{"role":"assistant","content":null,"tool_calls":[{"type":)"
             R"("function","function":{"name":"machine","arguments":"{\"op\":\"windows\"}"}}]})"
             "</openai_response>");
  fake.Write("reply-2", R"(<openai_response>{"role":"assistant","content":"Sunny in Paris."})"
                        "</openai_response>");
  std::vector<Json> seen;
  LLMAgent agent({.machine = true,
                  .machine_tools = [&](const std::string&) { return weatherTools(&seen); },
                  .cli = "gemini",
                  .cli_cmd = fake.path()});
  std::vector<std::string> chunks;
  auto answer = agent.PromptStream(
      base::Context::Background(), "weather?",
      [&](const std::string& piece) { chunks.push_back(piece); }, Permit());
  ASSERT_THAT(answer, IsOk());
  EXPECT_EQ(*answer, "Sunny in Paris.");
  EXPECT_THAT(chunks, ElementsAre("Sunny in Paris."));
  EXPECT_THAT(seen, ElementsAre(Json{{"op", "windows"}}));

  // The program saw the offered tool, then the tool's result; no model was named.
  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 2u);
  // Each run gets two arguments; the second carries the request as JSON text, which the substring
  // checks inspect.
  ASSERT_EQ(calls[0].size(), 2u);
  EXPECT_THAT(calls[0][1], HasSubstr("\"name\": \"machine\""));
  // No model was configured, so the request names "cli-default".
  EXPECT_THAT(calls[0][1], HasSubstr("\"model\": \"cli-default\""));
  EXPECT_THAT(calls[1][1], HasSubstr("window: Paris forecast, sunny"));
  EXPECT_THAT(agent.Warm(base::Context::Background()), IsOk());  // nothing to warm
}

// Warm starts the program in the background, so the test polls "starts" until a pid appears. The
// first question must be answered by that warmed process, and then a second process is started for
// the next question. Close must stop every started pid, and later prompts fail because the agent
// is closed.
TEST(LLMAgentCLI, ClaudeIsWarmedKeptAndStoppedWithTheAgent) {
  FakeProgram fake("claude");
  Live live(std::make_shared<LLMAgent>(LLMAgentOptions{.cli = "claude", .cli_cmd = fake.path()}));
  EXPECT_EQ(live.Name(), "claude");
  ASSERT_THAT(live.Warm(base::Context::Background()), IsOk());
  ASSERT_TRUE(Eventually([&] { return !fake.Read("starts").empty(); }));
  // Fields splits on white space; the first entry is the pid of the warmed process.
  const std::string warmed = base::Fields(fake.Read("starts"))[0];
  auto answer = live.Prompt(base::Context::Background(), "hello");
  ASSERT_THAT(answer, IsOk());
  // The process started by the warm-up answered; a fresh one waits for the next question.
  EXPECT_EQ(*answer, "fake claude answer 1 from " + warmed);
  // A second pid in "starts" shows that a fresh process was started after the answer.
  ASSERT_TRUE(Eventually([&] { return base::Fields(fake.Read("starts")).size() == 2; }));
  EXPECT_THAT(fake.Calls()[0], ::testing::Not(::testing::Contains("--model")));
  ASSERT_THAT(live.Close(), IsOk());
  for (const std::string& pid : base::Fields(fake.Read("starts"))) {
    EXPECT_TRUE(Eventually([&] { return !Running(std::stoi(pid)); })) << pid;
  }
  EXPECT_THAT(live.Prompt(base::Context::Background(), "again"),
              ErrorContains("agentadapter: agent is closed"));
}

}  // namespace
}  // namespace vesk::runtime
