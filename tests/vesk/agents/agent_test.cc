#include "vesk/agents/agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/fs.h"
#include "base/http_server.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"
#include "vesk/agents/registry.h"
#include "vesk/core/records.h"

namespace vesk::agents {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_vesk::ErrorIs;
using testing_vesk::IsOk;

constexpr std::string_view kFull = R"(---
name: morning-brief
model: fast
skills: [zum-skill, notes]
tools: {shell: yes, max: 3, nested: {list: [1, "two", null]}}
memory:
  recall: true
context: [screen]
huddle:
  personas: [critic]
  when: always
triggers:
  - schedule: 30 8 * * 1-5
  - heartbeat: 1h30m
  - event:
      mail:
        from: billing*
  - event:
      window: Slack
  - hotkey: ctrl+alt+b
    channel: {kind: slack, room: general}
workflow: brief
approvals:
  before: [send_email]
gather:
  mail: is:unread
  calendar: today
colour: blue
---
Summarise what needs my attention today.
)";

TEST(Parse, ReadsEveryKeyOfTheDefinition) {
  auto parsed = Parse(kFull);
  ASSERT_THAT(parsed, IsOk());
  const Agent& a = *parsed;
  EXPECT_EQ(a.name, "morning-brief");
  EXPECT_EQ(a.model, "fast");
  EXPECT_THAT(a.skills, ElementsAre("zum-skill", "notes"));
  EXPECT_EQ(a.tools,
            base::Json::parse(R"({"shell":"yes","max":3,"nested":{"list":[1,"two",null]}})"));
  EXPECT_EQ(a.memory, base::Json::parse(R"({"recall":true})"));
  EXPECT_THAT(a.context, ElementsAre("screen"));
  EXPECT_THAT(a.huddle.personas, ElementsAre("critic"));
  EXPECT_EQ(a.huddle.when, "always");
  ASSERT_EQ(a.triggers.size(), 5u);
  EXPECT_EQ(a.triggers[0].schedule, "30 8 * * 1-5");
  EXPECT_TRUE(a.triggers[0].cron.has_value());
  EXPECT_EQ(a.triggers[1].heartbeat, std::chrono::minutes(90));
  EXPECT_TRUE(a.triggers[2].mail);
  EXPECT_EQ(a.triggers[2].mail_from, "billing*");
  EXPECT_EQ(a.triggers[3].window, "Slack");
  EXPECT_FALSE(a.triggers[3].mail);
  EXPECT_EQ(a.triggers[4].hotkey, "ctrl+alt+b");
  EXPECT_EQ(a.triggers[4].channel, base::Json::parse(R"({"kind":"slack","room":"general"})"));
  EXPECT_EQ(a.workflow, "brief");
  EXPECT_THAT(a.approvals.before, ElementsAre("send_email"));
  EXPECT_EQ(a.gather.mail, "is:unread");
  EXPECT_EQ(a.gather.calendar, "today");
  EXPECT_EQ(a.body, "Summarise what needs my attention today.");
  EXPECT_EQ(a.path, "");
}

TEST(Parse, ListsWithTheApiKeysAndNeverTheBody) {
  auto parsed = Parse(kFull);
  ASSERT_THAT(parsed, IsOk());
  parsed->path = "/data/agents/morning-brief/AGENT.md";
  EXPECT_EQ(core::Encode(*parsed),
            R"({"name":"morning-brief","model":"fast","skills":["zum-skill","notes"],)"
            R"("tools":{"max":3,"nested":{"list":[1,"two",null]},"shell":"yes"},)"
            R"("memory":{"recall":true},"context":["screen"],)"
            R"("huddle":{"personas":["critic"],"when":"always"},)"
            R"("triggers":[{"schedule":"30 8 * * 1-5"},{"heartbeat":5400000000000},)"
            R"({"mail_from":"billing*","mail":true},{"window":"Slack"},)"
            R"({"hotkey":"ctrl+alt+b","channel":{"kind":"slack","room":"general"}}],)"
            R"("workflow":"brief","approvals":{"before":["send_email"]},)"
            R"("gather":{"mail":"is:unread","calendar":"today"},)"
            R"("path":"/data/agents/morning-brief/AGENT.md"})");

  auto bare = Parse("---\nname: bare\n---\n");
  ASSERT_THAT(bare, IsOk());
  EXPECT_EQ(core::Encode(*bare), R"({"name":"bare","huddle":{},"approvals":{},"gather":{}})");
}

