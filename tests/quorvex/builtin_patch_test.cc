/*
 * Tests the apply_patch tool and the functions behind it: ParsePatch turns text framed by "***
 * Begin Patch" and "*** End Patch" into add, delete and update operations; ApplyUpdate applies an
 * update's hunks to file content; and DiffLines and WriteUnified produce line scripts and unified
 * diffs. Fixture picks the apply_patch tool out of the built-in tools, and Apply sends it text as
 * patchText. Randomised tests compare ApplyUpdate against a plain find-and-replace reference and
 * check the generated diffs with the external patch program when it is installed. The tool tests
 * check that a patch changes either every file it names or none.
 */
#include "quorvex/builtin_patch.h"

#include <optional>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "quorvex/builtin_diff.h"
#include "quorvex/builtins.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace quorvex {
namespace {

using ::testing::HasSubstr;
using testing_vesk::ErrorIs;
using testing_vesk::IsOk;
using testing_vesk::TempDir;

struct Fixture {
  TempDir tmp;
  std::string base = tmp.Join("base");
  Tool patch;

  Fixture() {
    EXPECT_THAT(base::MakeDirs(base), IsOk());
    for (Tool& t :
         CreateBuiltinToolsWith(BuiltinsConfig{.base_dir = base, .confine_to_base_dir = true})) {
      // Only the tool named apply_patch is kept. The others are dropped with the vector.
      if (t.name == "apply_patch") patch = std::move(t);
    }
  }
  ToolResult Apply(const std::string& text) {
    ToolContext tc;
    auto r = patch.execute(Json{{"patchText", text}}, tc);
    EXPECT_THAT(r, IsOk());
    return r.ok() ? *r : ToolResult{};
  }
  void Put(const std::string& rel, std::string_view data) {
    std::string path = base + "/" + rel;
    EXPECT_THAT(base::MakeDirs(base::JoinPath(path, "..")), IsOk());
    EXPECT_THAT(base::WriteFileAtomic(path, data, 0644), IsOk());
  }
  std::string Get(const std::string& rel) const {
    auto r = base::ReadFile(base + "/" + rel);
    return r.ok() ? *r : "<missing>";
  }
};

TEST(ParsePatch, GrammarErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Blank lines may come before Begin Patch, but any other text there is an error. Inside the
  // patch, an unknown "***" header or a line before any file section is reported verbatim.
  const Case cases[] = {
      {"", "missing '*** Begin Patch'"},
      {"\n\n*** Begin Patch\n*** Add File: a\n+x\n", "missing '*** End Patch'"},
      {"hello\n*** Begin Patch\n*** End Patch", "missing '*** Begin Patch'"},
      {"*** Begin Patch\n*** Frobnicate File: a\n*** End Patch",
       "unexpected line: *** Frobnicate File: a"},
      {"*** Begin Patch\nstray\n*** End Patch", "unexpected line: stray"},
      {"*** Begin Patch\n*** Update File: a\n@@\n-x\n", "missing '*** End Patch'"},
  };
  for (const Case& c : cases) EXPECT_THAT(builtins::ParsePatch(c.text), ErrorIs(c.error)) << c.text;
  // Spaces around markers and paths are trimmed. In an add section a leading "+" is stripped, an
  // unprefixed line is kept as it is, and blank lines are dropped, giving "one\ntwo\n". Text after
  // a delete header is ignored. An update keeps its body lines raw, "@@ ctx" included.
  auto ops = builtins::ParsePatch(
      "\n  *** Begin Patch  \n\n*** Add File:  dir/new.txt \n+one\ntwo\n\n*** Delete File: old\n"
      "junk ignored\n*** Update File: u\n@@ ctx\n-a\n+b\n*** End Patch\n");
  ASSERT_THAT(ops, IsOk());
  ASSERT_EQ(ops->size(), 3u);
  EXPECT_EQ((*ops)[0].kind, "add");
  EXPECT_EQ((*ops)[0].path, "dir/new.txt");
  EXPECT_EQ((*ops)[0].content, "one\ntwo\n");
  EXPECT_EQ((*ops)[1].kind, "delete");
  EXPECT_EQ((*ops)[2].body, (std::vector<std::string>{"@@ ctx", "-a", "+b"}));
}

TEST(ApplyUpdate, HunksInOrder) {
  // Context " a" and "-b" form the old text "a\nb", and " a" with "+B" form the new text.
  EXPECT_THAT(builtins::ApplyUpdate("a\nb\nc\n", {"@@", " a", "-b", "+B"}),
              testing_vesk::HasValue(std::string("a\nB\nc\n")));
  // A hunk with only additions appends, adding a newline after content that lacks one. On empty
  // content the added line is the whole result.
  EXPECT_THAT(builtins::ApplyUpdate("a", {"+tail"}),
              testing_vesk::HasValue(std::string("a\ntail")));
  EXPECT_THAT(builtins::ApplyUpdate("", {"+only"}), testing_vesk::HasValue(std::string("only")));
  EXPECT_THAT(builtins::ApplyUpdate("a\n", {"@@", "-zzz"}),
              ErrorIs("hunk does not match file contents"));
  // Lines before the first "@@" form a hunk; empty hunks are dropped.
  EXPECT_THAT(builtins::ApplyUpdate("x\ny\n", {"-x", "+X", "@@", "@@", "-y", "+Y"}),
              testing_vesk::HasValue(std::string("X\nY\n")));
}

// Each hunk replaces the first occurrence of its old text in the content as the hunks before it
// left it, wherever that is: out of order, inside text an earlier hunk wrote, across the spot
// of the previous hunk. Checked against the plain search-from-the-start on random contents
// with many repeated lines.
TEST(ApplyUpdate, FirstOccurrenceInTheCurrentContentWhateverTheOrder) {
  // Applies each hunk by searching from the start of the current content. A hunk whose old text is
  // missing fails the whole update.
  auto reference = [](std::string content,
                      const std::vector<std::pair<std::string, std::string>>& hunks)
      -> std::optional<std::string> {
    for (const auto& [old_text, new_text] : hunks) {
      size_t at = content.find(old_text);
      if (at == std::string::npos) return std::nullopt;
      content.replace(at, old_text.size(), new_text);
    }
    return content;
  };
  std::mt19937 rng(3);
  const char* kLines[] = {"a", "b", "}", "", "x = 1;", "a b"};
  auto lines = [&](size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) out.push_back(kLines[rng() % std::size(kLines)]);
    return out;
  };
  int applied = 0;
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> file = lines(5 + rng() % 40);
    // Half of the contents end with a newline and half do not.
    std::string content = base::Join(file, "\n") + (rng() % 2 == 0 ? "\n" : "");
    std::vector<std::pair<std::string, std::string>> hunks;
    std::vector<std::string> body;
    size_t count = 1 + rng() % 6;
    for (size_t h = 0; h < count; ++h) {
      // Old text: a run of the file's lines (or, now and then, of random ones), so that it
      // often occurs several times.
      size_t len = 1 + rng() % 5;
      const std::vector<std::string> old_lines = [&] {
        // One time in four, or when the run would be longer than the file, the old lines are
        // random and may not occur at all, which exercises the failure path.
        if (rng() % 4 == 0 || len > file.size()) return lines(len);
        const size_t from = rng() % (file.size() - len + 1);
        return std::vector<std::string>(file.begin() + static_cast<std::ptrdiff_t>(from),
                                        file.begin() + static_cast<std::ptrdiff_t>(from + len));
      }();
      std::vector<std::string> new_lines = lines(rng() % 4);
      // An empty old text (a single empty line) would match at position 0 in the reference, so
      // such hunks are left out of both the reference and the body.
      if (base::Join(old_lines, "\n").empty()) continue;
      hunks.emplace_back(base::Join(old_lines, "\n"), base::Join(new_lines, "\n"));
      body.push_back("@@");
      for (const std::string& l : old_lines) body.push_back("-" + l);
      for (const std::string& l : new_lines) body.push_back("+" + l);
    }
    auto want = reference(content, hunks);
    auto got = builtins::ApplyUpdate(content, body);
    if (!want) {
      EXPECT_FALSE(got.ok()) << content;
      continue;
    }
    ASSERT_THAT(got, IsOk()) << content;
    EXPECT_EQ(*got, *want) << "content:\n" << content << "\nbody:\n" << base::Join(body, "\n");
    ++applied;
  }
  // At least 500 of the 2000 rounds must apply, so that the success path is not starved by
  // mismatches.
  EXPECT_GT(applied, 500);
}

