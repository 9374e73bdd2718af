#include "vesk/config/config.h"
#include "testing/owner_only.h"
#include "testing/scoped_env.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/fs.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace vesk::config {
namespace {

using testing_vesk::ErrorIs;
using testing_vesk::IsOk;
using testing_vesk::TempDir;

void WriteFile(const TempDir& dir, const char* name, std::string_view text) {
  ASSERT_THAT(base::WriteFileAtomic(dir.Join(name), text), IsOk());
}

Config Loads(const TempDir& dir) {
  Loaded loaded = Load(dir.path());
  EXPECT_FALSE(loaded.error.has_value()) << loaded.error->Text();
  return loaded.config;
}

TEST(ConfigLoad, MissingFileGivesDefaultsWithTheLegacyHotkey) {
  TempDir dir;
  EXPECT_EQ(Loads(dir), Config{});

  // winui.json wins over macui.json; a file without a usable hotkey is passed over.
  WriteFile(dir, "macui.json", R"({"hotkey": "Cmd+K"})");
  EXPECT_EQ(Loads(dir).hotkey, "Cmd+K");
  WriteFile(dir, "winui.json", R"({"Hotkey": "Alt+Space", "Theme": "dark"})");
  Config expected;
  expected.hotkey = "Alt+Space";
  EXPECT_EQ(Loads(dir), expected);
  WriteFile(dir, "winui.json", R"({"Hotkey": 7})");
  EXPECT_EQ(Loads(dir).hotkey, "Cmd+K");
}

TEST(ConfigLoad, KeysReplaceDefaultsOnlyWherePresent) {
  TempDir dir;
  WriteFile(dir, "config.json", R"({"agent": {"model": "m"}})");
  Config expected;
  expected.agent.model = "m";
  EXPECT_EQ(Loads(dir), expected);

  // Keys match without regard to case; unknown keys are ignored; a list present in the file
  // replaces the whole default, even when empty.
  WriteFile(dir, "config.json",
            R"({"AGENT": {"Backend": "codex", "cli_MODEL": "o4"}, "extra": [1, 2],
                "memory": {"dirs": []}, "privacy": {"exclude_apps": ["Vault"]},
                "machine": {"approve": "ask"}, "Account": {"EMAIL": "ana@example.com"}})");
  Config c = Loads(dir);
  EXPECT_EQ(c.agent.backend, "codex");
  EXPECT_EQ(c.agent.cli_model, "o4");
  EXPECT_EQ(c.agent.base_url, kDefaultBaseURL);
  EXPECT_TRUE(c.memory.dirs.empty());
  EXPECT_TRUE(c.memory.enabled);
  EXPECT_EQ(c.privacy.exclude_apps, std::vector<std::string>{"Vault"});
  EXPECT_TRUE(c.machine.AskFirst());
  EXPECT_EQ(c.account.email, "ana@example.com");
  EXPECT_EQ(c.account.handle, "");
}

TEST(ConfigLoad, Repairs) {
  struct Case {
    const char* name;
    const char* file;
    Config expected;
  };
  Config legacy_hotkey;
  legacy_hotkey.hotkey = "Win+J";
  Config claude;
  claude.agent.backend = "claude";
  Config no_skills;
  no_skills.skills.enabled_names.clear();
  Config no_backend;
  no_backend.agent.backend = "";
  const Case kCases[] = {
      {"empty hotkey takes the legacy one", R"({"hotkey": ""})", legacy_hotkey},
      {"acp becomes claude", R"({"agent": {"backend": "acp"}})", claude},
      {"ACP in other case is not repaired", R"({"agent": {"backend": "ACP"}})",
       [] {
         Config c;
         c.agent.backend = "ACP";
         return c;
       }()},
      {"null enabled_names is the default skill", R"({"skills": {"enabled_names": null}})",
       Config{}},
      {"empty enabled_names stays empty", R"({"skills": {"enabled_names": []}})", no_skills},
      {"null disabled is the empty list", R"({"skills": {"disabled": null}})", Config{}},
      {"empty backend stays empty (automatic)", R"({"agent": {"backend": ""}})", no_backend},
      {"null document is all defaults", "null", Config{}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir, "winui.json", R"({"Hotkey": "Win+J"})");
    WriteFile(dir, "config.json", c.file);
    EXPECT_EQ(Loads(dir), c.expected);
  }
}

