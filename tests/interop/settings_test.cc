// The settings page against a running `vesk daemon` (fake hux and zum, aimock as the model):
// a save over the HTTP front reconfigures the daemon at once, so the next `vesk ask` reaches the
// new model without a restart; refused requests leave config.json as it was, byte for byte; and
// the page itself in headless Chromium, driven by playwright-core (settings_page.mjs), with a
// screenshot of every pane under test-output/settings in the build folder. Skips, saying why,
// when node, the packages or Chromium are missing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/process.h"
#include "testing/aimock.h"
#include "testing/eventually.h"
#include "testing/fake_programs.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"
#include "testing/vesk_daemon.h"

namespace {

using base::Json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_vesk::Eventually;
using testing_vesk::IsOk;
using testing_vesk::SourceDir;

// The Paris answer mixes markdown with a raw script tag; the browser test's question matches it by
// substring. "what time is it" gets a plain answer.
constexpr std::string_view kFixtures = R"({"fixtures": [
  {"match": {"userMessage": "weather in Paris"},
   "response": {"content": "**Sunny** in Paris:\n- 24 degrees\n- `light` wind\n<script>x</script>"}},
  {"match": {"userMessage": "what time is it"}, "response": {"content": "Noon."}}
]})";

class SettingsDaemon : public testing_vesk::AimockSuite<kFixtures> {
 protected:
  // A daemon whose backend comes from config.json only: the API path on aimock with `model`.
  std::unique_ptr<testing_vesk::VeskDaemon> StartDaemon(const std::string& model,
                                                        std::vector<std::string> extra_env = {}) {
    // skills and machine are turned off. The account section is one the settings page does not
    // show, so PageInChromium can check that it survives saves.
    auto daemon = std::make_unique<testing_vesk::VeskDaemon>(
        testing_vesk::VeskDaemon::Options{.extra_env = std::move(extra_env), .agent_env = false});
    Json cfg = {{"agent",
                 {{"backend", "llm"},
                  {"base_url", mock().url() + "/v1"},
                  {"model", model},
                  {"key_env", "VESK_TEST_KEY"}}},
                {"skills", {{"enabled", false}}},
                {"machine", {{"enabled", false}}},
                {"account", {{"email", "me@example.com"}, {"handle", "me"}}}};
    // EXPECT rather than ASSERT because the function returns a value; a failure is still recorded,
    // and the caller's later asserts stop the test.
    EXPECT_THAT(daemon->WriteConfig(base::Marshal(cfg)), IsOk());
    EXPECT_THAT(daemon->Start(), IsOk());
    return daemon;
  }

  // The model of the newest chat request aimock saw.
  std::string LastModel() {
    // An empty string when aimock has seen no chat request, or the newest one has no model field.
    std::vector<Json> bodies = mock().ChatRequests();
    return bodies.empty() ? "" : bodies.back().value("model", "");
  }

  static base::Result<base::http::FetchResult> Send(
      const testing_vesk::VeskDaemon& d, const std::string& method, const std::string& path,
      const std::vector<std::pair<std::string, std::string>>& headers, std::string body = "") {
    // Only the given headers are set, so each case controls its own Host, Origin, token and
    // content type.
    base::http::ClientRequest req{.method = method, .url = d.serve_url() + path};
    for (const auto& [k, v] : headers) req.headers.Set(k, v);
    req.body = std::move(body);
    return base::http::Fetch(base::Context::Background(), base::http::DefaultTransport(), req,
                             size_t{1} << 20);
  }
};

