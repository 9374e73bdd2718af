// MCP servers as toolkit tools: the configuration's forms and errors, tool naming, filtering,
// result conversion and elicitation mapping, and loading real child processes (the fake server
// of tests/fakes/mcp-server) that behave or misbehave side by side.
#include "quorvex/mcp_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "quorvex/toolkit_assembly.h"
#include "testing/aimock.h"
#include "testing/eventually.h"
#include "testing/fake_programs.h"
#include "testing/log_capture.h"
#include "testing/matchers.h"
#include "testing/procs.h"
#include "testing/regex.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace quorvex {
namespace {

using base::Json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing_vesk::ErrorIs;
using testing_vesk::IsOk;
using testing_vesk::LogCapture;

// The stand-in MCP server: the script on POSIX systems, and on Windows, which cannot run it, its
// compiled twin (tests/fakes/fake_program.cc) copied as mcp-server.exe.
std::string FakeServer() {
#ifdef _WIN32
  // A function-local static, so the compiled twin is copied once, on the first call, and every
  // later call gets the same path.
  static const testing_vesk::FakeProgram server("mcp-server");
  return server.path();
#else
  // On POSIX the script in the source tree is run directly, so no copy is needed.
  return testing_vesk::SourceDir() + "/tests/fakes/mcp-server";
#endif
}

// Keeps the order of `tools`, so tests that skip sorting also check the order the tools are
// offered in.
std::vector<std::string> Names(const std::vector<Tool>& tools) {
  std::vector<std::string> names;
  for (const Tool& t : tools) names.push_back(t.name);
  return names;
}

// Each case maps server names to the full command vector. `args` are appended after the command,
// so {"command": "p", "args": ["1","2"]} yields {"p","1","2"}, and a remote entry ends up with an
// empty vector.
TEST(ParseMcpConfig, FormsAndChoiceOfTheServersMap) {
  struct Case {
    std::string json;
    std::map<std::string, std::vector<std::string>> want;  // server name to command
  };
  const std::vector<Case> cases = {
      // `mcpServers` wins over entries at the top level.
      {R"({"mcpServers": {"a": {"command": "x"}}, "b": {"command": "y"}})", {{"a", {"x"}}}},
      {R"({"servers": {"s": {"command": ["p", "q"]}}})", {{"s", {"p", "q"}}}},
      {R"({"mcp": {"m": {"command": "p", "args": ["1", "2"]}}})", {{"m", {"p", "1", "2"}}}},
      // Without those keys the whole object less the toolkit's sections is the map.
      {R"({"builtins": false, "only": {"command": "p"}})", {{"only", {"p"}}}},
      {R"({"agents": {}, "a2a": {}, "mcpServer": {}})", {}},
      // A remote server ignores `args`, whatever their form.
      {R"({"r": {"url": "http://127.0.0.1:1/mcp", "args": 5}})", {{"r", {}}}},
      {R"({"n": {"command": null, "args": null}})", {{"n", {}}}},
  };
  // std::map compares by key, so the order in which the servers are parsed does not matter, only
  // which ones are present.
  for (const Case& c : cases) {
    auto parsed = ParseMcpConfig(McpBytes{c.json});
    ASSERT_THAT(parsed, IsOk()) << c.json;
    std::map<std::string, std::vector<std::string>> got;
    // Only `command` is compared here; the other fields of the server entry are checked in later
    // tests.
    for (const auto& [name, server] : *parsed) got[name] = server.command;
    EXPECT_EQ(got, c.want) << c.json;
  }
  // The same from a decoded object and from a file; a parsed map is used as it is.
  auto object = ParseMcpConfig(Json{{"mcpServers", {{"a", {{"command", "x"}}}}}});
  // The decoded-object form is checked as well, with the same `mcpServers` choice as the bytes
  // form.
  ASSERT_THAT(object, IsOk());
  EXPECT_EQ(object->at("a").command, std::vector<std::string>{"x"});
  // The file is written atomically into a temporary directory that is removed when `dir` goes out
  // of scope.
  testing_vesk::TempDir dir;
  ASSERT_THAT(base::WriteFileAtomic(dir.Join("mcp.json"), R"({"f": {"url": "http://h/"}})"),
              IsOk());
  auto file = ParseMcpConfig(McpPath{dir.Join("mcp.json")});
  ASSERT_THAT(file, IsOk());
  // The entry has a `url` and no command, so it counts as remote.
  EXPECT_TRUE(file->at("f").IsRemote());
  // An already parsed McpConfig is accepted without checks; its `type = "local"` entry with no
  // command still passes here and fails only at load time.
  auto given = ParseMcpConfig(McpConfig{{"g", ServerConfig{.type = "local"}}});
  ASSERT_THAT(given, IsOk());
  EXPECT_EQ(given->count("g"), 1u);
}

// Each error names the section or server and then the field. Only the prefix is matched, because
// some messages end with the JSON parser's own wording.
TEST(ParseMcpConfig, Errors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "parse mcp config: "},
      {R"({"mcpServers": [1]})", "parse mcp config \"mcpServers\": "},
      {R"({"s": {"command": ""}})", "mcp server \"s\": invalid command: empty string"},
      {R"({"s": {"command": []}})", "mcp server \"s\": invalid command: empty array"},
      {R"({"s": {"command": ["a", 1]}})",
       "mcp server \"s\": invalid command: array elements must be strings"},
      {R"({"s": {"command": 7}})",
       "mcp server \"s\": invalid command: must be a string or an array of strings"},
      {R"({"s": {"command": "a", "args": "b"}})",
       "mcp server \"s\": invalid args: must be an array of strings"},
      {R"({"s": {"command": "a", "args": [true]}})",
       "mcp server \"s\": invalid args: elements must be strings"},
      {R"({"s": {"timeout": "soon"}})", "mcp server \"s\": "},
  };
  // StartsWith rather than equality lets the parser-specific tail vary without breaking the test.
  for (const auto& [json, want] : cases) {
    auto parsed = ParseMcpConfig(McpBytes{json});
    ASSERT_FALSE(parsed.ok()) << json;
    EXPECT_THAT(parsed.error().Text(), ::testing::StartsWith(want)) << json;
  }
  // A missing file fails with the read prefix instead of a parse error.
  EXPECT_THAT(ParseMcpConfig(McpPath{"/no/such/mcp.json"}).error().Text(),
              ::testing::StartsWith("read mcp config: "));
  // A default-constructed McpSetting holds none of the accepted forms, and the message reports it
  // as `<nil>`.
  EXPECT_THAT(ParseMcpConfig(McpSetting{}), ErrorIs("unsupported mcp config type: <nil>"));
}

// Each byte that is not a letter, digit, `_` or `-` becomes `_`. Server and tool are joined with
// `_`, and the result never exceeds 64 characters.
TEST(McpToolName, CharactersAndLength) {
  EXPECT_EQ(McpToolName("my server", "read.file"), "my_server_read_file");
  EXPECT_EQ(McpToolName("gh", "get-issue_2"), "gh_get-issue_2");
  // "é" is two UTF-8 bytes, so it becomes "__". The separator adds a third `_`, and "a/b" becomes
  // "a_b".
  EXPECT_EQ(McpToolName("é", "a/b"), "___a_b");  // two bytes of UTF-8, two replacements
  // "server_" plus 80 characters is 87, which is over the limit, so this name is shortened to
  // exactly 64.
  const std::string long_name = McpToolName("server", std::string(80, 't'));
  EXPECT_EQ(long_name.size(), 64u);
  EXPECT_TRUE(long_name.starts_with("server_ttt"));
  // Stable, and different for names that share the first 55 characters.
  EXPECT_EQ(long_name, McpToolName("server", std::string(80, 't')));
  // The two tool names differ only in their last character, which lies past the kept prefix. They
  // still give different results, so the shortened name must reflect the whole original name.
  EXPECT_NE(long_name, McpToolName("server", std::string(79, 't') + "u"));
}

TEST(ExpandEnvHeaders, ReplacesVariableReferences) {
  // ScopedEnv restores the previous value when the test ends. Passing nullopt makes sure the
  // second variable is unset even if the outer environment defines it.
  testing_vesk::ScopedEnv token("MCP_TEST_TOKEN", "s3cret");
  testing_vesk::ScopedEnv unset("MCP_TEST_UNSET", std::nullopt);
  // Only the `${NAME}` form is expanded. A bare `$NAME`, an unclosed `${` and an empty `${}` are
  // all left as they are.
  auto got = ExpandEnvHeaders({{"Authorization", "Bearer ${MCP_TEST_TOKEN}"},
                               {"X-Empty", "[${MCP_TEST_UNSET}]"},
                               {"X-Literal", "$MCP_TEST_TOKEN ${not closed ${}"}});
  EXPECT_EQ(got.at("Authorization"), "Bearer s3cret");
  // An unset variable expands to an empty string rather than staying as the literal reference.
  EXPECT_EQ(got.at("X-Empty"), "[]");
  EXPECT_EQ(got.at("X-Literal"), "$MCP_TEST_TOKEN ${not closed ${}");
}

TEST(Elicitation, RequestsAndAnswers) {
  // Form mode, the default, becomes an "input" request, and the requested schema is placed under
  // `data.schema`.
  Request input =
      ElicitationToRequest({{"message", "Your name?"}, {"requestedSchema", {{"type", "object"}}}});
  EXPECT_EQ(input.kind, "input");
  EXPECT_EQ(input.prompt, "Your name?");
  EXPECT_EQ(input.data, Json({{"schema", {{"type", "object"}}}}));
  EXPECT_THAT(input.id, testing_vesk::FullyMatches("elc-[0-9a-z]+-[0-9]+"));
  // URL mode becomes an "authorization" request that carries the URL and no data.
  Request url = ElicitationToRequest(
      {{"message", "Log in"}, {"mode", "url"}, {"url", "https://example.test/login"}});
  EXPECT_EQ(url.kind, "authorization");
  EXPECT_EQ(url.url, "https://example.test/login");
  EXPECT_TRUE(url.data.is_null());
  // Even empty parameters get an id, and it differs from the earlier one, so ids are unique per
  // call rather than derived from the contents.
  EXPECT_NE(ElicitationToRequest({}).id, input.id);

  struct Case {
    Answer answer;
    Json want;
  };
  // `ok` maps to "accept" with the answer's data as content, or an empty object when there is
  // none. A "declined" reason maps to "decline", and "timeout" maps to "cancel".
  const std::vector<Case> cases = {
      {{.ok = true, .data = {{"name", "Ada"}}},
       {{"action", "accept"}, {"content", {{"name", "Ada"}}}}},
      {{.ok = true}, {{"action", "accept"}, {"content", Json::object()}}},
      {{.ok = false, .reason = "declined"}, {{"action", "decline"}}},
      {{.ok = false, .reason = "timeout"}, {{"action", "cancel"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(ElicitationResult(c.answer), c.want) << c.want;
}

// Text items are joined with newlines, and a text resource contributes its embedded text. Images
// become parts, with a short description in the output. `structuredContent` replaces the text
// output with its compact JSON. An error with no usable text falls back to a fixed message.
TEST(McpToolResult, TextPartsStructuredAndErrors) {
  // The base64 data is 12 characters with one pad character, which is 8 bytes; the expected "8
  // bytes" output comes from that.
  const std::string image = R"({"type": "image", "mimeType": "image/png", "data": "iVBORw0KGgo="})";
  struct Case {
    std::string result;
    std::string output;
    bool is_error;
    size_t parts;
  };
  const std::vector<Case> cases = {
      {R"({"content": [{"type": "text", "text": "one"}, {"type": "text", "text": "two"}]})",
       "one\ntwo", false, 0},
      {R"({"content": [{"type": "resource",
                        "resource": {"uri": "file:///a.txt", "text": "embedded"}}]})",
       "embedded", false, 0},
      {R"({"content": [)" + image + "]}", "image (image/png, 8 bytes)", false, 1},
      {R"({"content": [{"type": "text", "text": "ignored"}], "structuredContent": {"n": 1}})",
       R"({"n":1})", false, 0},
      {R"({"isError": true, "content": [{"type": "text", "text": "bad"},
                                        {"type": "text", "text": " "}, )" +
           image + "]}",
       "bad", true, 1},
      {R"({"isError": true, "content": []})", "MCP tool returned an error", true, 0},
  };
  for (const Case& c : cases) {
    ToolResult r = McpToolResult(Json::parse(c.result));
    EXPECT_EQ(r.output, c.output) << c.result;
    EXPECT_EQ(r.is_error, c.is_error) << c.result;
    EXPECT_EQ(r.parts.size(), c.parts) << c.result;
  }
  // Only binary or linked content becomes a part. A resource link keeps its URL and name, and a
  // blob resource carries its data with the URI as its name. Plain text yields no part.
  auto parts = McpContentParts(Json::parse(R"([
      {"type": "audio", "mimeType": "audio/wav", "data": "UklG"},
      {"type": "resource_link", "uri": "https://h/r.pdf", "name": "r.pdf",
       "mimeType": "application/pdf"},
      {"type": "resource", "resource": {"uri": "file:///b.bin", "mimeType": "application/zip",
                                        "blob": "UEs="}},
      {"type": "text", "text": "no part"}])"));
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], (ContentPart{.type = "audio", .mime_type = "audio/wav", .data = "UklG"}));
  EXPECT_EQ(parts[1], (ContentPart{.type = "file",
                                   .mime_type = "application/pdf",
                                   .url = "https://h/r.pdf",
                                   .name = "r.pdf"}));
  EXPECT_EQ(parts[2], (ContentPart{.type = "file",
                                   .mime_type = "application/zip",
                                   .data = "UEs=",
                                   .name = "file:///b.bin"}));
}

