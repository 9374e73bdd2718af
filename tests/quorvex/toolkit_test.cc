/*
 * Tests CreateToolkit, which builds a Toolkit from ToolkitOptions: built-in tools, a skill tool
 * fed by skill folders and a skill provider, the caller's tools, and A2A agents and a media
 * generator read from an MCP configuration. That configuration can be a JSON object, a file path
 * (McpPath) or raw bytes (McpBytes). Named builds stub tools and PutSkill writes SKILL.md folders
 * into a TempDir. Order lists the resulting tool names so tests can check assembly order. Tests
 * also check the skills prompt, log lines caught by LogCapture, and ExecuteCall output. The last
 * test runs a Client against a FakeProvider to see the prompt and skill tool reach the model.
 */
#include "quorvex/toolkit_assembly.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "quorvex/client.h"
#include "quorvex/fake_provider.h"
#include "testing/fake_service.h"
#include "testing/log_capture.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace quorvex {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_vesk::ErrorIs;
using testing_vesk::IsOk;
using testing_vesk::LogCapture;
using testing_vesk::TempDir;

// Stub tool whose execute ignores its arguments and returns "ran". The source defaults to empty;
// tests pass "relay" or "builtin" to drive the relay name guard.
Tool Named(std::string name, std::string source = "") {
  return Tool{.name = std::move(name),
              .description = "a tool",
              .source = std::move(source),
              .execute = [](const Json&, ToolContext&) -> base::Result<ToolResult> {
                return ToolResult{.output = "ran"};
              }};
}

// Tool names in the order Tools() returns them, so assembly order can be compared with
// ElementsAre.
std::vector<std::string> Order(const Toolkit& toolkit) {
  std::vector<std::string> names;
  for (const Tool& t : toolkit.Tools()) names.push_back(t.name);
  return names;
}

// Writes <dir>/<name>/SKILL.md as a front-matter block with name and description, followed by the
// body "Instructions of <name>.". ASSERT_THAT in a void helper only leaves the helper, so the
// calling test still runs after a failed write.
void PutSkill(const TempDir& dir, const std::string& name, const std::string& description) {
  ASSERT_THAT(base::MakeDirs(dir.Join(name)), IsOk());
  ASSERT_THAT(base::WriteFileAtomic(dir.Join(name + "/SKILL.md"),
                                    "---\nname: " + name + "\ndescription: " + description +
                                        "\n---\nInstructions of " + name + ".\n"),
              IsOk());
}

// Empty options give exactly these ten built-ins in this order. With no skill source at all, the
// skills prompt is the empty string, not the "no skills" text.
TEST(CreateToolkit, NothingSetGivesTheBuiltinTools) {
  auto toolkit = CreateToolkit(base::Context::Background(), {});
  ASSERT_THAT(toolkit, IsOk());
  EXPECT_THAT(Order(**toolkit), ElementsAre("bash", "read", "write", "edit", "grep", "glob",
                                            "webfetch", "question", "apply_patch", "todowrite"));
  EXPECT_EQ((*toolkit)->SkillsPrompt(), "");
}

// With builtins off, the skill tool comes first, ahead of the caller's tools, which keep their
// given order.
TEST(CreateToolkit, DaemonShapeOffersTheSkillToolFirstThenTheCallersTools) {
  TempDir dir;
  PutSkill(dir, "zum-skill", "Mail and calendar recipes");
  PutSkill(dir, "other", "Not enabled");
  // The filter names only "zum-skill" as true, so "other" stays out of the prompt even though its
  // folder was read.
  auto toolkit =
      CreateToolkit(base::Context::Background(), {.skill_dirs = {dir.path()},
                                                  .skills_filter = {{"zum-skill", true}},
                                                  .tools = {Named("machine"), Named("act")},
                                                  .builtins = false});
  ASSERT_THAT(toolkit, IsOk());
  EXPECT_THAT(Order(**toolkit), ElementsAre("skill", "machine", "act"));
  EXPECT_EQ((*toolkit)->SkillsPrompt(),
            "Skills provide specialized instructions and workflows for specific tasks.\n"
            "Use the skill tool to load a skill when a task matches its description.\n\n"
            "## Available Skills\n- **zum-skill**: Mail and calendar recipes");
  // Asking for a skill left out by the filter is not a call error: ExecuteCall succeeds, and its
  // output lists only the enabled skills.
  auto loaded = (*toolkit)->ExecuteCall(base::Context::Background(), "skill",
                                        Json{{"name", "other"}}, "c1", nullptr);
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ(loaded->output, "Skill \"other\" not found. Available skills: zum-skill");
}

