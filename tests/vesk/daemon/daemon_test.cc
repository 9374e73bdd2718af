// `vesk daemon` as a real child process on a temporary data folder, with the fake hux and
// aimock as the model, driven by the `vesk` program.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "base/fs.h"
#include "base/http_server.h"
#include "base/process.h"
#include "base/sse.h"
#include "base/strings.h"
#include "testing/aimock.h"
#include "testing/eventually.h"
#include "testing/fake_programs.h"
#include "testing/matchers.h"
#include "testing/sse.h"
#include "testing/temp_dir.h"
#include "vesk/api/client.h"
#include "vesk/api/dir.h"
#include "vesk/daemon/recaller.h"

namespace vesk::daemon {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing_vesk::ErrorContains;
using testing_vesk::Eventually;
using testing_vesk::IsOk;

// Canned model replies keyed by the user message. Each tool-using question has two entries: one
// for the first turn, with no tool result, and one for the turn after the tool ran, matched by
// text the tool result must contain. The volume question's "not approved" entry comes before its
// general entry so that a denied step gets the other reply.
constexpr std::string_view kFixtures = R"({"fixtures": [
  {"match": {"userMessage": "Question: and tomorrow?"},
   "response": {"content": "Tomorrow looks sunny too."}},
  {"match": {"userMessage": "Question: what is on my screen"},
   "response": {"content": "You are reading the Paris forecast."}},
  {"match": {"userMessage": "Question: count"},
   "response": {"content": "counted"}},
  {"match": {"userMessage": "Question: how much battery do I have?", "hasToolResult": false},
   "response": {"toolCalls": [{"id": "call_b1", "name": "machine",
                               "arguments": {"command": "battery status"}}]}},
  {"match": {"userMessage": "Question: how much battery do I have?", "hasToolResult": true,
             "toolResultContains": "87% charging"},
   "response": {"content": "You have 87%, charging."}},
  {"match": {"userMessage": "Question: close Slack", "hasToolResult": false},
   "response": {"toolCalls": [{"id": "call_k1", "name": "act",
                               "arguments": {"action": "kill_process", "value": "Slack"}}]}},
  {"match": {"userMessage": "Question: close Slack", "hasToolResult": true,
             "toolResultContains": "did not allow stopping Slack"},
   "response": {"content": "I left Slack running."}},
  {"match": {"userMessage": "Question: any unread mail?", "hasToolResult": false},
   "response": {"toolCalls": [{"id": "call_z1", "name": "zum",
                               "arguments": {"args": ["call", "google:halvane", "GET",
                                 "https://gmail.googleapis.com/gmail/v1/users/me/messages?q=is:unread"]}}]}},
  {"match": {"userMessage": "Question: any unread mail?", "hasToolResult": true,
             "toolResultContains": "fake-1"},
   "response": {"content": "One unread mail."}},
  {"match": {"userMessage": "Question: remember that my favourite tea is genmaicha",
             "hasToolResult": false},
   "response": {"toolCalls": [{"id": "call_r1", "name": "remember",
                               "arguments": {"value": "My favourite tea is genmaicha."}}]}},
  {"match": {"userMessage": "Question: remember that my favourite tea is genmaicha",
             "hasToolResult": true, "toolResultContains": "remembered in "},
   "response": {"content": "Noted."}},
  {"match": {"userMessage": "Question: which tea should I brew"},
   "response": {"content": "Genmaicha."}},
  {"match": {"userMessage": "Question: Turn the volume down to 20.", "hasToolResult": false},
   "response": {"toolCalls": [{"id": "call_v1", "name": "act",
                               "arguments": {"action": "set_volume", "value": "20"}}]}},
  {"match": {"userMessage": "Question: Turn the volume down to 20.", "hasToolResult": true,
             "toolResultContains": "not approved"},
   "response": {"content": "I left the volume alone."}},
  {"match": {"userMessage": "Question: Turn the volume down to 20.", "hasToolResult": true},
   "response": {"content": "The volume is at 20."}},
  {"match": {"userMessage": "Question: Summarise what needs my attention today."},
   "response": {"content": "Nothing urgent today."}}
]})";

// The desktop the fake hux reports: a focused browser window showing the forecast and an unfocused
// editor. The one tab shares the browser's app and title, so it becomes the foreground address.
constexpr std::string_view kWindows = R"([
  {"id":"w1","title":"Paris forecast","app":"firefox.exe","pid":41,"monitor":0,"focused":true,"kind":"browser"},
  {"id":"w2","title":"notes.md","app":"Code.exe","pid":42,"monitor":0,"focused":false,"kind":""}
])";
constexpr std::string_view kTabs = R"([
  {"id":"t1","app":"firefox.exe","window":"w1","title":"Paris forecast","url":"https://weather.example/paris","active":true}
])";

// The vesk binary is looked for here; the current directory is used when VESK_BUILD_DIR is unset.
std::string BuildDir() {
  const char* dir = std::getenv("VESK_BUILD_DIR");
  return dir != nullptr ? dir : ".";
}

// The complete records of the memory log in the data folder `home`.
size_t CompleteRecords(const std::string& home) {
  // A missing log counts as zero records.
  auto log = base::ReadFile(home + "/memory/qa.jsonl");
  if (!log.ok()) return 0;
  size_t complete = 0;
  for (const auto& line : base::Split(*log, "\n")) {
    // Only lines that parse as JSON count, so a half-written last line left by a kill is not
    // counted.
    if (base::Parse(line).ok()) complete++;
  }
  return complete;
}