// A server entry running the fake in `mode`.
Json Fake(std::string_view mode, int64_t timeout_ms = 0) {
  // `args` is a one-element array naming the fake's behaviour. A timeout is set only when
  // positive, so the default of zero leaves the server's own default in place.
  Json entry = {{"command", FakeServer()}, {"args", {mode}}};
  if (timeout_ms > 0) entry["timeout"] = timeout_ms;
  return entry;
}

// A default ToolContext is enough for these tools.
base::Result<ToolResult> CallTool(const Tool& tool, const Json& args) {
  ToolContext tc;
  return tool.execute(args, tc);
}

// A `tools` map that contains any `true` entry acts as an allow-list. One with only `false`
// entries removes just those tools. `enabled: false` and `disabled: true` both leave a server
// disabled and without tools.
TEST(LoadMcp, FiltersNamesAndCallsAServer) {
  LogCapture log;
  Json allow = Fake("ok");
  // "x" names no tool on the fake, which is expected to produce a log line rather than an error.
  allow["tools"] = {{"echo", true}, {"read.file", true}, {"x", true}, {"a", false}};
  Json deny = Fake("ok");
  deny["tools"] = {{"a", false}};
  Json off = Fake("ok");
  off["enabled"] = false;
  Json gone = Fake("ok");
  gone["disabled"] = true;
  std::vector<std::pair<std::string, McpStatus>> settled;
  auto source = LoadMcpWithOptions(
      base::Context::Background(),
      Json{{"mcpServers", {{"my server", allow}, {"deny", deny}, {"off", off}, {"gone", gone}}}},
      {.on_server = [&](const McpServerResult& r) { settled.emplace_back(r.name, r.status); }});
  ASSERT_THAT(source, IsOk());
  auto names = Names((*source)->tools);
  // Tools from the different servers are sorted, so the check does not depend on the order the
  // servers settle in.
  std::sort(names.begin(), names.end());
  // The "deny" server keeps everything but `a`. From that, the fake in "ok" mode offers a, b, echo
  // and read.file.
  EXPECT_THAT(names, ElementsAre("deny_b", "deny_echo", "deny_read_file", "my_server_echo",
                                 "my_server_read_file"));
  EXPECT_THAT(log.Lines(),
              Contains("[quorvex] server \"my server\" tools filter name \"x\" matched no tool"));
  const auto status = (*source)->Status();
  EXPECT_EQ(status.at("off"), McpStatus::kDisabled);
  EXPECT_EQ(status.at("gone"), McpStatus::kDisabled);
  EXPECT_EQ(status.at("deny"), McpStatus::kConnected);
  EXPECT_EQ(settled.size(), 4u);

  for (const Tool& t : (*source)->tools) {
    if (t.name != "my_server_echo") continue;
    EXPECT_EQ(t.input_schema, Json::parse(R"({"type": "object", "additionalProperties": false,
        "properties": {"message": {"type": "string"}}, "required": ["message"]})"));
    EXPECT_FALSE(t.hints.has_value());
    auto result = CallTool(t, {{"message", "hi"}});
    ASSERT_THAT(result, IsOk());
    EXPECT_EQ(result->output, "echo: hi");
    // The metadata carries the server's configured name, with its space, not the sanitised tool
    // prefix.
    EXPECT_EQ(result->metadata, Json({{"server", "my server"}}));
  }
  (*source)->Close();
  // Calls after closing are error results, never errors.
  auto late = CallTool((*source)->tools.front(), Json::object());
  // After Close the tool still returns a value, and the failure shows only through `is_error` and
  // a message mentioning "closed".
  ASSERT_THAT(late, IsOk());
  EXPECT_TRUE(late->is_error);
  EXPECT_THAT(late->output, HasSubstr("closed"));
}

