// The process record and back-off the long-lived agents share, the command agent against the
// fake one-shot agent program, and the adapter running requests through it: replies, repair
// turns, time limits, and no child left behind.

#include "vesk/agentadapter/adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"
#include "testing/eventually.h"
#include "testing/fake_programs.h"
#include "testing/matchers.h"
#include "testing/procs.h"
#include "testing/temp_dir.h"
#include "vesk/agentadapter/command_agent.h"
#include "vesk/agentadapter/proc.h"

namespace vesk::agentadapter {
namespace {

using base::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing_vesk::ErrorIs;
using testing_vesk::ErrorMatches;
using testing_vesk::ErrorWraps;
using testing_vesk::Eventually;
using testing_vesk::FakeProgram;
using testing_vesk::IsOk;
using testing_vesk::Running;
using namespace std::chrono_literals;

// Failed() returns the wait before the next start and doubles it from 250 ms. Worked numbers: 250
// ms × 2^5 = 8 s is the sixth delay, and the next doubling (16 s) is capped at 10 s, which then
// repeats.
TEST(Backoff, DoublesFromAQuarterSecondUpToTenAndResets) {
  Backoff b;
  std::vector<base::Duration> delays;
  for (int i = 0; i < 8; ++i) delays.push_back(b.Failed());
  EXPECT_THAT(delays, ElementsAre(250ms, 500ms, 1s, 2s, 4s, 8s, 10s, 10s));
  EXPECT_EQ(b.failures(), 8);
  // Five failures in a row make the sixth start wait 4 seconds.
  b.Ok();
  for (int i = 0; i < 4; ++i) b.Failed();
  EXPECT_EQ(b.Failed(), 4s);
  // The 50 ms deadline is shorter than the 4 s wait still pending, so Wait is expected to stop
  // early with an error wrapping DeadlineExceeded.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  EXPECT_THAT(b.Wait(ctx), ErrorWraps(base::DeadlineExceeded()));
  b.Ok();
  // Ok() sets the count back to zero, so Wait with no deadline is expected to succeed.
  EXPECT_EQ(b.failures(), 0);
  EXPECT_THAT(b.Wait(base::Context::Background()), IsOk());
}

// TailBuffer is expected to keep only the last 4096 bytes of all that was written, across separate
// writes.
TEST(TailBuffer, KeepsTheLastBytes) {
  TailBuffer tail;
  std::string written;
  for (int i = 0; i < 1000; ++i) written += std::to_string(i % 10) + "abcdefghi";  // 10 000 bytes
  // Pieces of 777 bytes never line up with 4096: 10 000 = 12 × 777 + 676. The kept tail therefore
  // has to be joined from parts of several writes.
  for (size_t at = 0; at < written.size(); at += 777) tail.Write(written.substr(at, 777));
  EXPECT_EQ(tail.Text(), written.substr(written.size() - 4096));
  // A single write bigger than the buffer (5000 > 4096) must leave only its own last 4096 bytes
  // and drop everything older.
  tail.Write(std::string(5000, 'z'));
  EXPECT_EQ(tail.Text(), std::string(4096, 'z'));
}

TEST(Proc, QueuesLinesAndReportsHowTheProgramStopped) {
#ifdef _WIN32
  GTEST_SKIP() << "runs /bin/sh as the child; on Windows the adapter tests below drive the "
                  "stand-in programs";
#endif
  auto proc =
      Proc::Start("/bin/sh", {"-c", "read x; echo \"got $x\"; echo second; echo oops >&2; exit 4"},
                  {}, "", "m1");
  ASSERT_THAT(proc, IsOk());
  EXPECT_EQ((*proc)->tag(), "m1");
  // The script's `read` blocks until this line comes in, so "got hello" shows that Write reaches
  // the child's standard input.
  ASSERT_THAT((*proc)->Write(base::Context::Background(), "hello\n"), IsOk());
  EXPECT_EQ((*proc)->NextLine(base::Context::Background()), "got hello");
  EXPECT_EQ((*proc)->NextLine(base::Context::Background()), "second");
  // "oops" goes to standard error and is not queued as a line. After the two stdout lines,
  // NextLine gives nullopt once output ends.
  EXPECT_EQ((*proc)->NextLine(base::Context::Background()), std::nullopt);
  // Output can end before the exit is collected, so Finished is polled rather than checked once.
  EXPECT_TRUE(Eventually([&] { return (*proc)->Finished(); }));
  // ExitErr uses the label passed to it rather than the tag "m1". It adds the exit status and the
  // stderr text.
  EXPECT_EQ((*proc)->ExitErr("claude").Text(),
            "claude: the process stopped (exit status 4); stderr: oops");

  // A program that does not exist fails in Start itself, with an error prefixed "start <path>: ".
  auto missing = Proc::Start("/nonexistent/agent", {}, {}, "", "");
  EXPECT_THAT(missing, ErrorMatches(StartsWith("start /nonexistent/agent: ")));
}

TEST(Proc, KillStopsTheWholeProcessGroup) {
#ifdef _WIN32
  GTEST_SKIP() << "runs /bin/sh as the child; on Windows the hang-child cases below check that "
                  "the whole tree dies";
#endif
  // The shell puts a sleep in the background and prints its pid. That gives the test a grandchild
  // that killing the shell alone would not reach.
  auto proc = Proc::Start("/bin/sh", {"-c", "sleep 1000 & echo $!; wait"}, {}, "", "");
  ASSERT_THAT(proc, IsOk());
  auto line = (*proc)->NextLine(base::Context::Background());
  ASSERT_TRUE(line.has_value());
  const pid_t grandchild = std::stoi(*line);
  const pid_t child = (*proc)->pid();
  (*proc)->Kill();
  // quit() is expected to be done as soon as Kill returns, before the exit has been reaped.
  EXPECT_TRUE((*proc)->quit().Done());
  EXPECT_TRUE(Eventually([&] { return (*proc)->Finished(); }));
  EXPECT_THAT((*proc)->ExitErr("codex").Text(),
              StartsWith("codex: the process stopped (signal: killed)"));
  // Both the shell and its background sleep must disappear, which shows that Kill reaches the
  // whole process group.
  EXPECT_TRUE(Eventually([&] { return !Running(grandchild) && !Running(child); }));
}

// A command agent over the fake one-shot program, shaped like one of the presets.
class CommandAgentTest : public ::testing::Test {
 protected:
  // `args` may hold the {{prompt}} and {{file}} placeholders. A model is added only when
  // `model_flag` is set, and `stdin_prompt` also sends the prompt on standard input.
  std::shared_ptr<CommandAgent> Agent(std::vector<std::string> args, std::string model_flag = "",
                                      bool stdin_prompt = false) {
    return std::make_shared<CommandAgent>(CommandAgent::Options{.label = "gemini",
                                                                .bin = fake_.path(),
                                                                .args = std::move(args),
                                                                .model_flag = std::move(model_flag),
                                                                .stdin_prompt = stdin_prompt});
  }
  // `prompt_file` lies inside `work_`. It is what {{file}} expands to.
  Turn MakeTurn(std::string model = "") const {
    return Turn{.index = 1,
                .model = std::move(model),
                .prompt_file = work_.Join("prompt.md"),
                .prompt = "the prompt",
                .workdir = work_.path()};
  }