// The tests that need the model skip themselves when aimock cannot run; the others do not.
class DaemonTest
    : public testing_vesk::AimockSuite<kFixtures, testing_vesk::AimockUse::kSomeTests> {
 protected:
  void SetUp() override {
    AimockSuite::SetUp();
    // The data folder is a subfolder that does not exist yet; tests that write config or notes
    // before start create it themselves.
    home_ = dir_.Join("home");
    hux_.Write("windows.json", kWindows);
    hux_.Write("tabs.json", kTabs);
    // The text of window w1, which later has to appear in the model request as screen context.
    hux_.Write("window-w1.txt", "Paris: sunny, 24 degrees.");
  }

  // Stops any daemon a test left running and ignores its exit, so a failed assertion does not
  // leave the process behind.
  void TearDown() override { (void)StopDaemon(); }

  // The environment of the daemon and of the vesk commands.
  std::vector<std::string> Env() const {
    // The daemon and every vesk command share this environment, so they agree on the data folder
    // and socket. hux_path_, model_url_ and extra_env_ are read each time this is called, so a
    // test must change them before StartDaemon.
    std::vector<std::string> env = {"VESK_HOME=" + home_,
                                    "VESK_HUX=" + hux_path_,
                                    "VESK_SERVE_ADDR=off",
                                    "VESK_AGENT=llm",
                                    "VESK_LLM_BASE_URL=" + model_url_,
                                    "VESK_LLM_MODEL=test-model",
                                    "VESK_LLM_KEY_ENV=VESK_TEST_KEY",
                                    "VESK_TEST_KEY=test-key",
                                    "USER=tester"};
    // A test's own entries, such as PATH or TZ, are appended after the defaults.
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    return env;
  }

  // Starts `vesk daemon`; the text of its log up to the "listening" line, or the failure.
  base::Result<std::string> StartDaemon() {
    base::ProcessOptions opts(BuildDir() + "/vesk", {"daemon"});
    opts.extra_env = Env();
    opts.stderr_mode = base::Stdio::kPipe;
    ASSIGN_OR_RETURN(base::Process p, base::Process::Start(base::Context::Background(), opts));
    // The process is stored before the wait, so TearDown still stops a daemon that never printed
    // its listening line.
    daemon_ = std::make_unique<base::Process>(std::move(p));
    // One 30 s limit covers the whole wait for the listening line, not each line.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    std::string log;
    for (;;) {
      ASSIGN_OR_RETURN(auto line, daemon_->ReadLine(ctx, base::Stream::kStderr));
      // An end of stderr before the listening line means the daemon exited; the log read so far
      // becomes the error.
      if (!line) return base::Error("daemon ended: " + log);
      log += *line + "\n";
      // The returned text holds every start-up line, which tests search for config and agent
      // messages.
      if (line->find("veskd listening on ") != std::string::npos) return log;
    }
  }

  // Stops the daemon with SIGTERM and returns its exit.
  base::Result<void> StopDaemon() {
    // Having no daemon counts as success, which lets TearDown call this after a test already
    // stopped it.
    if (!daemon_) return base::Ok();
    ::kill(daemon_->Pid(), SIGTERM);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    // Stderr is read to its end before waiting, so a daemon blocked writing to a full pipe can
    // still exit.
    auto rest = daemon_->ReadAll(ctx, base::Stream::kStderr);
    auto done = daemon_->Wait(ctx);
    // Reset even when the wait fails, so a second call does not signal the same pid again.
    daemon_.reset();
    return done;
  }

  // Runs one vesk command to completion with the shared environment. limit bounds the run, and
  // input is fed to the command's standard input, where approval prompts read the choice.
  base::ProcessOutput Vesk(std::vector<std::string> args, base::Duration limit = 60s,
                           std::string_view input = {}) {
    base::ProcessOptions opts(BuildDir() + "/vesk", std::move(args));
    opts.extra_env = Env();
    opts.stdout_mode = base::Stdio::kPipe;
    opts.stderr_mode = base::Stdio::kPipe;
    opts.time_limit = limit;
    return base::Process::Run(base::Context::Background(), opts, input);
  }

  // The "tool" events of one question asked on the socket, as "status title", and the text of
  // its answer.
  struct Asked {
    std::vector<std::string> steps;
    std::string answer;
  };
  base::Result<Asked> AskOnSocket(const std::string& text) {
    // The socket token is read from the data folder, which the running daemon has written.
    ASSIGN_OR_RETURN(std::string token, api::ReadToken(home_));
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    ASSIGN_OR_RETURN(auto resp, api::Client(home_).Do(ctx, "POST", "/query", token,
                                                      base::Marshal(base::Json{{"text", text}})));
    // Drains the whole event stream of the query before looking at any event.
    ASSIGN_OR_RETURN(auto frames, testing_vesk::DrainEvents(ctx, resp));
    Asked asked;
    for (const testing_vesk::Frame& f : frames) {
      ASSIGN_OR_RETURN(base::Json ev, base::Parse(f.data));
      if (f.event == "tool") {
        asked.steps.push_back(ev.value("status", "") + " " + ev.value("title", ""));
      }
      // If several answer events came, the last one's text is kept.
      if (f.event == "answer") asked.answer = ev.value("text", "");
    }
    return asked;
  }

  // How often the fake hux was asked to set the volume.
  size_t volume_calls() const {
    size_t n = 0;
    // Counts hux calls whose second argument is "volume", to prove no change happened before an
    // approval.
    for (const auto& call : hux_.Calls()) n += call.size() >= 2 && call[1] == "volume";
    return n;
  }

  testing_vesk::TempDir dir_;
  testing_vesk::FakeProgram hux_{"hux"};
  std::string home_;
  // Members are initialised in declaration order, so hux_ already exists when its path is read
  // here.
  std::string hux_path_ = hux_.path();
  // mock() belongs to the aimock suite base class, which is constructed before these members.
  std::string model_url_ = mock().url() + "/v1";
  std::vector<std::string> extra_env_;
  std::unique_ptr<base::Process> daemon_;
};