// Each server is started independently, so one failure marks only that server as kFailed and logs
// its reason. Loading as a whole still succeeds, and "good" and "many" stay connected.
TEST(LoadMcp, MisbehavingServersFailAloneWithTheirReason) {
  LogCapture log;
  const Json servers = {
      {"good", Fake("ok")},    {"missing", {{"command", "/no/such/mcp-server"}}},
      {"exits", Fake("exit")}, {"garbage", Fake("garbage", 1500)},
      {"huge", Fake("huge")},  {"silent", Fake("silent", 1500)},
      {"many", Fake("many")},  {"nocommand", {{"type", "local"}}},
  };
  auto source = LoadMcpWithContext(base::Context::Background(), Json{{"mcpServers", servers}});
  ASSERT_THAT(source, IsOk());
  const auto status = (*source)->Status();
  EXPECT_EQ(status.at("good"), McpStatus::kConnected);
  EXPECT_EQ(status.at("many"), McpStatus::kConnected);
  for (const char* name : {"missing", "exits", "garbage", "huge", "silent", "nocommand"}) {
    EXPECT_EQ(status.at(name), McpStatus::kFailed) << name;
  }
  size_t many = 0;
  for (const Tool& t : (*source)->tools)
    if (t.name.starts_with("many_t")) ++many;
  // All 2000 tools of the "many" server are loaded, with none dropped.
  EXPECT_EQ(many, 2000u);

  // Returns the text after the server's failure prefix, or a sentinel, so that a missing log line
  // shows up in the assertion output.
  auto failure = [&](std::string_view name) -> std::string {
    const std::string head = "[quorvex] MCP server \"" + std::string(name) + "\" failed: ";
    for (const std::string& line : log.Lines()) {
      if (line.starts_with(head)) return line.substr(head.size());
    }
    return "(no log line)";
  };
  EXPECT_THAT(failure("missing"), HasSubstr("failed to start stdio transport: "));
  EXPECT_THAT(failure("missing"), HasSubstr("/no/such/mcp-server"));
  EXPECT_THAT(failure("exits"), HasSubstr("exit status 3"));
  EXPECT_THAT(failure("exits"), HasSubstr("mcp-server: cannot start"));
  EXPECT_THAT(failure("garbage"),
              ::testing::StartsWith("initialize: no answer within 1500ms; the server sent "));
  EXPECT_THAT(failure("garbage"),
              HasSubstr("not JSON-RPC messages, the first: jsonrpc: invalid JSON"));
  EXPECT_THAT(failure("huge"), HasSubstr("exceeds 16777216 bytes"));
  EXPECT_EQ(failure("silent"), "initialize: no answer within 1500ms");
  // A local entry with no command is rejected at load time, without any process being started.
  EXPECT_EQ(failure("nocommand"), "local server \"nocommand\" has no command");

  // The good server works while the others failed.
  for (const Tool& t : (*source)->tools) {
    if (t.name != "good_echo") continue;
    auto result = CallTool(t, {{"message", "still here"}});
    ASSERT_THAT(result, IsOk());
    EXPECT_EQ(result->output, "echo: still here");
  }
  (*source)->Close();
}