TEST(CreateToolkit, SkillSourcesFilterAndDisabledNames) {
  LogCapture log;
  TempDir dir;
  PutSkill(dir, "a", "A");
  PutSkill(dir, "b", "B");
  PutSkill(dir, "c", "C");
  // Three folder skills plus one provided skill "p". The filter turns b and c off, and the
  // disabled list turns a and c off, so only p is left.
  ToolkitOptions options{
      .skill_dirs = {dir.path()},
      .skill_provider = [](const base::Context&) -> base::Result<std::vector<SkillDef>> {
        return std::vector<SkillDef>{{.name = "p", .description = "Provided"}};
      },
      .skills_filter = {{"b", false}, {"c", false}},
      .disabled_skills = {"a", "c"},
  };
  auto toolkit = CreateToolkit(base::Context::Background(), options);
  ASSERT_THAT(toolkit, IsOk());
  // "a" is switched off by the disabled list; "c" stays off, as the filter already names it.
  EXPECT_EQ((*toolkit)->SkillsPrompt(),
            "Skills provide specialized instructions and workflows for specific tasks.\n"
            "Use the skill tool to load a skill when a task matches its description.\n\n"
            "## Available Skills\n- **p**: Provided");

  // A filter naming a disabled skill keeps it on.
  options.skills_filter = {{"a", true}};
  // The disabled list still names "a", yet it appears, so an explicit true in skills_filter
  // outranks disabled_skills.
  auto allowed = CreateToolkit(base::Context::Background(), options);
  ASSERT_THAT(allowed, IsOk());
  EXPECT_THAT((*allowed)->SkillsPrompt(), HasSubstr("- **a**: A"));

  // A failing provider is logged; the folders still count.
  options.skill_provider = [](const base::Context&) -> base::Result<std::vector<SkillDef>> {
    // The provider's error does not fail CreateToolkit; it only becomes the log line checked
    // below.
    return base::Error("provider down");
  };
  // Clearing both lists lets every folder skill back in, so "c" showing up proves the folders were
  // still read after the provider failed.
  options.skills_filter = {};
  options.disabled_skills = {};
  auto without = CreateToolkit(base::Context::Background(), options);
  ASSERT_THAT(without, IsOk());
  EXPECT_THAT((*without)->SkillsPrompt(), HasSubstr("- **c**: C"));
  EXPECT_THAT(log.Lines(), ::testing::Contains("[quorvex] skill provider failed: provider down"));
}

// A given but empty skill folder still adds the skill tool, and the prompt becomes the fixed "No
// skills are currently available." text instead of "".
TEST(CreateToolkit, EmptySkillFolderStillOffersTheTool) {
  TempDir dir;
  auto toolkit =
      CreateToolkit(base::Context::Background(), {.skill_dirs = {dir.path()}, .builtins = false});
  ASSERT_THAT(toolkit, IsOk());
  EXPECT_THAT(Order(**toolkit), ElementsAre("skill"));
  EXPECT_EQ((*toolkit)->SkillsPrompt(), "No skills are currently available.");
}