TEST_F(DaemonTest, AnswersGroundedQuestionsAndRemembersThem) {
  if (auto why = aimock_missing()) GTEST_SKIP() << *why;
  // The note is written before start so that recall can find it for the follow-up question.
  ASSERT_THAT(base::MakeDirs(home_ + "/notes"), IsOk());
  ASSERT_THAT(base::WriteFileAtomic(home_ + "/notes/trip.md",
                                    "# Trip\n\nTomorrow I take the train to Lyon at noon.\n"),
              IsOk());
  ASSERT_THAT(StartDaemon(), IsOk());

  // The fake desktop's summary, within a refresh or two of the start.
  std::string summary;
  // Polls vesk ctx until the summary names the forecast window, since the desktop may not have
  // been fetched yet when the daemon reports it is listening.
  EXPECT_TRUE(Eventually([&] {
    summary = Vesk({"ctx"}).stdout_text;
    return summary.find("Paris forecast") != std::string::npos;
  })) << summary;

  auto asked = Vesk({"ask", "what", "is", "on", "my", "screen"});
  EXPECT_THAT(asked.status, IsOk()) << asked.stderr_text;
  EXPECT_EQ(asked.stdout_text, "You are reading the Paris forecast.\n");

  auto log = base::ReadFile(home_ + "/memory/qa.jsonl");
  ASSERT_THAT(log, IsOk());
  EXPECT_NE(log->find(R"("question":"what is on my screen")"), std::string::npos) << *log;
  bool page = false;
  // A page file for the browser, an .md path containing firefox, must exist somewhere under the
  // data folder after the first answer.
  base::Walk(home_, [&](const base::WalkEntry& e) {
    if (e.path.ends_with(".md") && e.path.find("firefox") != std::string::npos) page = true;
    return base::WalkAction::kContinue;
  });
  EXPECT_TRUE(page) << "no page for the browser under " << home_;

  auto followed = Vesk({"ask", "and", "tomorrow?"});
  EXPECT_THAT(followed.status, IsOk()) << followed.stderr_text;
  EXPECT_EQ(followed.stdout_text, "Tomorrow looks sunny too.\n");
  auto requests = mock().ChatRequests();
  ASSERT_FALSE(requests.empty());
  // The follow-up's request is the last one sent to the model. It must carry the earlier question,
  // the note about the train and the window text, which shows that recall and screen context were
  // both added.
  const std::string last = base::Marshal(requests.back());
  EXPECT_NE(last.find("earlier question, "), std::string::npos) << last;
  EXPECT_NE(last.find("Q: what is on my screen"), std::string::npos) << last;
  EXPECT_NE(last.find("train to Lyon"), std::string::npos) << last;
  EXPECT_NE(last.find("Paris: sunny, 24 degrees."), std::string::npos) << last;

  // A second daemon on the same folder stops at once.
  base::ProcessOptions second(BuildDir() + "/vesk", {"daemon"});
  // The second daemon shares the environment, and so the data folder, of the running one.
  second.extra_env = Env();
  second.stderr_mode = base::Stdio::kPipe;
  second.time_limit = 30s;
  auto out = base::Process::Run(base::Context::Background(), second);
  EXPECT_THAT(out.status, ErrorContains("exit status 1"));
  // The message names the socket inside the data folder that the first daemon holds.
  EXPECT_EQ(out.stderr_text, "vesk: veskd already running on " + home_ + "/veskd.sock\n");

  EXPECT_THAT(StopDaemon(), IsOk());
}

// The dialect comes from the variable or from `agent.style` in config.json; either way a plain
// answer and one that runs a computer tool come through the messages endpoint.
TEST_F(DaemonTest, AnswersThroughAnAnthropicStyleEndpoint) {
  if (auto why = aimock_missing()) GTEST_SKIP() << *why;
  // The false pass runs first, while config.json does not exist yet. Each pass resets the mock
  // journal and starts a fresh daemon. The config pass clears extra_env_, so only config.json can
  // select the dialect.
  for (const bool from_config : {false, true}) {
    SCOPED_TRACE(from_config ? "agent.style" : "VESK_LLM_STYLE");
    ASSERT_THAT(mock().Post("/__aimock/reset/journal", base::Json::object()), IsOk());
    if (from_config) {
      extra_env_.clear();
      ASSERT_THAT(base::MakeDirs(home_), IsOk());
      ASSERT_THAT(
          base::WriteFileAtomic(home_ + "/config.json", R"({"agent": {"style": "anthropic"}})"),
          IsOk());
    } else {
      extra_env_ = {"VESK_LLM_STYLE=anthropic"};
    }
    ASSERT_THAT(StartDaemon(), IsOk());
    auto asked = Vesk({"ask", "what", "is", "on", "my", "screen"});
    EXPECT_THAT(asked.status, IsOk()) << asked.stderr_text;
    EXPECT_EQ(asked.stdout_text, "You are reading the Paris forecast.\n");
    auto battery = Vesk({"ask", "how", "much", "battery", "do", "I", "have?"});
    EXPECT_THAT(battery.status, IsOk()) << battery.stderr_text;
    EXPECT_EQ(battery.stdout_text, "You have 87%, charging.\n");

    // Every question went to the messages endpoint with its headers, none to chat completions.
    EXPECT_TRUE(mock().ChatRequests().empty());
    auto journal = mock().Get("/__aimock/journal?path=/v1/messages");
    ASSERT_THAT(journal, IsOk());
    auto entries = base::Parse(journal->body);
    ASSERT_THAT(entries, IsOk());
    ASSERT_EQ(entries->size(), 3u) << journal->body;  // the answer, the tool call, its answer
    for (const base::Json& entry : *entries) {
      // Every messages request must carry the version header that dialect requires and must have
      // been answered with status 200.
      EXPECT_EQ(entry["headers"]["anthropic-version"], "2023-06-01");
      EXPECT_EQ(entry["response"]["status"], 200);
    }
    EXPECT_THAT(StopDaemon(), IsOk());
  }
}

