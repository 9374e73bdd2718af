/*
 * Tests for skill loading. ParseFrontmatter splits a SKILL.md text into its YAML header fields and
 * body. LoadSkillsWith walks skill folders and inline SkillDefs, merges them by name, applies a
 * filter and records each file it drops as a SkillSkip with a reason. ListSkills returns the same
 * inventory without the filter. A SkillSource renders the prompt text and a "skill" tool that
 * returns one skill's instructions and a sample of its files. The helpers below build fixtures in
 * temporary folders, and the SkillDirs fixture lays out the two-folder tree that most of the
 * loading tests share.
 */
#include "quorvex/skills.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "base/fs.h"
#include "testing/log_capture.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace quorvex {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_vesk::ErrorIs;
using testing_vesk::IsOk;
using testing_vesk::LogCapture;
using testing_vesk::TempDir;

// Writes `text` to `path`, creating its folders.
void Put(const std::string& path, std::string_view text) {
  // The parent folder is everything before the last '/', so ".../pdf/scripts/extract.sh" creates
  // ".../pdf/scripts". An ASSERT inside a void helper returns only from Put, so the calling test
  // keeps running after a failed write.
  ASSERT_THAT(base::MakeDirs(path.substr(0, path.rfind('/'))), IsOk());
  ASSERT_THAT(base::WriteFileAtomic(path, text), IsOk());
}

// Values go into the header unquoted: Skill("pdf", "Read PDFs", "Use it.\n") gives "---\nname:
// pdf\ndescription: Read PDFs\n---\nUse it.\n". A description with YAML syntax in it would
// therefore change how the header parses.
std::string Skill(std::string_view name, std::string_view description, std::string_view body) {
  return "---\nname: " + std::string(name) + "\ndescription: " + std::string(description) +
         "\n---\n" + std::string(body);
}

// The expectations below list names sorted even when the definitions were added in another order,
// so source.skills iterates by name.
std::vector<std::string> Names(const SkillSource& source) {
  std::vector<std::string> names;
  for (const auto& entry : source.skills) names.push_back(entry.first);
  return names;
}

// A fresh ToolContext is used for each call. A failed execute fails the test, and the helper then
// returns a default ToolResult so the caller's checks still run. An unknown skill is not a failed
// execute: it comes back ok with is_error set.
ToolResult Call(const SkillSource& source, const Json& args) {
  ToolContext tc;
  auto result = source.tool.execute(args, tc);
  EXPECT_THAT(result, IsOk());
  return result.ok() ? *result : ToolResult{};
}