// Past the exact search's size the script is anchored on unique lines; it must still turn the
// old text into the new one, and the unified diff must apply with patch.
TEST(DiffLines, LargeChangesStillGiveAValidScript) {
  const bool have_patch = base::LookPath("patch").ok();
  std::mt19937 rng(9);
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> a;
    // About one line in ten is "}\n", and the others draw from 5000 values, so repeated lines are
    // common across 3000 lines.
    for (int i = 0; i < 3000; ++i) {
      a.push_back(rng() % 10 == 0 ? "}\n" : "line " + std::to_string(rng() % 5000) + "\n");
    }
    std::vector<std::string> b;
    for (const std::string& l : a) {
      // Each line is removed, replaced, followed by an extra "}\n", or kept, with probabilities 1,
      // 1, 1 and 17 in 20.
      switch (rng() % 20) {
        case 0:
          break;  // removed
        case 1:
          b.push_back("new " + std::to_string(rng()) + "\n");
          break;  // changed
        case 2:
          b.push_back(l);
          b.push_back("}\n");
          break;  // added after
        default:
          b.push_back(l);
      }
    }
    std::string before = base::Join(a, "");
    std::string after = base::Join(b, "");
    auto ops =
        builtins::DiffLines(builtins::DiffSplitLines(before), builtins::DiffSplitLines(after));
    std::string old_side;
    std::string new_side;
    // Kept and removed texts rebuild the old side, and kept and added texts rebuild the new side.
    // Both must equal the inputs exactly.
    for (const auto& op : ops) {
      if (op.kind != '+') old_side.append(op.text);
      if (op.kind != '-') new_side.append(op.text);
    }
    EXPECT_EQ(old_side, before);
    EXPECT_EQ(new_side, after);
    if (!have_patch) continue;
    Fixture f;
    f.Put("f.txt", before);
    std::string diff;
    // The same before and after are rendered as a unified diff and checked with the patch program.
    builtins::WriteUnified(
        diff, {.path = "f.txt", .status = "modified", .before = before, .after = after});
    base::ProcessOptions opts("patch", {"-s", "-p1"});
    opts.dir = f.base;
    base::ProcessOutput out = base::Process::Run(base::Context::Background(), opts, diff);
    ASSERT_THAT(out.status, IsOk()) << out.stdout_text << out.stderr_text;
    EXPECT_EQ(f.Get("f.txt"), after);
  }
  // The skip comes after the loop, so the scripts are still checked when patch is missing.
  if (!have_patch) GTEST_SKIP() << "the scripts hold; applying their diffs needs the patch program";
}