TEST_F(DaemonTest, QuickCommandsRunWithoutTheModel) {
  model_url_ = "http://127.0.0.1:9/v1";  // a model call would fail
  ASSERT_THAT(StartDaemon(), IsOk());
  // "volume 30" is handled by the daemon itself: the fake hux must receive audio volume 30, and no
  // model call is needed.
  auto asked = Vesk({"ask", "volume 30"});
  EXPECT_THAT(asked.status, IsOk()) << asked.stderr_text;
  EXPECT_EQ(asked.stdout_text, "\U0001F50A Volume 30%\n");
  bool set = false;
  for (const auto& call : hux_.Calls()) {
    if (call == std::vector<std::string>{"audio", "volume", "30"}) set = true;
  }
  EXPECT_TRUE(set);
  auto question = Vesk({"ask", "why is the sky blue"});
  // A question that is not a quick command goes to the unreachable model and fails, which shows
  // the first command never reached it.
  EXPECT_THAT(question.status, ErrorContains("exit status 1"));  // it went to the model
}

TEST_F(DaemonTest, TwoQuickCommandsInOneRequestAnswerTwoLines) {
  // The video site's search page, and a browser opener that records the address.
  base::http::Server site([](base::http::ResponseWriter& w, base::http::Request&) {
    (void)w.Write(R"(..."videoRenderer":{"videoId":"abcdefghijk","thumbnail":{},)"
                  R"("title":{"runs":[{"text":"Lofi Beats Radio"}]}}...)");
  });
  // Port 0 lets the system pick a free port; the returned address carries the real one.
  auto addr = site.ListenTcp("127.0.0.1:0");
  ASSERT_THAT(addr, IsOk());
  ASSERT_THAT(site.Start(), IsOk());
  const std::string bin = dir_.Join("bin");
  ASSERT_THAT(base::MakeDirs(bin), IsOk());
  // A shell script named xdg-open appends each address it is given to the "opened" file.
  ASSERT_THAT(
      base::WriteFileAtomic(bin + "/xdg-open",
                            "#!/bin/sh\necho \"$1\" >> '" + dir_.Join("opened") + "'\n", 0755),
      IsOk());
  // PATH lists bin first, so the daemon finds the recording xdg-open before any system one.
  extra_env_ = {"VESK_VIDEO_SITE=http://" + *addr,
                "PATH=" + bin + ":" + std::string(std::getenv("PATH"))};
  ASSERT_THAT(StartDaemon(), IsOk());

  auto asked = Vesk({"ask", "play lofi beats and volume 20"});
  EXPECT_THAT(asked.status, IsOk()) << asked.stderr_text;
  // Two quick commands in one request give exactly two output lines, one for each command.
  EXPECT_EQ(std::count(asked.stdout_text.begin(), asked.stdout_text.end(), '\n'), 2)
      << asked.stdout_text;
  EXPECT_NE(asked.stdout_text.find("Lofi Beats Radio"), std::string::npos) << asked.stdout_text;
  EXPECT_NE(asked.stdout_text.find("Volume 20%"), std::string::npos) << asked.stdout_text;
  auto opened = base::ReadFile(dir_.Join("opened"));
  ASSERT_THAT(opened, IsOk());
  // The opened address is the site's watch page for the video id in the search-page fragment.
  EXPECT_EQ(*opened, "http://" + *addr + "/watch?v=abcdefghijk\n");
  site.Close();
}

TEST_F(DaemonTest, SigtermDuringAnOpenAnswerExitsCleanly) {
  // A model endpoint that accepts the request and never answers.
  std::atomic<int> model_asked{0};
  // The handler counts the request and then waits on the request's context for up to 60 s, so the
  // answer is still pending when the daemon is stopped.
  base::http::Server slow([&model_asked](base::http::ResponseWriter&, base::http::Request& r) {
    model_asked++;
    r.ctx.WaitFor(60s);
  });
  auto addr = slow.ListenTcp("127.0.0.1:0");
  ASSERT_THAT(addr, IsOk());
  ASSERT_THAT(slow.Start(), IsOk());
  model_url_ = "http://" + *addr + "/v1";
  ASSERT_THAT(StartDaemon(), IsOk());

  std::atomic<bool> done{false};
  base::ProcessOutput asked;
  std::thread asker([&] {
    asked = Vesk({"ask", "slow", "question"});
    done = true;
  });
  EXPECT_TRUE(Eventually([&] { return model_asked > 0; }, 60s));  // the answer is open
  EXPECT_FALSE(done.load());
  EXPECT_THAT(StopDaemon(), IsOk());  // exit status 0
  // The asker is joined after the stop, so its pending vesk ask must have ended; its output is not
  // checked.
  asker.join();
  slow.Close();
}

TEST_F(DaemonTest, ModelDownGivesOneClearErrorAndTheDaemonKeepsServing) {
  model_url_ = "http://127.0.0.1:9/v1";  // nothing listens on the discard port
  ASSERT_THAT(base::MakeDirs(home_), IsOk());
  // A broken config.json and a missing hux binary must not stop start-up; the log reports the
  // config error and says defaults are used.
  ASSERT_THAT(base::WriteFileAtomic(home_ + "/config.json", "{not json"), IsOk());
  hux_path_ = dir_.Join("no-such-hux");
  auto log = StartDaemon();
  ASSERT_THAT(log, IsOk());
  EXPECT_NE(log->find("config: "), std::string::npos) << *log;
  EXPECT_NE(log->find("(using defaults)"), std::string::npos) << *log;

  auto asked = Vesk({"ask", "hello"});
  EXPECT_THAT(asked.status, ErrorContains("exit status 1"));
  EXPECT_TRUE(asked.stderr_text.starts_with("vesk: ")) << asked.stderr_text;
  // The failed model call yields exit status 1 and exactly one stderr line, starting with "vesk:
  // ".
  EXPECT_EQ(std::count(asked.stderr_text.begin(), asked.stderr_text.end(), '\n'), 1)
      << asked.stderr_text;

  auto ctx = Vesk({"ctx"});
  EXPECT_THAT(ctx.status, IsOk()) << ctx.stderr_text;
  // The daemon still answers ctx, and the output carries a warning because the hux path does not
  // exist.
  EXPECT_NE(ctx.stdout_text.find("warning: "), std::string::npos) << ctx.stdout_text;
  EXPECT_THAT(StopDaemon(), IsOk());
}