// The fake starts a helper in its own process group and writes the helper's pid to the file. Close
// must stop the whole group, so that the helper is gone too.
TEST(LoadMcp, ClosingStopsTheServersWholeProcessGroup) {
  testing_vesk::TempDir dir;
  const std::string pid_file = dir.Join("helper.pid");
  // The server leaves a helper of its own running in its group.
  const Json entry = {{"command", FakeServer()}, {"args", {"helper", pid_file}}};
  auto source =
      LoadMcpWithContext(base::Context::Background(), Json{{"mcpServers", {{"s", entry}}}});
  ASSERT_THAT(source, IsOk());
  ASSERT_EQ((*source)->Status().at("s"), McpStatus::kConnected);
  auto pid_text = base::ReadFile(pid_file);
  ASSERT_THAT(pid_text, IsOk());
  // atoi returns 0 for empty or non-numeric text, so the check that follows rejects a file that
  // was not written properly.
  const pid_t helper = std::atoi(pid_text->c_str());
  ASSERT_GT(helper, 0);
  ASSERT_TRUE(testing_vesk::Running(helper));
  (*source)->Close();
  // Eventually polls, because the process ends some time after Close returns.
  EXPECT_TRUE(testing_vesk::Eventually([&] { return !testing_vesk::Running(helper); }));
}

