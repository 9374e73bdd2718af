/*
 * Tests the built-in file tools (read, write, edit, grep, glob, notebook_edit) and the line diff
 * by running each tool through a Fixture over a fresh temporary base directory, then checking the
 * output text, the metadata and the files on disk. Fixture builds the tools with
 * CreateBuiltinToolsWith and keys them by name. Run executes one tool with an empty ToolContext,
 * while Put and Get write and read files relative to the base. Some tests check against
 * independent references: RE2 matching line by line for grep, and git and patch applying the diffs
 * that write records. Each test builds its own Fixture, so no files are shared between tests.
 */
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include <re2/re2.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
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
  // Initialised from tmp, so it must stay declared after tmp, since members are initialised in
  // declaration order.
  std::string base = tmp.Join("base");
  std::map<std::string, Tool> tools;

  // confine maps to confine_to_base_dir. notebook_edit is switched on here because the tool is
  // absent from a default configuration, as the last notebook test checks.
  explicit Fixture(bool confine = true) {
    EXPECT_THAT(base::MakeDirs(base), IsOk());
    for (Tool& t : CreateBuiltinToolsWith(BuiltinsConfig{
             .base_dir = base, .confine_to_base_dir = confine, .notebook_edit = true})) {
      // Keyed by tool name, so a later tool with the same name would replace an earlier one.
      tools[t.name] = std::move(t);
    }
  }
  // at() throws for an unknown tool name. A failed status from execute itself is a test failure
  // and yields an empty ToolResult. Errors a tool reports to its caller come back as an ok result
  // with is_error set, as the error cases below rely on.
  ToolResult Run(const std::string& name, const Json& args) {
    ToolContext tc;
    auto r = tools.at(name).execute(args, tc);
    EXPECT_THAT(r, IsOk());
    return r.ok() ? *r : ToolResult{};
  }
  // The parent directory is found by joining ".." onto the file path and is created first, so
  // Put("a/b/c.txt", ...) works on an empty base.
  void Put(const std::string& rel, std::string_view data) {
    std::string path = base + "/" + rel;
    EXPECT_THAT(base::MakeDirs(base::JoinPath(path, "..")), IsOk());
    EXPECT_THAT(base::WriteFileAtomic(path, data, 0644), IsOk());
  }
  // Any read failure becomes "<missing>", so tests can check that a file is absent with a plain
  // string comparison.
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
  // offset is a 1-based line number and limit is a line count. Fractions are truncated (2.9 and
  // 1.7 act as 2 and 1), and a non-numeric limit is ignored. Metadata appears only when the window
  // stops before the last line: two.txt with limit 1 gives "one", totalLines 2 and nextOffset
  // 1+1=2. An offset past the end gives empty text and no metadata.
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
    // Each case's args gain the file path, so the table only lists the window arguments.
    args["path"] = c.file;
    ToolResult r = f.Run("read", args);
    EXPECT_FALSE(r.is_error) << args.dump() << r.output;
    EXPECT_EQ(r.output, c.text) << args.dump();
    EXPECT_EQ(r.metadata, c.meta) << args.dump();
  }
}