TEST(ConfigLoad, BrokenFileGivesPlainDefaultsAndAnErrorNamingIt) {
  struct Case {
    const char* name;
    const char* file;
    const char* error_part;
  };
  const Case kCases[] = {
      {"not JSON", "hotkey = Alt+K", "invalid JSON"},
      {"empty", "", "invalid JSON"},
      {"only blanks", "  \n", "invalid JSON"},
      {"cut short", R"({"agent": {"model": "m")", "invalid JSON"},
      {"wrong type of a field", R"({"skills": {"enabled": "yes"}})",
       R"(json: cannot unmarshal string into field "skills.enabled" of type bool)"},
      {"wrong type of a section", R"({"agent": "llm"})", "cannot unmarshal string"},
      {"wrong type of a list", R"({"memory": {"dirs": "~/notes"}})", "cannot unmarshal string"},
      {"a list, not an object", "[]", "cannot unmarshal array"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The legacy hotkey is not looked up for a broken file.
    WriteFile(dir, "winui.json", R"({"Hotkey": "Win+J"})");
    WriteFile(dir, "config.json", c.file);
    Loaded loaded = Load(dir.path());
    EXPECT_EQ(loaded.config, Config{});
    ASSERT_TRUE(loaded.error.has_value());
    EXPECT_TRUE(loaded.error->Text().starts_with(dir.Join("config.json") + ": "))
        << loaded.error->Text();
    EXPECT_NE(loaded.error->Text().find(c.error_part), std::string::npos) << loaded.error->Text();
  }
}

TEST(ConfigLoad, SyntaxErrorDoesNotRepeatWhatWasTyped) {
  TempDir dir;
  const std::string key = "sk-or-v1-0123456789abcdef0123456789abcdef0123456789";
  WriteFile(dir, "config.json", R"({"agent": {"key_env": )" + key + "}}");
  Loaded loaded = Load(dir.path());
  ASSERT_TRUE(loaded.error.has_value());
  EXPECT_EQ(loaded.error->Text().find("0123456789abcdef"), std::string::npos)
      << loaded.error->Text();
  EXPECT_NE(loaded.error->Text().find("line 1, column"), std::string::npos) << loaded.error->Text();
}

TEST(ConfigLoad, UnreadableFileGivesDefaultsAndTheReadError) {
  TempDir dir;
  ASSERT_THAT(base::MakeDirs(dir.Join("config.json")), IsOk());  // a folder, not a file
  Loaded loaded = Load(dir.path());
  EXPECT_EQ(loaded.config, Config{});
  ASSERT_TRUE(loaded.error.has_value());
  EXPECT_NE(loaded.error->Text().find(dir.Join("config.json")), std::string::npos)
      << loaded.error->Text();
}

TEST(ConfigSave, WritesEveryKeyInOrderAndLoadsBackIdentically) {
  TempDir dir;
  ASSERT_THAT(Save(dir.path(), Config{}), IsOk());
  auto text = base::ReadFile(dir.Join("config.json"));
  ASSERT_THAT(text, IsOk());
  EXPECT_EQ(*text, R"({
  "hotkey": "Ctrl+Shift+Space",
  "agent": {
    "backend": "llm",
    "base_url": "https://openrouter.ai/api/v1",
    "model": "openrouter/free",
    "key_env": "OPENROUTER_API_KEY",
    "acp_cmd": ""
  },
  "skills": {
    "enabled": true,
    "dirs": [
      "~/.vesk/skills",
      "~/.agents/skills"
    ],
    "enabled_names": [
      "zum-skill"
    ],
    "disabled": []
  },
  "memory": {
    "enabled": true,
    "dirs": [
      "~/.claude/wiki"
    ]
  },
  "privacy": {
    "exclude_apps": [
      "1Password",
      "Bitwarden",
      "KeePass",
      "Keychain Access",
      "Dashlane",
      "LastPass"
    ]
  },
  "machine": {
    "enabled": true
  }
}
)");
  EXPECT_EQ(Loads(dir), Config{});

  Config c;
  c.hotkey = "Alt+K";
  c.agent = {.backend = "",
             .base_url = "http://localhost:4010/v1",
             .style = "anthropic",
             .model = "m<&>",
             .key_env = "MY_KEY",
             .acp_cmd = "my-acp",
             .cli_model = "o4"};
  c.skills = {.enabled = false, .dirs = {}, .enabled_names = {}, .disabled = {"x", "y"}};
  c.memory = {.enabled = false, .dirs = {"/notes"}};
  c.privacy.exclude_apps = {};
  c.machine = {.enabled = false, .approve = "ask"};
  c.account = {.email = "ana@example.com", .handle = "halvane"};
  ASSERT_THAT(Save(dir.path(), c), IsOk());
  EXPECT_EQ(Loads(dir), c);
  text = base::ReadFile(dir.Join("config.json"));
  ASSERT_THAT(text, IsOk());
  EXPECT_NE(
      text->find("\"base_url\": \"http://localhost:4010/v1\",\n    \"style\": \"anthropic\","),
      std::string::npos)
      << *text;

  auto entries = base::ReadDir(dir.path());
  ASSERT_THAT(entries, IsOk());
  EXPECT_EQ(entries->size(), 1u) << "temporary files left behind";

  SKIP_WITHOUT_OWNER_ONLY_FILES();
  auto info = base::Stat(dir.Join("config.json"));
  ASSERT_THAT(info, IsOk());
  EXPECT_EQ(info->mode, 0600u);
}