// A program that exits without closing its sessions leaves no server behind: the servers see
// their input end and exit.
TEST(LoadMcp, AProgramThatExitsWithoutClosingLeavesNoServer) {
  // The exiting child is a new process that runs this test from the top (a fork of this
  // threaded process could not start the client's threads under ThreadSanitizer), so it takes
  // the file the server writes its pid to from the environment this run set.
  constexpr char kPidFileVar[] = "MCP_TOOLS_TEST_SERVER_PID_FILE";
  // On the first run the variable is unset, so a temp dir is created and its path exported. The
  // re-run child then inherits the path, so both processes use the same pid file.
  const char* inherited = std::getenv(kPidFileVar);
  std::optional<testing_vesk::TempDir> dir;
  if (inherited == nullptr) dir.emplace();
  const std::string pid_file = inherited != nullptr ? inherited : dir->Join("server.pid");
  testing_vesk::ScopedEnv env(kPidFileVar, pid_file);
  const Json entry = {{"command", FakeServer()}, {"args", {"pid", pid_file}}};
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The "threadsafe" style re-runs the test binary for the statement. The child loads the server,
  // leaks the source on purpose and exits with 0 without closing anything.
  EXPECT_EXIT(
      {
        auto source =
            LoadMcpWithContext(base::Context::Background(), Json{{"mcpServers", {{"s", entry}}}});
        if (!source.ok() || (*source)->Status().at("s") != McpStatus::kConnected) std::exit(1);
        // Never closed nor destroyed, as in a program that forgets it.
        static auto* forgotten = new std::shared_ptr<McpSource>(*source);
        (void)forgotten;
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // Only the parent gets here. The server must end on its own once the child's exit closes its
  // input.
  auto pid_text = base::ReadFile(pid_file);
  ASSERT_THAT(pid_text, IsOk());
  const pid_t server = std::atoi(pid_text->c_str());
  ASSERT_GT(server, 0);
  EXPECT_TRUE(testing_vesk::Eventually([&] { return !testing_vesk::Running(server); }));
}

// MCP tools come before the given ones. A given tool whose name is already taken by an MCP tool is
// not listed a second time. `exclude_tools` removes fake_a and fake_b, and the `mcpServer` section
// names the served MCP server.
TEST(LoadMcp, AToolkitOffersMcpToolsFirstAndClosesThem) {
  auto toolkit =
      CreateToolkit(base::Context::Background(),
                    {.mcp = Json{{"mcpServers", {{"fake", Fake("ok")}}},
                                 {"mcpServer", {{"name", "served"}, {"tools", {"fake_echo"}}}}},
                     .exclude_tools = {"fake_a", "fake_b"},
                     .tools = {Tool{.name = "fake_echo"}, Tool{.name = "mine"}},
                     .builtins = false});
  ASSERT_THAT(toolkit, IsOk());
  EXPECT_THAT(Names((*toolkit)->Tools()), ElementsAre("fake_echo", "fake_read_file", "mine"));
  EXPECT_EQ((*toolkit)->MCPServer().name, "served");
  // The call reaches the MCP server's echo, not the given Tool of the same name, which has no
  // execute.
  auto echo = (*toolkit)->ExecuteCall(base::Context::Background(), "fake_echo",
                                      {{"message", "kit"}}, "c1", nullptr);
  ASSERT_THAT(echo, IsOk());
  EXPECT_EQ(echo->output, "echo: kit");
  (*toolkit)->Close();
  // A configuration error ends assembly.
  EXPECT_FALSE(CreateToolkit(base::Context::Background(),
                             {.mcp = McpBytes{R"({"s": {"command": 1}})"}, .builtins = false})
                   .ok());
}

}  // namespace
}  // namespace quorvex
