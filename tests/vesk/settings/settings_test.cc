/*
 * Tests the settings HTTP handler returned by Handler(deps) and its helper functions. Serve turns
 * a Call into a base::http::Request, runs the handler against a ResponseRecorder and returns the
 * recorded Answer. The SettingsTest fixture clears the VESK_* variables that override
 * configuration and points Deps at a temporary config directory and fake hux and zum programs. It
 * also records every on_save call under a mutex. The tests cover the host, origin and token
 * guards, the page, reading and saving config, history, health and permissions, CLI and skill
 * discovery, and ListModels against a loopback ModelService.
 */
#include "vesk/settings/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "testing/fake_programs.h"
#include "testing/matchers.h"
#include "testing/owner_only.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace vesk::settings {
namespace {

using base::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_vesk::IsOk;

// A 32-character token that the fixture installs as deps_.token and that Call sends by default, so
// requests are authorized unless a case overrides the token.
constexpr char kToken[] = "0123456789abcdef0123456789abcdef";

// The defaults describe an authorized GET from the loopback host; an empty token, content type or
// origin leaves that header out of the request.
struct Call {
  std::string method = "GET";
  std::string target;
  std::string host = "127.0.0.1:7878";
  std::string token = kToken;
  std::string content_type;
  std::string body;
  std::string origin;
};

// What a handler answered, read off its recorder.
struct Answer {
  int code = 0;
  base::http::Headers head;
  std::string text;
  int status() const { return code; }
  const base::http::Headers& headers() const { return head; }
  const std::string& body() const { return text; }
};

// The target is split at its first '?': "/settings/api/history?n=50" gives path
// "/settings/api/history" and raw_query "n=50". Without a '?', substr(0, npos) keeps the whole
// target and raw_query stays empty.
Answer Serve(const base::http::Handler& handler, const Call& c) {
  base::http::Request r;
  r.method = c.method;
  r.target = c.target;
  const size_t q = c.target.find('?');
  r.path = c.target.substr(0, q);
  if (q != std::string::npos) r.raw_query = c.target.substr(q + 1);
  // Host is set even when empty, so the "no host" case sends an empty Host header rather than
  // omitting it.
  r.headers.Set("Host", c.host);
  if (!c.token.empty()) r.headers.Set("Authorization", "Bearer " + c.token);
  if (!c.content_type.empty()) r.headers.Set("Content-Type", c.content_type);
  if (!c.origin.empty()) r.headers.Set("Origin", c.origin);
  r.body = c.body;
  base::http::ResponseRecorder w;
  handler(w, r);
  return Answer{w.status(), w.headers(), w.body()};
}

class SettingsTest : public ::testing::Test {
 protected:
  // Unsetting these variables keeps values from the environment that runs the tests from showing
  // up as overrides or changing the loaded config.
  void SetUp() override {
    env_.Unset("VESK_AGENT");
    env_.Unset("VESK_LLM_BASE_URL");
    env_.Unset("VESK_LLM_MODEL");
    env_.Unset("VESK_LLM_KEY_ENV");
    env_.Unset("VESK_ACP_CMD");
    deps_.dir = dir_.path();
    deps_.token = kToken;
    deps_.hux = hux_.path();
    deps_.zum = zum_.path();
    // The list of CLI directories is left empty, which is why the available listing later expects
    // an empty clis array.
    deps_.cli_dirs = std::vector<std::string>{};
    // A fixed backend name, which GET config reports back as status.backend.
    deps_.backend = [] { return std::string("llm"); };
    // Handlers may save from several threads at once, as the racing test does, so appends to
    // saved_ take the lock.
    deps_.on_save = [this](const config::Config& c) {
      std::lock_guard lock(mu_);
      saved_.push_back(c);
    };
  }

  std::string ConfigPath() const { return dir_.Join("config.json"); }

