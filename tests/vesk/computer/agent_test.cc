// The computer tools as the model-client agent offers them, through the ask pipeline, against a
// scripted model provider and the stand-in hux.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "quorvex/fake_provider.h"
#include "testing/fake_programs.h"
#include "testing/matchers.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "vesk/computer/tools.h"
#include "vesk/runtime/llm_agent.h"
#include "vesk/runtime/runtime.h"

namespace vesk::computer {
namespace {

using base::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_quorvex::CallDelta;
using testing_quorvex::FakeProvider;
using testing_quorvex::JsonReply;
using testing_quorvex::StreamReply;
using testing_quorvex::TextChunk;
using testing_quorvex::TextCompletion;
using testing_vesk::IsOk;

// The environment variable the agent is told to read its API key from; the fixture's key_ member
// sets it.
constexpr char kKeyVar[] = "VESK_COMPUTER_AGENT_TEST_KEY";

class ComputerAgentTest : public ::testing::Test {
 protected:
  // Builds a fresh agent against the scripted provider; machine decides whether the computer tools
  // are attached.
  std::shared_ptr<runtime::LLMAgent> Agent(bool machine) {
    Options tools;
    tools.notes_dir = dir_.Join("notes");
    return std::make_shared<runtime::LLMAgent>(
        runtime::LLMAgentOptions{.opts = {.base_url = provider_.BaseURL(),
                                          .style = "openai",
                                          .model = "test-model",
                                          .api_key_env = kKeyVar},
                                 .machine = machine,
                                 .hux_bin = hux_.path(),
                                 .machine_tools = [tools](const std::string& hux_bin) {
                                   // The lambda holds its own copy of tools, so it refers to
                                   // nothing in this fixture; only the hux binary chosen by the
                                   // agent is filled in per call.
                                   Options with_hux = tools;
                                   with_hux.hux = hux_bin;
                                   return Tools(with_hux);
                                 }});
  }

  // Members are built in declaration order, so the key variable is set before the temporary
  // folder, the FakeProgram hux and the provider exist.
  testing_vesk::ScopedEnv key_{kKeyVar, "sk-test"};
  testing_vesk::TempDir dir_;
  testing_vesk::FakeProgram hux_{"hux"};
  FakeProvider provider_;
};

std::vector<std::string> toolNames(const Json& body) {
  std::vector<std::string> names;
  // A request without tools yields no names, since value falls back to an empty array.
  for (const Json& t : body.value("tools", Json::array())) {
    names.push_back(t["function"]["name"].get<std::string>());
  }
  return names;
}

TEST_F(ComputerAgentTest, TheModelSeesTheFourToolsOnlyWhenMachineIsOn) {
  for (const bool machine : {true, false}) {
    SCOPED_TRACE(machine ? "on" : "off");
    // One scripted reply is queued per pass, because each prompt uses up one reply.
    provider_.Push(JsonReply(TextCompletion("hi")));
    auto agent = Agent(machine);
    ASSERT_THAT(agent->Prompt(base::Context::Background(), "hello"), IsOk());
    // The last recorded body is the request this pass sent.
    const Json body = provider_.Bodies().back();
    if (machine) {
      EXPECT_THAT(toolNames(body), ElementsAre("machine", "act", "zum", "remember"));
    } else {
      EXPECT_FALSE(body.contains("tools"));
      // With machine off, no toolkit is created at all, not merely an empty one.
      EXPECT_EQ(agent->toolkit(), nullptr);
    }
  }
}

TEST_F(ComputerAgentTest, AToolCallRunsHuxAndItsStepReachesTheAnswersStream) {
  // The first stream asks to call machine; the second is the model's answer after it has seen the
  // tool result.
  provider_.Push(
      StreamReply({CallDelta(0, "call_1", "machine", R"({"command":"battery status"})")}));
  provider_.Push(StreamReply({TextChunk("You have 87%.")}));
  runtime::Runtime rt;
  rt.agent = Agent(true);
  std::mutex mu;
  std::vector<core::Event> events;
  // Events can arrive from other threads, so appends are serialised.
  auto emit = [&](const core::Event& ev) {
    std::lock_guard lock(mu);
    events.push_back(ev);
  };
  ASSERT_THAT(
      rt.Ask(base::Context::Background(), {.text = "how much battery do I have?"}, nullptr, emit),
      IsOk());
  std::vector<std::string> seen;
  for (const core::Event& ev : events) {
    // Tool events are labelled by status and title, other events by type alone.
    seen.push_back(ev.type + (ev.type == "tool" ? " " + ev.status + " " + ev.title : ""));
  }
  EXPECT_THAT(seen, ElementsAre("tool running machine battery status",
                                "tool done machine battery status", "token", "answer"));
  EXPECT_EQ(events.back().text, "You have 87%.");
  // The single command string reached hux split into separate arguments.
  EXPECT_EQ(hux_.Calls(), (std::vector<std::vector<std::string>>{{"battery", "status"}}));
  ASSERT_EQ(provider_.Count(), 2u);
  // The second request must carry hux's output back to the model as the tool result.
  EXPECT_THAT(base::Marshal(provider_.Bodies()[1]["messages"]),
              HasSubstr("87% charging, 0:45 until full"));
}

}  // namespace
}  // namespace vesk::computer