TEST(CreateToolkit, ClashesKeepTheFirstAndExclusionsAreSilent) {
  LogCapture log;
  TempDir dir;
  PutSkill(dir, "s", "S");
  // Caller tools, in order: machine, skill (clashes with the folder-backed skill tool), gone and
  // act (both excluded), and machine again (a duplicate). The expected result is skill, machine.
  auto toolkit = CreateToolkit(
      base::Context::Background(),
      {.skill_dirs = {dir.path()},
       .exclude_tools = {"gone", "act"},
       .tools = {Named("machine"), Named("skill"), Named("gone"), Named("machine"), Named("act")},
       .builtins = false});
  ASSERT_THAT(toolkit, IsOk());
  EXPECT_THAT(Order(**toolkit), ElementsAre("skill", "machine"));
  // The kept "skill" is the folder-backed tool with source "skill", not the caller's
  // Named("skill") whose source is empty, so the skill tool is registered before the caller's
  // tools.
  EXPECT_EQ((*toolkit)->Get("skill")->source, "skill");
  // Only the two clashes are logged, in the order they were met. ElementsAre also proves that
  // dropping "gone" and "act" by exclusion wrote nothing.
  EXPECT_THAT(log.Lines(),
              ElementsAre("[quorvex] duplicate tool name \"skill\" — keeping first",
                          "[quorvex] duplicate tool name \"machine\" — keeping first"));
}

TEST(CreateToolkit, RelayToolsMayNotTakeBuiltinNames) {
  const std::string kCollision =
      "quorvex: relay tool name collides with a built-in tool: [read todowrite] — rename the "
      "relay tool (the guard applies even with builtins disabled, so a future builtin cannot "
      "capture a declaration-only tool)";
  auto toolkit = CreateToolkit(base::Context::Background(),
                               {.tools = {Named("todowrite", "relay"), Named("read", "relay"),
                                          Named("ask_host", "relay"), Named("bash")},
                                .builtins = false});
  EXPECT_THAT(toolkit, ErrorIs(kCollision));
  // Built-in names are accepted here because neither tool's source is "relay": one is empty and
  // one is "builtin".
  EXPECT_THAT(checkRelayCollisions({Named("read"), Named("bash", "builtin")}), IsOk());
  // An excluded relay tool still collides: the guard runs before exclusions.
  EXPECT_FALSE(CreateToolkit(base::Context::Background(),
                             {.exclude_tools = {"read"}, .tools = {Named("read", "relay")}})
                   .ok());
}

TEST(CreateToolkit, AgentsFromOptionsAndTheMcpObject) {
  LogCapture log;
  // Agent entries: "on" is plain, "off" has enabled false, "gone" has disabled true, and
  // "cardless" has no card. "builtins": false in this object turns the built-ins off even though
  // the options leave them on.
  Json mcp = {{"agents",
               {{"on", {{"card", "http://127.0.0.1:9/on"}}},
                {"off", {{"card", "http://127.0.0.1:9/off"}, {"enabled", false}}},
                {"gone", {{"card", "http://127.0.0.1:9/gone"}, {"disabled", true}}},
                {"cardless", {{"timeout", 5}}}}},
              {"builtins", false}};
  // The agent from the options is tried before those in the MCP object, as the log order below
  // shows.
  auto toolkit = CreateToolkit(base::Context::Background(),
                               {.mcp = mcp, .agents = {Agent{.card = "http://127.0.0.1:9/first"}}});
  ASSERT_THAT(toolkit, IsOk());
  // Both card fetches fail, so neither adds a tool, and with built-ins off the list is empty.
  EXPECT_TRUE((*toolkit)->Tools().empty());
  // Only A2A agent lines are kept, so other log output does not upset the check. It shows "off",
  // "gone" and "cardless" are skipped without any agent line.
  std::vector<std::string> agent_lines;
  for (const std::string& line : log.Lines()) {
    if (line.starts_with("[quorvex] A2A agent")) agent_lines.push_back(line);
  }
  EXPECT_THAT(agent_lines,
              ElementsAre(StartsWith("[quorvex] A2A agent \"http://127.0.0.1:9/first\" failed: "
                                     "Get \"http://127.0.0.1:9/first\": "),
                          StartsWith("[quorvex] A2A agent \"http://127.0.0.1:9/on\" failed: "
                                     "Get \"http://127.0.0.1:9/on\": ")));
}