TEST(ApplyPatchTool, AddUpdateDeleteWithChangeRecord) {
  Fixture f;
  f.Put("u.txt", "one\ntwo\nthree\n");
  f.Put("gone.txt", "bye\n");
  ToolResult r = f.Apply(
      "*** Begin Patch\n*** Add File: sub/new.txt\n+hello\nworld\n*** Update File: u.txt\n@@\n "
      "one\n-two\n+2\n"
      "*** Delete File: gone.txt\n*** End Patch");
  ASSERT_FALSE(r.is_error) << r.output;
  EXPECT_EQ(r.output, "Applied patch: 3 file operations");
  // The added file is written without a final newline.
  EXPECT_EQ(f.Get("sub/new.txt"), "hello\nworld");
  EXPECT_EQ(f.Get("u.txt"), "one\n2\nthree\n");
  EXPECT_EQ(f.Get("gone.txt"), "<missing>");
  EXPECT_EQ(r.metadata.at("added"), 1);
  EXPECT_EQ(r.metadata.at("updated"), 1);
  EXPECT_EQ(r.metadata.at("deleted"), 1);
  // Every operation is recorded in patch order, with line counts: 2 added lines for the new file,
  // 1 added and 1 removed for the update, and 1 removed for the deleted file.
  EXPECT_EQ(
      r.metadata.at("files"),
      (Json::array(
          {{{"path", "sub/new.txt"}, {"status", "added"}, {"additions", 2}, {"deletions", 0}},
           {{"path", "u.txt"}, {"status", "modified"}, {"additions", 1}, {"deletions", 1}},
           {{"path", "gone.txt"}, {"status", "deleted"}, {"additions", 0}, {"deletions", 1}}})));
  EXPECT_THAT(r.metadata.at("diff").get<std::string>(),
              HasSubstr("--- a/gone.txt\n+++ /dev/null\n@@ -1,1 +0,0 @@\n-bye\n"));
  // An add with no lines still counts as an operation, reported in the singular.
  EXPECT_EQ(f.Apply("*** Begin Patch\n*** Add File: x\n*** End Patch").output,
            "Applied patch: 1 file operation");
}

