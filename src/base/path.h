// Slash-separated paths handled as text: Go's filepath.Clean and filepath.Join for paths that
// are compared, shown or built from configuration, and the plain join the file-system code
// uses to name a folder's entries.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace base {

// The shortest path naming the same file as `path` by lexical processing alone, as Go's
// filepath.Clean: runs of "/" become one, "." elements go, each ".." goes with the name before
// it, ".." at the start of a rooted path goes ("/.." is "/"), and a trailing "/" goes except on
// the root. An empty result is ".". "a/../.." gives "..", "" gives ".".
//
// Lexical: through a symbolic link, "link/.." names the link target's parent, not the folder
// holding the link, which the cleaned form does. Do not clean a path before handing it to the
// file system when that difference matters.
std::string CleanPath(std::string_view path);

// The non-empty elements joined with "/" and cleaned, as Go's filepath.Join; "" when every
// element is empty. JoinPath("a", "../b") is "b", JoinPath("", "/x/") is "/x".
std::string JoinPath(std::initializer_list<std::string_view> elements);
template <typename... Elements>
std::string JoinPath(const Elements&... elements) {
  return JoinPath({std::string_view(elements)...});
}

// Whether `path` names the same file from any working folder: it starts with "/" on POSIX; on
// Windows it carries a drive and a separator ("C:/x", "C:\x") or is a UNC path ("//host/share",
// "\\host\share"). "/x" alone is relative to the current drive there, and "C:x" to that
// drive's current folder, so neither is absolute.
bool IsAbsPath(std::string_view path);

// The path of the entry `name` of folder `dir`: `dir`, one "/" (none when `dir` already ends
// with one) and `name`, with nothing cleaned, so the file system resolves it exactly as it
// resolves `dir`; `name` alone when `dir` is empty.
std::string ChildPath(std::string_view dir, std::string_view name);

}  // namespace base