// A configuration file alone switches on media and remote agents; a source that cannot be used
// is logged and the rest stay.
TEST(CreateToolkit, ConfigurationFileSectionsAddMediaAndAgentTools) {
  // The fake service serves three things: a card with an empty skill list, a card whose RPC url
  // points back at the service with one skill "plan", and an image endpoint answering with a URL.
  testing_vesk::FakeService svc;
  svc.Serve("/lonely.json", {{"name", "Lonely"}, {"skills", Json::array()}});
  svc.Serve("/helper.json", {{"name", "Helper"},
                             {"url", svc.url() + "/rpc"},
                             {"skills", {{{"id", "plan"}, {"description", "Plans."}}}}});
  svc.Serve("/v1/images", {{"url", "http://cdn.test/x.png"}});
  // The media section declares one verb "image": it maps the call argument "prompt", starts at
  // baseUrl + "/images", and reads the result from the "url" field. The a2a and mcpServer sections
  // are handed back through A2A() and MCPServer().
  const Json config = {{"mcpServers", Json::object()},
                       {"agents",
                        {{"helper", {{"card", svc.url() + "/helper.json"}}},
                         {"lonely", {{"card", svc.url() + "/lonely.json"}}},
                         {"broken", {{"card", "not a url"}}}}},
                       {"media",
                        {{{"baseUrl", svc.url() + "/v1"},
                          {"verbs",
                           {{"image",
                             {{"kind", "image"},
                              {"start", {{"path", "/images"}}},
                              {"args", {{"prompt", "prompt"}}},
                              {"resultPath", "url"}}}}}}}},
                       {"builtins", false},
                       {"a2a", {{"name", "Vesk"}, {"provider", {{"organization", "Us"}}}}},
                       {"mcpServer", {{"name", "vesk-tools"}, {"tools", {"generate_image"}}}}};
  TempDir dir;
  // The configuration reaches CreateToolkit only as a file path, through McpPath below.
  ASSERT_THAT(base::WriteFileAtomic(dir.Join("mcp.json"), base::Marshal(config), 0600), IsOk());

  LogCapture log;
  auto toolkit = CreateToolkit(base::Context::Background(),
                               {.mcp = McpPath{dir.Join("mcp.json")}, .tools = {Named("mine")}});
  ASSERT_THAT(toolkit, IsOk());
  // The helper's skill "plan" becomes "Helper_plan" (card name, underscore, skill id), and the
  // media verb "image" becomes "generate_image". The caller's tools come last. "lonely" adds no
  // tool and "broken" fails; both are only logged.
  EXPECT_THAT(Order(**toolkit), ElementsAre("Helper_plan", "generate_image", "mine"));
  EXPECT_EQ((*toolkit)->A2A().name, "Vesk");
  EXPECT_EQ((*toolkit)->A2A().provider->organization, "Us");
  EXPECT_EQ((*toolkit)->MCPServer().tools, std::vector<std::string>{"generate_image"});
  EXPECT_THAT(log.Lines(), testing::Contains("[quorvex] A2A agent \"" + svc.url() +
                                             "/lonely.json\" offers no skills"));
  EXPECT_THAT(log.Lines(),
              testing::Contains(StartsWith("[quorvex] A2A agent \"not a url\" failed: ")));
  // The call is answered by the fake /v1/images endpoint, and the tool reports the value found at
  // resultPath "url".
  auto image = (*toolkit)->ExecuteCall(base::Context::Background(), "generate_image",
                                       {{"prompt", "p"}}, "c1", nullptr);
  ASSERT_THAT(image, IsOk());
  EXPECT_EQ(image->output, "image ready: http://cdn.test/x.png");

  // A generator given in the options wins over the section; a section that is not a list of
  // styles is logged and left out.
  auto given = Media::New({});
  ASSERT_THAT(given, IsOk());
  auto quiet = CreateToolkit(
      base::Context::Background(),
      {.mcp = Json{{"media", config["media"]}, {"builtins", false}}, .media = *given});
  // No tools appear, so the section's image verb was not used once a generator was given in the
  // options.
  ASSERT_THAT(quiet, IsOk());
  EXPECT_TRUE((*quiet)->Tools().empty());
  // Here "media" is an object rather than a list, so the section is logged and skipped while
  // CreateToolkit still succeeds.
  auto wrong =
      CreateToolkit(base::Context::Background(),
                    {.mcp = McpBytes{R"({"media": {"baseUrl": "x"}, "builtins": false})"}});
  ASSERT_THAT(wrong, IsOk());
  EXPECT_TRUE((*wrong)->Tools().empty());
  EXPECT_THAT(log.Lines(), testing::Contains(StartsWith("[quorvex] media section ignored: ")));
}

