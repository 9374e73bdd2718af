// The Windows rules of the built-in tools: a file's final path comes from the file system with
// its links resolved, and the shell is the command interpreter named by COMSPEC, else cmd.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/path.h"
#include "quorvex/builtins_internal.h"

namespace quorvex::builtins {

base::Result<std::string> RealPath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(std::filesystem::u8path(path), ec);
  if (ec) return base::Error("realpath " + path + ": " + ec.message());
  std::u8string text = resolved.generic_u8string();
  return std::string(text.begin(), text.end());
}

std::string CurrentDir() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::current_path(ec);
  if (ec) return "";
  std::u8string text = dir.generic_u8string();
  return std::string(text.begin(), text.end());
}

void MakeParents(const std::string& path) {
  std::filesystem::path parent = std::filesystem::u8path(path).parent_path();
  if (parent.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
}

std::string ForwardSlashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

std::vector<std::vector<std::string>> ShellCandidates() {
  const char* comspec = std::getenv("COMSPEC");
  std::vector<std::vector<std::string>> shells;
  if (comspec != nullptr && *comspec != '\0') shells.push_back({comspec, "/c"});
  shells.push_back({"cmd", "/c"});
  return shells;
}

}  // namespace quorvex::builtins
