/*
 * Handles paths purely as text: CleanPath splits on "/" and rebuilds from a stack of kept
 * elements, JoinPath glues the non-empty elements and passes them through CleanPath, IsAbsPath
 * tests the platform's prefix, and ChildPath appends a name without cleaning.
 */
#include "base/path.h"

#include <vector>

namespace base {

std::string CleanPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> kept;
  // Elements climbing above the start of a relative path; they stay in front.
  size_t climbs = 0;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view element = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (element.empty() || element == ".") continue;
    if (element != "..") {
      kept.push_back(element);
    } else if (kept.size() > climbs) {
      kept.pop_back();
    } else if (!rooted) {
      kept.push_back(element);
      ++climbs;
    }
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view element : elements) {
    if (element.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += element;
  }
  // Tested first so that all-empty input gives "" rather than CleanPath's ".".
  return joined.empty() ? joined : CleanPath(joined);
}

bool IsAbsPath(std::string_view path) {
#ifdef _WIN32
  auto slash = [](char c) { return c == '/' || c == '\\'; };
  const bool drive = path.size() >= 3 &&
                     ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                     path[1] == ':' && slash(path[2]);
  return drive || (path.size() >= 2 && slash(path[0]) && slash(path[1]));
#else
  return path.starts_with('/');
#endif
}

std::string ChildPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace base
