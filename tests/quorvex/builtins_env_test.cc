/*
 * Tests the configuration and file-system helpers behind the builtins: how each form of the
 * builtins setting turns tools on or off, and how NewBuiltinEnv reads typed values and detects a
 * shell. It checks how ResolvePath keeps paths inside a confined base directory against "..",
 * absolute paths, device names, NUL bytes and symbolic links. It also covers glob translation and
 * matching, the ordered file walk, tool selection with its switches, and the wrapper that turns a
 * thrown fault into an error result. Tests that need symbolic links skip themselves where the
 * system cannot make them, and NoShell points the search path at a missing directory so that shell
 * detection fails.
 */
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <filesystem>
#include <optional>
#include <random>
#include <system_error>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/path.h"
#include "quorvex/builtins.h"
#include "quorvex/builtins_internal.h"
#include "quorvex/toolkit_assembly.h"
#include "testing/matchers.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace quorvex {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_vesk::ErrorIs;
using testing_vesk::IsOk;
using testing_vesk::ScopedEnv;
using testing_vesk::TempDir;

// Keeps the tool order, so selections can be compared with ElementsAre.
std::vector<std::string> Names(const std::vector<Tool>& tools) {
  std::vector<std::string> names;
  for (const Tool& t : tools) names.push_back(t.name);
  return names;
}

TEST(BuiltinsEnabled, EveryFormOfTheSetting) {
  struct Case {
    const char* what;
    BuiltinsSetting setting;
    bool want;
  };
  auto shared_off = std::make_shared<const BuiltinsConfig>(BuiltinsConfig{.enabled = false});
  // Precedence covered: disabled beats enabled, a null shared config counts as absent, and a
  // non-boolean value or non-object JSON falls back to enabled.
  const Case cases[] = {
      {"absent", {}, true},
      {"true", true, true},
      {"false", false, false},
      {"config disabled wins", BuiltinsConfig{.enabled = true, .disabled = true}, false},
      {"config enabled false", BuiltinsConfig{.enabled = false}, false},
      {"empty config", BuiltinsConfig{}, true},
      {"shared config", shared_off, false},
      {"null shared config", std::shared_ptr<const BuiltinsConfig>(), true},
      {"object disabled", Json{{"disabled", true}}, false},
      {"object enabled false", Json{{"enabled", false}}, false},
      {"object non-boolean enabled is absent", Json{{"enabled", "no"}}, true},
      {"json that is no object", Json(3), true},
  };
  for (const Case& c : cases) EXPECT_EQ(BuiltinsEnabled(c.setting), c.want) << c.what;
}

TEST(BuiltinEnvTest, ObjectFormReadsOnlyValuesOfTheRightType) {
  // Values of the wrong type are dropped one by one: the number inside the shell array and the
  // string given for notebookEdit.
  BuiltinEnv env = NewBuiltinEnv(Json{{"shell", {"zsh", 1, "-c"}},
                                      {"baseDir", "/tmp/b"},
                                      {"confineToBaseDir", true},
                                      {"notebookEdit", "yes"},
                                      {"killGraceMs", 250.9}});
  EXPECT_THAT(env.shell, ElementsAre("zsh", "-c"));
  EXPECT_EQ(env.ShellLabel(), "zsh -c");
  EXPECT_EQ(env.base_dir, "/tmp/b");
  EXPECT_TRUE(env.confine);
  EXPECT_FALSE(env.notebook);
  // The fractional grace 250.9 is truncated to 250.
  EXPECT_EQ(env.kill_grace_ms, 250);
  // A negative or zero grace falls back to 2000 ms.
  EXPECT_EQ(NewBuiltinEnv(Json{{"killGraceMs", -5}}).kill_grace_ms, 2000);
  EXPECT_EQ(NewBuiltinEnv(BuiltinsConfig{.kill_grace_ms = 0}).kill_grace_ms, 2000);
}

// The shells looked for when none is configured, as the no-shell message lists them.
#ifdef _WIN32
constexpr char kTriedShells[] = "(tried: cmd)";
#else
constexpr char kTriedShells[] = "(tried: bash, sh)";
#endif

// No shell on the search path (nor, on Windows, named by COMSPEC).
struct NoShell {
  ScopedEnv env;
  NoShell() {
    env.Set("PATH", "/nonexistent-dir");
    env.Unset("COMSPEC");
  }
};

