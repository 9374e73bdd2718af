/*
 * Drives the ACP client against a fake agent program that plays scripts written to named files,
 * records every line it reads in "received" and its pid in "pid", and fills placeholders such as
 * the request ids in. LoadACP starts the agent and handshakes with initialize, session/new and,
 * when a mode is set, session/set_mode. GenerateStream sends one session/prompt per turn, feeds
 * session/update notifications to the emitter and on_update, and answers the agent's own requests
 * until the prompt's response arrives. Scripts must be written before the call that reads them,
 * and cases that share the fixture remove "received" or "pid" first so that only their own traffic
 * is checked.
 */
#include "quorvex/acp/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/strings.h"
#include "testing/eventually.h"
#include "testing/fake_programs.h"
#include "testing/matchers.h"
#include "testing/procs.h"

namespace quorvex {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_vesk::ErrorIs;
using testing_vesk::ErrorMatches;
using testing_vesk::Eventually;
using testing_vesk::FakeProgram;
using testing_vesk::HasValue;
using testing_vesk::IsOk;

// A JSON-RPC line as the fake agent prints it.
std::string Line(const Json& message) {
  // Works on a copy, adds the protocol tag, and ends with a newline because the fake sends one
  // message per line.
  Json m = message;
  m["jsonrpc"] = "2.0";
  return base::Marshal(m) + "\n";
}

// An agent_message_chunk update for session "s-1", the id the default session/new answer gives.
std::string Chunk(const std::string& text) {
  return Line({{"method", "session/update"},
               {"params",
                {{"sessionId", "s-1"},
                 {"update",
                  {{"sessionUpdate", "agent_message_chunk"},
                   {"content", {{"type", "text"}, {"text", text}}}}}}}});
}

// The end of the turn; the fake fills in the prompt's id.
const std::string kEndTurn =
    R"({"jsonrpc":"2.0","id":@PROMPT_ID@,"result":{"stopReason":"end_turn"}})"
    "\n";

// A request holding a single user message with `text`.
InProcessRequest Ask(const std::string& text) {
  InProcessRequest req;
  req.messages = Json::array({Json{{"role", "user"}, {"content", text}}});
  return req;
}

// Absolute folders for the agent's session; they need not exist.
#ifdef _WIN32
constexpr char kPlace[] = "C:/work/place";
// A short absolute folder for cases that build options without Options().
constexpr char kW[] = "C:/w";
#else
constexpr char kPlace[] = "/work/place";
constexpr char kW[] = "/w";
#endif

// Each test gets its own fake agent, so scripts and recordings do not carry over between tests.
class ACPClientTest : public ::testing::Test {
 protected:
  // Runs the fake as the agent in an absolute working folder, as LoadACP requires.
  ACPOptions Options() { return ACPOptions{.command = agent_.path(), .cwd = kPlace}; }

  // The messages the agent read, decoded.
  std::vector<Json> Received() const {
    std::vector<Json> out;
    // Lines that do not parse as JSON are skipped rather than failing the read.
    for (std::string_view line : base::Split(agent_.Read("received"), "\n")) {
      if (line.empty()) continue;
      auto parsed = base::Parse(line);
      if (parsed.ok()) out.push_back(*parsed);
    }
    return out;
  }
  // The messages the agent read with `method`, or the responses (method "").
  std::vector<Json> Received(const std::string& method) const {
    std::vector<Json> out;
    for (const Json& m : Received()) {
      // Responses carry no method, so value("method", "") yields "" and Received("") returns
      // exactly the client's answers to agent requests.
      if (m.value("method", "") == method) out.push_back(m);
    }
    return out;
  }
  // atoi gives 0 when the pid file is missing or empty, which the callers read as "no agent was
  // started".
  int AgentPid() const { return std::atoi(agent_.Read("pid").c_str()); }

