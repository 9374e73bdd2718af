/*
 * Tests how runtime selection turns a backend name, environment variables and configuration into
 * an agent. Each test sets its environment through EnvGuard, which first clears every variable
 * selection reads. PATH points at a temporary folder that either holds fake ACP programs made by
 * PutProgram or is empty, so each case decides whether an ACP command is installed. Results are
 * checked through BackendName, and by casting the returned agent to LLMAgent or ACPAgent to read
 * the options it was built with. Later tests cover the error texts a Live wrapper reports when
 * neither a key nor the ACP program is available, and building SelectOptions and AccountHint from
 * a config::Config.
 */
#include "vesk/runtime/select.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "base/fs.h"
#include "testing/matchers.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "vesk/runtime/acp_agent.h"
#include "vesk/runtime/live.h"
#include "vesk/runtime/llm_agent.h"

namespace vesk::runtime {
namespace {

using ::testing::ElementsAre;
using testing_vesk::ErrorIs;
using testing_vesk::IsOk;
using testing_vesk::TempDir;

using Env = std::map<std::string, std::string>;

// Sets environment variables for one test and puts the old values back afterwards. Every
// variable selection reads is cleared first, so the machine's own settings never leak in.
class EnvGuard {
 public:
  explicit EnvGuard(const Env& values) {
    // PATH is cleared with the rest, so any case that needs a program lookup must set PATH itself.
    for (const char* name : {"VESK_AGENT", "VESK_LLM_BASE_URL", "VESK_LLM_STYLE", "VESK_LLM_MODEL",
                             "VESK_LLM_KEY_ENV", "VESK_ACP_CMD", "VESK_ACP_ARGS", "VESK_CLI_CMD",
                             "VESK_HUX", "PATH", "OPENROUTER_API_KEY", "TEST_KEY"}) {
      env_.Unset(name);
    }
    // Applied after the clearing, so a value given here replaces the cleared one, even when that
    // value is an empty string.
    for (const auto& [name, value] : values) env_.Set(name, value);
  }