TEST_F(SettingsDaemon, SaveReachesTheNextQuestionWithoutARestart) {
  auto daemon = StartDaemon("model-a");
  auto asked = daemon->Vesk({"ask", "what time is it"});
  ASSERT_THAT(asked.status, IsOk()) << asked.stderr_text;
  EXPECT_EQ(LastModel(), "model-a");

  // GET returns the whole saved config, along with a status block naming the active backend.
  auto got = Send(*daemon, "GET", "/settings/api/config",
                  {{"Authorization", "Bearer " + daemon->token()}});
  ASSERT_THAT(got, IsOk());
  ASSERT_EQ(got->status, 200) << got->body;
  Json answer = Json::parse(got->body);
  EXPECT_EQ(answer["status"]["backend"], "llm");
  Json cfg = answer["config"];
  // Only the model changes; sending the full config back keeps every other setting.
  cfg["agent"]["model"] = "model-b";

  auto put =
      Send(*daemon, "PUT", "/settings/api/config",
           {{"Authorization", "Bearer " + daemon->token()}, {"Content-Type", "application/json"}},
           base::Marshal(cfg));
  ASSERT_THAT(put, IsOk());
  ASSERT_EQ(put->status, 200) << put->body;
  // Waiting for the daemon's log line keeps the next question from being asked before the save has
  // been applied.
  EXPECT_TRUE(Eventually([&] {
    return daemon->log().find("settings saved: backend=llm") != std::string::npos;
  })) << daemon->log();

  asked = daemon->Vesk({"ask", "what time is it"});
  ASSERT_THAT(asked.status, IsOk()) << asked.stderr_text;
  // "Noon." is the fixture for this question, now reached through model-b, and the file on disk
  // holds the new model too.
  EXPECT_EQ(asked.stdout_text, "Noon.\n");
  EXPECT_EQ(LastModel(), "model-b");
  EXPECT_EQ(Json::parse(*base::ReadFile(daemon->home() + "/config.json"))["agent"]["model"],
            "model-b");
}

TEST_F(SettingsDaemon, RefusedRequestsLeaveTheFileAsItWas) {
  auto daemon = StartDaemon("model-a");
  const std::string path = daemon->home() + "/config.json";
  const std::string before = *base::ReadFile(path);
  const std::string bearer = "Bearer " + daemon->token();
  // A valid body, so each case below fails only because of its headers; the last five instead send
  // a bad body with correct headers.
  const std::string good = R"({"agent":{"backend":"llm","model":"m"}})";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
  } cases[] = {
      {"another host name",
       {{"Host", "evil.example:7878"},
        {"Authorization", bearer},
        {"Content-Type", "application/json"}},
       good,
       403},
      {"a cross-site page",
       {{"Origin", "http://evil.example"},
        {"Authorization", bearer},
        {"Content-Type", "application/json"}},
       good,
       403},
      {"no token", {{"Content-Type", "application/json"}}, good, 401},
      {"a wrong token",
       {{"Authorization", bearer + "0"}, {"Content-Type", "application/json"}},
       good,
       401},
      {"a form post",
       {{"Authorization", bearer}, {"Content-Type", "application/x-www-form-urlencoded"}},
       good,
       415},
      {"a body over the limit",
       {{"Authorization", bearer}, {"Content-Type", "application/json"}},
       R"({"privacy":{"exclude_apps":[")" + std::string(70000, 'a') + "\"]}}",
       400},
      {"invalid JSON",
       {{"Authorization", bearer}, {"Content-Type", "application/json"}},
       "{\"agent\":",
       400},
      {"an unknown key",
       {{"Authorization", bearer}, {"Content-Type", "application/json"}},
       R"({"agent":{"backend":"llm","modle":"m"}})",
       400},
      {"a key pasted as a name",
       {{"Authorization", bearer}, {"Content-Type", "application/json"}},
       R"({"agent":{"key_env":"sk-proj-abcdefghijklmnopqrstuvwxyz0123456789"}})",
       400},
      {"an unknown backend",
       {{"Authorization", bearer}, {"Content-Type", "application/json"}},
       R"({"agent":{"backend":"skynet"}})",
       400},
  };
  // Each case must give its status and leave config.json byte-identical. SCOPED_TRACE names the
  // failing case in the output.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Send(*daemon, "PUT", "/settings/api/config", c.headers, c.body);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->status, c.status) << got->body;
    EXPECT_EQ(*base::ReadFile(path), before);
  }
  // No refused request may reach the save step at all.
  EXPECT_THAT(daemon->log(), ::testing::Not(HasSubstr("settings saved")));
}