  FakeProgram agent_{"acp"};
  base::Context ctx_ = base::Context::Background();
};

// Every bad configuration or failed handshake must fail with this exact error, and an agent that
// did start must be gone afterwards. The "agent exits" case shows the stop error wrapped inside
// the initialize error, so the prefix appears twice.
TEST_F(ACPClientTest, LoadingFailsClearlyAndLeavesNoAgentRunning) {
  struct Case {
    const char* name;
    ACPOptions options;
    const char* initialize;   // the agent's script for initialize, "" for the default
    const char* session_new;  // the same for session/new
    std::string want;
  };
  const std::string missing = "/nonexistent/acp-agent";
  const Case kCases[] = {
      {"no command", {}, "", "", "quorvex: acp: ACPOptions.Command is required"},
      {"relative folder",
       {.command = agent_.path(), .cwd = "work"},
       "",
       "",
       R"(quorvex: acp: Cwd must be absolute, got "work")"},
      {"missing program",
       {.command = missing, .cwd = kW},
       "",
       "",
       R"(quorvex: acp: start "/nonexistent/acp-agent": fork/exec /nonexistent/acp-agent: no such file or directory)"},
      {"initialize refused", Options(),
       R"({"jsonrpc":"2.0","id":@ID@,"error":{"code":-32603,"message":"boom"}})", "",
       "quorvex: acp: initialize: acp error -32603: boom"},
      {"initialize unanswered",
       {.command = agent_.path(), .cwd = kW, .request_timeout = 200ms},
       "@WAIT@",
       "",
       "quorvex: acp: initialize: acp: initialize timed out after 200ms"},
      {"no session id", Options(), "", R"({"jsonrpc":"2.0","id":@ID@,"result":{"sessionId":""}})",
       "quorvex: acp: session/new: no sessionId in response"},
      {"agent exits", Options(), "@EXIT 4@", "",
       "quorvex: acp: initialize: quorvex: acp: the agent stopped (exit status 4)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Clears what an earlier case left behind, so a pid of 0 means this case started no agent and
    // no earlier script answers here.
    agent_.Remove("pid");
    agent_.Remove("on-initialize");
    agent_.Remove("on-session-new");
    // An empty script leaves the fake's default answer in place.
    if (*c.initialize != '\0') agent_.Write("on-initialize", std::string(c.initialize) + "\n");
    if (*c.session_new != '\0') agent_.Write("on-session-new", std::string(c.session_new) + "\n");
    auto loaded = LoadACP(ctx_, c.options);
    EXPECT_THAT(loaded, ErrorIs(c.want));
    const int pid = AgentPid();
    if (pid != 0) {
      EXPECT_TRUE(Eventually([&] { return !testing_vesk::Running(pid); }));
    }
  }
}

// Mode "plan" adds a session/set_mode call after session/new. A protocol_version of 0 still sends
// version 1, and the client declares no file-system capability. Close is called twice and both
// calls must succeed.
TEST_F(ACPClientTest, HandshakeOffersNoCapabilityAndOpensOneSessionInItsMode) {
  ACPOptions options = Options();
  options.mode = "plan";
  options.protocol_version = 0;
  auto client = LoadACP(ctx_, options);
  ASSERT_THAT(client, IsOk());
  EXPECT_EQ((*client)->session_id(), "s-1");
  auto init = Received("initialize");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0]["params"],
            Json::parse(R"({"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,
                           "writeTextFile":false}}})"));
  auto made = Received("session/new");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]["params"], (Json{{"cwd", kPlace}, {"mcpServers", Json::array()}}));
  auto mode = Received("session/set_mode");
  ASSERT_EQ(mode.size(), 1u);
  EXPECT_EQ(mode[0]["params"], Json::parse(R"({"sessionId":"s-1","modeId":"plan"})"));
  EXPECT_THAT((*client)->Close(), IsOk());
  EXPECT_THAT((*client)->Close(), IsOk());
}