TEST(CreateToolkit, RecordsReadFromTheMcpObject) {
  // The camelCase key pollEvery fills poll_every, and the absent "disabled" stays nullopt, so an
  // unset value can be told apart from false.
  auto agents = base::Unmarshal<AgentsConfig>(
      R"({"x": {"card": "c", "headers": {"A": "1"}, "timeout": 1000, "pollEvery": 50,
               "enabled": true}})");
  ASSERT_THAT(agents, IsOk());
  const AgentConfig& x = agents->at("x");
  EXPECT_EQ(x.card, "c");
  EXPECT_EQ(x.headers.at("A"), "1");
  EXPECT_EQ(x.timeout, 1000);
  EXPECT_EQ(x.poll_every, 50);
  EXPECT_EQ(x.enabled, true);
  EXPECT_FALSE(x.disabled.has_value());
  // Serializing through OrderedJson leaves out unset fields, so each record keeps only the keys
  // that were set: card; name and provider.url; tools.
  EXPECT_EQ(base::Marshal(OrderedJson(Agent{.card = "c"})), R"({"card":"c"})");
  EXPECT_EQ(base::Marshal(OrderedJson(A2AConfig{.name = "n", .provider = A2AProvider{.url = "u"}})),
            R"({"name":"n","provider":{"url":"u"}})");
  EXPECT_EQ(base::Marshal(OrderedJson(MCPServeConfig{.tools = {"a"}})), R"({"tools":["a"]})");
}

// The skills prompt reaches the model as part of the system message, and the model can load a
// skill through the tool.
TEST(CreateToolkit, ClientSendsTheSkillsPromptAndRunsTheSkillTool) {
  TempDir dir;
  PutSkill(dir, "zum-skill", "Mail recipes");
  auto toolkit =
      CreateToolkit(base::Context::Background(), {.skill_dirs = {dir.path()}, .builtins = false});
  ASSERT_THAT(toolkit, IsOk());

  testing_quorvex::FakeProvider provider;
  provider.Push(testing_quorvex::JsonReply(testing_quorvex::ToolCompletion(
      {{.id = "c1", .name = "skill", .args = R"({"name":"zum-skill"})"}})));
  provider.Push(testing_quorvex::JsonReply(testing_quorvex::TextCompletion("done")));
  // The client has its own system prompt; the toolkit's skills prompt is added after it, separated
  // by a blank line.
  Client client = CreateClient(
      {.base_url = provider.BaseURL(), .model = "m", .api_key = "k", .system_prompt = "Be brief."});
  auto result = client.Run(base::Context::Background(), "hi", *toolkit);
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->text, "done");

  std::vector<Json> bodies = provider.Bodies();
  // One request answered by the skill tool call, then one answered by the text "done".
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["messages"][0]["role"], "system");
  EXPECT_EQ(bodies[0]["messages"][0]["content"],
            "Be brief.\n\nSkills provide specialized instructions and workflows for specific "
            "tasks.\nUse the skill tool to load a skill when a task matches its description.\n\n"
            "## Available Skills\n- **zum-skill**: Mail recipes");
  // The skill tool is the first tool definition offered to the model.
  EXPECT_EQ(bodies[0]["tools"][0]["function"]["name"], "skill");
  // Second request's messages: system, user, the assistant's tool call, then at index 3 the tool
  // result. That result holds a "# Skill:" heading followed by the SKILL.md body.
  const Json& tool_message = bodies[1]["messages"][3];
  EXPECT_EQ(tool_message["role"], "tool");
  EXPECT_THAT(tool_message["content"].get<std::string>(),
              HasSubstr("# Skill: zum-skill\n\nInstructions of zum-skill."));
}

}  // namespace
}  // namespace quorvex