TEST_F(DaemonTest, UnusableDataFolderStopsStartUp) {
  ASSERT_THAT(base::WriteFileAtomic(dir_.Join("file"), "x"), IsOk());
  // The data folder would sit under a regular file, so creating it fails with "not a directory".
  // The daemon must exit with status 1 and name the path.
  home_ = dir_.Join("file") + "/home";
  base::ProcessOptions opts(BuildDir() + "/vesk", {"daemon"});
  opts.extra_env = Env();
  opts.stderr_mode = base::Stdio::kPipe;
  opts.time_limit = 30s;
  auto out = base::Process::Run(base::Context::Background(), opts);
  EXPECT_THAT(out.status, ErrorContains("exit status 1"));
  EXPECT_TRUE(out.stderr_text.starts_with("vesk: ")) << out.stderr_text;
  EXPECT_NE(out.stderr_text.find(home_), std::string::npos) << out.stderr_text;
  EXPECT_NE(out.stderr_text.find("not a directory"), std::string::npos) << out.stderr_text;
}

TEST_F(DaemonTest, KilledWhileRecordingKeepsEveryCompleteRecord) {
  if (auto why = aimock_missing()) GTEST_SKIP() << *why;
  ASSERT_THAT(StartDaemon(), IsOk());
  std::atomic<bool> stop{false};
  std::thread asker([&] {
    while (!stop) (void)Vesk({"ask", "count"}, 10s);
  });
  // Killed while the asks go on, some records in.
  EXPECT_TRUE(Eventually([&] { return CompleteRecords(home_) >= 3; }, 60s));
  ::kill(daemon_->Pid(), SIGKILL);
  (void)daemon_->Wait(base::Context::Background());
  // The process is reset by hand, so TearDown does not signal a pid that has already exited.
  daemon_.reset();
  stop = true;
  asker.join();

  // The log as the kill left it; its last line may be cut short.
  auto before = base::ReadFile(home_ + "/memory/qa.jsonl");
  ASSERT_THAT(before, IsOk());
  const size_t complete = CompleteRecords(home_);
  EXPECT_GT(complete, 0u);

  ASSERT_THAT(StartDaemon(), IsOk());  // the memory loads
  auto asked = Vesk({"ask", "count"});
  EXPECT_THAT(asked.status, IsOk()) << asked.stderr_text;
  auto after = base::ReadFile(home_ + "/memory/qa.jsonl");
  ASSERT_THAT(after, IsOk());
  // Everything up to the old log's last newline must survive byte for byte, while any cut-off tail
  // after it is not required to remain. Exactly one new complete record is added.
  EXPECT_TRUE(after->starts_with(before->substr(0, before->rfind('\n') + 1)));
  EXPECT_EQ(CompleteRecords(home_), complete + 1);
}

TEST_F(DaemonTest, ComputerToolsRunAsStepsOfTheAnswer) {
  if (auto why = aimock_missing()) GTEST_SKIP() << *why;
  testing_vesk::FakeProgram zum("zum");
  // The fake zum comes first on PATH, so the zum tool runs it.
  extra_env_ = {"PATH=" + zum.bin_dir() + ":" + std::string(std::getenv("PATH"))};
  ASSERT_THAT(StartDaemon(), IsOk());

  auto battery = AskOnSocket("how much battery do I have?");
  ASSERT_THAT(battery, IsOk());
  EXPECT_THAT(battery->steps,
              ElementsAre("running machine battery status", "done machine battery status"));
  EXPECT_EQ(battery->answer, "You have 87%, charging.");
  auto asked = Vesk({"ask", "how", "much", "battery", "do", "I", "have?"});
  EXPECT_THAT(asked.status, IsOk()) << asked.stderr_text;
  EXPECT_EQ(asked.stdout_text, "You have 87%, charging.\n");

  auto mail = AskOnSocket("any unread mail?");
  ASSERT_THAT(mail, IsOk());
  // The zum step's title is not its raw arguments: the call shows as a service name followed by
  // the account after the colon.
  EXPECT_THAT(mail->steps,
              ElementsAre("running Gmail \u00b7 halvane", "done Gmail \u00b7 halvane"));
  EXPECT_EQ(mail->answer, "One unread mail.");
  // Only one zum call: the battery question used the machine tool, not zum.
  ASSERT_EQ(zum.Calls().size(), 1u);
  EXPECT_EQ(zum.Calls()[0][0], "call");
}

TEST_F(DaemonTest, StoppingAProcessWaitsForTheUsersChoice) {
  if (auto why = aimock_missing()) GTEST_SKIP() << *why;
  ASSERT_THAT(base::MakeDirs(home_), IsOk());
  // With approve set to "ask", the stop-process action waits for a choice read from the command's
  // standard input.
  ASSERT_THAT(base::WriteFileAtomic(home_ + "/config.json",
                                    R"({"machine": {"enabled": true, "approve": "ask"}})"),
              IsOk());
  ASSERT_THAT(StartDaemon(), IsOk());
  auto asked = Vesk({"ask", "close", "Slack"}, 60s, "2\n");  // 2) Deny
  EXPECT_THAT(asked.status, IsOk()) << asked.stderr_text;
  // The prompt and its numbered options go to stderr, keeping stdout for the answer alone.
  EXPECT_NE(asked.stderr_text.find("approval needed: Stop process Slack?\n  1) Allow\n  2) Deny\n"),
            std::string::npos)
      << asked.stderr_text;
  EXPECT_EQ(asked.stdout_text, "I left Slack running.\n");
  for (const auto& call : hux_.Calls()) {
    // hux never received "process kill", so the denied action did not run.
    EXPECT_FALSE(call.size() >= 2 && call[0] == "process" && call[1] == "kill")
        << base::Join(call, " ");
  }
}

