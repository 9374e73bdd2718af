// Remote-agent tools against a scripted A2A agent on our own HTTP server: card reading and tool
// naming, where requests and credentials go, the answer shapes of protocols 1.0 and 0.3, and
// every way a call ends. The real A2A SDK is driven in tests/interop/a2a_test.cc.
#include "quorvex/a2a.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "testing/eventually.h"
#include "testing/fake_service.h"
#include "testing/log_capture.h"
#include "testing/matchers.h"
#include "testing/scoped_env.h"

namespace quorvex {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing_vesk::ErrorContains;
using testing_vesk::ErrorIs;
using testing_vesk::ErrorMatches;
using testing_vesk::FakeService;
using testing_vesk::IsOk;

// A JSON-RPC A2A agent whose tasks follow scripts: the text of the message picks a script, the
// send answers with its first result and each GetTask with the next one (the last repeats).
class ScriptedAgent {
 public:
  // Registers one handler on `path` that serves every JSON-RPC method. SendMessage picks the
  // script by the text of the message's first part and answers with its first entry. Each GetTask
  // serves the next entry, and any other method (CancelTask in these tests) gets an empty result.
  // Script must be called for a text, with at least one answer, before a tool sends that text.
  explicit ScriptedAgent(FakeService& service, std::string path = "/rpc") {
    service.On(path, [this](base::http::ResponseWriter& w, const base::http::Request& r) {
      // A body that does not parse becomes a null Json, so its method reads as "" and it falls to
      // the empty-result branch.
      Json request = base::Parse(r.body).value_or(Json());
      const std::string method = request.value("method", "");
      // The lock is held while the script state is read and advanced and the method is recorded;
      // Methods() takes the same lock, so a test thread can poll it while a call is running.
      std::lock_guard lock(mu_);
      methods_.push_back(method);
      Json answer;
      if (method == "SendMessage") {
        const std::string text = request["params"]["message"]["parts"][0].value("text", "");
        // The script is copied, so a later Script call for the same text does not change the run
        // already in progress.
        current_ = scripts_.at(text);
        step_ = 0;
        answer = current_.at(0);
      } else if (method == "GetTask") {
        // Clamped to the last index, so a script of three answers is served as send→0, then
        // GetTask→1, 2, 2, 2…; this is how "stuck" keeps reporting working until the caller gives
        // up.
        step_ = std::min(step_ + 1, current_.size() - 1);
        answer = current_.at(step_);
      } else {
        answer = Json{{"result", Json::object()}};
      }
      // Entries with "status" skip the JSON-RPC envelope entirely: only the HTTP code and the raw
      // body go out, with no jsonrpc or id.
      if (answer.contains("status")) {
        w.WriteHeader(answer["status"].get<int>());
        (void)w.Write(answer["body"].get<std::string>());
        return;
      }
      // The request's id is echoed so the client can pair the answer with its request.
      answer["jsonrpc"] = "2.0";
      answer["id"] = request["id"];
      (void)w.Write(base::Marshal(answer));
    });
  }

  // What the agent answers to a message with `text`, one entry per request: {"result": ...},
  // {"error": ...}, or {"status": 500, "body": "..."} for a bare HTTP answer.
  void Script(const std::string& text, std::vector<Json> answers) {
    std::lock_guard lock(mu_);
    scripts_[text] = std::move(answers);
  }

  std::vector<std::string> Methods() {
    std::lock_guard lock(mu_);
    return methods_;
  }