TEST(BuiltinEnvTest, ShellDetectionFailureIsKeptAndReportedBySelection) {
  NoShell no_shell;
  // A failed detection does not stop NewBuiltinEnv: the env is built with an empty shell and keeps
  // the message in shell_err.
  BuiltinEnv env = NewBuiltinEnv({});
  EXPECT_TRUE(env.shell.empty());
  EXPECT_EQ(env.ShellLabel(), "");
  EXPECT_THAT(env.shell_err, HasSubstr(std::string("no shell interpreter found ") + kTriedShells +
                                       "; set "
                                       "Builtins.Shell, or disable the bash builtin with "
                                       "Builtins.Tools{\"bash\": false}"));
  // BuiltinShell reports that same message as its error.
  EXPECT_THAT(BuiltinShell({}), ErrorIs(env.shell_err));
  // A configured shell needs no detection.
  EXPECT_THAT(BuiltinShell(Json{{"shell", {"/bin/sh", "-c"}}}), IsOk());
}

TEST(BuiltinEnvTest, DirIsTheBaseElseTheCurrentDirectory) {
  EXPECT_EQ(NewBuiltinEnv(BuiltinsConfig{.base_dir = "/srv"}).Dir(), "/srv");
  // With no base, Dir is the current directory written with '/'.
  EXPECT_EQ(NewBuiltinEnv({}).Dir(), std::filesystem::current_path().generic_string());
}

// Whether symbolic links can be made here (Wine refuses them); asked once.
bool LinksWork() {
  // The static lambda runs on the first call only; the target need not exist, since only the
  // creation of the link is probed.
  static const bool work = [] {
    TempDir tmp;
    std::error_code ec;
    std::filesystem::create_symlink("target", tmp.Join("link"), ec);
    return !ec;
  }();
  return work;
}

void Link(const std::string& target, const std::string& link) {
  std::error_code ec;
  // Links to directories are made with the directory call, which Windows tells apart; a target
  // that is no directory gets a plain link.
  if (std::filesystem::is_directory(target)) {
    std::filesystem::create_directory_symlink(target, link, ec);
  } else {
    std::filesystem::create_symlink(target, link, ec);
  }
  EXPECT_FALSE(ec) << link << ": " << ec.message();
}

// A base directory holding `sub/`, a link `out` to a sibling outside it and a link `inlink` to
// `sub` (the links only where the system makes them).
struct Tree {
  TempDir tmp;
  std::string base = tmp.Join("base");
  std::string outside = tmp.Join("outside");
  Tree() {
    EXPECT_THAT(base::MakeDirs(base + "/sub"), IsOk());
    EXPECT_THAT(base::MakeDirs(outside), IsOk());
    EXPECT_THAT(base::WriteFileAtomic(outside + "/secret", "s"), IsOk());
    if (!LinksWork()) return;
    Link(outside, base + "/out");
    Link(base + "/sub", base + "/inlink");
    // A relative link from base/sub that climbs two levels to tmp/outside/secret.
    Link("../../outside/secret", base + "/sub/rel-secret");
  }
  BuiltinEnv Env() const {
    BuiltinEnv env;
    env.base_dir = base;
    env.confine = true;
    // Confinement is on; every other field keeps its default.
    return env;
  }
};

// One path given to ResolvePath and what it must give.
struct Resolution {
  std::string path;
  std::string want;  // the resolved path, or the start of the error
  // Whether resolution should succeed.
  bool ok;
};

void ExpectResolutions(const BuiltinEnv& env, const std::vector<Resolution>& cases) {
  for (const Resolution& c : cases) {
    auto got = env.ResolvePath(c.path);
    if (c.ok) {
      EXPECT_THAT(got, testing_vesk::HasValue(c.want)) << c.path;
    } else {
      // On an unexpected success the resolved path is printed, so the failing case shows where it
      // went.
      ASSERT_FALSE(got.ok()) << c.path << " gave " << *got;
      EXPECT_THAT(got.error().Text(), ::testing::StartsWith(c.want)) << c.path;
    }
  }
}