TEST(Frontmatter, Cases) {
  struct Case {
    const char* name;
    const char* text;
    const char* want_name;
    const char* want_description;
    const char* want_content;
  };
  // Scalars become text in their parsed form: 0x1F reads as 31, 1.50 as 1.5 and True as true,
  // while yes stays "yes" and a quoted '042' keeps its zero. When the block is not valid YAML, a
  // line reader takes the first top-level "name:" with a plain value. In the last lenient case it
  // skips "name: |" and the indented line and yields "real". A folded description it cannot read
  // comes back empty.
  const Case kCases[] = {
      {"no block", "# Title\nbody\n", "", "", "# Title\nbody\n"},
      {"plain", "---\nname: pdf\ndescription: Read PDFs\n---\nUse it.\n", "pdf", "Read PDFs",
       "Use it.\n"},
      {"carriage returns", "---\r\nname: pdf\r\n---\r\nbody", "pdf", "", "body"},
      {"closing line at the end", "---\nname: pdf\n---", "pdf", "", ""},
      {"number name", "---\nname: 42\n---\n", "42", "", ""},
      {"hex number name", "---\nname: 0x1F\n---\n", "31", "", ""},
      {"float name", "---\nname: 1.50\n---\n", "1.5", "", ""},
      {"boolean name", "---\nname: True\n---\n", "true", "", ""},
      {"yes stays text", "---\nname: yes\n---\n", "yes", "", ""},
      {"quoted text keeps its form", "---\nname: '042'\n---\n", "042", "", ""},
      {"values are trimmed", "---\nname: \"  pdf  \"\n---\n", "pdf", "", ""},
      {"folded description", "---\nname: pdf\ndescription: >\n  Reads\n  PDFs\n---\n", "pdf",
       "Reads PDFs", ""},
      {"broken YAML read leniently",
       "---\nname: \"pdf\"\ndescription: >\n  folded\nbad: [unclosed\n---\nbody", "pdf", "",
       "body"},
      {"lenient reading takes the first usable line",
       "---\n# note\nname: |\nname: 'real'\n  name: indented\nkey: {\n---\n", "real", "", ""},
      {"only the first closing line counts", "---\nname: a\n---\nb\n---\nc", "a", "", "b\n---\nc"},
      {"opening must start the file", "\n---\nname: a\n---\n", "", "", "\n---\nname: a\n---\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Text without an opening "---" line is still ok: the names stay empty and the whole text is
    // the content.
    auto fm = ParseFrontmatter(c.text);
    ASSERT_THAT(fm, IsOk());
    EXPECT_EQ(fm->name, c.want_name);
    EXPECT_EQ(fm->description, c.want_description);
    EXPECT_EQ(fm->content, c.want_content);
  }
}

TEST(Frontmatter, Errors) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;
  };
  // These blocks parse as YAML but give a non-scalar or empty key, or no mapping at all, so no
  // lenient fallback applies. The message names the parsed value's type, for example <nil> for
  // "name:" with nothing after it.
  const Case kCases[] = {
      {"name is a list", "---\nname:\n  - a\n  - b\n---\n",
       "frontmatter key \"name\" is []interface {}, want a scalar"},
      {"description is a map", "---\nname: >\n  pdf\ndescription:\n  a: b\n---\n",
       "frontmatter key \"description\" is map[string]interface {}, want a scalar"},
      {"empty name", "---\nname:\n---\n", "frontmatter key \"name\" is <nil>, want a scalar"},
      {"empty block", "---\n\n---\nbody", "frontmatter is not a YAML mapping"},
      {"not a mapping", "---\njust text\n---\n", "frontmatter is not a YAML mapping"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(ParseFrontmatter(c.text), ErrorIs(c.error));
  }
  // A YAML syntax error keeps the parser's text.
  auto broken = ParseFrontmatter("---\ndescription: [x\n---\n");
  // Unlike the lenient cases, this block has no usable name line, and the parser's error is
  // returned. Only non-emptiness is checked, so the test does not depend on the YAML library's
  // wording.
  ASSERT_FALSE(broken.ok());
  EXPECT_FALSE(broken.error().Text().empty());
}

// Two skill folders: the daemon's shape, with the edge cases around them.
class SkillDirs : public ::testing::Test {
 protected:
  // The first folder holds five skills that load, one unparsable header, one header without a
  // name, two folders that are never searched, a lowercase file name, and a name duplicated at two
  // depths. The second folder repeats "pdf" and adds "calendar".
  void SetUp() override {
    Put(first_.Join("pdf/SKILL.md"), Skill("pdf", "Read PDF files", "Use pdftotext.\n"));
    Put(first_.Join("pdf/scripts/extract.sh"), "#!/bin/sh\n");
    Put(first_.Join("pdf/reference.md"), "ref\n");
    // The folder is "mail" but the skill is "zum-skill": a skill's name comes from its header, not
    // from its folder.
    Put(first_.Join("mail/SKILL.md"), Skill("zum-skill", "Mail recipes", "Run zum.\n"));
    // This skill loads, but with no description it is left out of the prompt list (see
    // PromptListsDescribedSkillsByName).
    Put(first_.Join("quiet/SKILL.md"), "---\nname: quiet\n---\nNo description.\n");
    // No header means no name, so this file is skipped as missing-name rather than as malformed.
    Put(first_.Join("plain/SKILL.md"), "No front matter here.\n");
    Put(first_.Join("broken/SKILL.md"), "---\nname: [a\n---\n");
    // Neither this file nor the .git one appears among the names or the skips, so these folders
    // are not searched.
    Put(first_.Join("node_modules/x/SKILL.md"), Skill("hidden", "d", ""));
    Put(first_.Join(".git/SKILL.md"), Skill("hidden2", "d", ""));
    // Only files named exactly SKILL.md are read, and "wrong-case" never loads.
    Put(first_.Join("skill.md"), Skill("wrong-case", "d", ""));
    // Within one folder the shallower file wins, though its path sorts later.
    Put(first_.Join("a/deep/er/SKILL.md"), Skill("dup", "deep", ""));
    // The deeper "dup" is reported as a duplicate-name skip even though it is found under "a".
    Put(first_.Join("z/SKILL.md"), Skill("dup", "shallow", ""));
    // Across folders the earlier folder wins.
    Put(second_.Join("SKILL.md"), Skill("pdf", "Second PDF", ""));
    // "calendar" exists only in the second folder, so it loads even though that folder's own "pdf"
    // loses.
    Put(second_.Join("calendar/SKILL.md"), Skill("calendar", "Calendar recipes", ""));
  }