TEST(Parse, FileShapes) {
  struct Case {
    const char* name;
    std::string content;
    const char* want_name;
    const char* want_body;
  };
  const Case kCases[] = {
      {"byte-order mark", "\xEF\xBB\xBF---\nname: bom\n---\nHello", "bom", "Hello"},
      {"four dashes close", "---\nname: dashes\n---- ignored\nBody\n", "dashes", "Body"},
      {"rest of the closing line ignored", "---\nname: x\n--- trailing\n\n  Body  \n\n", "x",
       "Body"},
      {"CRLF line ends",
       "---\r\nname: crlf\r\ntriggers:\r\n  - heartbeat: 2h\r\n---\r\n"
       "Line one\r\nLine two\r\n",
       "crlf", "Line one\r\nLine two"},
      {"ends on the closing line", "---\nname: last\n---", "last", ""},
      {"unknown keys", "---\nname: u\ncolour: blue\nextra: {a: 1}\n---\nB", "u", "B"},
      {"quoted name", "---\nname: \"123\"\n---\n", "123", ""},
      {"plain number as name", "---\nname: 123\n---\n", "123", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto parsed = Parse(c.content);
    ASSERT_THAT(parsed, IsOk());
    EXPECT_EQ(parsed->name, c.want_name);
    EXPECT_EQ(parsed->body, c.want_body);
  }
}

TEST(Parse, MailTriggersWithoutASenderMatchAnyone) {
  const char* kTriggers[] = {
      "  - event: {mail: {}}\n",
      "  - event:\n      mail:\n",
      "  - event:\n      mail:\n        from: \"\"\n",
  };
  for (const char* triggers : kTriggers) {
    SCOPED_TRACE(triggers);
    auto parsed = Parse(std::string("---\nname: m\ntriggers:\n") + triggers + "---\n");
    ASSERT_THAT(parsed, IsOk());
    ASSERT_EQ(parsed->triggers.size(), 1u);
    EXPECT_TRUE(parsed->triggers[0].mail);
    EXPECT_EQ(parsed->triggers[0].mail_from, "*");
  }
}

TEST(Parse, RefusesBrokenDefinitions) {
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  };
  const auto with = [](std::string_view triggers) {
    return "---\nname: a\ntriggers:\n" + std::string(triggers) + "---\nBody\n";
  };
  const Case kCases[] = {
      {"no front matter", "name: a\n", "AGENT.md: missing front-matter"},
      {"blank first line", "\n---\nname: a\n---\n", "AGENT.md: missing front-matter"},
      {"empty file", "", "AGENT.md: missing front-matter"},
      {"no closing marker", "---\nname: a\nBody\n", "AGENT.md: unterminated front-matter"},
      {"no name", "---\nmodel: m\n---\nBody\n", "AGENT.md: name is required"},
      {"null name", "---\nname: ~\n---\n", "AGENT.md: name is required"},
      {"empty front matter", "---\n---\nBody\n", "AGENT.md: name is required"},
      {"name is a list", "---\nname: [a, b]\n---\n",
       "AGENT.md: yaml: line 2: cannot unmarshal !!seq into string"},
      {"skills is text", "---\nname: a\nskills: notes\n---\n",
       "AGENT.md: yaml: line 3: cannot unmarshal !!str `notes` into []string"},
      {"key given twice", "---\nname: a\nname: b\n---\n",
       "AGENT.md: yaml: line 3: mapping key \"name\" already defined at line 2"},
      {"not a mapping", "---\n- a\n- b\n---\n",
       "AGENT.md: yaml: line 2: cannot unmarshal !!seq into Agent"},
      {"heartbeat 0s", with("  - heartbeat: 0s\n"), "AGENT.md: heartbeat \"0s\": invalid duration"},
      {"heartbeat -1h", with("  - heartbeat: -1h\n"),
       "AGENT.md: heartbeat \"-1h\": invalid duration"},
      {"heartbeat word", with("  - heartbeat: hourly\n"),
       "AGENT.md: heartbeat \"hourly\": invalid duration"},
      {"heartbeat without unit", with("  - heartbeat: 30\n"),
       "AGENT.md: heartbeat \"30\": invalid duration"},
      {"step 0", with("  - schedule: \"*/0 * * * *\"\n"),
       "AGENT.md: schedule \"*/0 * * * *\": bad step"},
      {"minute 60", with("  - schedule: 60 * * * *\n"),
       "AGENT.md: schedule \"60 * * * *\": field \"60\" out of range"},
      {"day name", with("  - schedule: 0 9 * * MON\n"),
       "AGENT.md: schedule \"0 9 * * MON\": bad field \"MON\""},
      {"four fields", with("  - schedule: 0 9 * *\n"),
       "AGENT.md: schedule \"0 9 * *\": want 5 fields"},
      {"trigger is text", with("  - daily\n"),
       "AGENT.md: yaml: line 4: cannot unmarshal !!str `daily` into Trigger"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(Parse(c.content), ErrorIs(c.want));
  }

  auto broken = Parse("---\nname: [a\n---\n");
  EXPECT_THAT(broken.ok() ? "" : broken.error().Text(), StartsWith("AGENT.md: yaml: line "));
}

TEST(Parse, ScheduleThatNeverMatchesLoads) {
  auto parsed = Parse("---\nname: never\ntriggers:\n  - schedule: 0 0 31 2 *\n---\n");
  ASSERT_THAT(parsed, IsOk());
  ASSERT_TRUE(parsed->triggers[0].cron.has_value());
}

// An agents folder with good, broken and ignored files.
class LoadDirTest : public ::testing::Test {
 protected:
  void Put(const std::string& relative, std::string_view content) {
    const std::string path = dir_.Join(relative);
    ASSERT_THAT(base::MakeDirs(path.substr(0, path.rfind('/'))), IsOk());
    ASSERT_THAT(base::WriteFileAtomic(path, content), IsOk());
  }
  std::string Path(const std::string& relative) const { return dir_.Join(relative); }

  testing_vesk::TempDir dir_;
};

TEST_F(LoadDirTest, LoadsEveryGoodFileAndReportsEachBrokenOne) {
  Put("alpha/AGENT.md", "---\nname: alpha\n---\nFirst.\n");
  Put("alpha-2/AGENT.md", "---\nname: alpha\n---\nSecond of the same name.\n");
  Put("broken/AGENT.md", "---\nname: [x\n---\n");
  Put("crlf/AGENT.md", "---\r\nname: crlf\r\n---\r\nBody\r\n");
  Put("huge/AGENT.md", "---\nname: huge\n---\n" + std::string(5 << 20, 'x') + "\n");
  Put("never/AGENT.md", "---\nname: never\ntriggers:\n  - schedule: 0 0 31 2 *\n---\n");
  Put("plain/AGENT.md", "Just some notes.\n");
  Put("schedule/AGENT.md", "---\nname: s\ntriggers:\n  - schedule: 0 9 * * MON\n---\n");
  Put("other/NOTES.md", "---\nname: notes\n---\n");
  Put("lower/agent.md", "---\nname: lower\n---\n");
  Put("AGENT.md", "---\nname: top\n---\n");
  Put("deep/er/AGENT.md", "---\nname: deeper\n---\n");

  Loaded loaded = LoadDir(dir_.path());
  std::vector<std::string> names;
  for (const Agent& a : loaded.agents) names.push_back(a.name);
    // Sorted by path: "alpha-2/AGENT.md" comes before "alpha/AGENT.md". Windows file names
    // ignore case, so there "lower/agent.md" is an agent file too.
#ifdef _WIN32
  EXPECT_THAT(names, ElementsAre("alpha", "alpha", "crlf", "huge", "lower", "never"));
  constexpr size_t kDistinct = 5;
#else
  EXPECT_THAT(names, ElementsAre("alpha", "alpha", "crlf", "huge", "never"));
  constexpr size_t kDistinct = 4;
#endif
  EXPECT_EQ(loaded.agents[0].path, Path("alpha-2/AGENT.md"));
  EXPECT_EQ(loaded.agents[0].body, "Second of the same name.");
  EXPECT_EQ(loaded.agents[3].body.size(), size_t{5} << 20);

  std::vector<std::string> errors;
  for (const base::Error& e : loaded.errors) errors.push_back(e.Text());
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_THAT(errors[0], StartsWith(Path("broken/AGENT.md") + ": AGENT.md: yaml: line "));
  EXPECT_EQ(errors[1], Path("plain/AGENT.md") + ": AGENT.md: missing front-matter");
  EXPECT_EQ(errors[2],
            Path("schedule/AGENT.md") + ": AGENT.md: schedule \"0 9 * * MON\": bad field \"MON\"");

  // Of two agents with one name the first by path stays.
  Registry registry(std::move(loaded.agents));
  EXPECT_EQ(registry.List().size(), kDistinct);
  ASSERT_NE(registry.Get("alpha"), nullptr);
  EXPECT_EQ(registry.Get("alpha")->path, Path("alpha-2/AGENT.md"));
  EXPECT_EQ(registry.Get("Alpha"), nullptr);
}

TEST_F(LoadDirTest, MissingFolderGivesNothing) {
  Loaded loaded = LoadDir(Path("no-such-folder"));
  EXPECT_TRUE(loaded.agents.empty());
  EXPECT_TRUE(loaded.errors.empty());
}

TEST(ListHandler, ListsAgentsInLoadOrderWithoutBodies) {
  auto serve = [](const Registry& registry) {
    base::http::ResponseRecorder w;
    base::http::Request r{.method = "GET", .path = "/agents"};
    ListHandler(registry)(w, r);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.headers().GetOr("Content-Type"), "application/json");
    return w.body();
  };
  EXPECT_EQ(serve(Registry()), "{\"agents\":[]}\n");

  auto b = Parse("---\nname: b\n---\nSecret instruction\n");
  auto a = Parse("---\nname: a\n---\nAnother one\n");
  ASSERT_TRUE(a.ok() && b.ok());
  const std::string body = serve(Registry({*b, *a}));
  EXPECT_EQ(body,
            "{\"agents\":[{\"name\":\"b\",\"huddle\":{},\"approvals\":{},\"gather\":{}},"
            "{\"name\":\"a\",\"huddle\":{},\"approvals\":{},\"gather\":{}}]}\n");
  EXPECT_THAT(body, ::testing::Not(HasSubstr("instruction")));
}

}  // namespace
}  // namespace vesk::agents