  // The fake is steered through files in its folder ("mode", "reply", "count", "outfile" and
  // per-call variants). It records each call's arguments, stdin and prompt in numbered files.
  FakeProgram fake_{"agent"};
  testing_vesk::TempDir work_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(CommandAgentTest, FillsTheTemplateAndAddsTheTurnsModel) {
  // The two turns differ only in their model. The first gets "-m m1" after the filled template;
  // the second, with no model, gets no flag at all.
  auto agent = Agent({"-p", "{{prompt}}", "--file={{file}}"}, "-m", true);
  ASSERT_THAT(agent->Execute(ctx_, MakeTurn("m1")), IsOk());
  ASSERT_THAT(agent->Execute(ctx_, MakeTurn()), IsOk());
  const std::string file = work_.Join("prompt.md");
  EXPECT_THAT(fake_.Calls(),
              ElementsAre(ElementsAre("-p", "the prompt", "--file=" + file, "-m", "m1"),
                          ElementsAre("-p", "the prompt", "--file=" + file)));
  // With `stdin_prompt` the prompt also arrives on standard input, and the fake saves it as
  // stdin-1.
  EXPECT_EQ(fake_.Read("stdin-1"), "the prompt");
  // Without a model flag no model is ever passed.
  fake_.Write("count", "0");
  // "count" was reset to 0, so this call is again number 1, and its stdin-1 replaces the earlier
  // one.
  auto plain = Agent({"-p", "{{prompt}}"});
  ASSERT_THAT(plain->Execute(ctx_, MakeTurn("m1")), IsOk());
  EXPECT_THAT(fake_.Calls().back(), ElementsAre("-p", "the prompt"));
  // This agent has no `stdin_prompt`, so nothing is written to the program's standard input.
  EXPECT_EQ(fake_.Read("stdin-1"), "");
}

TEST_F(CommandAgentTest, AnswersFromTheOutputFileUnlessItIsBlank) {
  auto agent = std::make_shared<CommandAgent>(CommandAgent::Options{
      .label = "devin", .bin = fake_.path(), .output_file = work_.Join("answer.txt")});
  fake_.Write("outfile", work_.Join("answer.txt"));
  // The fake writes "reply" into the file named by "outfile". The answer comes back trimmed: "
  // from the file \n" becomes "from the file".
  fake_.Write("reply", "  from the file \n");
  EXPECT_EQ(agent->Execute(ctx_, MakeTurn()).value_or(""), "from the file");
  // A blank output file: standard output answers.
  fake_.Remove("outfile");
  ASSERT_THAT(base::WriteFileAtomic(work_.Join("answer.txt"), " \n"), IsOk());
  EXPECT_EQ(agent->Execute(ctx_, MakeTurn()).value_or(""), "from the file");
  fake_.Write("reply", "on stdout");
  EXPECT_EQ(agent->Execute(ctx_, MakeTurn()).value_or(""), "on stdout");
}

TEST_F(CommandAgentTest, FailuresNameTheAgentTheExitAndStandardError) {
  auto agent = Agent({"-p", "{{prompt}}"});
  fake_.Write("mode", "fail");
  EXPECT_THAT(agent->Execute(ctx_, MakeTurn()),
              ErrorIs("gemini: exit status 3: fake agent: quota exceeded"));
  // With the program hidden, the error reports the failed launch ("fork/exec"), still prefixed
  // with the agent's label.
  fake_.Hide();
  EXPECT_THAT(agent->Execute(ctx_, MakeTurn()), ErrorMatches(StartsWith("gemini: fork/exec ")));
  fake_.Restore();
  // A program that exits at once or prints nothing gives an empty reply.
  for (const char* mode : {"exit", "silent"}) {
    fake_.Write("mode", mode);
    // value_or("?") tells an error (which would give "?") apart from a successful empty reply.
    EXPECT_EQ(agent->Execute(ctx_, MakeTurn()).value_or("?"), "") << mode;
  }
}

TEST_F(CommandAgentTest, TheEndOfTheTurnKillsTheProgramAndWhatItStarted) {
  auto agent = Agent({"-p", "{{prompt}}"});
  fake_.Write("mode", "hang-child");
  auto [ctx, cancel] = base::WithTimeout(ctx_, 30s);
  // The stopper cancels only once the fake has written both pids. That way the kill happens while
  // the program and its child are both alive. `cancel` is copied into the thread.
  std::thread stopper([&, cancel = cancel] {
    EXPECT_TRUE(Eventually([&] { return !fake_.Read("hang-1.pids").empty(); }));
    cancel();
  });
  // Cancelling ends the turn with the killed program's signal rather than a deadline error.
  EXPECT_THAT(agent->Execute(ctx, MakeTurn()), ErrorMatches(StartsWith("gemini: signal: killed")));
  stopper.join();
  std::vector<std::string> pids = base::Fields(fake_.Read("hang-1.pids"));
  // hang-1.pids holds the fake and the child it started. Both must stop.
  ASSERT_EQ(pids.size(), 2u);
  for (const std::string& pid : pids) {
    EXPECT_TRUE(Eventually([&] { return !Running(std::stoi(pid)); })) << pid;
  }
}

// The adapter over the fake program with the Devin preset (the prompt goes in a file the fake
// keeps).
class AdapterTest : public CommandAgentTest {
 protected:
  // The prompt goes through a file given by {{file}} in the work folder, so the test can check
  // afterwards that no prompt file is left there.
  Adapter MakeAdapter(Options o = {}) {
    o.agent = std::make_shared<CommandAgent>(
        CommandAgent::Options{.label = "devin",
                              .bin = fake_.path(),
                              .args = {"--prompt-file", "{{file}}", "-p"},
                              .model_flag = "--model"});
    o.workdir = work_.path();
    return Adapter(std::move(o));
  }
  // `messages` and `tools` are copied out of the same `body`, so all three describe one request.
  static quorvex::InProcessRequest Request(std::string model = "cli-default") {
    Json body{{"model", model},
              {"messages", Json::array({Json{{"role", "user"}, {"content", "weather?"}}})},
              {"tools", Json::parse(R"([{"type":"function","function":{"name":"machine"}}])")}};
    return quorvex::InProcessRequest{
        .messages = body["messages"], .tools = body["tools"], .model = model, .body = body};
  }
  // The fake answers its n-th call with the contents of reply-n.
  void Reply(int n, std::string_view text) { fake_.Write("reply-" + std::to_string(n), text); }
};

TEST_F(AdapterTest, AnswersWithTextOrToolCallsAndLeavesNoPromptFile) {
  Adapter adapter = MakeAdapter();
  // The first reply is a tool call whose arguments are a JSON object. The second wraps the message
  // in prose, newlines and tags, and the adapter is expected to find it inside.
  Reply(
      1,
      R"(<openai_response>{"role":"assistant","content":null,"tool_calls":[)"
      R"({"id":"c1","type":"function","function":{"name":"machine","arguments":{"op":"windows"}}}]})"
      "</openai_response>");
  Reply(2,
        "Here:\n<openai_response>\n{\"role\":\"assistant\",\"content\":\"Sunny.\"}\n"
        "</openai_response>");
  auto calls = adapter.Generate(ctx_, Request());
  ASSERT_THAT(calls, IsOk());
  ASSERT_EQ(calls->tool_calls.size(), 1u);
  EXPECT_EQ(calls->tool_calls[0].id, "c1");
  EXPECT_EQ(calls->tool_calls[0].name, "machine");
  EXPECT_EQ(calls->tool_calls[0].arguments, (Json{{"op", "windows"}}));
  auto answer = adapter.Generate(ctx_, Request("gpt-x"));
  ASSERT_THAT(answer, IsOk());
  EXPECT_EQ(answer->content, "Sunny.");
  EXPECT_TRUE(answer->tool_calls.empty());

  // "cli-default" means no model; any other name is passed on.
  auto runs = fake_.Calls();
  ASSERT_EQ(runs.size(), 2u);
  // "cli-default" leaves only the three template arguments, with no --model.
  EXPECT_EQ(runs[0].size(), 3u);
  EXPECT_THAT(runs[1], ElementsAre("--prompt-file", StartsWith(work_.path() + "/devin-prompt-"),
                                   "-p", "--model", "gpt-x"));
  // The prompt holds the whole request, indented, and the files are gone.
  const std::string prompt = fake_.Read("prompt-1");
  EXPECT_THAT(prompt, HasSubstr("<openai_request endpoint=\"/v1/chat/completions\">\n{\n  "
                                "\"messages\": [\n    {\n      \"content\": \"weather?\""));
  // A first attempt carries no repair section.
  EXPECT_THAT(prompt, Not(HasSubstr("previous_attempt_rejected")));
  // After each run the prompt file is removed, so the work folder ends up empty.
  auto left = base::ReadDir(work_.path());
  ASSERT_THAT(left, IsOk());
  EXPECT_TRUE(left->empty());
}

TEST_F(AdapterTest, ABadReplyIsSentBackWithTheReason) {
  const struct Case {
    const char* name;
    std::string bad;
    std::string reason;
  } kCases[] = {
      {"prose", "I would check the weather.",
       "no json object found — expected one inside <openai_response> tags"},
      {"blank content", R"({"role":"assistant","content":" ","tool_calls":[]})",
       "content is empty and tool_calls is empty"},
      {"broken arguments",
       R"({"tool_calls":[{"function":{"name":"machine","arguments":"{\"op\":"}}]})",
       "tool_calls[0] arguments are not valid JSON"},
      {"silence", "", "no json object found"},
      {"invalid UTF-8", "caf\xe9 \xff\xfe", "no json object found"},
  };
  // In each case the first reply is bad and the second is valid. The repair prompt (prompt-2) must
  // quote the parse reason and the trimmed bad reply.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Resetting "count" and building a new adapter makes reply-1 and reply-2 apply to this case's
    // own two calls.
    fake_.Write("count", "0");
    Reply(1, c.bad);
    Reply(2, R"({"role":"assistant","content":"fixed"})");
    Adapter adapter = MakeAdapter();
    auto answer = adapter.Generate(ctx_, Request());
    ASSERT_THAT(answer, IsOk());
    EXPECT_EQ(answer->content, "fixed");
    const std::string repair = fake_.Read("prompt-2");
    EXPECT_THAT(repair, HasSubstr("<previous_attempt_rejected>\nYour previous reply to THIS "
                                  "request could not be parsed: agentadapter: reply is not an "
                                  "OpenAI assistant message: " +
                                  c.reason));
    EXPECT_THAT(repair, HasSubstr("It was:\n" + std::string(base::TrimSpace(c.bad)) + "\n\n"));
  }
}