TEST_F(DaemonTest, ARememberedNoteReachesALaterAnswer) {
  if (auto why = aimock_missing()) GTEST_SKIP() << *why;
  ASSERT_THAT(StartDaemon(), IsOk());
  auto noted = Vesk({"ask", "remember", "that", "my", "favourite", "tea", "is", "genmaicha"});
  EXPECT_THAT(noted.status, IsOk()) << noted.stderr_text;
  EXPECT_EQ(noted.stdout_text, "Noted.\n");
  std::vector<std::string> notes;
  // The remember tool must leave exactly one regular file under notes. Its path is then expected
  // in brackets in the later request, tagging the recalled text with its source.
  base::Walk(home_ + "/notes", [&](const base::WalkEntry& e) {
    if (e.info.is_regular) notes.push_back(e.path);
    return base::WalkAction::kContinue;
  });
  ASSERT_EQ(notes.size(), 1u);

  auto later = Vesk({"ask", "which", "tea", "should", "I", "brew"});
  EXPECT_THAT(later.status, IsOk()) << later.stderr_text;
  EXPECT_EQ(later.stdout_text, "Genmaicha.\n");
  auto requests = mock().ChatRequests();
  ASSERT_FALSE(requests.empty());
  const std::string last = base::Marshal(requests.back());
  EXPECT_NE(last.find("[" + notes[0] + "]"), std::string::npos) << last;
  EXPECT_NE(last.find("My favourite tea is genmaicha."), std::string::npos) << last;
}

// Writes agents/<folder>/AGENT.md in the data folder.
void PutAgent(const std::string& home, const std::string& folder, std::string_view content) {
  const std::string dir = home + "/agents/" + folder;
  // These are fatal assertions in a void helper, so a failure returns from this helper only and
  // the test goes on.
  ASSERT_THAT(base::MakeDirs(dir), IsOk());
  ASSERT_THAT(base::WriteFileAtomic(dir + "/AGENT.md", content), IsOk());
}

TEST_F(DaemonTest, AgentsAreListedAndBrokenDefinitionsAreLogged) {
  // Uses CRLF line ends and has all three trigger kinds plus gather, approvals and an unrecognised
  // colour key. The definition must still load.
  PutAgent(home_, "morning-brief",
           "\xEF\xBB\xBF---\r\nname: morning-brief\r\ntriggers:\r\n  - schedule: 30 8 * * 1-5\r\n"
           "  - heartbeat: 2h\r\n  - event:\r\n      mail:\r\n        from: billing*\r\n"
           "gather:\r\n  mail: is:unread\r\n  calendar: today\r\napprovals:\r\n"
           "  before: [send_email]\r\ncolour: blue\r\n---\r\nSummarise what needs my attention "
           "today.\r\n");
  // This folder repeats the name morning-brief. Only one morning-brief is listed, and it keeps the
  // morning-brief folder's path.
  PutAgent(home_, "x-copy", "---\nname: morning-brief\n---\nThe second one.\n");
  // A schedule that can never fire is still valid and is listed.
  PutAgent(home_, "never", "---\nname: never\ntriggers:\n  - schedule: 0 0 31 2 *\n---\n");
  // A body of 5 << 20 = 5242880 bytes still loads and is listed, but its text never appears in the
  // listing.
  PutAgent(home_, "big", "---\nname: big\n---\n" + std::string(5 << 20, 'x'));
  // Each definition from here on is broken in one way. Each must produce its own "agent:" log line
  // naming its file, while the daemon still starts.
  PutAgent(home_, "bad-yaml", "---\nname: [broken\n---\n");
  PutAgent(home_, "bad-minute", "---\nname: m\ntriggers:\n  - schedule: 60 * * * *\n---\n");
  PutAgent(home_, "bad-step", "---\nname: s\ntriggers:\n  - schedule: \"*/0 * * * *\"\n---\n");
  PutAgent(home_, "bad-day", "---\nname: d\ntriggers:\n  - schedule: 0 9 * * MON\n---\n");
  PutAgent(home_, "bad-beat", "---\nname: h\ntriggers:\n  - heartbeat: -1h\n---\n");
  PutAgent(home_, "zero-beat", "---\nname: z\ntriggers:\n  - heartbeat: 0s\n---\n");
  PutAgent(home_, "no-front", "Just notes.\n");
  auto log = StartDaemon();
  ASSERT_THAT(log, IsOk());
  const std::string a = home_ + "/agents/";
  for (const std::string& line : {
           "agent: " + a + "bad-beat/AGENT.md: AGENT.md: heartbeat \"-1h\": invalid duration",
           "agent: " + a +
               "bad-day/AGENT.md: AGENT.md: schedule \"0 9 * * MON\": bad field \"MON\"",
           "agent: " + a +
               "bad-minute/AGENT.md: AGENT.md: schedule \"60 * * * *\": field \"60\" "
               "out of range",
           "agent: " + a + "bad-step/AGENT.md: AGENT.md: schedule \"*/0 * * * *\": bad step",
           "agent: " + a + "bad-yaml/AGENT.md: AGENT.md: yaml: line ",
           "agent: " + a + "no-front/AGENT.md: AGENT.md: missing front-matter",
           "agent: " + a + "zero-beat/AGENT.md: AGENT.md: heartbeat \"0s\": invalid duration",
       }) {
    // Each expected line is searched for as a substring, so the yaml case only needs its message
    // to begin as shown.
    EXPECT_NE(log->find(line), std::string::npos) << line << "\n" << *log;
  }

  ASSERT_THAT(api::ReadToken(home_), IsOk());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  auto resp = api::Client(home_).Do(ctx, "GET", "/agents", *api::ReadToken(home_));
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->status, 200);
  auto body = resp->ReadAll(ctx, 1 << 20);
  ASSERT_THAT(body, IsOk());
  auto listed = base::Parse(*body);
  ASSERT_THAT(listed, IsOk());
  std::vector<std::string> names;
  // Names come back as big, morning-brief, never, which is both name order and folder order here.
  for (const base::Json& agent : listed->at("agents")) names.push_back(agent.at("name"));
  EXPECT_THAT(names, ElementsAre("big", "morning-brief", "never"));
  const base::Json& brief = listed->at("agents").at(1);
  EXPECT_EQ(brief.at("path"), a + "morning-brief/AGENT.md");
  // The 2h heartbeat is given in nanoseconds: 2 × 3600 × 10^9 = 7200000000000. The nested mail
  // event becomes a flat mail_from pattern with mail set to true.
  EXPECT_EQ(brief.at("triggers"), base::Parse(R"([{"schedule": "30 8 * * 1-5"},
      {"heartbeat": 7200000000000}, {"mail_from": "billing*", "mail": true}])")
                                      .value());
  EXPECT_EQ(brief.at("gather"),
            base::Parse(R"({"mail": "is:unread", "calendar": "today"})").value());
  // The listing carries front-matter only; neither the brief's prompt nor the big body is sent.
  EXPECT_EQ(body->find("Summarise"), std::string::npos);
  EXPECT_EQ(body->find("xxxx"), std::string::npos);

  // Without the token the route is closed like every other.
  auto open = api::Client(home_).Do(ctx, "GET", "/agents", "wrong-token");
  ASSERT_THAT(open, IsOk());
  EXPECT_EQ(open->status, 401);
}

