// Fuzzes confinement of the built-in tools' paths: every path the confined environment accepts
// must, after a tool has made its missing parent folders and the system has resolved it, lie
// inside the base folder. The tree holds a folder, links pointing in and out (absolute,
// relative, to a file, dangling) and a file; the input picks path elements from those names,
// "..", ".", separators and raw bytes, relative or under the absolute base.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "quorvex/builtins.h"
#include "quorvex/builtins_internal.h"

namespace {

void Check(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "resolve_path_fuzz: %s\n", what.c_str());
  std::abort();
}

std::string Real(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

// A fresh tree for every input, since accepted paths get their parent folders made.
struct Tree {
  std::string root;
  std::string base;
  std::string real_base;

  Tree() {
    char tmpl[] = "/tmp/resolve-path-fuzz-XXXXXX";
    Check(::mkdtemp(tmpl) != nullptr, "mkdtemp");
    root = tmpl;
    base = root + "/base";
  }
  ~Tree() { (void)base::RemoveAll(root); }

  void Reset() {
    (void)base::RemoveAll(base);
    (void)base::RemoveAll(root + "/outside");
    Check(::mkdir(base.c_str(), 0755) == 0, "mkdir base");
    Check(::mkdir((base + "/sub").c_str(), 0755) == 0, "mkdir sub");
    Check(::mkdir((root + "/outside").c_str(), 0755) == 0, "mkdir outside");
    Check(base::WriteFileAtomic(base + "/a.txt", "a").ok(), "write a.txt");
    Check(base::WriteFileAtomic(root + "/outside/secret", "s").ok(), "write secret");
    Check(::symlink((root + "/outside").c_str(), (base + "/out").c_str()) == 0, "link out");
    Check(::symlink("../outside", (base + "/relout").c_str()) == 0, "link relout");
    Check(::symlink("sub", (base + "/inlink").c_str()) == 0, "link inlink");
    Check(::symlink("../../outside/secret", (base + "/sub/secret").c_str()) == 0, "link secret");
    Check(::symlink((root + "/outside/none").c_str(), (base + "/dangle").c_str()) == 0,
          "link dangle");
    real_base = Real(base);
  }
  bool Inside(const std::string& real) const {
    return real == real_base || real.starts_with(real_base + "/");
  }
};

constexpr std::string_view kElements[] = {"..",      ".",      "sub",    "out", "relout",
                                          "inlink",  "secret", "dangle", "new", "a.txt",
                                          "outside", "base",   "",       "x",   "nul.txt"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Tree tree;
  if (size == 0 || size > 64) return 0;
  std::string path = (data[0] & 1) != 0 ? tree.base : "";
  for (size_t i = 1; i < size; ++i) {
    if (!path.empty() || i > 1) path += '/';
    std::uint8_t b = data[i];
    if (b < 2 * std::size(kElements)) {
      path += kElements[b % std::size(kElements)];
    } else if (b >= 0xF0 && i + 1 < size) {
      path += static_cast<char>(data[++i]);  // a raw byte, separators and NUL included
    } else {
      path += static_cast<char>('a' + b % 3);
    }
  }

  tree.Reset();
  quorvex::BuiltinEnv env;
  env.base_dir = tree.base;
  env.confine = true;
  auto got = env.ResolvePath(path);
  if (!got.ok()) return 0;
  const std::string& p = *got;
  Check(p.find('\0') == std::string::npos, "an accepted path holds a NUL byte: " + path);

  // What a writing tool does: make the parents, then the file lands in the resolved parent.
  quorvex::builtins::MakeParents(p);
  size_t slash = p.find_last_of('/');
  std::string parent = slash == 0 ? "/" : p.substr(0, slash);
  std::string real_parent = Real(parent);
  if (!real_parent.empty()) {
    Check(tree.Inside(real_parent) || (real_parent + "/" + p.substr(slash + 1)) == tree.real_base,
          path + " accepted as " + p + ", but its folder is " + real_parent);
  }
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0) {
    std::string real = Real(p);
    if (!real.empty()) Check(tree.Inside(real), path + " accepted as " + p + " reaches " + real);
  }
  return 0;
}