// Why the browser test cannot run here, or nothing.
std::optional<std::string> MissingBrowser() {
  // Checked in order: node on PATH, Chromium at its fixed path, then playwright-core in
  // node_modules.
  if (!base::LookPath("node").ok()) return "node is not installed";
  if (!base::Exists("/usr/bin/chromium")) return "chromium is not installed (/usr/bin/chromium)";
  if (!base::Exists(SourceDir() + "/tests/interop/node_modules/playwright-core/package.json")) {
    return "playwright-core is not installed (run npm ci in tests/interop)";
  }
  return std::nullopt;
}

TEST_F(SettingsDaemon, PageInChromium) {
  if (auto why = MissingBrowser()) GTEST_SKIP() << *why;
  // An installed coding app to choose (the fake claude) and the fake zum for the health list.
  testing_vesk::TempDir bin;
  // A wrapper named claude that runs the fake claude with all its arguments. Mode 0755 lets a PATH
  // lookup execute it.
  ASSERT_THAT(base::WriteFileAtomic(
                  bin.Join("claude"),
                  "#!/bin/sh\nexec '" + SourceDir() + "/tests/fakes/claude' \"$@\"\n", 0755),
              IsOk());
  testing_vesk::FakeProgram zum("zum");
  // PATH lists the wrapper's folder first, then the fake zum, then the inherited PATH, or /usr/bin
  // when PATH is unset.
  const char* path = std::getenv("PATH");
  auto daemon = StartDaemon(
      "model-a", {"PATH=" + bin.path() + ":" + zum.bin_dir() + ":" + (path ? path : "/usr/bin")});
  const std::string question = "what is the weather in Paris";
  // A question is answered before the page loads; the script gets the same text as its last
  // argument.
  auto asked = daemon->Vesk({"ask", question});
  ASSERT_THAT(asked.status, IsOk()) << asked.stderr_text;

  const std::string shots = testing_vesk::BuildDir() + "/test-output/settings";
  // The script gets the page URL, the token, the config path, the screenshot folder and the
  // question, in that order.
  base::ProcessOptions opts(
      "node", {SourceDir() + "/tests/interop/settings_page.mjs", daemon->serve_url() + "/settings",
               daemon->token(), daemon->home() + "/config.json", shots, question});
  opts.dir = SourceDir() + "/tests/interop";
  opts.time_limit = std::chrono::seconds(120);
  base::ProcessOutput out = base::Process::Run(base::Context::Background(), opts);
  ASSERT_THAT(out.status, IsOk()) << out.stdout_text << out.stderr_text << "\ndaemon log:\n"
                                  << daemon->log();
  std::cout << "screenshots in " << shots << "\n";

  // The page saves more than once: switching the backend to claude, switching back to llm with
  // model-b, and setting the hotkey.
  const std::string log = daemon->log();
  EXPECT_THAT(log, HasSubstr("settings saved: backend=claude"));
  EXPECT_THAT(log, HasSubstr("settings saved: backend=llm"));
  EXPECT_THAT(log, HasSubstr("hotkey=Ctrl+Alt+J"));
  Json cfg = Json::parse(*base::ReadFile(daemon->home() + "/config.json"));
  EXPECT_EQ(cfg["hotkey"], "Ctrl+Alt+J");
  EXPECT_EQ(cfg["agent"]["model"], "model-b");
  EXPECT_EQ(cfg["account"], Json({{"email", "me@example.com"}, {"handle", "me"}}))
      << "settings the page does not show are kept";

  // After the page's last save, the next question reaches model-b without a restart.
  asked = daemon->Vesk({"ask", "what time is it"});
  ASSERT_THAT(asked.status, IsOk()) << asked.stderr_text;
  EXPECT_EQ(LastModel(), "model-b");
}

}  // namespace