// One run of an agent on the socket: its events as "type name status reason" lines, answering
// the approval it asks for with `option` (nothing when empty) once `before_answer` has looked.
struct AgentRun {
  std::vector<std::string> events;
  std::string answer;
};
base::Result<AgentRun> RunAgent(const std::string& home, const std::string& name,
                                const std::string& option,
                                const std::function<void()>& before_answer = {}) {
  // Reads the stream piece by piece instead of draining it, because the run waits on its approval
  // until this function posts a decision mid-stream.
  ASSIGN_OR_RETURN(std::string token, api::ReadToken(home));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  ASSIGN_OR_RETURN(auto resp, api::Client(home).Do(ctx, "POST", "/agents/" + name + "/run", token));
  if (resp.status != 200) return base::Error("status " + std::to_string(resp.status));
  base::sse::EventReader reader;
  std::vector<testing_vesk::Frame> frames;
  AgentRun run;
  // seen counts the frames already handled, so frames completed by an earlier piece are not
  // handled twice.
  for (size_t seen = 0;;) {
    ASSIGN_OR_RETURN(std::string piece, resp.Read(ctx));
    if (piece.empty()) break;
    RETURN_IF_ERROR(testing_vesk::FeedEvents(reader, piece, frames));
    for (; seen < frames.size(); ++seen) {
      ASSIGN_OR_RETURN(base::Json ev, base::Parse(frames[seen].data));
      if (frames[seen].event == "token") continue;  // the answer's pieces; "answer" holds it all
      run.events.push_back(frames[seen].event + " " + ev.value("name", "") + " " +
                           ev.value("status", "") + " " + ev.value("reason", ""));
      if (frames[seen].event == "answer") run.answer = ev.value("text", "");
      if (frames[seen].event == "approval" && !option.empty()) {
        // before_answer runs just before the decision is posted, so a caller can check that
        // nothing has acted yet.
        if (before_answer) before_answer();
        ASSIGN_OR_RETURN(auto decided,
                         api::Client(home).Do(
                             ctx, "POST", "/approvals/" + ev.value("id", ""), token,
                             base::Marshal(base::Json{{"option", option}, {"actor", "tester"}})));
        // A decision that is taken is answered with 204 and no body.
        if (decided.status != 204)
          return base::Error("approval status " + std::to_string(decided.status));
      }
    }
  }
  return run;
}

TEST_F(DaemonTest, AgentRunsHoldRiskyStepsForApproval) {
  if (auto why = aimock_missing()) GTEST_SKIP() << *why;
  PutAgent(home_, "quiet",
           "---\nname: quiet\napprovals:\n  before: [act]\n---\nTurn the volume down to 20.\n");
  ASSERT_THAT(StartDaemon(), IsOk());
  auto approved = RunAgent(home_, "quiet", "approve",
                           [&] { EXPECT_EQ(volume_calls(), 0u) << "acted before the approval"; });
  ASSERT_THAT(approved, IsOk());
  EXPECT_THAT(approved->events,
              ElementsAre("tool act awaiting_approval ", "approval   ", "tool act approved tester",
                          "tool act done ", "answer   ", "done   "));
  EXPECT_EQ(approved->answer, "The volume is at 20.");
  EXPECT_EQ(volume_calls(), 1u);

  auto denied = RunAgent(home_, "quiet", "reject");
  ASSERT_THAT(denied, IsOk());
  EXPECT_THAT(denied->events,
              ElementsAre("tool act awaiting_approval ", "approval   ", "tool act denied tester",
                          "tool act error ", "answer   ", "done   "));
  EXPECT_EQ(denied->answer, "I left the volume alone.");
  // Still one call, from the approved run; the denied run added none.
  EXPECT_EQ(volume_calls(), 1u);

  // Unknown agents and bad bodies are refused before any run.
  auto token = api::ReadToken(home_);
  ASSERT_THAT(token, IsOk());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  auto unknown = api::Client(home_).Do(ctx, "POST", "/agents/nobody/run", *token);
  ASSERT_THAT(unknown, IsOk());
  EXPECT_EQ(unknown->status, 404);
  // An unknown agent name gets 404 with a short text body.
  EXPECT_THAT(unknown->ReadAll(ctx, 1024), testing_vesk::HasValue(std::string("unknown agent\n")));
}