TEST(ResolvePath, ConfinementRefusesEveryWayOut) {
  Tree t;
  // "../base/a.txt" leaves the base and comes back in, so it is accepted as base/a.txt.
  // "../base-other/a" shares the text prefix "base" yet lies beside it, so containment must be
  // checked on whole elements. nul, COM1 and lpt9 name devices even with an extension, a directory
  // in front or blanks around them, while COM10 does not.
  const std::vector<Resolution> cases = {
      {"a.txt", t.base + "/a.txt", true},
      {"sub/new.txt", t.base + "/sub/new.txt", true},
      {"sub/deeper/new.txt", t.base + "/sub/deeper/new.txt", true},
      {"", t.base, true},
      {".", t.base, true},
      {t.base + "/sub/f", t.base + "/sub/f", true},
      {"..", ".. resolves outside baseDir", false},
      {"../x", "../x resolves outside baseDir", false},
      {"sub/../../x", "sub/../../x resolves outside baseDir", false},
      {"../base/a.txt", t.base + "/a.txt", true},
      {"../base-other/a", "../base-other/a resolves outside baseDir", false},
      // Absolute paths are not cleaned before use, so ".." below a missing directory
      // must not slip past the check.
      {t.base + "/missing/../../outside/x", t.base + "/missing/../../outside/x resolves", false},
      {t.base + "/missing/../sub/x", t.base + "/missing/../sub/x", true},
      {"nul.txt", "nul.txt names a reserved device", false},
      {"COM1", "COM1 names a reserved device", false},
      {"sub/lpt9.log", "sub/lpt9.log names a reserved device", false},
      {" con .txt", " con .txt names a reserved device", false},
      {"COM10", t.base + "/COM10", true},
      {std::string("a\0/../../x", 10), "path contains a NUL byte", false},
#ifdef _WIN32
      // Drive and UNC paths are absolute, and '\\' separates as '/' does.
      {"C:\\Windows\\x", "C:\\Windows\\x resolves outside baseDir", false},
      {"C:/Windows/x", "C:/Windows/x resolves outside baseDir", false},
      {"\\\\server\\share\\x", "\\\\server\\share\\x resolves outside baseDir", false},
      {"..\\x", "..\\x resolves outside baseDir", false},
      {"sub\\..\\..\\x", "sub\\..\\..\\x resolves outside baseDir", false},
      {"sub\\new.txt", t.base + "/sub\\new.txt", true},
#else
      // Windows drive and UNC forms are plain names here, inside the base.
      {"C:\\Windows\\x", t.base + "/C:\\Windows\\x", true},
      {"C:/Windows/x", t.base + "/C:/Windows/x", true},
      {"\\\\server\\share\\x", t.base + "/\\\\server\\share\\x", true},
      {"/etc/passwd", "/etc/passwd resolves outside baseDir", false},
      {"/", "/ resolves outside baseDir", false},
#endif
  };
  ExpectResolutions(t.Env(), cases);
}

TEST(ResolvePath, LinksLeadingOutAreRefused) {
  if (!LinksWork()) GTEST_SKIP() << "waits for symbolic links, which this system refuses (Wine)";
  Tree t;
  const std::vector<Resolution> cases = {
      {"inlink/f", t.base + "/inlink/f", true},
      {"out", "out resolves outside baseDir", false},
      {"out/secret", "out/secret resolves outside baseDir", false},
      {"out/new/file", "out/new/file resolves outside baseDir", false},
      {"sub/rel-secret", "sub/rel-secret resolves outside baseDir", false},
      {t.base + "/out/../x", t.base + "/out/../x resolves", false},
      {t.base + "/missing/../out/x", t.base + "/missing/../out/x resolves", false},
  };
  ExpectResolutions(t.Env(), cases);
}

TEST(ResolvePath, WithoutConfinementOnlyJoins) {
  BuiltinEnv env;
  env.base_dir = "/srv/x";
  // Without confinement, "../y" is joined and cleaned to /srv/y, and an absolute path comes back
  // unchanged.
  EXPECT_THAT(env.ResolvePath("../y"), testing_vesk::HasValue(std::string("/srv/y")));
#ifdef _WIN32
  const std::string absolute = "C:/etc/passwd";
#else
  const std::string absolute = "/etc/passwd";
#endif
  EXPECT_THAT(env.ResolvePath(absolute), testing_vesk::HasValue(absolute));
  env.base_dir.clear();
  env.confine = true;
  // Confinement with an empty base is an error, not a check against the root.
  EXPECT_THAT(env.ResolvePath("a"), ErrorIs("confineToBaseDir is set but baseDir is empty"));
}