 private:
  // Guards scripts_, current_, step_ and methods_.
  std::mutex mu_;
  // Keyed by the exact message text the tool sends.
  std::map<std::string, std::vector<Json>> scripts_;
  // The script picked by the latest SendMessage; GetTask reads from it.
  std::vector<Json> current_;
  // Index in current_ of the answer served last.
  size_t step_ = 0;
  // Every method received, in arrival order, including those with bad bodies (as "").
  std::vector<std::string> methods_;
};

// Builds a JSON-RPC result holding a bare task with a fixed contextId "c1"; keys in `extra` are
// merged on top and replace any of the same name.
Json Task(const std::string& id, const std::string& state, Json extra = Json::object()) {
  Json task = {{"id", id}, {"contextId", "c1"}, {"status", {{"state", state}}}};
  task.update(extra);
  return Json{{"result", task}};
}

Json TextPart(const std::string& text) { return Json{{"kind", "text"}, {"text", text}}; }

// The url is left out when empty, giving a card without url, which makes the tools post to the
// card's own origin.
Json Card(const std::string& name, const std::string& url, Json skills) {
  Json card = {{"name", name}, {"version", "1"}, {"skills", std::move(skills)}};
  if (!url.empty()) card["url"] = url;
  return card;
}

// Executes the tool with a single "task" argument. A failed execute is recorded by the expectation
// and turns into a default ToolResult, so the case loops keep going.
ToolResult Call(const Tool& tool, const std::string& task, int64_t timeout_ms = 0,
                base::Context ctx = base::Context::Background()) {
  ToolContext tc{.ctx = ctx, .timeout = timeout_ms};
  auto result = tool.execute(Json{{"task", task}}, tc);
  EXPECT_THAT(result, IsOk());
  return result.ok() ? *result : ToolResult{};
}

// Tool names join the card name and the skill id with each character outside letters, digits, '-'
// and '_' replaced by '_': in "Café ✓", é, the space and ✓ each become one '_', giving "Caf___". A
// skill with an empty id is named after its name, and the description falls back to the name, then
// the id.
TEST(A2A, OneToolPerSkillNamedAfterCardAndSkill) {
  FakeService svc;
  // The agent listens on "/" because the card has no url and the tools post to its origin.
  ScriptedAgent agent(svc, "/");  // a card without url: the tools post to its origin
  svc.Serve("/agents/helper/card.json",
            Card("My Agent!", "",
                 {{{"id", "sum.v2"}, {"name", "Sum"}, {"description", "Adds numbers."}},
                  {{"id", ""}, {"name", "Café ✓"}},
                  {{"id", "x-1_y"}}}));
  // The header value refers to this variable; both the card fetch and the send show it expanded to
  // "Bearer t-42".
  testing_vesk::ScopedEnv env("A2A_TEST_TOKEN", "t-42");
  auto tools = AgentTools(base::Context::Background(), svc.url() + "/agents/helper/card.json",
                          {{"Authorization", "Bearer ${A2A_TEST_TOKEN}"}}, 0, 10);
  ASSERT_THAT(tools, IsOk());
  ASSERT_EQ(tools->size(), 3u);
  EXPECT_EQ((*tools)[0].name, "My_Agent__sum_v2");
  EXPECT_EQ((*tools)[0].description, "Adds numbers.");
  EXPECT_EQ((*tools)[1].name, "My_Agent__Caf___");
  EXPECT_EQ((*tools)[1].description, "Café ✓");
  EXPECT_EQ((*tools)[2].name, "My_Agent__x-1_y");
  EXPECT_EQ((*tools)[2].description, "x-1_y");
  // Every tool takes exactly one required string, "task", and nothing else.
  EXPECT_EQ((*tools)[0].input_schema,
            (Json{{"type", "object"},
                  {"properties",
                   {{"task",
                     {{"type", "string"},
                      {"description", "The task to send to the agent, in natural language."}}}}},
                  {"required", {"task"}},
                  {"additionalProperties", false}}));

  // A 0.3-shaped agent: a bare task, lower-case states, the answer in the history.
  agent.Script("add 2 and 3", {Task("t1", "submitted"), Task("t1", "working"),
                               Task("t1", "completed",
                                    {{"history",
                                      {{{"role", "agent"}, {"parts", {TextPart("5")}}},
                                       {{"role", "user"}, {"parts", {TextPart("add 2 and 3")}}},
                                       {{"role", "agent"}, {"parts", {{{"kind", "data"}}}}}}}})});
  // The script has three answers, so the send gets "submitted" and two GetTask polls reach
  // "completed"; hence polls is 2. The output "5" comes from the first agent message, because the
  // later agent message has only a data part and the user message is not the agent's.
  ToolResult r = Call((*tools)[0], "add 2 and 3");
  EXPECT_FALSE(r.is_error) << r.output;
  EXPECT_EQ(r.output, "5");
  EXPECT_EQ(r.metadata["agent"], "My Agent!");
  EXPECT_EQ(r.metadata["taskId"], "t1");
  EXPECT_EQ(r.metadata["state"], "completed");
  EXPECT_EQ(r.metadata["polls"], 2);
  EXPECT_TRUE(r.metadata["ms"].is_number_integer());

  auto seen = svc.Requests();
  // The card fetch, one SendMessage and two GetTask posts.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].target, "/agents/helper/card.json");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer t-42");
  const Json& send = seen[1].body;
  EXPECT_EQ(seen[1].target, "/");
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer t-42");
  EXPECT_EQ(seen[1].header("A2A-Version"), "1.0");
  EXPECT_EQ(send["jsonrpc"], "2.0");
  EXPECT_EQ(send["method"], "SendMessage");
  EXPECT_EQ(send["params"]["message"]["parts"], Json::array({TextPart("add 2 and 3")}));
  EXPECT_EQ(send["params"]["message"]["role"], "ROLE_USER");
  // Only the length of the generated messageId is checked.
  EXPECT_EQ(send["params"]["message"]["messageId"].get<std::string>().size(), 36u);
  // The send and the poll use different JSON-RPC ids.
  EXPECT_NE(send["id"], seen[2].body["id"]);
  EXPECT_EQ(seen[2].body["method"], "GetTask");
  // The poll names the task only by the id the send returned.
  EXPECT_EQ(seen[2].body["params"], (Json{{"id", "t1"}}));
}

// Each card that cannot be used must fail with an error starting with the given text; the
// transport errors are matched only by their start. A well-formed card with no skills is not an
// error and yields no tools.
TEST(A2A, CardsThatCannotBeUsed) {
  FakeService svc;
  svc.On("/text", [](base::http::ResponseWriter& w, const base::http::Request&) {
    (void)w.Write("<html>not a card</html>");
  });
  svc.Serve("/list", Json::array({1}));
  svc.Serve("/skills-wrong", {{"skills", "echo"}});
  svc.Serve("/no-skills", Card("Lonely", "", Json::array()));

  struct Case {
    const char* name;
    std::string url;
    std::string error;  // the start of the error; empty: no error and no tools
  };
  const Case kCases[] = {
      {"missing card", svc.url() + "/missing", "HTTP 404: no route /missing\n"},
      {"not JSON", svc.url() + "/text", "agent card: invalid JSON"},
      {"not an object", svc.url() + "/list", "agent card: not a JSON object"},
      {"skills of the wrong type", svc.url() + "/skills-wrong",
       "agent card: json: cannot unmarshal string into field \"skills\""},
      {"bad URL", "not a url", "Get \"not a url\": "},
      {"nobody listening", "http://127.0.0.1:9/card", "Get \"http://127.0.0.1:9/card\": "},
      {"no skills", svc.url() + "/no-skills", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto tools = AgentTools(base::Context::Background(), c.url, {}, 2000, 0);
    if (c.error.empty()) {
      ASSERT_THAT(tools, IsOk());
      EXPECT_TRUE(tools->empty());
    } else {
      EXPECT_THAT(tools, ErrorMatches(StartsWith(c.error)));
    }
  }
}

// The card on `home` points its url at another server. The configured headers go to the card fetch
// but not to the other origin, one log line says so, and no log line contains the header value.
TEST(A2A, CredentialsStayWithTheCardsOrigin) {
  FakeService home;
  FakeService elsewhere;
  ScriptedAgent agent(elsewhere);
  agent.Script("hi", {Task("t", "completed", {{"artifacts", {{{"parts", {TextPart("ok")}}}}}})});
  home.Serve("/card", Card("a", elsewhere.url() + "/rpc", {{{"id", "s"}}}));
  testing_vesk::LogCapture log;
  auto tools = AgentTools(base::Context::Background(), home.url() + "/card",
                          {{"X-Api-Key", "secret-value"}}, 0, 0);
  ASSERT_THAT(tools, IsOk());
  EXPECT_EQ(Call(tools->at(0), "hi").output, "ok");
  EXPECT_EQ(home.Requests().at(0).header("X-Api-Key"), "secret-value");
  // The fake reports "-" for this header here, not the configured value.
  EXPECT_EQ(elsewhere.Requests().at(0).header("X-Api-Key"), "-");
  EXPECT_THAT(log.Lines(), ElementsAre(HasSubstr("the configured headers are not sent there")));
  for (const std::string& line : log.Lines()) EXPECT_THAT(line, Not(HasSubstr("secret-value")));
}

// One agent plays a script per task text, and each case checks the output, the error flag, the
// final state and the task id. Cases run in order against the same agent, with "stuck" last, so
// the final method seen is that case's CancelTask.
TEST(A2A, EveryWayACallEnds) {
  FakeService svc;
  ScriptedAgent agent(svc);
  svc.Serve("/card", Card("Agent", svc.url() + "/rpc", {{{"id", "do"}}}));
  auto tools = AgentTools(base::Context::Background(), svc.url() + "/card", {}, 0, 5);
  ASSERT_THAT(tools, IsOk());
  const Tool& tool = tools->at(0);

  // Text from the status message of a failed task is joined with "\n", giving "no\nspace" in the
  // output.
  const Json failed_status = {
      {"state", "TASK_STATE_FAILED"},
      {"message", {{"role", "ROLE_AGENT"}, {"parts", {{{"text", "no"}}, {{"text", "space"}}}}}}};
  // A 1.0-shaped send answer wraps the task under "task" with TASK_STATE_WORKING, and the poll
  // completes it. Text parts of all artifacts are joined with "\n" and the file part is passed
  // over, giving "first\nsecond".
  agent.Script(
      "two artifacts",
      {Json{{"result", {{"task", {{"id", "t2"}, {"status", {{"state", "TASK_STATE_WORKING"}}}}}}}},
       Json{{"result",
             {{"id", "t2"},
              {"status", {{"state", "TASK_STATE_COMPLETED"}}},
              {"artifacts",
               {{{"parts", {{{"text", "first"}}, {{"kind", "file"}}}}},
                {{"parts", {TextPart("second")}}}}}}}}});
  // A message result with no task ends the call as completed with no task id.
  agent.Script("direct", {Json{{"result", {{"message", {{"parts", {{{"text", "at once"}}}}}}}}}});
  agent.Script("fails", {Task("t3", "working"),
                         Json{{"result", {{"id", "t3"}, {"status", failed_status}}}}});
  // A terminal state in the send answer ends the call without polling.
  agent.Script("rejected", {Task("t4", "TASK_STATE_REJECTED")});
  agent.Script("needs input", {Task("t5", "input-required")});
  // With no task ever seen, state stays "submitted" and taskId empty. The error message is used
  // when present, else "JSON-RPC error" with the code, else just "JSON-RPC error".
  agent.Script("rpc error", {Json{{"error", {{"code", -32001}, {"message", "Task not found"}}}}});
  agent.Script("bare error", {Json{{"error", {{"code", -32603}}}}});
  agent.Script("no code", {Json{{"error", Json::object()}}});
  agent.Script("http error", {Json{{"status", 502}, {"body", "bad gateway"}}});
  // A failed poll keeps the state and id of the last task seen: working, t6.
  agent.Script("poll error", {Task("t6", "working"), Json{{"status", 500}, {"body", "oops"}}});
  // Repeats "working" forever, so only the 60 ms timeout in its case ends it, and the task is then
  // cancelled.
  agent.Script("stuck", {Task("t7", "working")});

  struct Case {
    const char* task;
    int64_t timeout_ms;
    std::string output;
    bool is_error;
    std::string state;
    std::string task_id;
  };
  const Case kCases[] = {
      {"two artifacts", 0, "first\nsecond", false, "completed", "t2"},
      {"direct", 0, "at once", false, "completed", ""},
      {"fails", 0, "A2A task t3 failed: no\nspace", true, "failed", "t3"},
      {"rejected", 0, "A2A task t4 rejected", true, "rejected", "t4"},
      {"needs input", 0, "A2A task t5 input-required", true, "input-required", "t5"},
      {"rpc error", 0, "Task not found", true, "submitted", ""},
      {"bare error", 0, "JSON-RPC error -32603", true, "submitted", ""},
      {"no code", 0, "JSON-RPC error", true, "submitted", ""},
      {"http error", 0, "HTTP 502: bad gateway", true, "submitted", ""},
      {"poll error", 0, "HTTP 500: oops", true, "working", "t6"},
      {"stuck", 60, "A2A task t7 timed out after 60ms (state=working)", true, "working", "t7"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.task);
    ToolResult r = Call(tool, c.task, c.timeout_ms);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.is_error, c.is_error);
    EXPECT_EQ(r.metadata["state"], c.state);
    EXPECT_EQ(r.metadata["taskId"], c.task_id);
  }
  // The task that timed out was cancelled on the agent's side.
  EXPECT_EQ(agent.Methods().back(), "CancelTask");
}

// A second thread cancels the context once the agent has seen three methods (the send and at least
// two polls). The call must then end as "canceled" and send CancelTask to the agent.
TEST(A2A, CancellingTheRunCancelsTheTask) {
  FakeService svc;
  ScriptedAgent agent(svc);
  agent.Script("long", {Task("t9", "working")});
  svc.Serve("/card", Card("Agent", svc.url() + "/rpc", {{{"id", "do"}}}));
  auto tools = AgentTools(base::Context::Background(), svc.url() + "/card", {}, 0, 10);
  ASSERT_THAT(tools, IsOk());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    EXPECT_TRUE(testing_vesk::Eventually([&] { return agent.Methods().size() >= 3; }));
    cancel();
  });
  ToolResult r = Call(tools->at(0), "long", 0, ctx);
  canceller.join();
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.output, "A2A task t9 canceled");
  EXPECT_EQ(r.metadata["state"], "canceled");
  EXPECT_EQ(agent.Methods().back(), "CancelTask");
}