  testing_vesk::ScopedEnv env_;
  testing_vesk::TempDir dir_;
  testing_vesk::FakeProgram hux_{"hux"};
  testing_vesk::FakeProgram zum_{"zum"};
  Deps deps_;
  std::mutex mu_;
  std::vector<config::Config> saved_;
};

TEST_F(SettingsTest, GuardsRefuseOtherHostsOriginsAndTokens) {
  const base::http::Handler h = Handler(deps_);
  struct Case {
    const char* name;
    Call call;
    int status;
    const char* body;  // start of the answer
  } cases[] = {
      {"loopback address", {.target = "/settings/api/config"}, 200, "{\"config\""},
      {"localhost name", {.target = "/settings/api/config", .host = "localhost:7878"}, 200, "{"},
      {"IPv6 loopback", {.target = "/settings/api/config", .host = "[::1]:7878"}, 200, "{"},
      {"another name",
       {.target = "/settings/api/config", .host = "evil.example:7878"},
       403,
       "settings are only served on localhost\n"},
      {"a LAN address",
       {.target = "/settings/api/config", .host = "192.168.1.20:7878"},
       403,
       "settings are only served on localhost\n"},
      {"no host", {.target = "/settings/api/config", .host = ""}, 403, "settings are only"},
      {"the page on another name",
       {.target = "/settings", .host = "evil.example"},
       403,
       "settings are only"},
      {"a cross-site origin",
       {.method = "PUT",
        .target = "/settings/api/config",
        .content_type = "application/json",
        .body = "{}",
        .origin = "http://evil.example"},
       403,
       "settings are only"},
      {"no token",
       {.target = "/settings/api/config", .token = ""},
       401,
       "open this page with `vesk settings` (missing or wrong token)\n"},
      {"wrong token", {.target = "/settings/api/health", .token = "0123"}, 401, "open this page"},
      {"token with more after it",
       {.target = "/settings/api/history", .token = std::string(kToken) + "0"},
       401,
       "open this page"},
      {"unknown API path, no token",
       {.target = "/settings/api/nothing", .token = ""},
       401,
       "open this page"},
      {"the page needs no token", {.target = "/settings", .token = ""}, 200, "<!doctype html>"},
      {"the page with a slash", {.target = "/settings/", .token = ""}, 200, "<!doctype html>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Serve(h, c.call);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_THAT(w.body(), StartsWith(c.body));
  }

  Deps no_token = deps_;
  no_token.token = "";
  // Even a handler configured with an empty token answers 401 to a request that sends no
  // Authorization header.
  auto w = Serve(Handler(no_token), {.target = "/settings/api/config", .token = ""});
  EXPECT_EQ(w.status(), 401) << "an empty token admits nobody";
}

// The page is HTML with a policy that allows inline script and style but connections only to its
// own origin; it may not be framed and sends no referrer.
TEST_F(SettingsTest, PageIsServedWithItsSecurityHeaders) {
  auto w = Serve(Handler(deps_), {.target = "/settings", .token = ""});
  ASSERT_EQ(w.status(), 200);
  const auto& h = w.headers();
  EXPECT_EQ(h.GetOr("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(h.GetOr("Content-Security-Policy"),
            "default-src 'self'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
            "connect-src 'self'");
  EXPECT_EQ(h.GetOr("X-Frame-Options"), "DENY");
  EXPECT_EQ(h.GetOr("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(w.body(), PageHTML());
  // Self-contained: nothing is fetched from elsewhere.
  for (const char* outside : {"http://", "https://", "src=\"//", "@import", "<link"}) {
    EXPECT_THAT(PageHTML(), ::testing::Not(HasSubstr(outside))) << outside;
  }
}

// The answer pairs the file's config with status. The status holds the backend, whether the
// variable named by key_env is set, the overriding variables, the config path and a version
// string. VESK_ACP_CMD is set to an empty value and is not listed, so an empty variable is not an
// override.
TEST_F(SettingsTest, GetConfigAnswersConfigAndStatus) {
  env_.Set("VESK_LLM_MODEL", "env-model");
  env_.Set("VESK_ACP_CMD", "");
  env_.Set("VESK_TEST_KEY_VAR", "secret");
  config::Config cfg;
  cfg.agent.key_env = "VESK_TEST_KEY_VAR";
  ASSERT_THAT(config::Save(dir_.path(), cfg), IsOk());

  auto w = Serve(Handler(deps_), {.target = "/settings/api/config"});
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.headers().GetOr("Content-Type"), "application/json");
  EXPECT_EQ(w.headers().GetOr("Cache-Control"), "no-store");
  EXPECT_TRUE(w.body().ends_with("}\n"));
  auto got = base::Parse(w.body());
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ((*got)["config"]["agent"]["key_env"], "VESK_TEST_KEY_VAR");
  const Json& status = (*got)["status"];
  EXPECT_EQ(status["backend"], "llm");
  EXPECT_EQ(status["key_env_set"], true);
  EXPECT_EQ(status["env_overrides"], Json::array({"VESK_LLM_MODEL"}));
  EXPECT_EQ(status["path"], ConfigPath());
  EXPECT_TRUE(status["version"].is_string());

  // The key variable named in the environment wins over the file's.
  env_.Set("VESK_LLM_KEY_ENV", "VESK_TEST_UNSET_VAR");
  env_.Unset("VESK_TEST_UNSET_VAR");
  auto again = base::Parse(Serve(Handler(deps_), {.target = "/settings/api/config"}).body());
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ((*again)["status"]["key_env_set"], false);
  EXPECT_EQ((*again)["status"]["env_overrides"],
            Json::array({"VESK_LLM_MODEL", "VESK_LLM_KEY_ENV"}));

  // A file that does not parse makes GET answer 500 with a message naming config.json.
  ASSERT_THAT(base::WriteFileAtomic(ConfigPath(), "{not json", 0600), IsOk());
  auto broken = Serve(Handler(deps_), {.target = "/settings/api/config"});
  EXPECT_EQ(broken.status(), 500);
  EXPECT_THAT(broken.body(), HasSubstr("config.json"));
}

// A JSON content type with a charset parameter is accepted. The answer echoes the saved config,
// with unsent list fields present as empty arrays. The file is written, on_save gets exactly the
// config now on disk, and the file mode is 0600 where owner-only files are supported.
TEST_F(SettingsTest, SaveWritesTheFileAndTellsTheDaemon) {
  const std::string body = R"({"hotkey":"Alt+K","agent":{"backend":"codex","base_url":"",)"
                           R"("model":"m1","key_env":"MY_KEY","acp_cmd":"","cli_model":"o4-mini"},)"
                           R"("skills":{"enabled":true,"dirs":["~/s"]},)"
                           R"("memory":{"enabled":false,"dirs":[]},)"
                           R"("machine":{"enabled":true,"approve":"ask"},)"
                           R"("privacy":{"exclude_apps":["KeePass"]},)"
                           R"("account":{"email":"me@example.com"}})";
  auto w = Serve(Handler(deps_), {.method = "PUT",
                                  .target = "/settings/api/config",
                                  .content_type = "application/json; charset=utf-8",
                                  .body = body});
  ASSERT_EQ(w.status(), 200) << w.body();
  auto answer = base::Parse(w.body());
  ASSERT_THAT(answer, IsOk());
  EXPECT_EQ((*answer)["config"]["agent"]["backend"], "codex");
  EXPECT_EQ((*answer)["config"]["skills"]["enabled_names"], Json::array());
  EXPECT_EQ((*answer)["config"]["skills"]["disabled"], Json::array());
  EXPECT_EQ((*answer)["status"]["path"], ConfigPath());

  config::Loaded on_disk = config::Load(dir_.path());
  ASSERT_FALSE(on_disk.error);
  EXPECT_EQ(on_disk.config.hotkey, "Alt+K");
  EXPECT_EQ(on_disk.config.agent.cli_model, "o4-mini");
  EXPECT_EQ(on_disk.config.account.email, "me@example.com");
  EXPECT_TRUE(on_disk.config.skills.enabled_names.empty());
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(saved_.size(), 1u);
    EXPECT_EQ(saved_[0], on_disk.config);
  }
  SKIP_WITHOUT_OWNER_ONLY_FILES();
  EXPECT_EQ(base::Stat(ConfigPath())->mode & 0777, 0600u);
}

// Eight PUTs race, each with its own model name. All succeed, on_save runs eight times, and the
// last config it received must equal the file on disk, so writing and notifying have to happen in
// the same order.
TEST_F(SettingsTest, RacingSavesLeaveTheDaemonOnTheConfigurationOnDisk) {
  const base::http::Handler h = Handler(deps_);
  std::vector<std::thread> savers;
  for (int i = 0; i < 8; ++i) {
    savers.emplace_back([&h, i] {
      auto w = Serve(h, {.method = "PUT",
                         .target = "/settings/api/config",
                         .content_type = "application/json",
                         .body = R"({"agent":{"model":"m)" + std::to_string(i) + R"("}})"});
      EXPECT_EQ(w.status(), 200) << w.body();
    });
  }
  for (auto& t : savers) t.join();
  std::lock_guard lock(mu_);
  ASSERT_EQ(saved_.size(), 8u);
  EXPECT_EQ(saved_.back(), config::Load(dir_.path()).config);
}

// A content type other than application/json, or none, gives 415. Malformed JSON, unknown fields
// (named with a dotted path when nested), wrong types and an oversized body give 400 "bad json".
// Values that fail validation give 400 with their own message. Every refusal is plain text, leaves
// the file's bytes as they were and never calls on_save.
TEST_F(SettingsTest, BadSavesAnswerAnErrorAndLeaveTheFileAlone) {
  ASSERT_THAT(config::Save(dir_.path(), config::Config{}), IsOk());
  const std::string before = *base::ReadFile(ConfigPath());
  const std::string good_agent = R"("agent":{"backend":"llm","model":"m"})";
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
    int status;
    const char* text;  // start of the answer
  } cases[] = {
      {"plain text", "text/plain", "{}", 415, "content-type must be application/json\n"},
      {"no content type", "", "{}", 415, "content-type must be application/json"},
      {"not JSON", "application/json", "{\"hotkey\":", 400, "bad json: "},
      {"not an object", "application/json", "[1]", 400, "bad json: "},
      {"an unknown key", "application/json", R"({"hotkey":"Alt+K","colour":"red"})", 400,
       "bad json: json: unknown field \"colour\""},
      {"an unknown nested key", "application/json",
       "{" + good_agent + R"(,"memory":{"dir":["~/notes"]}})", 400,
       "bad json: json: unknown field \"memory.dir\""},
      {"a wrong type", "application/json", R"({"skills":{"enabled":"yes"}})", 400,
       "bad json: json: cannot unmarshal string"},
      {"a body over the limit", "application/json",
       R"({"hotkey":"Alt+K","privacy":{"exclude_apps":[")" + std::string(70000, 'x') + "\"]}}", 400,
       "bad json: "},
      {"a key pasted as the variable name", "application/json",
       R"({"agent":{"key_env":"sk-or-v1-0123456789abcdef0123456789abcdef"}})", 400,
       "agent.key_env looks like a key value"},
      {"an unknown backend", "application/json", R"({"agent":{"backend":"gpt"}})", 400,
       "agent.backend must be llm, acp, a CLI"},
      {"a bad hotkey", "application/json", R"({"hotkey":"ctrl+k"})", 400, "hotkey \"ctrl+k\""},
      {"plain http elsewhere", "application/json",
       R"({"agent":{"base_url":"http://models.example/v1"}})", 400,
       "agent.base_url must be https://"},
  };
  const base::http::Handler h = Handler(deps_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Serve(h, {.method = "PUT",
                       .target = "/settings/api/config",
                       .content_type = c.content_type,
                       .body = c.body});
    EXPECT_EQ(w.status(), c.status);
    EXPECT_THAT(w.body(), StartsWith(c.text));
    EXPECT_EQ(w.headers().GetOr("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(*base::ReadFile(ConfigPath()), before);
  }
  EXPECT_TRUE(saved_.empty());
  // The pasted key never comes back in the answer.
  auto w = Serve(h, {.method = "PUT",
                     .target = "/settings/api/config",
                     .content_type = "application/json",
                     .body = R"({"agent":{"key_env":"ghp_abcdefghijklmnop"}})"});
  EXPECT_THAT(w.body(), ::testing::Not(HasSubstr("ghp_abcdefghijklmnop")));
}

// The history function records the q and n it receives and returns one item whose '<' and '>' must
// come back escaped.
TEST_F(SettingsTest, HistoryCountIsBoundedAndDefaulted) {
  std::vector<std::pair<std::string, int>> asked;
  deps_.history = [&asked](const std::string& q, int n) {
    asked.emplace_back(q, n);
    base::OrderedJson items = base::OrderedJson::array();
    items.push_back({{"id", "a1"}, {"question", "q<1>"}});
    return items;
  };
  const base::http::Handler h = Handler(deps_);
  // n above 2000 is clamped, so 5000 becomes 2000. A missing, non-numeric or negative n falls back
  // to 200, a valid n like 50 passes through, and q is forwarded unchanged, defaulting to empty.
  for (const char* target :
       {"/settings/api/history?n=5000&q=paris", "/settings/api/history?n=abc",
        "/settings/api/history", "/settings/api/history?n=-3", "/settings/api/history?n=50"}) {
    auto w = Serve(h, {.target = target});
    ASSERT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), "[{\"id\":\"a1\",\"question\":\"q\\u003c1\\u003e\"}]\n");
  }
  EXPECT_THAT(
      asked,
      ElementsAre(std::pair<std::string, int>{"paris", 2000}, std::pair<std::string, int>{"", 200},
                  std::pair<std::string, int>{"", 200}, std::pair<std::string, int>{"", 200},
                  std::pair<std::string, int>{"", 50}));

  // Without a history function the endpoint still answers an empty JSON array.
  deps_.history = nullptr;
  EXPECT_EQ(Serve(Handler(deps_), {.target = "/settings/api/history"}).body(), "[]\n");
}

// The header line is skipped, and so are lines without a colon handle or without a status, as well
// as the github and whatsapp lines. The google and ms prefixes get display names joined with a
// middle dot, while other handles stay raw. An "ok" status reads as signed in, and any other
// status becomes the note. A repeated handle keeps its first position but takes the later line's
// status.
TEST(ParseAccounts, NamesProvidersSkipsOthersAndKeepsTheLaterLine) {
  const std::string output =
      "HANDLE STATUS\n"
      "google:me@example.com ok\n"
      "ms:work@example.com expired\n"
      "github:me gh\n"
      "whatsapp:+4912 wacli\n"
      "lonely\n"
      "nocolon ok\n"
      "imap:me@mail.example ok\n"
      "google:me@example.com needs-login\n";
  std::vector<Part> parts = ParseAccounts(output);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "Google \u00b7 me@example.com");
  EXPECT_FALSE(parts[0].ok);
  EXPECT_EQ(parts[0].note, "needs-login");
  EXPECT_EQ(parts[1].name, "Microsoft \u00b7 work@example.com");
  EXPECT_EQ(parts[1].note, "expired");
  EXPECT_EQ(parts[2].name, "imap:me@mail.example");
  EXPECT_TRUE(parts[2].ok);
  EXPECT_EQ(parts[2].note, "signed in");
}

