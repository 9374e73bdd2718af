/*
 * Tests the MCP server built by NewMCPServer: its initialize reply and tool list, each of the
 * three tools through tools/call, and the same server reached over HTTP through Front. The
 * MCPTools fixture builds a fresh server for every call from a Deps value. That value points at a
 * FakeAsker, a FakeMemory and a snapshot getter, so each call sees whatever the fakes' functions
 * hold at that moment. A tool result is checked as exactly one text content item plus its isError
 * flag, which reads as false when absent.
 */
#include "vesk/serve/mcp.h"

#include <gtest/gtest.h>

#include "testing/matchers.h"
#include "vesk/serve/fakes.h"

namespace vesk::serve {
namespace {

using base::Json;
using quorvex::jsonrpc::Message;
using testing_vesk::IsOk;

TEST(MCPServer, AnnouncesItselfAndItsThreeTools) {
  // Empty Deps are enough here, because initialize and ListTools need no asker, memory or
  // snapshot.
  auto server = NewMCPServer({});
  auto init = server->HandleRequest(base::Context::Background(),
                                    Message::Request(1, "initialize", Json::object()));
  ASSERT_THAT(init, IsOk());
  EXPECT_EQ((*init)["serverInfo"], (Json{{"name", "vesk"}, {"version", "0.1.0"}}));
  EXPECT_EQ((*init)["capabilities"], Json::parse(R"({"tools":{"listChanged":false}})"));

  // The whole tool list is compared as one marshaled string, so tool order, key order and every
  // description and schema are fixed; editing any description text breaks this expectation.
  EXPECT_EQ(
      base::Marshal(server->ListTools()),
      R"({"tools":[)"
      R"({"description":"The user's current desktop context: focused window, open windows and browser tabs (JSON).",)"
      R"("inputSchema":{"properties":{},"type":"object"},"name":"vesk_context"},)"
      R"({"description":"Ask vesk a question. It answers with the user's current context and cited memory, or abstains.",)"
      R"("inputSchema":{"properties":{"agent":{"description":"Optional vesk agent name; runs agent mode.","type":"string"},)"
      R"("question":{"description":"The question.","type":"string"}},"required":["question"],"type":"object"},"name":"vesk_ask"},)"
      R"({"description":"Search the user's memory. Returns cited hits (quote + source) or an abstain reason.",)"
      R"("inputSchema":{"properties":{"query":{"description":"What to recall.","type":"string"}},)"
      R"("required":["query"],"type":"object"},"name":"vesk_recall"}]})");
}

class MCPTools : public ::testing::Test {
 protected:
  // The text and error flag of one tools/call.
  std::pair<std::string, bool> Call(const Deps& deps, std::string tool, Json args) {
    auto server = NewMCPServer(deps);
    auto got = server->HandleRequest(
        base::Context::Background(),
        Message::Request(1, "tools/call", {{"name", std::move(tool)}, {"arguments", args}}));
    EXPECT_THAT(got, IsOk());
    // On a failed request the expectation above records the failure, and an empty pair is returned
    // so the caller's comparison fails too instead of reading a missing result.
    if (!got.ok()) return {};
    EXPECT_EQ((*got)["content"].size(), 1u);
    EXPECT_EQ((*got)["content"][0]["type"], "text");
    // value("isError", false) treats a result without the flag as a success, which is how
    // successful tool calls are expected to look.
    return {(*got)["content"][0]["text"].get<std::string>(), got->value("isError", false)};
  }