TEST_F(AdapterTest, ThreeBadRepliesEndWithTheLastOneClipped) {
  const std::string bad =
      "<openai_response>" + std::string(400, 'a') + std::string(400, 'z') + "</openai_response>";
  fake_.Write("reply", bad);
  // `seen` collects every exchange the adapter reports through `trace`.
  std::vector<Exchange> seen;
  Adapter adapter = MakeAdapter({.trace = [&](const Exchange& e) { seen.push_back(e); }});
  auto answer = adapter.Generate(ctx_, Request());
  EXPECT_THAT(answer, ErrorWraps(ErrNotAssistant()));
  // `bad` is 17 + 400 + 400 + 18 = 835 chars. ClipEnds keeps 300 from each end: the 17-char
  // opening tag plus 283 'a', and 282 'z' plus the 18-char closing tag, joined by " … ".
  const std::string clipped = ClipEnds(bad, 300);
  EXPECT_THAT(answer, ErrorIs("agentadapter: devin gave no valid reply after 3 attempts: "
                              "agentadapter: reply is not an OpenAI assistant message: no json "
                              "object found — expected one inside <openai_response> tags; last "
                              "reply (" +
                              std::to_string(bad.size()) + " chars): " + clipped));
  EXPECT_THAT(clipped, HasSubstr(std::string(283, 'a') + "\" … \"" + std::string(282, 'z')));
  // Three attempts means one try plus two repairs. All three belong to turn 1, and only the
  // repaired attempts carry the previous parse error.
  ASSERT_EQ(seen.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].turn, 1);
    EXPECT_EQ(seen[i].attempt, static_cast<int>(i) + 1);
    EXPECT_EQ(seen[i].parse_err.has_value(), i > 0);
  }
  // With repairs off one bad reply is the end.
  fake_.Write("count", "0");
  // `repairs = -1` allows a single attempt. "count" shows the program ran once.
  Adapter strict = MakeAdapter({.repairs = -1});
  EXPECT_THAT(strict.Generate(ctx_, Request()), ErrorMatches(HasSubstr("after 1 attempts")));
  EXPECT_EQ(fake_.Read("count"), "1\n");
}