// Random paths over names, "..", links and separators: whatever is accepted must, once the
// file system resolves it as far as it exists, lie inside the base.
TEST(ResolvePath, AcceptedPathsStayInside) {
  Tree t;
  BuiltinEnv env = t.Env();
  // The path as the system resolves it, with '/' between its elements; nullopt when it is
  // missing.
  auto real = [](const std::string& path) -> std::optional<std::string> {
    std::error_code ec;
    // canonical fails when any element is missing, which the lambda reports as nullopt.
    std::filesystem::path got = std::filesystem::canonical(std::filesystem::u8path(path), ec);
    if (ec) return std::nullopt;
    return got.generic_string();
  };
  // Both sides are canonical, so links in the temporary directory's own path do not spoil the
  // prefix comparison.
  const std::optional<std::string> real_base = real(t.base);
  ASSERT_TRUE(real_base.has_value());
  const char* parts[] = {"..", ".", "sub", "out", "inlink", "new", "", "rel-secret", "x"};
  // The fixed seed gives the same 4000 paths on every run.
  std::mt19937 rng(7);
  int accepted = 0;
  for (int i = 0; i < 4000; ++i) {
    // One path in four starts at the absolute base; the rest begin relative.
    std::string path = (rng() % 4 == 0) ? t.base : "";
    int n = static_cast<int>(rng() % 6) + 1;
    for (int k = 0; k < n; ++k) {
      // Because of k > 0, an empty first part still adds a '/' before the next one: parts "" then
      // "sub" give "/sub", an absolute path at the root.
      if (!path.empty() || k > 0) path += "/";
      path += parts[rng() % std::size(parts)];
    }
    auto got = env.ResolvePath(path);
    if (!got.ok()) continue;
    ++accepted;
    // The deepest existing ancestor of the resolved path, as the system resolves it.
    std::string cur = *got;
    std::string rest;
    std::optional<std::string> found;
    // Walks up one element at a time, moving each into rest, until an existing ancestor is found;
    // for example, base/sub/new/x ends with cur base/sub and rest new/x.
    while (!(found = real(cur))) {
      size_t slash = cur.find_last_of('/');
      rest = cur.substr(slash + 1) + (rest.empty() ? "" : "/" + rest);
      cur = cur.substr(0, slash);
    }
    // CleanPath applies any "..", "." and doubled slashes left in rest as text, since that part
    // does not exist on disk.
    std::string final_path = base::CleanPath(*found + "/" + rest);
    EXPECT_TRUE(final_path == *real_base || final_path.starts_with(*real_base + "/"))
        << path << " -> " << final_path;
  }
  // Guards against a resolver that refuses nearly everything, which would let the loop pass with
  // nothing checked.
  EXPECT_GT(accepted, 100);
}