// The script streams seven updates: "Hello", an empty chunk, a tool call, two tool-call updates, a
// plan and ", world". on_update receives all seven raw. Only four become events: the empty chunk,
// the in_progress update and the plan give none. The failed update becomes an error tool_result
// whose text parts are concatenated ("no " + "such file"), and the call is named by its kind
// because the title is empty. The reply is the concatenated text, and the agent's own tool calls
// never appear in reply->tool_calls.
TEST_F(ACPClientTest, ATurnStreamsTextAndToolCallsAndAnswersWithTheText) {
  std::string script =
      Chunk("Hello") + Chunk("") +
      Line({{"method", "session/update"},
            {"params",
             {{"sessionId", "s-1"},
              {"update",
               {{"sessionUpdate", "tool_call"},
                {"toolCallId", "t1"},
                {"title", ""},
                {"kind", "read"},
                {"rawInput", {{"path", "/a"}}}}}}}}) +
      Line({{"method", "session/update"},
            {"params",
             {{"sessionId", "s-1"},
              {"update",
               {{"sessionUpdate", "tool_call_update"},
                {"toolCallId", "t1"},
                {"status", "in_progress"}}}}}}) +
      Line({{"method", "session/update"},
            {"params",
             {{"sessionId", "s-1"},
              {"update",
               {{"sessionUpdate", "tool_call_update"},
                {"toolCallId", "t1"},
                {"status", "failed"},
                {"content",
                 Json::array(
                     {Json{{"type", "content"}, {"content", {{"type", "text"}, {"text", "no "}}}},
                      Json{{"type", "content"},
                           {"content", {{"type", "text"}, {"text", "such file"}}}}})}}}}}}) +
      Line({{"method", "session/update"},
            {"params",
             {{"sessionId", "s-1"},
              {"update", {{"sessionUpdate", "plan"}, {"entries", Json::array()}}}}}}) +
      Chunk(", world") + kEndTurn;
  agent_.Write("on-session-prompt", script);
  std::mutex mu;
  std::vector<Json> updates;
  ACPOptions options = Options();
  options.on_update = [&](const Json& params) {
    std::lock_guard lock(mu);
    updates.push_back(params);
  };
  auto client = LoadACP(ctx_, options);
  ASSERT_THAT(client, IsOk());

  std::vector<std::string> events;
  InProcessEmitter emit = [&](StreamEvent ev) {
    // Fields are joined by single spaces, so a text event with empty via, id and name shows as
    // "text" followed by four spaces and the delta, as in "text    Hello".
    std::string shown = ev.type + " " + ev.via + " " + ev.id + " " + ev.name + " " + ev.delta +
                        ev.output + (ev.is_error ? " error" : "");
    if (!ev.args.is_null()) shown += " " + base::Marshal(ev.args);
    events.push_back(shown);
  };
  InProcessRequest req;
  req.messages = Json::parse(R"([{"role":"system","content":"Be brief."},
      {"role":"user","content":"hi"}])");
  auto reply = (*client)->GenerateStream(ctx_, emit, req);
  ASSERT_THAT(reply, IsOk());
  EXPECT_EQ(reply->content, "Hello, world");
  EXPECT_TRUE(reply->tool_calls.empty());
  EXPECT_THAT(events, ElementsAre("text    Hello", R"(tool_call acp t1 read  {"path":"/a"})",
                                  "tool_result acp t1 read no such file error", "text    , world"));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(updates.size(), 7u);
  }
  auto prompts = Received("session/prompt");
  ASSERT_EQ(prompts.size(), 1u);
  // The whole history goes in one text block: a "role: content" line per message, a blank line,
  // then the last user text after the SUPERSEDES-ALL-PRIOR marker.
  EXPECT_EQ(prompts[0]["params"],
            Json({{"sessionId", "s-1"},
                  {"prompt",
                   Json::array({Json{
                       {"type", "text"},
                       {"text", "system: Be brief.\nuser: hi\n\nSUPERSEDES-ALL-PRIOR: hi"}}})}}));
}