  FakeAsker asker_;
  FakeMemory memory_;
  // The summary holds '<', '>' and '&', so comparing against core::Encode shows the tool returns
  // the encoded snapshot unchanged rather than re-escaping it.
  core::SnapshotRef snap_ = [] {
    auto s = std::make_shared<core::Snapshot>();
    s->foreground.app = "firefox.exe";
    s->summary = "Foreground: firefox <a & b>";
    return s;
  }();
  // The getter captures this and reads snap_ at call time, so the fixture must outlive every
  // server built from deps_.
  Deps deps_{.asker = &asker_, .memory = &memory_, .snap = [this] { return snap_; }};
};

TEST_F(MCPTools, ContextIsTheSnapshotAsJSON) {
  // vesk_context accepts null arguments; with empty Deps it has no snapshot getter and answers
  // with error text rather than failing the request.
  EXPECT_EQ(Call(deps_, "vesk_context", nullptr), std::pair(core::Encode(*snap_), false));
  EXPECT_EQ(Call({}, "vesk_context", Json::object()),
            std::pair(std::string("no context snapshot yet"), true));
}

TEST_F(MCPTools, AskChecksTheQuestionAndPicksTheMode) {
  // The fake puts q.mode into its answer, so the returned text shows which mode the server chose;
  // the question "fail" returns an error without emitting anything.
  asker_.fn = [](const base::Context&, const core::Query& q, const core::Emit& emit) {
    if (q.text == "fail") return base::Result<void>(base::Error("model down"));
    emit({.type = "answer", .text = "It is " + q.mode, .citations = {{"notes/a.md", "q"}}});
    return base::Result<void>(base::Ok());
  };
  // An empty agent string counts as absent and keeps ask mode. A whitespace-only, non-string or
  // missing question is rejected before the asker runs. A successful answer is the text, a blank
  // line, "Sources:" and one "- path: \"quote\"" line per citation.
  struct Case {
    const char* name;
    Json args;
    std::string text;
    bool is_error;
    std::string mode;  // "" when the asker is not reached
    std::string agent;
  } cases[] = {
      {"ask",
       {{"question", "what?"}},
       "It is ask\n\nSources:\n- notes/a.md: \"q\"",
       false,
       "ask",
       ""},
      {"empty agent asks",
       {{"question", "what?"}, {"agent", ""}},
       "It is ask\n\nSources:\n- notes/a.md: \"q\"",
       false,
       "ask",
       ""},
      {"agent",
       {{"question", "what?"}, {"agent", "mailer"}},
       "It is agent\n\nSources:\n- notes/a.md: \"q\"",
       false,
       "agent",
       "mailer"},
      {"blank question", {{"question", "   "}}, "question is required", true, "", ""},
      {"question not a string", {{"question", 5}}, "question is required", true, "", ""},
      {"no arguments", nullptr, "question is required", true, "", ""},
      {"asker fails", {{"question", "fail"}}, "ask failed: model down", true, "ask", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the asker's call count before and after the call shows whether validation let the
    // request through; rejected questions must leave the count unchanged.
    const size_t before = asker_.Seen().size();
    EXPECT_EQ(Call(deps_, "vesk_ask", c.args), std::pair(c.text, c.is_error));
    auto seen = asker_.Seen();
    if (c.mode.empty()) {
      EXPECT_EQ(seen.size(), before);
      continue;
    }
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().mode, c.mode);
    EXPECT_EQ(seen.back().agent, c.agent);
  }
}

TEST_F(MCPTools, RecallChecksTheQueryThenTheMemory) {
  std::string asked_app;
  // The fake records the foreground app of the snapshot it receives, which shows the server passes
  // the current snapshot on to memory.
  memory_.fn = [&](const std::string& q,
                   const core::SnapshotRef& snap) -> base::Result<core::Recall> {
    // "fail" returns before the app is recorded, so asked_app keeps the value from the earlier
    // successful call.
    if (q == "fail") return base::Error("index broken");
    asked_app = snap ? snap->foreground.app : "";
    if (q == "nothing") return core::Recall{.abstain = "no match"};
    return core::Recall{.hits = {{"train at noon", "notes/trip.md", 1.5}}};
  };
  // Hits come back as JSON text with quote, source and score, for example score 1.5 stays 1.5; an
  // abstention still carries an empty hits array next to the reason.
  EXPECT_EQ(
      Call(deps_, "vesk_recall", {{"query", "train"}}),
      std::pair(std::string(
                    R"({"hits":[{"quote":"train at noon","source":"notes/trip.md","score":1.5}]})"),
                false));
  EXPECT_EQ(asked_app, "firefox.exe");
  EXPECT_EQ(Call(deps_, "vesk_recall", {{"query", "nothing"}}),
            std::pair(std::string(R"({"hits":[],"abstain":"no match"})"), false));
  EXPECT_EQ(Call(deps_, "vesk_recall", {{"query", "fail"}}),
            std::pair(std::string("recall failed: index broken"), true));
  // Without memory the query is still checked first: a blank query gets "query is required", and
  // only a real query reaches "no memory configured".
  Deps no_memory{.asker = &asker_};
  EXPECT_EQ(Call(no_memory, "vesk_recall", {{"query", " "}}),
            std::pair(std::string("query is required"), true));
  EXPECT_EQ(Call(no_memory, "vesk_recall", {{"query", "x"}}),
            std::pair(std::string("no memory configured"), true));
}

// Front serves MCP on /mcp. The initialize reply must carry no Mcp-Session-Id header, and the
// following tools/call succeeds without sending any session id.
TEST_F(MCPTools, OverHTTPBehindTheTokenWithoutSessions) {
  asker_.fn = [](const base::Context&, const core::Query&, const core::Emit& emit) {
    emit({.type = "answer", .text = "hello"});
    return base::Ok();
  };
  Front front(deps_);
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Accept", "application/json, text/event-stream"}};
  auto init = front.Send(
      "POST", "/mcp",
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})",
      headers);
  EXPECT_EQ(init.status, 200);
  EXPECT_FALSE(init.headers.Has("Mcp-Session-Id"));
  auto call = front.Send(
      "POST", "/mcp",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"vesk_ask","arguments":{"question":"hi"}}})",
      {{"Accept", "application/json, text/event-stream"}, {"MCP-Protocol-Version", "2025-06-18"}});
  EXPECT_EQ(call.status, 200);
  // A successful call's body is the bare JSON-RPC response followed by a newline, and its result
  // has no isError key.
  EXPECT_EQ(call.body,
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"hello","type":"text"}]}})"
            "\n");
}

}  // namespace
}  // namespace vesk::serve