 private:
  // Saves and restores every variable it touches, so it must outlive every call that reads them.
  testing_vesk::ScopedEnv env_;
};

// A folder for PATH holding a program called `name`; on Windows "name.exe", as the lookup there
// goes by the extensions in PATHEXT.
void PutProgram(const TempDir& dir, const std::string& name) {
#ifdef _WIN32
  const std::string file = dir.Join(name + ".exe");
#else
  const std::string file = dir.Join(name);
#endif
  // Mode 0755 makes the script executable, so a lookup that requires an executable file finds it;
  // the script only exits with status 0.
  ASSERT_THAT(base::WriteFileAtomic(file, "#!/bin/sh\nexit 0\n", 0755), IsOk());
}

TEST(Select, ChoosesByNameEnvironmentAndAutomatically) {
  // with_acp holds two programs: the one the auto cases find when VESK_ACP_CMD is unset, and the
  // one named by VESK_ACP_CMD in the override case.
  TempDir with_acp;
  PutProgram(with_acp, "claude-code-acp");
  PutProgram(with_acp, "my-acp");
  TempDir empty;

  struct Case {
    const char* name;
    std::string backend;
    std::map<std::string, std::string> env;
    // Chooses which of the two temporary folders becomes PATH.
    bool acp_on_path;
    std::string want;          // BackendName of the choice
    std::string want_cli_cmd;  // for CLI choices
  };
  const std::map<std::string, std::string> kKeySet = {{"TEST_KEY", "k-123"}};
  // Adds TEST_KEY to a case's own variables; map::insert keeps an entry already present in extra,
  // so a case can still set its own key value.
  auto with = [&](std::map<std::string, std::string> extra) {
    extra.insert(kKeySet.begin(), kKeySet.end());
    return extra;
  };
  // Read together, the cases fix the order of choice. A non-empty VESK_AGENT beats the backend
  // argument, and names match regardless of case. An unknown name falls back to automatic choice,
  // which prefers an installed ACP command, else the HTTP model when the key variable is
  // non-empty, else ACP. For example, "auto: no ACP, key empty" sets TEST_KEY to an empty string
  // and finds no program in the empty PATH folder, so it expects acp.
  const Case kCases[] = {
      {"llm", "llm", kKeySet, true, "llm", ""},
      {"openrouter in other case", "OpenRouter", kKeySet, true, "llm", ""},
      {"acp", "acp", kKeySet, false, "acp", ""},
      {"environment wins, case ignored", "claude", with({{"VESK_AGENT", "LLM"}}), true, "llm", ""},
      {"empty environment does not override", "codex", with({{"VESK_AGENT", ""}}), false, "codex",
       "codex"},
      {"CLI with its program from the environment", "gemini",
       with({{"VESK_CLI_CMD", "/opt/gemini-cli"}}), false, "gemini", "/opt/gemini-cli"},
      {"CLI chosen by the environment", "llm", with({{"VESK_AGENT", "Devin"}}), false, "devin",
       "devin"},
      {"auto: no ACP, key set", "", kKeySet, false, "llm", ""},
      {"auto: no ACP, key unset", "", {}, false, "acp", ""},
      {"auto: no ACP, key empty", "", {{"TEST_KEY", ""}}, false, "acp", ""},
      {"auto: ACP installed, key set", "", kKeySet, true, "acp", ""},
      {"auto: configured ACP command not installed", "", with({{"VESK_ACP_CMD", "nope-acp"}}), true,
       "llm", ""},
      {"auto: ACP command from the environment", "", with({{"VESK_ACP_CMD", "my-acp"}}), true,
       "acp", ""},
      {"unknown name is automatic", "hal9000", kKeySet, false, "llm", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> env = c.env;
    // PATH is assigned after copying c.env, so it overrides any PATH a case carries.
    env["PATH"] = c.acp_on_path ? with_acp.path() : empty.path();
    EnvGuard guard(env);
    // key_env names the variable holding the API key, so the auto cases test TEST_KEY and not the
    // default key variable.
    std::shared_ptr<Agent> agent = Select({.backend = c.backend, .key_env = "TEST_KEY"});
    ASSERT_NE(agent, nullptr);
    EXPECT_EQ(BackendName(*agent), c.want);
    // CLI backends come back as an LLMAgent whose cli_cmd names the program. It equals the backend
    // name unless VESK_CLI_CMD supplies a path, as in the case expecting /opt/gemini-cli.
    if (!c.want_cli_cmd.empty()) {
      auto* llm = dynamic_cast<LLMAgent*>(agent.get());
      ASSERT_NE(llm, nullptr);
      EXPECT_EQ(llm->options().cli_cmd, c.want_cli_cmd);
    }
  }
}

TEST(Select, ResolvesEnvironmentThenConfigurationThenDefaults) {
  struct Case {
    const char* name;
    SelectOptions options;
    std::map<std::string, std::string> env;
    std::string base_url, model, key_env, style;
  };
  // Each field resolves in the same order: an environment variable first, then the value given in
  // SelectOptions, then a built-in default.
  const Case kCases[] = {
      {"defaults",
       {.backend = "llm"},
       {},
       "https://openrouter.ai/api/v1",
       "openrouter/free",
       "OPENROUTER_API_KEY",
       "openai"},
      {"configuration",
       {.backend = "llm",
        .base_url = "http://localhost:1/v1",
        .style = "anthropic",
        .model = "m",
        .key_env = "K"},
       {},
       "http://localhost:1/v1",
       "m",
       "K",
       "anthropic"},
      {"environment",
       {.backend = "llm",
        .base_url = "http://localhost:1/v1",
        .style = "openai",
        .model = "m",
        .key_env = "K"},
       {{"VESK_LLM_BASE_URL", "https://e.example/v1"},
        {"VESK_LLM_STYLE", "anthropic"},
        {"VESK_LLM_MODEL", "em"},
        {"VESK_LLM_KEY_ENV", "EK"}},
       "https://e.example/v1",
       "em",
       "EK",
       "anthropic"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EnvGuard guard(c.env);
    auto agent = Select(c.options);
    auto* llm = dynamic_cast<LLMAgent*>(agent.get());
    ASSERT_NE(llm, nullptr);
    const quorvex::ClientOptions& o = llm->options().opts;
    EXPECT_EQ(o.base_url, c.base_url);
    EXPECT_EQ(o.model, c.model);
    EXPECT_EQ(o.api_key_env, c.key_env);
    EXPECT_EQ(o.style, c.style);
    // EnvGuard clears every key variable, so api_key stays empty in all three cases.
    EXPECT_EQ(o.api_key, "");
  }
}

TEST(Select, CarriesSkillsMachineAndHux) {
  // VESK_HUX supplies hux_bin. machine_tools is passed through as a callable and is checked by
  // calling it with that path and counting the one tool its lambda returns.
  EnvGuard guard(Env{{"VESK_HUX", "/opt/hux"}});
  auto agent =
      Select({.backend = "codex",
              .cli_model = "o4",
              .skill_dirs = {"/s"},
              .enabled_skills = {"zum-skill"},
              .machine = true,
              .machine_tools = [](const std::string&) { return std::vector<quorvex::Tool>(1); }});
  auto* llm = dynamic_cast<LLMAgent*>(agent.get());
  ASSERT_NE(llm, nullptr);
  EXPECT_THAT(llm->options().skills_dirs, ElementsAre("/s"));
  EXPECT_THAT(llm->options().enabled_skills, ElementsAre("zum-skill"));
  EXPECT_TRUE(llm->options().machine);
  EXPECT_EQ(llm->options().hux_bin, "/opt/hux");
  ASSERT_TRUE(llm->options().machine_tools);
  EXPECT_EQ(llm->options().machine_tools("/opt/hux").size(), 1u);
  EXPECT_EQ(llm->options().cli_model, "o4");
}

TEST(Select, WithoutAKeyOrTheACPProgramTheErrorSaysWhatToDo) {
  TempDir empty;
  // The underlying start failure for the missing nope-acp program. Both ACP-related messages
  // append it after a colon; the HTTP-model message does not.
  const std::string cause =
      R"(quorvex: acp: start "nope-acp": exec: "nope-acp": executable file not found in $PATH)";
  struct Case {
    const char* name;
    std::string backend;
    std::string want_name;
    std::string want;
  };
  const Case kCases[] = {
      {"ACP chosen", "acp", "acp",
       R"(the ACP agent program "nope-acp" is not installed: install it, or choose another )"
       R"(backend with "vesk settings": )" +
           cause},
      {"automatic", "", "acp",
       R"(no model is set up: set TEST_KEY for the model endpoint, install nope-acp for the ACP )"
       R"(agent, or choose a backend with "vesk settings": )" +
           cause},
      {"HTTP model chosen", "llm", "llm",
       R"(no API key: set TEST_KEY for the model endpoint, or install nope-acp and choose the )"
       R"(automatic backend with "vesk settings")"},
  };
  {
    // The HTTP model without a key, and the ACP program installed.
    TempDir with_acp;
    // Outside the table: the key is missing but my-acp is installed and named by VESK_ACP_CMD. The
    // HTTP model's error then points at that program instead of asking the user to install one.
    PutProgram(with_acp, "my-acp");
    EnvGuard guard(Env{{"PATH", with_acp.path()}, {"VESK_ACP_CMD", "my-acp"}});
    // Select itself succeeds; the error only surfaces when Live is asked to answer.
    Live live(Select({.backend = "llm", .key_env = "TEST_KEY"}));
    EXPECT_THAT(live.Prompt(base::Context::Background(), "hi"),
                ErrorIs(R"(no API key: set TEST_KEY for the model endpoint, or choose the )"
                        R"(automatic backend with "vesk settings" to answer through my-acp)"));
  }
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Every table case runs with an empty PATH and nope-acp as the ACP command, so no ACP program
    // can start and TEST_KEY is unset.
    EnvGuard guard(Env{{"PATH", empty.path()}, {"VESK_ACP_CMD", "nope-acp"}});
    Live live(Select({.backend = c.backend, .key_env = "TEST_KEY"}));
    // The name still reports the chosen backend although it cannot answer; the automatic case
    // picks acp because no key is set.
    EXPECT_EQ(live.Name(), c.want_name);
    EXPECT_THAT(live.Prompt(base::Context::Background(), "hi"), ErrorIs(c.want));
    EXPECT_THAT(live.PromptStream(base::Context::Background(), "hi", {}, {}), ErrorIs(c.want));
    // Warm and Close succeed despite the unusable backend, so the failure shows only on the two
    // prompt calls.
    EXPECT_THAT(live.Warm(base::Context::Background()), IsOk());
    EXPECT_THAT(live.Close(), IsOk());
  }
}

TEST(Select, TheACPAgentGetsItsCommandArgumentsAndTenMinutesPerTurn) {
  // Leading, trailing and repeated spaces are dropped when the value is split into words, which
  // gives exactly three arguments.
  EnvGuard guard(Env{{"VESK_ACP_ARGS", "  --fast   --model x "}});
  // The upper-case name still selects ACP. The command comes from acp_cmd because EnvGuard cleared
  // VESK_ACP_CMD.
  auto agent = Select({.backend = "ACP", .acp_cmd = "/opt/acp"});
  auto* acp = dynamic_cast<ACPAgent*>(agent.get());
  ASSERT_NE(acp, nullptr);
  EXPECT_EQ(acp->options().command, "/opt/acp");
  EXPECT_THAT(acp->options().args, ElementsAre("--fast", "--model", "x"));
  // Ten minutes are allowed for a permission answer; both the permission and the update callbacks
  // must be set.
  EXPECT_EQ(acp->options().permission_timeout, std::chrono::minutes(10));
  EXPECT_TRUE(acp->options().on_permission);
  EXPECT_TRUE(acp->options().on_update);
}

TEST(SelectOptionsFrom, ExpandsAndKeepsExistingSkillFolders) {
  TempDir home;
  ASSERT_THAT(base::MakeDirs(home.Join(".vesk/skills")), IsOk());
  // HOME points at the temporary folder, so a leading ~ expands into it.
  EnvGuard guard(Env{{"HOME", home.path()}});
  config::Config c;
  c.agent.backend = "codex";
  c.agent.cli_model = "o4";
  c.machine.enabled = false;
  // Only the first entry names an existing directory: the second does not exist, the third is
  // blank, and the fourth is a regular file written below. Only the expanded first entry is
  // expected to survive.
  c.skills.dirs = {"~/.vesk/skills", "~/.agents/skills", " ", home.Join("file")};
  ASSERT_THAT(base::WriteFileAtomic(home.Join("file"), "x"), IsOk());
  SelectOptions o = SelectOptionsFrom(c);
  EXPECT_EQ(o.backend, "codex");
  EXPECT_EQ(o.cli_model, "o4");
  EXPECT_FALSE(o.machine);
  EXPECT_THAT(o.skill_dirs, ElementsAre(home.Join(".vesk/skills")));
  EXPECT_THAT(o.enabled_skills, ElementsAre("zum-skill"));

  // With skills turned off, no folders and no enabled names are passed on, even though dirs is
  // still set.
  c.skills.enabled = false;
  o = SelectOptionsFrom(c);
  EXPECT_TRUE(o.skill_dirs.empty());
  EXPECT_TRUE(o.enabled_skills.empty());
}

TEST(AccountHintFrom, ComesFromTheConfiguration) {
  config::Config c;
  c.account = {.email = "ana@example.com", .handle = "halvane"};
  // Email and handle are copied from the configuration unchanged.
  AccountHint hint = AccountHintFrom(c);
  EXPECT_EQ(hint.email, "ana@example.com");
  EXPECT_EQ(hint.handle, "halvane");
}

}  // namespace
}  // namespace vesk::runtime