// Health lists hux with its version, then one line per zum account. Permissions come from hux. A
// grant with kind "Screen Recording" runs "permission request screen", and a grant without kind
// runs "permission request" with no further argument.
TEST_F(SettingsTest, HealthAndPermissionsComeFromHuxAndZum) {
  zum_.Write("accounts.txt", "HANDLE STATUS\ngoogle:me@example.com ok\n");
  const base::http::Handler h = Handler(deps_);
  auto health = base::Parse(Serve(h, {.target = "/settings/api/health"}).body());
  ASSERT_THAT(health, IsOk());
  EXPECT_EQ(*health, Json::parse(R"js([
    {"name":"hux (this computer)","ok":true,"note":"version hux 0.9.3 (fake)"},
    {"name":"Google · me@example.com","ok":true,"note":"signed in"}])js"));

  auto perms = base::Parse(Serve(h, {.target = "/settings/api/permissions"}).body());
  ASSERT_THAT(perms, IsOk());
  EXPECT_EQ(*perms, Json::parse(R"([
    {"name":"Accessibility","granted":true,"state":"granted"},
    {"name":"Screen Recording","granted":false,"state":"denied"},
    {"name":"Automation","granted":true,"state":"n/a"}])"));

  auto granted = Serve(
      h, {.method = "POST", .target = "/settings/api/permissions/grant?kind=Screen%20Recording"});
  EXPECT_EQ(granted.status(), 200);
  auto all = Serve(h, {.method = "POST", .target = "/settings/api/permissions/grant"});
  EXPECT_EQ(all.status(), 200);
  std::vector<std::vector<std::string>> requests;
  for (const auto& call : hux_.Calls()) {
    if (call.size() >= 2 && call[0] == "permission" && call[1] == "request")
      requests.push_back(call);
  }
  EXPECT_THAT(requests, ElementsAre(std::vector<std::string>{"permission", "request", "screen"},
                                    std::vector<std::string>{"permission", "request"}));

  // Failing programs become not-OK lines and an empty list, never a failed request.
  hux_.Write("mode", "fail");
  zum_.Write("mode", "fail");
  auto broken = base::Parse(Serve(h, {.target = "/settings/api/health"}).body());
  ASSERT_THAT(broken, IsOk());
  EXPECT_EQ(*broken, Json::parse(R"js([
    {"name":"hux (this computer)","ok":false,
     "note":"not installed: Vesk can't read or act on this computer"},
    {"name":"zum (mail, calendar, WhatsApp, GitHub)","ok":false,"note":"not installed"}])js"));
  EXPECT_EQ(Serve(h, {.target = "/settings/api/permissions"}).body(), "[]\n");
}