TEST(Glob, TranslationAndMatching) {
  // "**" becomes ".*", "*" and "?" stay within one element, and "." is escaped.
  EXPECT_EQ(GlobToRegExp("src/**/*.c?"), "^src/.*[^/]*\\.c[^/]$");
  // Braces and brackets are not glob syntax here: they are escaped and match only themselves.
  EXPECT_EQ(GlobToRegExp("{a,b}[x]"), "^\\{a,b\\}\\[x\\]$");
  struct Case {
    const char* path;
    const char* glob;
    bool want;
  };
  const Case cases[] = {
      {"deep/dir/readme.md", "*.md", true},
      {"readme.md", "*.md", true},
      {"docs/a.md", "docs/*.md", true},
      {"docs/x/a.md", "docs/*.md", false},
      {"src/a.txt", "src/**/*.txt", true},
      {"src/x/y/a.txt", "src/**/*.txt", true},
      {"srcx/a.txt", "src/**/*.txt", false},
      {"src\\x\\a.txt", "src/**/*.txt", true},
      {"a.cc", "**/*.cc", true},
      {"a/b.cc", "**/*.cc", true},
      {"a.c", "?.c", true},
      {"ab.c", "?.c", false},
      {"a.b", "a?b", true},
      {"axb", "a.b", false},
      {"a", "{a,b}", false},
      {"{a,b}", "{a,b}", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MatchGlob(c.path, c.glob), c.want) << c.path << " " << c.glob;
}

TEST(WalkBuiltinFiles, RegularFilesInOrderSkippingVendorAndGitFolders) {
  TempDir dir;
  for (const char* f :
       {"b.txt", "a/z.txt", "a/node_modules/m.js", ".git/HEAD", "c/.git/x", "node_modules/y"}) {
    // Joining ".." to the file's path names its parent directory, which is created first.
    ASSERT_THAT(base::MakeDirs(base::JoinPath(dir.path(), f, "..")), IsOk());
    ASSERT_THAT(base::WriteFileAtomic(dir.Join(f), "x"), IsOk());
  }
  // Only regular files are listed, sorted, with node_modules and .git skipped at any depth.
  EXPECT_THAT(WalkBuiltinFiles(dir.path()), ElementsAre(dir.Join("a/z.txt"), dir.Join("b.txt")));
  // The root itself is walked whatever its name.
  EXPECT_THAT(WalkBuiltinFiles(dir.Join("node_modules")), ElementsAre(dir.Join("node_modules/y")));
}

TEST(WalkBuiltinFiles, LinksAndPipesAreLeftOut) {
  if (!LinksWork()) GTEST_SKIP() << "waits for symbolic links, which this system refuses (Wine)";
  TempDir dir;
  ASSERT_THAT(base::WriteFileAtomic(dir.Join("b.txt"), "x"), IsOk());
  Link("b.txt", dir.Join("link"));
#ifndef _WIN32
  ASSERT_EQ(::mkfifo(dir.Join("pipe").c_str(), 0600), 0);  // Windows has no named pipes on disk
#endif
  // Neither the link to b.txt nor the pipe is listed, only b.txt itself.
  EXPECT_THAT(WalkBuiltinFiles(dir.path()), ElementsAre(dir.Join("b.txt")));
}

TEST(SelectBuiltinsChecked, SwitchesAndTheNoShellError) {
  auto all = SelectBuiltinsChecked({});
  ASSERT_THAT(all, IsOk());
  // The default order of all ten builtins when a shell is found.
  EXPECT_THAT(Names(*all), ElementsAre("bash", "read", "write", "edit", "grep", "glob", "webfetch",
                                       "question", "apply_patch", "todowrite"));
  for (const Tool& t : *all) {
    ASSERT_TRUE(t.hints.has_value());
    // Read-only hints go to exactly these six tools and to no other.
    EXPECT_EQ(t.hints->read_only, t.name == "read" || t.name == "grep" || t.name == "glob" ||
                                      t.name == "webfetch" || t.name == "question" ||
                                      t.name == "todowrite");
    EXPECT_EQ(t.source, "");
  }
  // A non-boolean switch such as "no" is ignored, so grep stays in and only write drops out.
  auto some = SelectBuiltinsChecked(Json{{"tools", {{"write", false}, {"grep", "no"}}}});
  ASSERT_THAT(some, IsOk());
  EXPECT_THAT(Names(*some), ElementsAre("bash", "read", "edit", "grep", "glob", "webfetch",
                                        "question", "apply_patch", "todowrite"));
  // A switch set to true keeps a tool that is already on by default.
  auto cfg = SelectBuiltinsChecked(BuiltinsConfig{.tools = {{"read", false}, {"glob", true}}});
  ASSERT_THAT(cfg, IsOk());
  EXPECT_THAT(Names(*cfg), ElementsAre("bash", "write", "edit", "grep", "glob", "webfetch",
                                       "question", "apply_patch", "todowrite"));
  // The setting false yields an empty list, not an error.
  EXPECT_THAT(SelectBuiltinsChecked(false), testing_vesk::HasValue(::testing::IsEmpty()));

  // Without any shell, selection (and so assembly) fails unless bash is switched off.
  NoShell no_shell;
  EXPECT_THAT(
      SelectBuiltinsChecked({}),
      testing_vesk::ErrorContains(std::string("no shell interpreter found ") + kTriedShells));
  // CreateToolkit with default settings fails with the same detection error.
  EXPECT_THAT(CreateToolkit(base::Context::Background(), {}),
              testing_vesk::ErrorContains("no shell interpreter found"));
  // With bash switched off no shell is needed, so selection succeeds.
  auto no_bash = SelectBuiltinsChecked(Json{{"tools", {{"bash", false}}}});
  ASSERT_THAT(no_bash, IsOk());
  EXPECT_THAT(Names(*no_bash), ElementsAre("read", "write", "edit", "grep", "glob", "webfetch",
                                           "question", "apply_patch", "todowrite"));
}

TEST(Builtin, AFaultInsideAToolBecomesItsErrorResult) {
  ToolExecute run = builtins::Builtin("probe", [](const Json& args, ToolContext&) {
    // at() throws for the missing key, and the args passed below are null.
    return builtins::Ok(args.at("missing").get<std::string>());  // throws
  });
  ToolContext tc;
  // The call still succeeds as a Result; the fault is carried in is_error, with a message prefixed
  // by the tool name.
  auto r = run(nullptr, tc);
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(r->is_error);
  EXPECT_THAT(r->output, ::testing::StartsWith("probe: "));
  EXPECT_THAT(r->output, HasSubstr("key 'missing' not found"));
}

}  // namespace
}  // namespace quorvex
