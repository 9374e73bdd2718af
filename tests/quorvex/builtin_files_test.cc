#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/path.h"
#include "base/process.h"
#include "quorvex/builtin_diff.h"
#include "quorvex/builtins.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace quorvex {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_vesk::IsOk;
using testing_vesk::TempDir;

// The built-in tools over one temporary base directory.
struct Fixture {
  TempDir tmp;
  std::string base = tmp.Join("base");
  std::map<std::string, Tool> tools;

  explicit Fixture(bool confine = true) {
    EXPECT_THAT(base::MakeDirs(base), IsOk());
    for (Tool& t :
         CreateBuiltinToolsWith(BuiltinsConfig{.base_dir = base, .confine_to_base_dir = confine})) {
      tools[t.name] = std::move(t);
    }
  }
  ToolResult Run(const std::string& name, const Json& args) {
    ToolContext tc;
    auto r = tools.at(name).execute(args, tc);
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

TEST(ReadTool, WindowsAndMetadata) {
  Fixture f;
  f.Put("two.txt", "one\ntwo\n");
  f.Put("three.txt", "a\nb\nc");
  struct Case {
    const char* file;
    Json args;
    std::string text;
    Json meta;
  };
  const Case cases[] = {
      {"two.txt", Json::object(), "one\ntwo\n", nullptr},
      {"two.txt", {{"offset", 1}}, "one\ntwo\n", nullptr},
      {"two.txt",
       {{"limit", 1}},
       "one",
       {{"truncated", true}, {"totalLines", 2}, {"nextOffset", 2}}},
      {"two.txt", {{"offset", 2}, {"limit", 1}}, "two", nullptr},
      {"two.txt", {{"offset", 2.9}, {"limit", 1.7}}, "two", nullptr},
      {"two.txt", {{"offset", 9}}, "", nullptr},
      {"two.txt", {{"limit", 0}}, "", {{"truncated", true}, {"totalLines", 2}, {"nextOffset", 1}}},
      {"two.txt", {{"limit", "x"}}, "one\ntwo\n", nullptr},
      {"three.txt",
       {{"offset", 2}, {"limit", 1}},
       "b",
       {{"truncated", true}, {"totalLines", 3}, {"nextOffset", 3}}},
      {"three.txt", {{"offset", 3}}, "c", nullptr},
  };
  for (const Case& c : cases) {
    Json args = c.args;
    args["path"] = c.file;
    ToolResult r = f.Run("read", args);
    EXPECT_FALSE(r.is_error) << args.dump() << r.output;
    EXPECT_EQ(r.output, c.text) << args.dump();
    EXPECT_EQ(r.metadata, c.meta) << args.dump();
  }
}

TEST(ReadTool, MediaBinaryAndInvalidText) {
  Fixture f;
  f.Put("pic.PNG", std::string("\x89PNG\r\n\x1a\n", 8));
  f.Put("doc.pdf", "%PDF-1.4");
  f.Put("ok.tar.gz", "plain text");
  f.Put("bad.tar.gz", "\x1f\x8b\x08\xff");
  ToolResult png = f.Run("read", {{"path", "pic.PNG"}});
  ASSERT_FALSE(png.is_error) << png.output;
  EXPECT_EQ(png.output, "pic.PNG (image/png, 8 bytes)");
  ASSERT_EQ(png.parts.size(), 1u);
  EXPECT_EQ(png.parts[0].type, "image");
  EXPECT_EQ(png.parts[0].mime_type, "image/png");
  EXPECT_EQ(png.parts[0].data, "iVBORw0KGgo=");
  ToolResult pdf = f.Run("read", {{"path", "doc.pdf"}});
  ASSERT_EQ(pdf.parts.size(), 1u);
  EXPECT_EQ(pdf.parts[0].name, "doc.pdf");
  EXPECT_EQ(f.Run("read", {{"path", "ok.tar.gz"}}).output, "plain text");
  const std::string bad =
      "read: bad.tar.gz is not valid UTF-8 text and its extension is not a recognised media type";
  EXPECT_EQ(f.Run("read", {{"path", "bad.tar.gz"}}).output, bad);
  EXPECT_EQ(f.Run("read", {{"path", "bad.tar.gz"}, {"limit", 1}}).output, bad);
  EXPECT_EQ(f.Run("read", Json::object()).output, "read: path is required");
  EXPECT_EQ(f.Run("read", {{"path", 5}}).output, "read: path is required");
  EXPECT_THAT(f.Run("read", {{"path", "none.txt"}}).output, StartsWith("read: "));
  EXPECT_EQ(f.Run("read", {{"path", "../x"}}).output,
            "read: ../x resolves outside baseDir " + f.base);
}

TEST(ReadTool, WindowedReadStreamsAcrossChunks) {
  Fixture f;
  // A three-byte character straddles the first 1 MiB read, and the window is far from it.
  std::string text(size_t{1} << 20, 'x');
  text.replace(text.size() - 1, 1, "\xe2\x82\xac");  // "€" across the boundary
  text += "\nsecond\nthird\n";
  f.Put("big.txt", text);
  ToolResult r = f.Run("read", {{"path", "big.txt"}, {"offset", 2}, {"limit", 1}});
  EXPECT_FALSE(r.is_error) << r.output;
  EXPECT_EQ(r.output, "second");
  EXPECT_EQ(r.metadata, (Json{{"truncated", true}, {"totalLines", 3}, {"nextOffset", 3}}));
  // An invalid byte far past the window still fails the read.
  f.Put("late-bad.txt", "first\n" + std::string(size_t{3} << 20, 'y') + "\xff\n");
  EXPECT_THAT(f.Run("read", {{"path", "late-bad.txt"}, {"limit", 1}}).output,
              HasSubstr("is not valid UTF-8"));
}

TEST(WriteTool, CreatesReplacesAndRecordsTheChange) {
  Fixture f;
  ToolResult r = f.Run("write", {{"path", "new/dir/a.txt"}, {"content", "hello\n"}});
  ASSERT_FALSE(r.is_error) << r.output;
  EXPECT_EQ(r.output, "Wrote 6 bytes to new/dir/a.txt");
  EXPECT_EQ(f.Get("new/dir/a.txt"), "hello\n");
  struct stat st {};
  ASSERT_EQ(::stat((f.base + "/new/dir/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((f.base + "/new/dir").c_str(), &st), 0);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
  EXPECT_EQ(r.metadata.at("bytes"), 6);
  EXPECT_EQ(
      r.metadata.at("files"),
      (Json::array(
          {{{"path", "new/dir/a.txt"}, {"status", "added"}, {"additions", 1}, {"deletions", 0}}})));
  EXPECT_EQ(r.metadata.at("diff"), "--- /dev/null\n+++ b/new/dir/a.txt\n@@ -0,0 +1,1 @@\n+hello\n");

  ASSERT_EQ(::chmod((f.base + "/new/dir/a.txt").c_str(), 0600), 0);
  r = f.Run("write", {{"path", "new/dir/a.txt"}, {"content", "bye"}});
  EXPECT_EQ(r.metadata.at("files")[0].at("status"), "modified");
  EXPECT_EQ(r.metadata.at("diff"),
            "--- a/new/dir/a.txt\n+++ b/new/dir/a.txt\n@@ -1,1 +1,1 @@\n-hello\n+bye\n"
            "\\ No newline at end of file\n");
  ASSERT_EQ(::stat((f.base + "/new/dir/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A missing content writes an empty file.
  EXPECT_FALSE(f.Run("write", {{"path", "empty"}}).is_error);
  EXPECT_EQ(f.Get("empty"), "");
  // No stray temporary files are left.
  EXPECT_EQ(WalkBuiltinFiles(f.base).size(), 2u);
}

TEST(WriteTool, NothingIsWrittenOutsideTheBase) {
  Fixture f;
  std::string outside = f.tmp.Join("outside");
  ASSERT_THAT(base::MakeDirs(outside), IsOk());
  ASSERT_EQ(::symlink(outside.c_str(), (f.base + "/out").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/made-by-link").c_str(), (f.base + "/dangling").c_str()), 0);
  for (const char* path : {"../escape", "out/escape", "out/deep/escape"}) {
    ToolResult r = f.Run("write", {{"path", path}, {"content", "x"}});
    EXPECT_TRUE(r.is_error) << path;
    EXPECT_THAT(r.output, HasSubstr("resolves outside baseDir")) << path;
  }
  // A link that points out at nothing yet is replaced, not followed.
  f.Run("write", {{"path", "dangling"}, {"content", "x"}});
  EXPECT_FALSE(base::Exists(outside + "/made-by-link"));
  EXPECT_FALSE(base::Exists(f.tmp.Join("escape")));
  EXPECT_TRUE(WalkBuiltinFiles(outside).empty());
}

TEST(EditTool, ReplacementsAndErrors) {
  Fixture f;
  f.Put("a.txt", "aaaa");
  f.Put("crlf.txt", "one\r\ntwo\r\nthree\r\n");
  EXPECT_EQ(f.Run("edit", {{"path", "a.txt"}, {"oldString", "aa"}, {"newString", "b"}}).output,
            "edit: oldString is not unique in a.txt (2 occurrences); use replaceAll");
  EXPECT_EQ(f.Get("a.txt"), "aaaa");
  ToolResult r = f.Run(
      "edit", {{"path", "a.txt"}, {"oldString", "aa"}, {"newString", "b"}, {"replaceAll", true}});
  EXPECT_EQ(r.output, "Edited a.txt (2 replacements)");
  EXPECT_EQ(r.metadata.at("replacements"), 2);
  EXPECT_EQ(f.Get("a.txt"), "bb");
  EXPECT_EQ(f.Run("edit", {{"path", "a.txt"}, {"oldString", "zz"}}).output,
            "edit: oldString not found in a.txt");
  EXPECT_EQ(f.Run("edit", {{"path", "a.txt"}, {"oldString", ""}}).output,
            "edit: oldString is required");
  EXPECT_EQ(f.Run("edit", {{"oldString", "x"}}).output, "edit: path is required");
  // "replaceAll" must be the boolean true.
  EXPECT_THAT(f.Run("edit", {{"path", "a.txt"}, {"oldString", "b"}, {"replaceAll", "yes"}}).output,
              HasSubstr("not unique"));
  r = f.Run("edit", {{"path", "crlf.txt"}, {"oldString", "two"}, {"newString", "2"}});
  EXPECT_EQ(r.output, "Edited crlf.txt (1 replacement)");
  EXPECT_EQ(f.Get("crlf.txt"), "one\r\n2\r\nthree\r\n");
  EXPECT_EQ(r.metadata.at("files")[0].at("status"), "modified");
  EXPECT_EQ(r.metadata.at("diff"),
            "--- a/crlf.txt\n+++ b/crlf.txt\n@@ -1,3 +1,3 @@\n one\r\n-two\r\n+2\r\n three\r\n");
}

TEST(GrepTool, IncludeGlobsContextAndLimits) {
  Fixture f;
  f.Put("README.md", "todo: top\n");
  f.Put("docs/a.md", "todo: docs\n");
  f.Put("docs/deep/b.md", "todo: deep\n");
  f.Put("src/x.cc", "l1\nl2\ntodo 3\nl4\ntodo 5\nl6\nl7\nl8\ntodo 9\nl10\n");
  f.Put("node_modules/m.md", "todo: vendored\n");
  f.Put(".git/t.md", "todo: git\n");
  auto grep = [&](Json args) { return f.Run("grep", args); };
  EXPECT_EQ(grep({{"pattern", "todo"}, {"include", "*.md"}}).output,
            "README.md:1:todo: top\ndocs/a.md:1:todo: docs\ndocs/deep/b.md:1:todo: deep");
  EXPECT_EQ(grep({{"pattern", "todo"}, {"include", "docs/*.md"}}).output, "docs/a.md:1:todo: docs");
  EXPECT_EQ(grep({{"pattern", "todo [35]"}, {"path", "src"}, {"context", 1}}).output,
            "x.cc-2-l2\nx.cc:3:todo 3\nx.cc-4-l4\nx.cc:5:todo 5\nx.cc-6-l6");
  EXPECT_EQ(grep({{"pattern", "todo [39]"}, {"path", "src"}, {"context", 1}}).output,
            "x.cc-2-l2\nx.cc:3:todo 3\nx.cc-4-l4\n--\nx.cc-8-l8\nx.cc:9:todo 9\nx.cc-10-l10");
  EXPECT_EQ(grep({{"pattern", "todo 9"}, {"path", "src"}, {"before", 0}, {"after", 5}}).output,
            "x.cc:9:todo 9\nx.cc-10-l10");
  ToolResult r = grep({{"pattern", "^l\\d+$"}, {"limit", 2}});
  EXPECT_EQ(r.output, "src/x.cc:1:l1\nsrc/x.cc:2:l2");
  EXPECT_EQ(r.metadata, (Json{{"count", 2}, {"truncated", true}, {"total", 7}}));
  EXPECT_EQ(grep({{"pattern", "nothing"}}).metadata, (Json{{"count", 0}}));
  EXPECT_THAT(grep({{"pattern", "a(b"}}).output, StartsWith("grep: invalid regex: missing )"));
  EXPECT_THAT(grep({{"pattern", "(?<=x)"}}).output, StartsWith("grep: invalid regex: "));
  EXPECT_EQ(grep(Json::object()).output, "grep: pattern is required");
  EXPECT_THAT(grep({{"pattern", "x"}, {"path", "../.."}}).output, HasSubstr("resolves outside"));
}

TEST(GlobTool, PatternsAndLimits) {
  Fixture f;
  for (const char* p :
       {"a.cc", "src/b.cc", "src/x/c.cc", "src/d.h", "node_modules/e.cc", "{x}.cc"}) {
    f.Put(p, "");
  }
  EXPECT_EQ(f.Run("glob", {{"pattern", "**/*.cc"}}).output, "a.cc\nsrc/b.cc\nsrc/x/c.cc\n{x}.cc");
  EXPECT_EQ(f.Run("glob", {{"pattern", "*.cc"}, {"path", "src"}}).output, "b.cc\nx/c.cc");
  EXPECT_EQ(f.Run("glob", {{"pattern", "src/**/*.cc"}}).output, "src/b.cc\nsrc/x/c.cc");
  EXPECT_EQ(f.Run("glob", {{"pattern", "{x}.cc"}}).output, "{x}.cc");
  ToolResult none = f.Run("glob", {{"pattern", "*"}, {"limit", 0}});
  EXPECT_EQ(none.output, "");
  EXPECT_EQ(none.metadata, (Json{{"count", 0}}));
  EXPECT_EQ(f.Run("glob", {{"pattern", "*"}, {"limit", 2}}).metadata, (Json{{"count", 2}}));
  EXPECT_EQ(f.Run("glob", Json::object()).output, "glob: pattern is required");
}

// Random line-level edits of a random file.
std::pair<std::string, std::string> GeneratedPair(std::mt19937& rng) {
  std::vector<std::string> lines;
  size_t n = rng() % 60;
  for (size_t i = 0; i < n; ++i) lines.push_back("line " + std::to_string(rng() % 12));
  std::vector<std::string> edited = lines;
  size_t edits = rng() % 8;
  for (size_t e = 0; e < edits; ++e) {
    size_t at = edited.empty() ? 0 : rng() % (edited.size() + 1);
    switch (rng() % 3) {
      case 0:
        edited.insert(edited.begin() + static_cast<long>(at), "new " + std::to_string(rng() % 5));
        break;
      case 1:
        if (at < edited.size()) edited.erase(edited.begin() + static_cast<long>(at));
        break;
      default:
        if (at < edited.size()) edited[at] = "changed";
    }
  }
  auto join = [&](const std::vector<std::string>& ls) {
    std::string out;
    for (const std::string& l : ls) out += l + "\n";
    if (!out.empty() && rng() % 4 == 0) out.pop_back();  // sometimes no final newline
    return out;
  };
  return {join(lines), join(edited)};
}

// The change record's diff, applied by git and by patch to the old file, gives the new one.
TEST(ChangeRecord, GitApplyAndPatchReproduceTheNewFile) {
  Fixture f;
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    auto [before, after] = GeneratedPair(rng);
    if (before.empty() || before == after) continue;
    f.Put("f.txt", before);
    ToolResult r = f.Run("write", {{"path", "f.txt"}, {"content", after}});
    ASSERT_FALSE(r.is_error);
    std::string diff = r.metadata.at("diff").get<std::string>();
    for (const auto& [tool, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"git", {"apply", "--unsafe-paths", "-"}}, {"patch", {"-s", "-p1"}}}) {
      f.Put("f.txt", before);
      base::ProcessOptions opts(tool, args);
      opts.dir = f.base;
      base::ProcessOutput out = base::Process::Run(base::Context::Background(), opts, diff);
      ASSERT_THAT(out.status, IsOk()) << tool << ": " << out.stderr_text << out.stdout_text << "\n"
                                      << diff;
      EXPECT_EQ(f.Get("f.txt"), after) << tool << "\n" << diff;
    }
  }
}

TEST(DiffLines, ShortestScriptWithRemovalsFirst) {
  auto ops = builtins::DiffLines(builtins::DiffSplitLines("a\nb\nc\n"),
                                 builtins::DiffSplitLines("a\nx\nc\nd"));
  std::string kinds;
  for (const auto& op : ops) kinds += op.kind;
  EXPECT_EQ(kinds, " -+ +");
  EXPECT_TRUE(builtins::DiffLines({}, {}).empty());
}

}  // namespace
}  // namespace quorvex
