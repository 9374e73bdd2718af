// The POSIX rules of the built-in tools: a file's final path comes from realpath(3), and the
// shell is bash, else sh.
//
// Paths are absolute as base::IsAbsPath reads them, so a Windows drive form ("C:\x", "C:/x") or UNC
// form ("\\server\share") is no absolute path here: it names an entry relative to the base
// directory, which confinement then judges like any other name.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/errno_text.h"
#include "base/fs.h"
#include "base/path.h"
#include "quorvex/builtins_internal.h"

namespace quorvex::builtins {

base::Result<std::string> RealPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return base::Error("realpath " + path + ": " + base::ErrnoText(errno));
  std::string out(resolved);
  std::free(resolved);  // NOLINT(cppcoreguidelines-no-malloc): realpath allocates with malloc
  return out;
}

std::string CurrentDir() {
  std::string buf(4096, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return "";
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

void MakeParents(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return;
  std::string dir = path.substr(0, slash);
  if (base::Exists(dir)) return;
  MakeParents(dir);
  ::mkdir(dir.c_str(), 0755);
}

std::string ForwardSlashes(std::string path) { return path; }

std::vector<std::vector<std::string>> ShellCandidates() { return {{"bash", "-c"}, {"sh", "-c"}}; }

}  // namespace quorvex::builtins