// How a session/request_permission is answered. With no host, the first allow-kind option is
// chosen, else "cancelled". With a host, its answer is sent as the optionId even when no options
// were offered. If the host fails, the first reject-kind option is chosen. An empty host answer
// with no reject option gives "cancelled".
TEST_F(ACPClientTest, PermissionRequestsAreAnsweredByTheHostOrTheFirstAllowOption) {
  const Json two_options = Json::array({Json{{"optionId", "no"}, {"kind", "reject_once"}},
                                        Json{{"optionId", "yes"}, {"kind", "allow_always"}}});
  struct Case {
    const char* name;
    Json options;
    bool host;
    base::Result<std::string> choice;  // the host's answer
    Json want;                         // the outcome sent
  };
  const Case kCases[] = {
      {"no host: first allow", two_options, false, std::string(),
       Json::parse(R"({"outcome":"selected","optionId":"yes"})")},
      {"no host, no allow", Json::array({Json{{"optionId", "no"}, {"kind", "reject_once"}}}), false,
       std::string(), Json::parse(R"({"outcome":"cancelled"})")},
      {"host chooses", two_options, true, std::string("no"),
       Json::parse(R"({"outcome":"selected","optionId":"no"})")},
      {"host fails: first reject", two_options, true, base::Error("user said no"),
       Json::parse(R"({"outcome":"selected","optionId":"no"})")},
      {"host gives nothing, no reject",
       Json::array({Json{{"optionId", "yes"}, {"kind", "allow_once"}}}), true, std::string(),
       Json::parse(R"({"outcome":"cancelled"})")},
      {"no options", Json::array(), true, std::string("yes"),
       Json::parse(R"({"outcome":"selected","optionId":"yes"})")},
      {"no options, no host", Json(), false, std::string(),
       Json::parse(R"({"outcome":"cancelled"})")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Only this case's answers must be in the recording, hence the removal.
    agent_.Remove("received");
    Json params = {{"sessionId", "s-1"},
                   {"toolCall", {{"toolCallId", "t9"}, {"title", "Write a.txt"}}}};
    // A null `options` leaves the key out of the request altogether.
    if (!c.options.is_null()) params["options"] = c.options;
    agent_.Write(
        "on-session-prompt",
        Line({{"id", "perm-1"}, {"method", "session/request_permission"}, {"params", params}}) +
            "@WAIT@\n" + Chunk("done") + kEndTurn);
    ACPOptions options = Options();
    Json asked;
    if (c.host) {
      // The host runs while the turn is live, so its context must not be done yet.
      options.on_permission = [&](const base::Context& ctx, const Json& p) {
        EXPECT_FALSE(ctx.Done());
        asked = p;
        return c.choice;
      };
    }
    auto client = LoadACP(ctx_, options);
    ASSERT_THAT(client, IsOk());
    EXPECT_THAT((*client)->GenerateStream(ctx_, {}, Ask("write it")),
                HasValue(::testing::Field(&InProcessResponse::content, "done")));
    if (c.host) {
      // The host receives the request's params unchanged.
      EXPECT_EQ(asked, params);
    }
    // Exactly one answer goes out, and it carries the agent's request id "perm-1".
    auto answers = Received("");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["id"], "perm-1");
    EXPECT_EQ(answers[0]["result"]["outcome"], c.want);
  }
}