// extractOutput prefers artifacts over history. Otherwise it uses the last message whose role is
// "agent" or "ROLE_AGENT" and that has text, skipping later agent messages with no text. Text
// parts are joined with "\n" even when one is empty ("" and "b" give "\nb"), and no agent text
// gives "".
TEST(A2A, OutputOfATask) {
  auto task = [](const std::string& json) { return base::Unmarshal<A2ATask>(json).value(); };
  struct Case {
    const char* name;
    std::string task;
    std::string output;
  };
  const Case kCases[] = {
      {"artifacts first",
       R"({"artifacts": [{"parts": [{"kind": "text", "text": "a"}]}],
           "history": [{"role": "agent", "parts": [{"kind": "text", "text": "h"}]}]})",
       "a"},
      {"last agent message with text",
       R"({"history": [{"role": "agent", "parts": [{"text": "old"}]},
                       {"role": "ROLE_AGENT", "parts": [{"text": "new"}, {"text": "er"}]},
                       {"role": "agent", "parts": [{"kind": "file"}]},
                       {"role": "user", "parts": [{"text": "q"}]}]})",
       "new\ner"},
      {"empty text counts", R"({"artifacts": [{"parts": [{"text": ""}, {"text": "b"}]}]})", "\nb"},
      {"nothing", R"({"history": [{"role": "user", "parts": [{"text": "q"}]}]})", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extractOutput(task(c.task)), c.output);
  }
}

}  // namespace
}  // namespace quorvex