// Every failure leaves every file byte-identical and creates nothing.
TEST(ApplyPatchTool, AnyFailingSectionWritesNothing) {
  Fixture f;
  f.Put("a.txt", "alpha\n");
  f.Put("b.txt", "beta\n");
  struct Case {
    std::string patch;
    std::string error;
  };
  // A valid add and update that every case puts before the failing section. Their effects must not
  // appear in the files afterwards.
  const std::string good = "*** Add File: new.txt\n+n\n*** Update File: a.txt\n-alpha\n+ALPHA\n";
  // The cases fail on a mismatched hunk, an add over an existing file, a delete or update of a
  // missing file, a path outside the base, a missing end marker, and empty text. File errors name
  // the full path under the base.
  const Case cases[] = {
      {"*** Begin Patch\n" + good +
           "*** Update File: b.txt\n@@\n-nope\n+x\n*** Delete File: b.txt\n*** End Patch",
       "apply_patch: hunk does not match file contents"},
      {"*** Begin Patch\n" + good + "*** Add File: b.txt\n+x\n*** End Patch",
       "apply_patch: file already exists: " + f.base + "/b.txt"},
      {"*** Begin Patch\n" + good + "*** Delete File: missing\n*** End Patch",
       "apply_patch: file not found: " + f.base + "/missing"},
      {"*** Begin Patch\n" + good + "*** Update File: missing\n-x\n*** End Patch", "apply_patch: "},
      {"*** Begin Patch\n" + good + "*** Delete File: ../b.txt\n*** End Patch",
       "apply_patch: ../b.txt resolves outside baseDir " + f.base},
      {"*** Begin Patch\n" + good, "apply_patch: missing '*** End Patch'"},
      {"", "apply_patch: patchText is required"},
  };
  for (const Case& c : cases) {
    ToolResult r = f.Apply(c.patch);
    EXPECT_TRUE(r.is_error) << c.patch;
    EXPECT_THAT(r.output, ::testing::StartsWith(c.error)) << c.patch;
    // The earlier valid sections did not touch a.txt and did not create new.txt.
    EXPECT_EQ(f.Get("a.txt"), "alpha\n");
    EXPECT_EQ(f.Get("b.txt"), "beta\n");
    EXPECT_EQ(f.Get("new.txt"), "<missing>");
  }
}

// For generated pairs, a patch built from their line difference gives the second file exactly.
TEST(ApplyPatchTool, PatchFromADifferenceReproducesTheFile) {
  Fixture f;
  std::mt19937 rng(5);
  for (int round = 0; round < 60; ++round) {
    auto gen = [&](size_t n) {
      std::string out;
      for (size_t i = 0; i < n; ++i) out += "row " + std::to_string(rng() % 9) + "\n";
      if (!out.empty() && rng() % 3 == 0) out.pop_back();
      return out;
    };
    std::string before = gen(rng() % 30 + 1);
    // One time in five, the new text starts from unrelated content rather than from the old.
    std::string after = rng() % 5 == 0 ? gen(rng() % 30) : before;
    // Edit some rows of `after`.
    std::vector<std::string> rows = base::Split(after, "\n");
    for (size_t e = 0; e < 4 && !rows.empty(); ++e)
      rows[rng() % rows.size()] = "edited " + std::to_string(e);
    after = base::Join(rows, "\n");
    std::vector<std::string> a = base::Split(before, "\n");
    std::vector<std::string> b = base::Split(after, "\n");
    std::vector<std::string_view> av(a.begin(), a.end());
    std::vector<std::string_view> bv(b.begin(), b.end());
    // The whole script forms one hunk, its ' ' ops becoming context lines. The old text is the
    // entire file, so it matches at the start.
    std::string patch = "*** Begin Patch\n*** Update File: f.txt\n@@\n";
    for (const auto& op : builtins::DiffLines(av, bv)) {
      patch += op.kind;
      patch.append(op.text);
      patch += '\n';
    }
    patch += "*** End Patch\n";
    f.Put("f.txt", before);
    ToolResult r = f.Apply(patch);
    ASSERT_FALSE(r.is_error) << r.output << "\n" << patch;
    EXPECT_EQ(f.Get("f.txt"), after) << patch;
  }
}

TEST(WriteUnified, HunkShapes) {
  auto diff = [](const std::string& a, const std::string& b) {
    std::string out;
    builtins::WriteUnified(out, {.path = "f", .status = "modified", .before = a, .after = b});
    return out;
  };
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += std::to_string(i) + "\n";
  std::string last_changed = ten;
  last_changed.replace(last_changed.size() - 3, 3, "X\n");
  EXPECT_EQ(diff(ten, last_changed), "--- a/f\n+++ b/f\n@@ -7,4 +7,4 @@\n 7\n 8\n 9\n-10\n+X\n");
  auto with = [&](int x, int y) {
    std::string out;
    // with(x, y) turns lines x and y into "c". with(0, 0) changes nothing.
    for (int i = 1; i <= 20; ++i) out += (i == x || i == y ? "c" : std::to_string(i)) + "\n";
    return out;
  };
  // Six unchanged lines between two changes share a hunk; seven give two.
  std::string six = diff(with(0, 0), with(3, 10));
  std::string seven = diff(with(0, 0), with(3, 11));
  // Each hunk header holds four '@' and no line contains one. Changes at 3 and 10 leave six lines
  // between, which the three lines of context on each side cover entirely, so they share one hunk.
  // At 3 and 11 one line falls outside both contexts, which splits them into two hunks.
  EXPECT_EQ(std::count(six.begin(), six.end(), '@') / 4, 1) << six;
  EXPECT_EQ(std::count(seven.begin(), seven.end(), '@') / 4, 2) << seven;
  // Identical inputs give no diff at all, not even the file header.
  EXPECT_EQ(diff("same\n", "same\n"), "");
}

}  // namespace
}  // namespace quorvex