// The agent sends a non-JSON line, an empty line, a line of 20 << 20 = 20,971,520 bytes, responses
// to ids the client never used, and two requests for methods the client does not serve. The text
// on either side must still arrive as "one two". Only four answers go out: -32700 and -32600 with
// a null id for the bad and the oversized line, and -32601 for each request. The empty line and
// the stray responses get no answer.
TEST_F(ACPClientTest, BadInputFromTheAgentIsAnsweredOrSkippedAndTheTurnGoesOn) {
  // One line of 20 MB, past the 16 MiB limit.
  agent_.Write("big", "{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":{\"x\":\"" +
                          std::string(20 << 20, 'x') + "\"}}\n");
  agent_.Write(
      "on-session-prompt",
      Chunk("one") + "this is not JSON\n\n@FILE big@\n" +
          R"({"jsonrpc":"2.0","id":999,"result":{}})"
          "\n" +
          R"({"jsonrpc":"2.0","id":"c-77","error":{"code":1,"message":"late"}})"
          "\n" +
          Line({{"id", "a-1"},
                {"method", "fs/write_text_file"},
                {"params", {{"sessionId", "s-1"}, {"path", "/etc/x"}, {"content", "y"}}}}) +
          Line({{"id", "a-2"}, {"method", "terminal/create"}, {"params", Json::object()}}) +
          "@WAIT@\n" + Chunk(" two") + kEndTurn);
  auto client = LoadACP(ctx_, Options());
  ASSERT_THAT(client, IsOk());
  auto reply = (*client)->GenerateStream(ctx_, {}, Ask("go"));
  ASSERT_THAT(reply, IsOk());
  EXPECT_EQ(reply->content, "one two");
  // Parse error, message too large, and "method not found" for both requests.
  ASSERT_TRUE(Eventually([&] { return Received("").size() >= 4; }));
  std::vector<std::string> codes;
  for (const Json& answer : Received("")) {
    codes.push_back(base::Marshal(answer["id"]) + " " + base::Marshal(answer["error"]["code"]));
  }
  EXPECT_THAT(codes, ::testing::UnorderedElementsAre("null -32700", "null -32600",
                                                     R"("a-1" -32601)", R"("a-2" -32601)"));
  // The client is still usable.
  agent_.Remove("on-session-prompt");
  EXPECT_THAT((*client)->GenerateStream(ctx_, {}, Ask("again")), IsOk());
}

// The emitter cancels the context on the first event, the "working" chunk. The turn must return
// "context canceled" well within 10 s and send a single session/cancel for the session, both when
// the agent ends the turn as cancelled and when it ignores the cancel. The client must then serve
// another turn.
TEST_F(ACPClientTest, ACancelledTurnSendsCancelAndReturnsTheContextError) {
  struct Case {
    const char* name;
    bool agent_answers_cancel;
  };
  for (const Case& c : {Case{"agent ends the turn", true}, Case{"agent ignores it", false}}) {
    SCOPED_TRACE(c.name);
    agent_.Remove("received");
    agent_.Write("on-session-prompt", Chunk("working") + "@WAIT@\n");
    if (c.agent_answers_cancel) {
      agent_.Write("on-session-cancel",
                   R"({"jsonrpc":"2.0","id":@PROMPT_ID@,"result":{"stopReason":"cancelled"}})"
                   "\n");
    } else {
      agent_.Remove("on-session-cancel");
    }
    ACPOptions options = Options();
    options.request_timeout = 300ms;
    auto client = LoadACP(ctx_, options);
    ASSERT_THAT(client, IsOk());
    auto [ctx, cancel] = base::WithCancel(ctx_);
    InProcessEmitter emit = [&, cancel = cancel](const StreamEvent&) { cancel(); };
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THAT((*client)->GenerateStream(ctx, emit, Ask("long job")), ErrorIs("context canceled"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    auto cancels = Received("session/cancel");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0]["params"], Json::parse(R"({"sessionId":"s-1"})"));
    agent_.Remove("on-session-prompt");
    EXPECT_THAT((*client)->GenerateStream(ctx_, {}, Ask("next")), IsOk());
  }
}

// The host blocks until the turn's context ends, so only permission_timeout stops the turn. The
// error is an ACPPermissionTimeoutError carrying the 300 ms waited. The agent's question is then
// answered "cancelled", the turn is cancelled, and the client serves the next turn.
TEST_F(ACPClientTest, ATurnPastItsTimeOutFailsAndTheClientStaysUsable) {
  agent_.Write(
      "on-session-prompt",
      Line({{"id", "perm-1"},
            {"method", "session/request_permission"},
            {"params",
             {{"sessionId", "s-1"},
              {"options", Json::array({Json{{"optionId", "no"}, {"kind", "reject_once"}}})}}}}) +
          "@WAIT@\n" + kEndTurn);
  ACPOptions options = Options();
  options.permission_timeout = 300ms;
  // The host waits for a user who never answers: until the turn ends.
  options.on_permission = [](const base::Context& ctx, const Json&) -> base::Result<std::string> {
    // Wait returns once the turn's context is done, and its error is returned as the host's
    // failure.
    ctx.Wait();
    return *ctx.Err();
  };
  auto client = LoadACP(ctx_, options);
  ASSERT_THAT(client, IsOk());
  auto reply = (*client)->GenerateStream(ctx_, {}, Ask("write"));
  EXPECT_THAT(reply,
              ErrorIs("quorvex: acp: turn hung waiting on session/request_permission for 300ms"));
  ASSERT_FALSE(reply.ok());
  const auto* timeout = reply.error().As<ACPPermissionTimeoutError>();
  ASSERT_NE(timeout, nullptr);
  EXPECT_EQ(timeout->waited, 300ms);
  // The question was given up with the turn and answered "cancelled", and the turn cancelled.
  ASSERT_TRUE(Eventually([&] { return !Received("").empty(); }));
  EXPECT_EQ(Received("")[0]["result"]["outcome"], Json::parse(R"({"outcome":"cancelled"})"));
  EXPECT_TRUE(Eventually([&] { return Received("session/cancel").size() == 1; }));
  agent_.Remove("on-session-prompt");
  EXPECT_THAT((*client)->GenerateStream(ctx_, {}, Ask("next")), IsOk());
}

// An error response to the prompt fails the turn as "acp error <code>: <message>", and an agent
// that exits mid-turn fails it with its exit status. Both must fail fast.
TEST_F(ACPClientTest, AgentErrorsAndCrashesFailTheTurn) {
  struct Case {
    const char* name;
    std::string script;
    std::string want;
  };
  const Case kCases[] = {
      {"error answer",
       R"({"jsonrpc":"2.0","id":@PROMPT_ID@,"error":{"code":-32000,"message":"overloaded"}})"
       "\n",
       "acp error -32000: overloaded"},
      {"crash mid-turn", Chunk("half") + "@EXIT 3@\n",
       "quorvex: acp: the agent stopped (exit status 3)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    agent_.Write("on-session-prompt", c.script);
    auto client = LoadACP(ctx_, Options());
    ASSERT_THAT(client, IsOk());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THAT((*client)->GenerateStream(ctx_, {}, Ask("q")), ErrorIs(c.want));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // not the 30 s time-out
  }
}

// The fake starts a child process during session/new and records its pid in "child". Close must
// have stopped the agent by the time it returns and must also end the child. A later turn then
// fails because the agent has stopped.
TEST_F(ACPClientTest, CloseStopsTheAgentsWholeProcessGroup) {
  agent_.Write("on-session-new",
               "@CHILD@\n"
               R"({"jsonrpc":"2.0","id":@ID@,"result":{"sessionId":"s-1"}})"
               "\n");
  auto client = LoadACP(ctx_, Options());
  ASSERT_THAT(client, IsOk());
  const int agent = AgentPid();
  const int child = std::atoi(agent_.Read("child").c_str());
  ASSERT_NE(child, 0);
  EXPECT_EQ((*client)->Pid(), agent);
  EXPECT_TRUE(testing_vesk::Running(child));
  EXPECT_THAT((*client)->Close(), IsOk());
  EXPECT_FALSE(testing_vesk::Running(agent));
  EXPECT_TRUE(Eventually([&] { return !testing_vesk::Running(child); }));
  EXPECT_THAT((*client)->GenerateStream(ctx_, {}, Ask("after close")),
              ErrorMatches(HasSubstr("the agent stopped")));
}

// Each message object gives a "role: content\n" line, with non-string content marshalled, and
// entries that are not such objects (7, {}) give nothing. Then come "\n", the marker and the last
// non-empty user content. With no user message, the last content of any message is used instead. A
// value that is not a list renders only the "\n" and the marker.
TEST(RenderACPPrompt, LinesOfRoleAndContentThenTheLastUserText) {
  struct Case {
    const char* name;
    const char* messages;
    std::string want;
  };
  const Case kCases[] = {
      {"system, user, assistant",
       R"([{"role":"system","content":"s"},{"role":"user","content":"a"},
           {"role":"assistant","content":"b"}])",
       "system: s\nuser: a\nassistant: b\n\nSUPERSEDES-ALL-PRIOR: a"},
      {"no user: the last content",
       R"([{"role":"assistant","content":"x"},{"role":"tool","content":{"k":1}}, 7])",
       "assistant: x\ntool: {\"k\":1}\n\nSUPERSEDES-ALL-PRIOR: {\"k\":1}"},
      {"empty user content is passed over",
       R"([{"role":"user","content":"first"},{"role":"user","content":""},{}])",
       "user: first\nuser: \n\nSUPERSEDES-ALL-PRIOR: first"},
      {"not a list", R"({"role":"user"})", "\nSUPERSEDES-ALL-PRIOR: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RenderACPPrompt(Json::parse(c.messages)), c.want);
  }
}

}  // namespace
}  // namespace quorvex