  // The order of this list sets precedence: a name already loaded from first_ makes the same name
  // in second_ a duplicate.
  std::vector<std::string> Dirs() const { return {first_.path(), second_.path()}; }

  TempDir first_;
  TempDir second_;
};

TEST_F(SkillDirs, LoadsMergesAndSkips) {
  // The arguments are folders, inline definitions, filter and file-sample size. An empty filter
  // keeps every skill.
  SkillSource source = LoadSkillsWith(Dirs(), {}, {}, 0);
  EXPECT_THAT(Names(source), ElementsAre("calendar", "dup", "pdf", "quiet", "zum-skill"));
  const SkillInfo& pdf = source.skills.at("pdf");
  EXPECT_EQ(pdf.description, "Read PDF files");
  EXPECT_EQ(pdf.location, first_.Join("pdf/SKILL.md"));
  EXPECT_EQ(pdf.content, "Use pdftotext.\n");
  // Skills read from folders carry origin "fs". Inline ones carry "logical" (see
  // InlineDefinitions).
  EXPECT_EQ(pdf.origin, "fs");
  EXPECT_EQ(source.skills.at("dup").description, "shallow");

  std::vector<std::string> skips;
  for (const SkillSkip& s : source.skipped) {
    // Each location is cut back to its "vesk-test-" part so the expected strings do not depend on
    // where the temporary root lives.
    skips.push_back(s.reason + " " + s.location.substr(s.location.rfind("vesk-test-")));
  }
  const std::string f = first_.path().substr(first_.path().rfind("vesk-test-"));
  const std::string s = second_.path().substr(second_.path().rfind("vesk-test-"));
  // The first folder's parse failures come before its duplicates, and the second folder's skip
  // comes last. ElementsAre pins that order.
  EXPECT_THAT(skips, ElementsAre("malformed-frontmatter " + f + "/broken/SKILL.md",
                                 "missing-name " + f + "/plain/SKILL.md",
                                 "duplicate-name " + f + "/a/deep/er/SKILL.md",
                                 "duplicate-name " + s + "/SKILL.md"));
  // skipped[0] is the malformed file, whose detail carries the parser's message.
  EXPECT_FALSE(source.skipped[0].detail.empty());
}