// The media check ignores case in the extension. A file whose extension is not media but whose
// bytes are valid UTF-8 is returned as text. One that is neither is an error even when a limit is
// given.
TEST(ReadTool, MediaBinaryAndInvalidText) {
  Fixture f;
  f.Put("pic.PNG", std::string("\x89PNG\r\n\x1a\n", 8));
  f.Put("doc.pdf", "%PDF-1.4");
  f.Put("ok.tar.gz", "plain text");
  f.Put("bad.tar.gz", "\x1f\x8b\x08\xff");
  ToolResult png = f.Run("read", {{"path", "pic.PNG"}});
  ASSERT_FALSE(png.is_error) << png.output;
  // The summary line gives the file name, the MIME type and the size in bytes, and the content
  // goes into a single part.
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
  // A path that is present but not a string is treated the same as no path.
  EXPECT_EQ(f.Run("read", {{"path", 5}}).output, "read: path is required");
  EXPECT_THAT(f.Run("read", {{"path", "none.txt"}}).output, StartsWith("read: "));
  // The error names the configured base directory in full.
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

// A 100 MB file read by window: the lines asked for and the right counts, the file read in
// chunks rather than whole.
TEST(ReadTool, HundredMegabyteFileByWindow) {
  Fixture f;
  // 10000 lines of 100 bytes make a 1 MB chunk, and 100 chunks give 1000000 lines. The trailing
  // "last line" has no newline, which makes 1000001 lines in all.
  const std::string line(99, 'z');  // 100 bytes with its newline
  std::string chunk;
  for (int i = 0; i < 10000; ++i) chunk += line + "\n";  // 1 MB
  {
    std::ofstream out(f.base + "/huge.log", std::ios::binary);
    for (int i = 0; i < 100; ++i) out << chunk;
    out << "last line";
  }
  ToolResult r = f.Run("read", {{"path", "huge.log"}, {"offset", 999999}, {"limit", 5}});
  ASSERT_FALSE(r.is_error) << r.output.substr(0, 200);
  EXPECT_EQ(r.output, line + "\n" + line + "\nlast line");
  EXPECT_EQ(r.metadata, nullptr);
  // A single line in the middle: nextOffset 500000+1, with the full line count reported.
  r = f.Run("read", {{"path", "huge.log"}, {"offset", 500000}, {"limit", 1}});
  EXPECT_EQ(r.output, line);
  EXPECT_EQ(r.metadata,
            (Json{{"truncated", true}, {"totalLines", 1000001}, {"nextOffset", 500001}}));
}

TEST(WriteTool, CreatesReplacesAndRecordsTheChange) {
  Fixture f;
  ToolResult r = f.Run("write", {{"path", "new/dir/a.txt"}, {"content", "hello\n"}});
  ASSERT_FALSE(r.is_error) << r.output;
  // "hello\n" is 6 bytes, and the missing parent directories new/dir are created.
  EXPECT_EQ(r.output, "Wrote 6 bytes to new/dir/a.txt");
  EXPECT_EQ(f.Get("new/dir/a.txt"), "hello\n");
  EXPECT_EQ(r.metadata.at("bytes"), 6);
  EXPECT_EQ(
      r.metadata.at("files"),
      (Json::array(
          {{{"path", "new/dir/a.txt"}, {"status", "added"}, {"additions", 1}, {"deletions", 0}}})));
  // A new file diffs against /dev/null, with an empty old range 0,0 and one added line.
  EXPECT_EQ(r.metadata.at("diff"), "--- /dev/null\n+++ b/new/dir/a.txt\n@@ -0,0 +1,1 @@\n+hello\n");

  // The final count of files (a.txt and empty) shows that writing leaves no temporary files
  // behind.
  r = f.Run("write", {{"path", "new/dir/a.txt"}, {"content", "bye"}});
  EXPECT_EQ(r.metadata.at("files")[0].at("status"), "modified");
  // The replacement has no final newline, so the diff marks that in the way unified diffs do.
  EXPECT_EQ(r.metadata.at("diff"),
            "--- a/new/dir/a.txt\n+++ b/new/dir/a.txt\n@@ -1,1 +1,1 @@\n-hello\n+bye\n"
            "\\ No newline at end of file\n");
  // A missing content writes an empty file.
  EXPECT_FALSE(f.Run("write", {{"path", "empty"}}).is_error);
  EXPECT_EQ(f.Get("empty"), "");
  // No stray temporary files are left.
  EXPECT_EQ(WalkBuiltinFiles(f.base).size(), 2u);
}

// New files get 0644 and new folders 0755 (less the umask); a rewrite keeps the file's mode.
TEST(WriteTool, ModesOfNewAndRewrittenFiles) {
#ifdef _WIN32
  GTEST_SKIP() << "waits for POSIX mode bits, which Windows files do not have";
#else
  Fixture f;
  ASSERT_FALSE(f.Run("write", {{"path", "new/dir/a.txt"}, {"content", "hello\n"}}).is_error);
  struct stat st {};
  ASSERT_EQ(::stat((f.base + "/new/dir/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((f.base + "/new/dir").c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and then restored on the next line.
  // New directories are expected to get 0755 with the process umask cleared from it.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
  // The mode is narrowed to 0600 before the rewrite. The rewrite must keep 0600 rather than apply
  // the 0644 used for new files.
  ASSERT_EQ(::chmod((f.base + "/new/dir/a.txt").c_str(), 0600), 0);
  ASSERT_FALSE(f.Run("write", {{"path", "new/dir/a.txt"}, {"content", "bye"}}).is_error);
  ASSERT_EQ(::stat((f.base + "/new/dir/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

TEST(WriteTool, NothingIsWrittenOutsideTheBase) {
  Fixture f;
  std::string outside = f.tmp.Join("outside");
  ASSERT_THAT(base::MakeDirs(outside), IsOk());
  // One path climbs directly, and one climbs out of a subfolder after first entering it.
  std::vector<std::string> climbing = {"../escape", "sub/../../escape"};
#ifdef _WIN32
  // A backslash separates too.
  climbing.insert(climbing.end(), {"..\\escape", "sub\\..\\..\\escape"});
#endif
  for (const std::string& path : climbing) {
    EXPECT_THAT(f.Run("write", {{"path", path}, {"content", "x"}}).output,
                HasSubstr("resolves outside baseDir"))
        << path;
  }
  // The rejected writes must not have created anything beside the base.
  EXPECT_FALSE(base::Exists(f.tmp.Join("escape")));
  std::error_code ec;
  // "out" is a directory link inside the base that leads to a folder outside it. If the system
  // refuses links, the link cases are skipped.
  std::filesystem::create_directory_symlink(outside, f.base + "/out", ec);
  if (ec) GTEST_SKIP() << "waits for symbolic links, which this system refuses: " << ec.message();
  // "dangling" is a link inside the base to a file outside that does not exist yet.
  std::filesystem::create_symlink(outside + "/made-by-link", f.base + "/dangling", ec);
  ASSERT_FALSE(ec) << ec.message();
  // An absolute path climbing out of a folder that does not exist yet into the link: once the
  // write has made that folder, the ".." lands beside the link, which leads out.
  for (const std::string& path :
       {std::string("out/escape"), std::string("out/deep/escape"),
        f.base + "/missing/../out/escape", f.base + "/a/b/../../out/deep/escape"}) {
    // Each path is inside the base by name but reaches outside through the link, directly or
    // through a folder the write would create. Every one must be refused.
    ToolResult r = f.Run("write", {{"path", path}, {"content", "x"}});
    EXPECT_TRUE(r.is_error) << path;
    EXPECT_THAT(r.output, HasSubstr("resolves outside baseDir")) << path;
  }
  // A link that points out at nothing yet is replaced, not followed.
  f.Run("write", {{"path", "dangling"}, {"content", "x"}});
  // The write's result is not checked, only that nothing appeared outside through the link.
  EXPECT_FALSE(base::Exists(outside + "/made-by-link"));
  EXPECT_FALSE(base::Exists(f.tmp.Join("escape")));
  EXPECT_TRUE(WalkBuiltinFiles(outside).empty());
}

TEST(EditTool, ReplacementsAndErrors) {
  Fixture f;
  f.Put("a.txt", "aaaa");
  f.Put("crlf.txt", "one\r\ntwo\r\nthree\r\n");
  // "aaaa" holds two non-overlapping "aa", so a single replace is refused and the file is left as
  // it was.
  EXPECT_EQ(f.Run("edit", {{"path", "a.txt"}, {"oldString", "aa"}, {"newString", "b"}}).output,
            "edit: oldString is not unique in a.txt (2 occurrences); use replaceAll");
  EXPECT_EQ(f.Get("a.txt"), "aaaa");
  ToolResult r = f.Run(
      "edit", {{"path", "a.txt"}, {"oldString", "aa"}, {"newString", "b"}, {"replaceAll", true}});
  EXPECT_EQ(r.output, "Edited a.txt (2 replacements)");
  EXPECT_EQ(r.metadata.at("replacements"), 2);
  // With replaceAll both matches are replaced from left to right, "aa|aa" becoming "bb".
  EXPECT_EQ(f.Get("a.txt"), "bb");
  EXPECT_EQ(f.Run("edit", {{"path", "a.txt"}, {"oldString", "zz"}}).output,
            "edit: oldString not found in a.txt");
  // An empty oldString is reported as missing, not as found everywhere.
  EXPECT_EQ(f.Run("edit", {{"path", "a.txt"}, {"oldString", ""}}).output,
            "edit: oldString is required");
  EXPECT_EQ(f.Run("edit", {{"oldString", "x"}}).output, "edit: path is required");
  // "replaceAll" must be the boolean true.
  EXPECT_THAT(f.Run("edit", {{"path", "a.txt"}, {"oldString", "b"}, {"replaceAll", "yes"}}).output,
              HasSubstr("not unique"));
  // The match sits inside a CRLF line. The "\r\n" endings around it are kept, and the singular
  // "replacement" is used for a count of 1.
  r = f.Run("edit", {{"path", "crlf.txt"}, {"oldString", "two"}, {"newString", "2"}});
  EXPECT_EQ(r.output, "Edited crlf.txt (1 replacement)");
  EXPECT_EQ(f.Get("crlf.txt"), "one\r\n2\r\nthree\r\n");
  EXPECT_EQ(r.metadata.at("files")[0].at("status"), "modified");
  // The diff lines keep their "\r", and the one change with its neighbours forms a single hunk
  // over all three lines.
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
  // The windows 2-4 and 8-10 do not touch, so "--" separates them.
  EXPECT_EQ(grep({{"pattern", "todo [39]"}, {"path", "src"}, {"context", 1}}).output,
            "x.cc-2-l2\nx.cc:3:todo 3\nx.cc-4-l4\n--\nx.cc-8-l8\nx.cc:9:todo 9\nx.cc-10-l10");
  EXPECT_EQ(grep({{"pattern", "todo 9"}, {"path", "src"}, {"before", 0}, {"after", 5}}).output,
            "x.cc:9:todo 9\nx.cc-10-l10");
  ToolResult r = grep({{"pattern", "^l\\d+$"}, {"limit", 2}});
  EXPECT_EQ(r.output, "src/x.cc:1:l1\nsrc/x.cc:2:l2");
  // "^l\d+$" matches l1, l2, l4, l6, l7, l8 and l10, which is 7 in total, and only the first 2 are
  // shown.
  EXPECT_EQ(r.metadata, (Json{{"count", 2}, {"truncated", true}, {"total", 7}}));
  EXPECT_EQ(grep({{"pattern", "nothing"}}).metadata, (Json{{"count", 0}}));
  EXPECT_THAT(grep({{"pattern", "a(b"}}).output, StartsWith("grep: invalid regex: missing )"));
  // RE2 has no lookbehind, so this pattern is rejected at compile time.
  EXPECT_THAT(grep({{"pattern", "(?<=x)"}}).output, StartsWith("grep: invalid regex: "));
  EXPECT_EQ(grep(Json::object()).output, "grep: pattern is required");
  EXPECT_THAT(grep({{"pattern", "x"}, {"path", "../.."}}).output, HasSubstr("resolves outside"));
}

// grep searches each file as a whole for candidate lines; whatever the pattern (matching across
// line ends, anchored, empty, with flags), the hits must be exactly the lines that the pattern
// matches one by one.
TEST(GrepTool, HitsAreThoseOfLineByLineMatching) {
  Fixture f;
  std::mt19937 rng(5);
  // A newline appears twice in the set, which makes line breaks more common. sizeof minus 1 leaves
  // out the terminating NUL.
  const char kChars[] = "ab x\r\n\n";
  std::vector<std::string> files;
  for (int i = 0; i < 30; ++i) {
    std::string text;
    size_t len = rng() % 60;
    for (size_t k = 0; k < len; ++k) text += kChars[rng() % (sizeof(kChars) - 1)];
    std::string name = "f" + std::to_string(i) + ".txt";
    f.Put(name, text);
    files.push_back(name);
  }
  // grep lists files in name order, so the reference is sorted the same way ("f10.txt" before
  // "f2.txt").
  std::sort(files.begin(), files.end());
  const char* patterns[] = {"a",       "ab",   "a\\sb",  "[^x]+b",  "\\n",     "$",      "^",
                            "^a",      "b$",   "x*",     "(?s)a.b", "\\Aa",    "b\\z",   "(?-m)^b",
                            "(?i)A B", "\\r$", "a\\n*b", "^$",      "\\bx\\b", "[ab]{3}"};
  for (const char* pattern : patterns) {
    RE2 re(pattern);
    ASSERT_TRUE(re.ok()) << pattern;
    std::vector<std::string> want;
    for (const std::string& name : files) {
      std::string text = f.Get(name);
      int64_t n = 0;
      for (size_t pos = 0;;) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        ++n;
        if (RE2::PartialMatch(line, re))
          want.push_back(name + ":" + std::to_string(n) + ":" + line);
        if (nl == std::string::npos) break;
        pos = nl + 1;
      }
    }
    // The limit is well above any possible hit count, so the output is never truncated.
    ToolResult r = f.Run("grep", {{"pattern", pattern}, {"limit", 100000}});
    ASSERT_FALSE(r.is_error) << pattern << ": " << r.output;
    std::string joined;
    for (size_t i = 0; i < want.size(); ++i) joined += (i > 0 ? "\n" : "") + want[i];
    EXPECT_EQ(r.output, joined) << pattern;
  }
}

TEST(GlobTool, PatternsAndLimits) {
  Fixture f;
  for (const char* p :
       {"a.cc", "src/b.cc", "src/x/c.cc", "src/d.h", "node_modules/e.cc", "{x}.cc"}) {
    f.Put(p, "");
  }
  EXPECT_EQ(f.Run("glob", {{"pattern", "**/*.cc"}}).output, "a.cc\nsrc/b.cc\nsrc/x/c.cc\n{x}.cc");
  // With path "src", results are relative to it, and "*.cc" also matches the nested x/c.cc.
  EXPECT_EQ(f.Run("glob", {{"pattern", "*.cc"}, {"path", "src"}}).output, "b.cc\nx/c.cc");
  EXPECT_EQ(f.Run("glob", {{"pattern", "src/**/*.cc"}}).output, "src/b.cc\nsrc/x/c.cc");
  EXPECT_EQ(f.Run("glob", {{"pattern", "{x}.cc"}}).output, "{x}.cc");
  ToolResult none = f.Run("glob", {{"pattern", "*"}, {"limit", 0}});
  EXPECT_EQ(none.output, "");
  EXPECT_EQ(none.metadata, (Json{{"count", 0}}));
  // The metadata carries only a count here, even though more files match than the limit.
  EXPECT_EQ(f.Run("glob", {{"pattern", "*"}, {"limit", 2}}).metadata, (Json{{"count", 2}}));
  EXPECT_EQ(f.Run("glob", Json::object()).output, "glob: pattern is required");
}

// Random line-level edits of a random file.
std::pair<std::string, std::string> GeneratedPair(std::mt19937& rng) {
  std::vector<std::string> lines;
  // Values below 12 make repeated lines common, which gives the diff ambiguous alignments to
  // resolve.
  size_t n = rng() % 60;
  for (size_t i = 0; i < n; ++i) lines.push_back("line " + std::to_string(rng() % 12));
  std::vector<std::string> edited = lines;
  size_t edits = rng() % 8;
  for (size_t e = 0; e < edits; ++e) {
    // at is drawn against the current size, one past the end included, so inserts can append. On
    // an empty list only an insert has an effect.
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
    // Each join draws its own random number, so the old and new texts can differ only in their
    // final newline.
    if (!out.empty() && rng() % 4 == 0) out.pop_back();  // sometimes no final newline
    return out;
  };
  return {join(lines), join(edited)};
}

// The change record's diff, applied by git and by patch to the old file, gives the new one.
TEST(ChangeRecord, GitApplyAndPatchReproduceTheNewFile) {
#ifdef _WIN32
  // GTEST_SKIP returns from the test, so nothing after it runs on Windows.
  GTEST_SKIP() << "waits for git and patch in the Windows test environment";
#endif
  Fixture f;
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    auto [before, after] = GeneratedPair(rng);
    // Rounds with an empty old file, or with no change at all, are skipped.
    if (before.empty() || before == after) continue;
    f.Put("f.txt", before);
    ToolResult r = f.Run("write", {{"path", "f.txt"}, {"content", after}});
    ASSERT_FALSE(r.is_error);
    std::string diff = r.metadata.at("diff").get<std::string>();
    // "git apply -" reads the patch from standard input, and "patch -p1" strips the "a/" and "b/"
    // prefixes from the diff's paths.
    for (const auto& [tool, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"git", {"apply", "--unsafe-paths", "-"}}, {"patch", {"-s", "-p1"}}}) {
      // The old content is restored before each program applies the diff.
      f.Put("f.txt", before);
      base::ProcessOptions opts(tool, args);
      opts.dir = f.base;
      // The diff is passed as standard input.
      base::ProcessOutput out = base::Process::Run(base::Context::Background(), opts, diff);
      ASSERT_THAT(out.status, IsOk()) << tool << ": " << out.stderr_text << out.stdout_text << "\n"
                                      << diff;
      EXPECT_EQ(f.Get("f.txt"), after) << tool << "\n" << diff;
    }
  }
}

// A notebook with a code cell (id "c1", with outputs) and a markdown cell (id "m1"), written the
// way editors write them: keys in any order, two-space indent.
constexpr std::string_view kNotebook = R"({
  "nbformat": 4,
  "metadata": {"kernelspec": {"name": "python3"}},
  "cells": [
    {"id": "c1", "cell_type": "code", "source": ["print(1)\n", "x = 2"],
     "outputs": [{"output_type": "stream", "text": ["1\n"]}], "execution_count": 3,
     "metadata": {}},
    {"id": "m1", "cell_type": "markdown", "source": ["# Title"], "metadata": {}}
  ]
})";

TEST(NotebookEditTool, EditsCellsAndRecordsTheChange) {
  struct Case {
    std::string name;
    std::string notebook;
    Json args;
    std::string output;  // the message, or the error
    Json cells;          // the cells afterwards (null: the file must be unchanged)
  };
  // The expected first cell as kNotebook holds it. Cases that leave that cell alone compare
  // against it.
  const Json code1 = {{"id", "c1"},
                      {"cell_type", "code"},
                      {"source", {"print(1)\n", "x = 2"}},
                      {"outputs", {{{"output_type", "stream"}, {"text", {"1\n"}}}}},
                      {"execution_count", 3},
                      {"metadata", Json::object()}};
  const Json md1 = {{"id", "m1"},
                    {"cell_type", "markdown"},
                    {"source", {"# Title"}},
                    {"metadata", Json::object()}};
  // An inserted cell has no id. Its source is split after each newline, so "a\n\nb" becomes "a\n",
  // "\n" and "b", and it starts with no outputs and a null execution count.
  const Json new_code = {{"cell_type", "code"},
                         {"metadata", Json::object()},
                         {"source", {"a\n", "\n", "b"}},
                         {"outputs", Json::array()},
                         {"execution_count", nullptr}};
  const std::string nb(kNotebook);
  // Replacing clears the outputs of code cells. Turning a cell into markdown drops the outputs and
  // execution_count keys but keeps its id. Insert places the new cell after the located one, or at
  // 0 when none is given, and defaults to a code cell. A cell_id takes precedence over a
  // cell_index.
  const std::vector<Case> cases = {
      {"replace by id clears outputs",
       nb,
       {{"cell_id", "c1"}, {"new_source", "y = 1\n"}},
       "Replaced cell 0 in nb.ipynb",
       {{{"id", "c1"},
         {"cell_type", "code"},
         {"source", {"y = 1\n"}},
         {"outputs", Json::array()},
         {"execution_count", nullptr},
         {"metadata", Json::object()}},
        md1}},
      {"replace turning code into markdown drops outputs",
       nb,
       {{"cell_index", 0.9}, {"new_source", "text"}, {"cell_type", "markdown"}},
       "Replaced cell 0 in nb.ipynb",
       {{{"id", "c1"},
         {"cell_type", "markdown"},
         {"source", {"text"}},
         {"metadata", Json::object()}},
        md1}},
      {"replace with no source empties it",
       nb,
       {{"cell_index", 1}},
       "Replaced cell 1 in nb.ipynb",
       {code1,
        {{"id", "m1"},
         {"cell_type", "markdown"},
         {"source", Json::array()},
         {"metadata", Json::object()}}}},
      {"insert after a cell",
       nb,
       {{"cell_id", "c1"}, {"edit_mode", "insert"}, {"new_source", "a\n\nb"}},
       "Inserted code cell at 1 in nb.ipynb",
       {code1, new_code, md1}},
      {"insert markdown last",
       nb,
       {{"cell_index", 1}, {"edit_mode", "insert"}, {"cell_type", "markdown"}, {"new_source", "z"}},
       "Inserted markdown cell at 2 in nb.ipynb",
       {code1, md1, {{"cell_type", "markdown"}, {"metadata", Json::object()}, {"source", {"z"}}}}},
      {"insert first into a notebook without cells",
       R"({"nbformat": 4})",
       {{"edit_mode", "insert"}, {"new_source", "a\n\nb"}},
       "Inserted code cell at 0 in nb.ipynb",
       {new_code}},
      {"delete",
       nb,
       {{"cell_id", "m1"}, {"edit_mode", "delete"}},
       "Deleted cell 1 from nb.ipynb",
       {code1}},
      {"id wins over index",
       nb,
       {{"cell_id", "m1"}, {"cell_index", 0}, {"edit_mode", "delete"}},
       "Deleted cell 1 from nb.ipynb",
       {code1}},
      // Errors leave the file as it was.
      {"no path", nb, {{"path", ""}}, "notebook_edit: path is required", nullptr},
      {"not JSON",
       "{\"cells\": [",
       {{"cell_index", 0}},
       "notebook_edit: nb.ipynb is not a notebook: invalid JSON",
       nullptr},
      {"not an object",
       "[1]",
       {{"cell_index", 0}},
       "notebook_edit: nb.ipynb is not a notebook: json: cannot unmarshal array",
       nullptr},
      {"unknown id", nb, {{"cell_id", "zz"}}, "notebook_edit: no cell with id \"zz\"", nullptr},
      {"index past the end",
       nb,
       {{"cell_index", 2}},
       "notebook_edit: cell_index 2 out of range (0-1)",
       nullptr},
      {"negative index",
       nb,
       {{"cell_index", -1}, {"edit_mode", "delete"}},
       "notebook_edit: cell_index -1 out of range (0-1)",
       nullptr},
      {"no cell for replace",
       nb,
       {{"new_source", "x"}},
       "notebook_edit: cell_id or cell_index is required",
       nullptr},
      {"no cell for delete",
       nb,
       {{"edit_mode", "delete"}},
       "notebook_edit: cell_id or cell_index is required",
       nullptr},
      {"unknown mode after locating",
       nb,
       {{"cell_index", 0}, {"edit_mode", "move"}},
       "notebook_edit: unknown edit_mode \"move\"",
       nullptr},
      {"cell that is no object",
       R"({"cells": [7]})",
       {{"cell_index", 0}},
       "notebook_edit: cell 0 of nb.ipynb is not an object",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Fixture per case, so no case sees another's notebook.
    Fixture f;
    f.Put("nb.ipynb", c.notebook);
    Json args = c.args;
    // The "no path" case sets its own empty path and keeps it.
    if (!args.contains("path")) args["path"] = "nb.ipynb";
    ToolResult r = f.Run("notebook_edit", args);
    // A null cells value marks an error case, and the file must stay byte for byte as written.
    if (c.cells.is_null()) {
      EXPECT_TRUE(r.is_error);
      EXPECT_THAT(r.output, StartsWith(c.output));
      EXPECT_EQ(f.Get("nb.ipynb"), c.notebook);
      continue;
    }
    ASSERT_FALSE(r.is_error) << r.output;
    EXPECT_EQ(r.output, c.output);
    auto after = base::Parse(f.Get("nb.ipynb"));
    ASSERT_THAT(after, IsOk());
    EXPECT_EQ(after->at("cells"), c.cells);
    // The metadata's cells value is the number of cells after the edit.
    EXPECT_EQ(r.metadata.at("cells"), c.cells.size());
    EXPECT_EQ(r.metadata.at("files")[0].at("status"), "modified");
    EXPECT_EQ(r.metadata.at("files")[0].at("path"), "nb.ipynb");
    EXPECT_THAT(r.metadata.at("diff").get<std::string>(), StartsWith("--- a/nb.ipynb\n"));
  }
}

TEST(NotebookEditTool, WritesSortedKeysOneSpaceIndentAndEscapedMarkup) {
  Fixture f;
  f.Put("nb.ipynb", R"({"z": 1, "cells": [{"cell_type": "markdown", "source": []}], "a": {}})");
  ToolResult r = f.Run("notebook_edit",
                       {{"path", "nb.ipynb"}, {"cell_index", 0}, {"new_source", "<b> & </b>\n"}});
  ASSERT_FALSE(r.is_error) << r.output;
  EXPECT_EQ(f.Get("nb.ipynb"),
            "{\n \"a\": {},\n \"cells\": [\n  {\n   \"cell_type\": \"markdown\",\n"
            "   \"source\": [\n    \"\\u003cb\\u003e \\u0026 \\u003c/b\\u003e\\n\"\n   ]\n"
            "  }\n ],\n \"z\": 1\n}\n");
  // The tool exists only when switched on.
  for (const Tool& t : CreateBuiltinToolsWith(BuiltinsConfig{})) EXPECT_NE(t.name, "notebook_edit");
  // The option can also be given as JSON under "notebookEdit". The tool is then the last one in
  // the list and is marked destructive.
  auto on = CreateBuiltinToolsWith(Json{{"notebookEdit", true}});
  ASSERT_FALSE(on.empty());
  EXPECT_EQ(on.back().name, "notebook_edit");
  EXPECT_TRUE(on.back().hints->destructive);
}

TEST(DiffLines, ShortestScriptWithRemovalsFirst) {
  // Kinds are ' ' for kept, '-' for removed and '+' for added. b becomes x as "-+", with the
  // removal first. "c\n" is kept in both, and "d", which has no newline, is added.
  auto ops = builtins::DiffLines(builtins::DiffSplitLines("a\nb\nc\n"),
                                 builtins::DiffSplitLines("a\nx\nc\nd"));
  std::string kinds;
  for (const auto& op : ops) kinds += op.kind;
  EXPECT_EQ(kinds, " -+ +");
  EXPECT_TRUE(builtins::DiffLines({}, {}).empty());
}

}  // namespace
}  // namespace quorvex