TEST_F(DaemonTest, ScheduledAgentsRunOnTheirMinuteAndAskBeforeRiskySteps) {
  if (auto why = aimock_missing()) GTEST_SKIP() << *why;
  PutAgent(home_, "morning-brief",
           "---\nname: morning-brief\ntriggers:\n  - schedule: 30 8 * * 1-5\n---\n"
           "Summarise what needs my attention today.\n");
  PutAgent(home_, "quiet",
           "---\nname: quiet\ntriggers:\n  - schedule: 30 8 * * 1-5\napprovals:\n"
           "  before: [act]\n---\nTurn the volume down to 20.\n");
  // Monday 08:29:30 UTC, ten times as fast: the scheduler ticks every 3 s, and the 08:30 tick
  // comes about 3 s after start (or already while the daemon starts, on a slow machine).
  extra_env_ = {"TZ=UTC", "VESK_TEST_CLOCK=2026-01-05T08:29:30Z,10"};
  auto started = StartDaemon();
  ASSERT_THAT(started, IsOk());
  auto token = api::ReadToken(home_);
  ASSERT_THAT(token, IsOk());

  // The log lines of the runs, in order; the question the "quiet" run asks is answered on the
  // socket with the id its log line gives.
  std::vector<std::string> agent_lines;
  int answers = 0;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  // Keeps only lines that hold "agent " followed later by ": ", from "agent " onward. An approval
  // line carries its id after "(POST /approvals/", and that id is approved at once.
  auto note = [&](const std::string& line) {
    const size_t at = line.find("agent ");
    if (at == std::string::npos || line.find(": ", at) == std::string::npos) return;
    agent_lines.push_back(line.substr(at));
    if (line.find(": answer ") != std::string::npos) answers++;
    const std::string_view ask = "(POST /approvals/";
    const size_t id_at = line.find(ask);
    if (id_at == std::string::npos) return;
    // Takes exactly 16 characters after the prefix, the id length that the expected approval line
    // matches in hex.
    const std::string id = line.substr(id_at + ask.size(), 16);
    EXPECT_EQ(volume_calls(), 0u) << "acted before the approval";
    auto decided = api::Client(home_).Do(
        ctx, "POST", "/approvals/" + id, *token,
        base::Marshal(base::Json{{"option", "approve"}, {"actor", "tester"}}));
    ASSERT_THAT(decided, IsOk());
    EXPECT_EQ(decided->status, 204);
  };
  // The start-up log is checked first, because the first run's lines may already be in it.
  for (const std::string& line : base::Split(*started, "\n")) note(line);
  // Reads stderr until both runs have answered. ctx bounds the whole loop to 60 s, and an ended
  // stream fails the test.
  while (answers < 2) {
    auto line = daemon_->ReadLine(ctx, base::Stream::kStderr);
    ASSERT_THAT(line, IsOk()) << base::Join(agent_lines, "\n");
    ASSERT_TRUE(line->has_value()) << base::Join(agent_lines, "\n");
    note(**line);
  }
  std::sort(agent_lines.begin(), agent_lines.end());  // the two runs go on at once
  EXPECT_THAT(agent_lines, ElementsAre("agent morning-brief: answer Nothing urgent today.",
                                       "agent quiet: answer The volume is at 20.",
                                       ::testing::MatchesRegex(
                                           "agent quiet: approval act \\(POST /approvals/"
                                           "[0-9a-f]{16} with one of \\[approve reject\\]\\)")));
  // The approved run set the volume once, and no other call did.
  EXPECT_EQ(volume_calls(), 1u);
}

TEST(Recaller, FollowUpQuestions) {
  struct Case {
    const char* question;
    bool follow_up;
  } cases[] = {
      {"and tomorrow?", true},
      {"  Why not", true},
      {"what about the other one", true},
      {"tell me more", true},
      {"is it raining", true},
      {"what is the capital of France", false},
      {"android phones", false},
      {"and one two three four five six seven eight", false},  // nine words
      {"so", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question);
    EXPECT_EQ(IsFollowUp(c.question), c.follow_up);
  }
}

// The notes folder is `notes` in the data folder the daemon hands down.
TEST(Recaller, SearchesTheNotesOfTheGivenDataFolder) {
  testing_vesk::TempDir dir;
  ASSERT_THAT(base::MakeDirs(dir.Join("notes")), IsOk());
  ASSERT_THAT(base::WriteFileAtomic(dir.Join("notes/trip.md"),
                                    "# Trip\n\nTomorrow I take the train to Lyon at noon.\n"),
              IsOk());
  auto memory = memory::Store::New(dir.path());
  ASSERT_THAT(memory, IsOk());
  notes::Index notes;
  Recaller recaller(memory->get(), &notes, dir.path());
  config::Config cfg;
  // Clearing the configured memory folders leaves only the notes folder of the data folder given
  // to the Recaller, so the single hit must come from there.
  cfg.memory.dirs.clear();
  recaller.Apply(cfg);
  const std::vector<core::Hit> hits =
      recaller.Recall(base::Context::Background(), "when is the train to Lyon", nullptr);
  // Exactly one hit, because trip.md is the only note.
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].source, dir.Join("notes/trip.md"));
}

}  // namespace
}  // namespace vesk::daemon