TEST(ConfigSave, InvalidConfigWritesNothing) {
  TempDir dir;
  ASSERT_THAT(Save(dir.path(), Config{}), IsOk());
  Config bad;
  bad.hotkey = "ctrl+k";
  bad.agent.model = "changed";
  EXPECT_THAT(Save(dir.path(), bad),
              ErrorIs("hotkey \"ctrl+k\": use modifiers and a key, e.g. Ctrl+Shift+Space"));
  EXPECT_EQ(Loads(dir), Config{});
}

TEST(ConfigSave, MissingFolderFails) {
  TempDir dir;
  EXPECT_FALSE(Save(dir.Join("absent"), Config{}).ok());
}

TEST(ConfigValidate, Cases) {
  const std::string kKeyValue =
      "agent.key_env looks like a key value; enter the NAME of the environment variable (e.g. "
      "OPENROUTER_API_KEY), never the key";
  const std::string kKeyName =
      "agent.key_env must be an environment variable name like OPENROUTER_API_KEY";
  const std::string kURL = "agent.base_url must be https:// (or http on localhost)";
  const std::string kBackend =
      "agent.backend must be llm, acp, a CLI (claude, codex, copilot, opencode, devin, gemini) or "
      "empty (auto)";
  struct Case {
    const char* name;
    void (*change)(Config&);
    std::string error;  // empty: valid
  };
  const Case kCases[] = {
      {"defaults", [](Config&) {}, ""},
      {"two modifiers and a digit", [](Config& c) { c.hotkey = "Alt+Shift+1"; }, ""},
      {"one modifier", [](Config& c) { c.hotkey = "Super+K"; }, ""},
      {"lower-case modifier", [](Config& c) { c.hotkey = "ctrl+k"; },
       "hotkey \"ctrl+k\": use modifiers and a key, e.g. Ctrl+Shift+Space"},
      {"no key", [](Config& c) { c.hotkey = "Ctrl+"; },
       "hotkey \"Ctrl+\": use modifiers and a key, e.g. Ctrl+Shift+Space"},
      {"no modifier", [](Config& c) { c.hotkey = "K"; },
       "hotkey \"K\": use modifiers and a key, e.g. Ctrl+Shift+Space"},
      {"key with a blank", [](Config& c) { c.hotkey = "Ctrl+Page Up"; },
       "hotkey \"Ctrl+Page Up\": use modifiers and a key, e.g. Ctrl+Shift+Space"},
      {"unknown modifier", [](Config& c) { c.hotkey = "Hyper+K"; },
       "hotkey \"Hyper+K\": use modifiers and a key, e.g. Ctrl+Shift+Space"},
      {"line feed is quoted", [](Config& c) { c.hotkey = "Alt+K\n"; },
       "hotkey \"Alt+K\\n\": use modifiers and a key, e.g. Ctrl+Shift+Space"},
      {"backend acp", [](Config& c) { c.agent.backend = "acp"; }, ""},
      {"backend gemini", [](Config& c) { c.agent.backend = "gemini"; }, ""},
      {"backend empty", [](Config& c) { c.agent.backend = ""; }, ""},
      {"backend in other case", [](Config& c) { c.agent.backend = "LLM"; }, kBackend},
      {"backend openrouter", [](Config& c) { c.agent.backend = "openrouter"; }, kBackend},
      {"hotkey is checked first",
       [](Config& c) {
         c.hotkey = "";
         c.agent.backend = "x";
       },
       "hotkey \"\": use modifiers and a key, e.g. Ctrl+Shift+Space"},
      {"key variable name", [](Config& c) { c.agent.key_env = "MY_KEY"; }, ""},
      {"key variable empty", [](Config& c) { c.agent.key_env = ""; }, ""},
      {"64-character name", [](Config& c) { c.agent.key_env = "_" + std::string(63, 'A'); }, ""},
      {"65-character name", [](Config& c) { c.agent.key_env = "_" + std::string(64, 'A'); },
       kKeyName},
      {"name with a blank", [](Config& c) { c.agent.key_env = "MY KEY"; }, kKeyName},
      {"name starting with a digit", [](Config& c) { c.agent.key_env = "1KEY"; }, kKeyName},
      {"OpenAI key", [](Config& c) { c.agent.key_env = "sk-abc"; }, kKeyValue},
      {"OpenAI project key", [](Config& c) { c.agent.key_env = "sk-proj-Ab12"; }, kKeyValue},
      {"GitHub token", [](Config& c) { c.agent.key_env = "ghp_ABCdef123"; }, kKeyValue},
      {"GitHub OAuth token", [](Config& c) { c.agent.key_env = "gho_ABCdef123"; }, kKeyValue},
      {"Slack token", [](Config& c) { c.agent.key_env = "xoxb-1234-abcd"; }, kKeyValue},
      {"Google API key", [](Config& c) { c.agent.key_env = "AIzaSyA1b2C3"; }, kKeyValue},
      {"AWS access key id", [](Config& c) { c.agent.key_env = "AKIAIOSFODNN7EXAMPLE"; }, kKeyValue},
      {"JSON web token", [](Config& c) { c.agent.key_env = "eyJhbGciOiJIUzI1NiJ9.e30.x"; },
       kKeyValue},
      {"long run of lower-case letters and digits",
       [](Config& c) { c.agent.key_env = "KEY_0123456789abcdef0123456789abcdef"; }, kKeyValue},
      {"31-character run is a name",
       [](Config& c) { c.agent.key_env = "KEY_0123456789abcdef0123456789abcde"; }, ""},
      {"https URL", [](Config& c) { c.agent.base_url = "https://api.example.com/v1"; }, ""},
      {"http on localhost with a port",
       [](Config& c) { c.agent.base_url = "http://localhost:4010/v1"; }, ""},
      {"http on 127.0.0.1", [](Config& c) { c.agent.base_url = "http://127.0.0.1:8080"; }, ""},
      {"empty URL", [](Config& c) { c.agent.base_url = ""; }, ""},
      {"http on another host", [](Config& c) { c.agent.base_url = "http://example.com/v1"; }, kURL},
      {"upper-case scheme", [](Config& c) { c.agent.base_url = "HTTPS://example.com"; }, kURL},
      {"no scheme", [](Config& c) { c.agent.base_url = "openrouter.ai/api/v1"; }, kURL},
      {"file URL", [](Config& c) { c.agent.base_url = "file:///etc/passwd"; }, kURL},
      {"style openai", [](Config& c) { c.agent.style = "openai"; }, ""},
      {"style anthropic", [](Config& c) { c.agent.style = "anthropic"; }, ""},
      {"style in other case", [](Config& c) { c.agent.style = "Anthropic"; },
       "agent.style must be openai, anthropic or empty (openai)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Config config;
    c.change(config);
    if (c.error.empty()) {
      EXPECT_THAT(Validate(config), IsOk());
    } else {
      EXPECT_THAT(Validate(config), ErrorIs(c.error));
    }
  }
}

TEST(ConfigExpand, TildeForms) {
  struct Case {
    const char* path;
    const char* home;
    const char* expected;
  };
  const Case kCases[] = {
      {"~", "/home/ana", "/home/ana"},
      {"~/notes", "/home/ana", "/home/ana/notes"},
      {"~\\notes", "/home/ana", "/home/ana/notes"},
      {"~/a/../b/./c/", "/home/ana/", "/home/ana/b/c"},
      {"~/", "/home/ana", "/home/ana"},
      {"~ana/notes", "/home/ana", "~ana/notes"},
      {"/abs/./path", "/home/ana", "/abs/./path"},
      {"rel", "/home/ana", "rel"},
      {"~/notes", "", "notes"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Expand(c.path, c.home), c.expected);
  }
}

TEST(ConfigExpand, ExpandAllTrimsAndDropsBlanks) {
  testing_vesk::ScopedEnv home("HOME", "/home/ana");
  EXPECT_EQ(ExpandAll({"  ", "~", " ~/notes ", "/abs/path", ""}),
            (std::vector<std::string>{"/home/ana", "/home/ana/notes", "/abs/path"}));
}

TEST(ConfigMcpServers, PathOfTheServersFileAndItsJsonForm) {
  // Absolute paths start with a drive on Windows.
#ifdef _WIN32
  const std::string root = "C:";
#else
  const std::string root;
#endif
  testing_vesk::ScopedEnv home("HOME", root + "/home/ana");
  struct Case {
    std::string named;
    std::string expected;
  };
  const Case kCases[] = {
      {"", root + "/data/mcp.json"},
      {"  ", root + "/data/mcp.json"},
      {"tools/servers.json", root + "/data/tools/servers.json"},
      {"~/.config/mcp.json", root + "/home/ana/.config/mcp.json"},
      {root + "/etc/vesk/mcp.json", root + "/etc/vesk/mcp.json"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.named);
    Config config;
    config.mcp_servers = c.named;
    EXPECT_EQ(McpServersPath(config, root + "/data"), c.expected);
  }
  // Left out of the file while unset; read back when set.
  base::OrderedJson plain = Config{};
  EXPECT_FALSE(plain.contains("mcp_servers"));
  Config named;
  named.mcp_servers = "~/mcp.json";
  base::OrderedJson written = named;
  EXPECT_EQ(written.at("mcp_servers"), "~/mcp.json");
  Config read;
  ASSERT_THAT(base::DecodeValue(base::Json::parse(base::Marshal(written)), &read), IsOk());
  EXPECT_EQ(read.mcp_servers, "~/mcp.json");
}

}  // namespace
}  // namespace vesk::config