TEST_F(AdapterTest, HugeRepliesAreRepairedAndQuotedByTheirEnds) {
  // "huge" makes the first reply very large. The repair prompt must stay under 64 << 10 = 65 536
  // bytes, so only the ends of the reply can be quoted.
  fake_.Write("mode-1", "huge");
  Reply(2, R"({"content":"small again"})");
  Adapter adapter = MakeAdapter();
  auto answer = adapter.Generate(ctx_, Request());
  ASSERT_THAT(answer, IsOk());
  EXPECT_EQ(answer->content, "small again");
  EXPECT_LT(fake_.Read("prompt-2").size(), size_t{64} << 10);
}

TEST_F(AdapterTest, ProgramFailuresEndTheRequestAtOnce) {
  fake_.Write("mode", "fail");
  Adapter adapter = MakeAdapter();
  // A failing program is not repaired. Its error passes through unchanged after one call.
  EXPECT_THAT(adapter.Generate(ctx_, Request()),
              ErrorIs("devin: exit status 3: fake agent: quota exceeded"));
  EXPECT_EQ(fake_.Read("count"), "1\n");
}

TEST_F(AdapterTest, AHangingProgramStallsOnceThenTheRequestFails) {
  fake_.Write("mode", "hang-child");
  // Each attempt is cut at 300 ms. The first stall gets one more attempt ("count" 2), and the
  // second stall ends the request with ErrStalled. The 20 s bound shows the hang was not waited
  // out.
  Adapter adapter = MakeAdapter({.attempt_timeout = 300ms});
  const auto start = std::chrono::steady_clock::now();
  auto answer = adapter.Generate(ctx_, Request());
  EXPECT_THAT(answer, ErrorWraps(ErrStalled()));
  EXPECT_THAT(answer, ErrorMatches(StartsWith("agentadapter: the backend call stalled after 300ms: "
                                              "devin: signal: killed")));
  EXPECT_EQ(fake_.Read("count"), "2\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // Each attempt's program and its child (hang-N.pids) must be gone.
  for (const char* file : {"hang-1.pids", "hang-2.pids"}) {
    for (const std::string& pid : base::Fields(fake_.Read(file))) {
      EXPECT_TRUE(Eventually([&] { return !Running(std::stoi(pid)); })) << file << " " << pid;
    }
  }

  // The request's own limit ends everything.
  fake_.Write("count", "0");
  fake_.Write("mode", "hang");
  // The request-wide `timeout` ends the request after one call, with no retry.
  Adapter limited = MakeAdapter({.timeout = 300ms});
  EXPECT_THAT(limited.Generate(ctx_, Request()),
              ErrorMatches(StartsWith("agentadapter: devin did not answer within 300ms: ")));
  EXPECT_EQ(fake_.Read("count"), "1\n");
}

// An agent that answers from a script, for the adapter's own decisions.
class ScriptedAgent : public Agent {
 public:
  // Replies are handed out in order, one per Execute. `at` throws std::out_of_range if more turns
  // come than scripted replies.
  explicit ScriptedAgent(std::vector<base::Result<std::string>> replies)
      : replies_(std::move(replies)) {}
  std::string Name() const override { return "scripted"; }
  base::Result<std::string> Execute(const base::Context&, const Turn& turn) override {
    turns.push_back(turn);
    return replies_.at(turns.size() - 1);
  }
  std::vector<Turn> turns;

 private:
  std::vector<base::Result<std::string>> replies_;
};

TEST(Adapter, ATurnWithNoTextIsRepairedWithItsOwnReason) {
  // A turn that fails with ErrNoText counts as a bad reply, not a program failure. It is repaired,
  // and its reason is quoted in the second prompt.
  auto agent = std::make_shared<ScriptedAgent>(std::vector<base::Result<std::string>>{
      base::Error::Wrapping("the session produced no text", ErrNoText()),
      std::string(R"({"content":"ok"})")});
  testing_vesk::TempDir work;
  Adapter adapter({.agent = agent, .workdir = work.path()});
  auto answer =
      adapter.Generate(base::Context::Background(), {.model = "m", .body = Json{{"model", "m"}}});
  ASSERT_THAT(answer, IsOk());
  EXPECT_EQ(answer->content, "ok");
  ASSERT_EQ(agent->turns.size(), 2u);
  EXPECT_EQ(agent->turns[0].model, "m");
  EXPECT_EQ(agent->turns[1].attempt, 2);
  EXPECT_THAT(agent->turns[1].prompt,
              HasSubstr("could not be parsed: agentadapter: reply is not an OpenAI assistant "
                        "message: your turn ended with no reply at all (the session produced no "
                        "text). Your own tools are not available here"));
  // The empty reply is quoted as nothing, so "It was:\n" is followed directly by the blank-line
  // separator.
  EXPECT_THAT(agent->turns[1].prompt, HasSubstr("It was:\n\n\n"));
}

}  // namespace
}  // namespace vesk::agentadapter