TEST_F(SkillDirs, FilterAllowsOrDenies) {
  struct Case {
    const char* name;
    SkillsFilter filter;
    std::vector<std::string> kept;
  };
  // A single true entry turns the filter into an allow-list in which false entries no longer
  // matter. With only false entries the filter denies those names. Names matching no skill are
  // ignored apart from a log line.
  const Case kCases[] = {
      {"empty keeps all", {}, {"calendar", "dup", "pdf", "quiet", "zum-skill"}},
      {"a true name makes an allow-list", {{"pdf", true}, {"dup", false}}, {"pdf"}},
      {"only false names deny", {{"dup", false}}, {"calendar", "pdf", "quiet", "zum-skill"}},
      {"allow-list with an unknown name", {{"zum-skill", true}, {"nope", true}}, {"zum-skill"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Names(LoadSkillsWith(Dirs(), {}, c.filter, 0)), c.kept);
  }
}

TEST_F(SkillDirs, ListSkillsIgnoresTheFilter) {
  // The allow-list naming only pdf would keep one skill, yet the inventory still has all 5 skills
  // and the same 4 skips.
  SkillInventory all = ListSkills(Dirs(), {}, {{"pdf", true}}, 0);
  EXPECT_EQ(all.skills.size(), 5u);
  EXPECT_EQ(all.skipped.size(), 4u);
}

TEST_F(SkillDirs, PromptListsDescribedSkillsByName) {
  // "quiet" passes the filter but has no description, so only pdf is listed. With nothing left to
  // list, the single fallback sentence is returned instead.
  SkillSource source = LoadSkillsWith(Dirs(), {}, {{"quiet", true}, {"pdf", true}}, 0);
  EXPECT_EQ(source.Prompt(),
            "Skills provide specialized instructions and workflows for specific tasks.\n"
            "Use the skill tool to load a skill when a task matches its description.\n"
            "\n"
            "## Available Skills\n"
            "- **pdf**: Read PDF files");
  EXPECT_EQ(LoadSkillsWith(Dirs(), {}, {{"quiet", true}}, 0).Prompt(),
            "No skills are currently available.");
}

TEST_F(SkillDirs, SkillToolReturnsInstructionsAndSampledFiles) {
  SkillSource source = LoadSkillsWith(Dirs(), {}, {}, 0);
  EXPECT_EQ(source.tool.name, "skill");
  EXPECT_EQ(source.tool.source, "skill");
  // The schema requires "name" and rejects other keys.
  EXPECT_EQ(source.tool.input_schema["required"], Json::array({"name"}));
  EXPECT_EQ(source.tool.input_schema["additionalProperties"], false);

  const std::string dir = first_.Join("pdf");
  // The sample size of 0 given above means the default cap. The listed files are sorted, exclude
  // SKILL.md itself, and use full paths. The "sampled" note appears even though every file fits.
  ToolResult r = Call(source, Json{{"name", "pdf"}});
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(r.output,
            "<skill_content name=\"pdf\">\n"
            "# Skill: pdf\n"
            "\n"
            "Use pdftotext.\n"
            "\n"
            "Base directory for this skill: file://" +
                dir +
                "\n"
                "Relative paths in this skill (e.g., scripts/, reference/) are relative "
                "to this base directory.\n"
                "Note: file list is sampled.\n"
                "\n"
                "<skill_files>\n"
                "<file>" +
                dir + "/reference.md</file>\n<file>" + dir +
                "/scripts/extract.sh</file>\n"
                "</skill_files>\n"
                "</skill_content>");
  EXPECT_EQ(r.metadata, (Json{{"name", "pdf"}, {"dir", dir}}));

  // No listing at all with -1; the block is there (empty) for a skill without files.
  ToolResult unlisted = Call(LoadSkillsWith(Dirs(), {}, {}, -1), Json{{"name", "pdf"}});
  // A sample of -1 drops the file block entirely. Other negative values list every file (see
  // FileListIsCappedAndTheBaseURLEscaped).
  EXPECT_THAT(unlisted.output, ::testing::Not(HasSubstr("<skill_files>")));
  ToolResult empty = Call(source, Json{{"name", "calendar"}});
  // "calendar" has only its SKILL.md, and a folder skill still gets the block, empty. An inline
  // skill without resources gets no block.
  EXPECT_THAT(empty.output, HasSubstr("<skill_files>\n</skill_files>"));
}

TEST_F(SkillDirs, UnknownSkillIsAnErrorResult) {
  // An unknown name is an ok result with is_error set, so the model sees the message. The list of
  // available skills follows the filter and is sorted and comma-joined.
  SkillSource source = LoadSkillsWith(Dirs(), {}, {{"pdf", true}, {"dup", true}}, 0);
  ToolResult r = Call(source, Json{{"name", "nope"}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.output, "Skill \"nope\" not found. Available skills: dup, pdf");
  // A non-string name is read as the empty name.
  EXPECT_EQ(Call(source, Json{{"name", 7}}).output,
            "Skill \"\" not found. Available skills: dup, pdf");
  SkillSource none = LoadSkillsWith({}, {}, {}, 0);
  // With no skills at all, the list reads "none".
  EXPECT_EQ(Call(none, Json::object()).output, "Skill \"\" not found. Available skills: none");
}

TEST(Skills, FileListIsCappedAndTheBaseURLEscaped) {
  TempDir dir;
  // The space in "my skills" checks the escaping in the base URL.
  const std::string root = dir.Join("my skills");
  Put(root + "/big/SKILL.md", Skill("big", "Many files", "x"));
  // Names run f10.txt to f21.txt, all two digits, so their text order matches their numeric order
  // and f10.txt always comes first.
  for (int i = 0; i < 12; ++i) Put(root + "/big/f" + std::to_string(i + 10) + ".txt", "");
  struct Case {
    int sample;
    size_t files;
  };
  // The sample sizes map to listed files as follows: 0 gives the default of 10, 3 gives 3, -2 and
  // 100 both give all 12.
  for (const Case& c : {Case{0, 10}, Case{3, 3}, Case{-2, 12}, Case{100, 12}}) {
    SCOPED_TRACE(c.sample);
    ToolResult r = Call(LoadSkillsWith({root}, {}, {}, c.sample), Json{{"name", "big"}});
    size_t count = 0;
    for (size_t at = r.output.find("<file>"); at != std::string::npos;
         at = r.output.find("<file>", at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, c.files);
    EXPECT_THAT(r.output, HasSubstr("Base directory for this skill: file://" + dir.path() +
                                    "/my%20skills/big\n"));
    EXPECT_THAT(r.output, HasSubstr("<file>" + root + "/big/f10.txt</file>"));
  }
}

TEST(Skills, InlineDefinitions) {
  // The definitions cover a name with content padded by spaces and three resources, a name with an
  // explicit base, and two without names, one of them with a base.
  std::vector<SkillDef> defs = {
      {.name = "notes",
       .description = "Notes",
       .content = "  Write notes.  ",
       .resources = {"a.md", "b.md", "c.md"}},
      {.name = "based", .content = "c", .base = "https://example.com/skills/based/"},
      {.description = "nameless", .base = "mem://x"},
      {.description = "nameless too"},
  };
  // A sample of 2 caps the three resources to a.md and b.md.
  SkillSource source = LoadSkillsWith({}, defs, {}, 2);
  EXPECT_THAT(Names(source), ElementsAre("based", "notes"));
  EXPECT_EQ(source.skills.at("notes").location, "skill://notes/");
  EXPECT_EQ(source.skills.at("notes").origin, "logical");
  ASSERT_EQ(source.skipped.size(), 2u);
  EXPECT_EQ(source.skipped[0].location, "mem://x");
  EXPECT_EQ(source.skipped[1].location, "skill://");
  EXPECT_EQ(source.skipped[1].reason, "missing-name");

  ToolResult notes = Call(source, Json{{"name", "notes"}});
  // The content is trimmed: "  Write notes.  " becomes "Write notes.". Resources are listed as
  // given, not as paths.
  EXPECT_EQ(notes.output,
            "<skill_content name=\"notes\">\n# Skill: notes\n\nWrite notes.\n\n"
            "Base directory for this skill: skill://notes/\n"
            "Relative paths in this skill (e.g., scripts/, reference/) are relative to this base "
            "directory.\nNote: file list is sampled.\n\n<skill_files>\n<file>a.md</file>\n"
            "<file>b.md</file>\n</skill_files>\n</skill_content>");
  EXPECT_EQ(notes.metadata["dir"], "skill://notes/");
  // Without resources there is no file block.
  EXPECT_THAT(Call(source, Json{{"name", "based"}}).output,
              ::testing::AllOf(HasSubstr("Base directory for this skill: "
                                         "https://example.com/skills/based/\n"),
                               ::testing::Not(HasSubstr("<skill_files>"))));
}

TEST(Skills, MissingFolderAndUnmatchedFilterAreLogged) {
  LogCapture log;
  TempDir dir;
  Put(dir.Join("a/SKILL.md"), Skill("a", "A", ""));
  // The first entry does not exist and the second is a file, not a folder, so both are logged as
  // "not found". Skill "a" still loads once, found by walking the third entry.
  SkillSource source = LoadSkillsWith({dir.Join("absent"), dir.Join("a/SKILL.md"), dir.path()}, {},
                                      {{"ghost", false}}, 0);
  EXPECT_THAT(Names(source), ElementsAre("a"));
  // Log lines follow the folder order, and the filter warning comes after the loading messages.
  EXPECT_THAT(log.Lines(), ElementsAre("[quorvex] skills dir not found: " + dir.Join("absent"),
                                       "[quorvex] skills dir not found: " + dir.Join("a/SKILL.md"),
                                       "[quorvex] skill filter name \"ghost\" matched no skill"));
}

TEST(Skills, DuplicateIsLoggedWithItsLocation) {
  LogCapture log;
  // Inline duplicates follow the same rule as folders: the first definition wins, and the log
  // names the dropped one's location.
  std::vector<SkillDef> defs = {{.name = "x", .description = "1"},
                                {.name = "x", .description = "2", .base = "mem://2"}};
  SkillSource source = LoadSkillsWith({}, defs, {}, 0);
  EXPECT_EQ(source.skills.at("x").description, "1");
  EXPECT_THAT(log.Lines(),
              ElementsAre("[quorvex] duplicate skill name \"x\" (mem://2) — keeping first"));
}

TEST(Skills, LinkBackToAnAncestorDoesNotLoop) {
  TempDir dir;
  Put(dir.Join("s/SKILL.md"), Skill("s", "S", ""));
  Put(dir.Join("s/inner/SKILL.md"), Skill("inner", "I", ""));
  std::error_code ec;
  // "up" points back at the root from inside a skill, making a cycle. "again" is a second path to
  // "s", and "broken" points at nothing.
  std::filesystem::create_directory_symlink(dir.path(), dir.Join("s/inner/up"), ec);
  // On systems where creating folder links fails, the test is skipped instead of failing.
  if (ec) GTEST_SKIP() << "symbolic links to folders cannot be made here: " << ec.message();
  std::filesystem::create_directory_symlink(dir.Join("s"), dir.Join("again"));
  std::filesystem::create_symlink(dir.Join("nowhere"), dir.Join("broken"));
  SkillSource source = LoadSkillsWith({dir.path()}, {}, {}, 0);
  // Reaching this check at all shows the walk ends despite the cycle. Each name is expected
  // exactly once.
  EXPECT_THAT(Names(source), ElementsAre("inner", "s"));
  // The tool's file walk follows the same rules.
  ToolResult r = Call(source, Json{{"name", "s"}});
  // The tool lists the files of "s", which include the cycle through inner/up, and the closing tag
  // shows that listing ends too.
  EXPECT_THAT(r.output, HasSubstr("</skill_files>"));
}

TEST(Skills, UnreadableFileIsSkipped) {
#ifdef _WIN32
  GTEST_SKIP() << "mode bits do not take reading away on Windows";
#else
  // Permission bits do not stop root from reading, so with effective uid 0 the chmod would prove
  // nothing.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
#endif
  TempDir dir;
  Put(dir.Join("a/SKILL.md"), Skill("a", "A", ""));
  Put(dir.Join("b/SKILL.md"), Skill("b", "B", ""));
  // Mode 0 removes every permission, so reading b/SKILL.md fails.
  ASSERT_THAT(base::Chmod(dir.Join("b/SKILL.md"), 0), IsOk());
  SkillSource source = LoadSkillsWith({dir.path()}, {}, {}, 0);
  EXPECT_THAT(Names(source), ElementsAre("a"));
  ASSERT_EQ(source.skipped.size(), 1u);
  // An unreadable file becomes an "unreadable" skip, and the remaining skills still load.
  EXPECT_EQ(source.skipped[0].reason, "unreadable");
}

}  // namespace
}  // namespace quorvex