// Only the scanned folders are searched, and a directory named like a program is ignored. With an
// empty PATH only the .cmd program is found. Once PATH holds the folder, the second program is
// found there and listed first, following the order of the CLI table.
TEST_F(SettingsTest, InstalledProgramsAndSkills) {
  testing_vesk::TempDir bin;
  ASSERT_THAT(base::WriteFileAtomic(bin.Join("codex.cmd"), "", 0700), IsOk());
  // A program the folders alone do not show (they are searched for .exe, .cmd and .bat only) is
  // found on PATH as the system runs it: by name alone on POSIX, with one of PATHEXT's extensions
  // on Windows.
#ifdef _WIN32
  const std::string claude = bin.Join("claude.com");
#else
  const std::string claude = bin.Join("claude");
#endif
  ASSERT_THAT(base::WriteFileAtomic(claude, "#!/bin/sh\n", 0700), IsOk());
  ASSERT_THAT(base::MakeDirs(bin.Join("gemini.exe")), IsOk());  // a folder is not a program
  testing_vesk::TempDir empty;
  env_.Set("PATH", empty.path());
  // Each found CLI carries its id, display name, full path and the model names listed for it.
  std::vector<CLIInfo> clis = InstalledCLIs({bin.path()});
  ASSERT_EQ(clis.size(), 1u);
  EXPECT_EQ(clis[0].id, "codex");
  EXPECT_EQ(clis[0].name, "Codex");
  EXPECT_EQ(clis[0].path, bin.Join("codex.cmd"));
  EXPECT_THAT(clis[0].models, ElementsAre("gpt-5-codex", "gpt-5", "o4-mini"));
  env_.Set("PATH", bin.path());
  clis = InstalledCLIs({bin.path()});
  ASSERT_EQ(clis.size(), 2u);
  EXPECT_EQ(clis[0].id, "claude");  // on PATH, and first in the table
  std::string found = clis[0].path;
#ifdef _WIN32
  std::replace(found.begin(), found.end(), '\\', '/');  // PATH lookups join with '\\'
#endif
  EXPECT_EQ(found, claude);

  testing_vesk::TempDir a, b;
  // Builds a SKILL.md with front matter giving the skill's name and description.
  auto skill = [](const std::string& name, const std::string& description) {
    return "---\nname: " + name + "\ndescription: " + description + "\n---\nDo it.\n";
  };
  ASSERT_THAT(base::MakeDirs(a.Join("pdf")), IsOk());
  ASSERT_THAT(base::WriteFileAtomic(a.Join("pdf/SKILL.md"), skill("pdf", "Read PDFs"), 0600),
              IsOk());
  ASSERT_THAT(base::MakeDirs(b.Join("pdf2")), IsOk());
  ASSERT_THAT(base::WriteFileAtomic(b.Join("pdf2/SKILL.md"), skill("pdf", "Other PDFs"), 0600),
              IsOk());
  ASSERT_THAT(base::MakeDirs(b.Join("mail")), IsOk());
  ASSERT_THAT(base::WriteFileAtomic(b.Join("mail/SKILL.md"), skill("zum-skill", "Mail"), 0600),
              IsOk());
  config::Config cfg;
  // A missing folder is skipped. When two folders hold a skill of the same name, the first
  // folder's entry is kept, as the "pdf" description shows. A skill is enabled only when its name
  // is in enabled_names.
  cfg.skills.dirs = {a.path(), dir_.Join("missing"), b.path()};
  cfg.skills.enabled_names = {"zum-skill"};
  ASSERT_THAT(config::Save(dir_.path(), cfg), IsOk());
  auto listed = base::Parse(Serve(Handler(deps_), {.target = "/settings/api/skills"}).body());
  ASSERT_THAT(listed, IsOk());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0]["name"], "pdf");
  EXPECT_EQ((*listed)[0]["description"], "Read PDFs");
  EXPECT_EQ((*listed)[0]["enabled"], false);
  EXPECT_EQ((*listed)[0]["location"], a.Join("pdf/SKILL.md"));
  EXPECT_EQ((*listed)[1]["name"], "zum-skill");
  EXPECT_EQ((*listed)[1]["enabled"], true);
}

// A model service on a loopback port that answers /models and counts the requests.
class ModelService {
 public:
  explicit ModelService(std::string body, int status = 200)
      : server_([this, body, status](base::http::ResponseWriter& w, base::http::Request& r) {
          ++requests_;
          {
            std::lock_guard lock(mu_);
            paths_.push_back(r.path);
            auth_ = r.headers.GetOr("Authorization");
          }
          w.WriteHeader(status);
          (void)w.Write(body);
        }) {
    // Port 0 lets the system pick a free port, and url_ stays empty if binding or starting fails,
    // which tests check before use.
    auto bound = server_.ListenTcp("127.0.0.1:0");
    if (bound.ok()) url_ = "http://" + *bound;
    if (!server_.Start().ok()) url_.clear();
  }
  const std::string& url() const { return url_; }
  int requests() const { return requests_; }
  std::string auth() {
    std::lock_guard lock(mu_);
    return auth_;
  }
  std::vector<std::string> paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::vector<std::string> paths_;
  std::string auth_;
  base::http::Server server_;
  std::string url_;
};

// The base URL's trailing slashes are trimmed before "/models" is added, so "/v1//" requests
// "/v1/models", with a bearer key read from the named variable. A model is free when both prices
// are "0", when its id ends in ":free" or when it is the "/free" id, and one zero price is not
// enough. Free models come first, then each group sorts by id.
TEST(ListModels, FreeModelsFirstThenByIdAndCachedForTenMinutes) {
  ModelService service(R"({"data":[
    {"id":"z/priced","pricing":{"prompt":"0.000001","completion":"0.000002"}},
    {"id":"b/zero","pricing":{"prompt":"0","completion":"0"}},
    {"id":"a/priced"},
    {"id":"openrouter/free"},
    {"id":"c/model:free","pricing":{"prompt":"1","completion":"1"}},
    {"id":"d/half","pricing":{"prompt":"0","completion":"1"}}]})");
  ASSERT_FALSE(service.url().empty());
  testing_vesk::ScopedEnv env("VESK_TEST_MODELS_KEY", "k-123");
  auto ctx = base::Context::Background();
  auto& transport = base::http::DefaultTransport();
  auto got = ListModels(ctx, transport, service.url() + "/v1//", "VESK_TEST_MODELS_KEY");
  ASSERT_THAT(got, IsOk());
  std::vector<std::pair<std::string, bool>> ids;
  for (const APIModel& m : *got) ids.emplace_back(m.id, m.free);
  EXPECT_THAT(ids, ElementsAre(std::pair<std::string, bool>{"b/zero", true},
                               std::pair<std::string, bool>{"c/model:free", true},
                               std::pair<std::string, bool>{"openrouter/free", true},
                               std::pair<std::string, bool>{"a/priced", false},
                               std::pair<std::string, bool>{"d/half", false},
                               std::pair<std::string, bool>{"z/priced", false}));
  EXPECT_THAT(service.paths(), ElementsAre("/v1/models"));
  EXPECT_EQ(service.auth(), "Bearer k-123");

  // Listings are cached per base URL and key variable, so the same call sends no second request.
  auto again = ListModels(ctx, transport, service.url() + "/v1//", "VESK_TEST_MODELS_KEY");
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->size(), 6u);
  EXPECT_EQ(service.requests(), 1) << "the second listing comes from the cache";
  // Another key variable is another entry; an unset variable sends no key.
  ASSERT_THAT(ListModels(ctx, transport, service.url() + "/v1//", "VESK_TEST_UNSET_KEY"), IsOk());
  EXPECT_EQ(service.requests(), 2);
  EXPECT_EQ(service.auth(), "");
}

// A refusal reports the status text and a non-JSON body is an error. Neither is cached, so the
// repeated call reaches the server again, and an unreachable port also fails.
TEST(ListModels, FailuresAreReportedAndNotCached) {
  auto ctx = base::Context::Background();
  auto& transport = base::http::DefaultTransport();
  ModelService refused("{\"error\":\"no\"}", 401);
  EXPECT_THAT(ListModels(ctx, transport, refused.url(), ""),
              testing_vesk::ErrorIs("the server answered Unauthorized"));
  ModelService garbage("<html>");
  EXPECT_FALSE(ListModels(ctx, transport, garbage.url(), "").ok());
  EXPECT_FALSE(ListModels(ctx, transport, garbage.url(), "").ok());
  EXPECT_EQ(garbage.requests(), 2);
  EXPECT_FALSE(ListModels(ctx, transport, "http://127.0.0.1:9", "").ok());
}

// The available listing has an empty clis array and an api block with base_url, key_env, key_set
// and the models with their free flags. When listing fails, the block keeps an empty models array
// and adds a non-empty error, and the body still parses.
TEST_F(SettingsTest, AvailableListsProgramsAndModelsOrTheListingError) {
  ModelService service(R"({"data":[{"id":"x/one:free"},{"id":"x/two"}]})");
  config::Config cfg;
  cfg.agent.base_url = service.url() + "/v1";
  cfg.agent.key_env = "VESK_TEST_UNSET_KEY";
  ASSERT_THAT(config::Save(dir_.path(), cfg), IsOk());
  auto w = Serve(Handler(deps_), {.target = "/settings/api/available"});
  ASSERT_EQ(w.status(), 200);
  auto got = base::Parse(w.body());
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ((*got)["clis"], Json::array());
  EXPECT_EQ((*got)["api"], Json::parse(R"({"base_url":")" + cfg.agent.base_url +
                                       R"(","key_env":"VESK_TEST_UNSET_KEY","key_set":false,)"
                                       R"("models":[{"id":"x/one:free","free":true},)"
                                       R"({"id":"x/two","free":false}]})"));

  cfg.agent.base_url = "http://127.0.0.1:9/v1";
  ASSERT_THAT(config::Save(dir_.path(), cfg), IsOk());
  auto failed = base::Parse(Serve(Handler(deps_), {.target = "/settings/api/available"}).body());
  ASSERT_THAT(failed, IsOk());
  EXPECT_EQ((*failed)["api"]["models"], Json::array());
  EXPECT_FALSE((*failed)["api"]["error"].get<std::string>().empty());
}

}  // namespace
}  // namespace vesk::settings
