/*
 * Builds the portable file operations on a platform layer in `internal` (MakeDir, WriteNewFile,
 * StatPath, ListDir and others), adding recursion, retries and error classification. Every
 * platform error carries a PathError payload, and IsNotExist, IsExist and IsPermission test its
 * errno-style code instead of parsing text. Temporary names fill a pattern with random digits and
 * retry while the name is taken. Atomic writes go through a ".tmp" sibling that is renamed into
 * place. Walks and recursive removal descend with Lstat, so symbolic links are reported or removed
 * but never entered.
 */
#include "base/fs.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/errno_text.h"
#include "base/path.h"
#include "base/random.h"

namespace base {
namespace {

// The folder part of `path` ("." when it has none).
std::string parentDir(const std::string& path) {
  // Trailing slashes are skipped first, so "a/b/" and "a//b" both give "a". "/x" gives "/" because
  // nothing but slashes precedes its last slash.
  const size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  const size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return ".";
  const size_t parent_end = path.find_last_not_of('/', slash);
  if (parent_end == std::string::npos) return "/";
  return path.substr(0, parent_end + 1);
}

// `pattern` with its last "*" replaced by `random`, or `random` appended.
std::string fillPattern(std::string_view pattern, std::string_view random) {
  std::string out(pattern);
  const size_t star = out.rfind('*');
  // "cfg-*.json" with "123" gives "cfg-123.json"; in "a*b*" only the last star is replaced, giving
  // "a*b123".
  if (star == std::string::npos) return out + std::string(random);
  out.replace(star, 1, random);
  return out;
}

std::string randomDigits() { return std::to_string(RandomInt(int64_t{1} << 32)); }

// Only an error whose As<PathError> finds a payload can match; any other error is classified
// false.
bool hasCode(const Error& err, bool (*pred)(int)) {
  const PathError* p = err.As<PathError>();
  return p != nullptr && pred(p->code);
}

// Visits `path` and, for a folder the callback lets us enter, its entries. Returns the action
// that ends the walk of the enclosing folder: kStop ends everything, kSkipDir the folder.
WalkAction walkTree(const std::string& path, const FileInfo& info, const WalkFn& fn) {
  // The callback sees a folder before its children. On a file, kSkipDir is returned unchanged so
  // the caller's loop stops the rest of that folder; on a folder it only skips that folder, so the
  // parent goes on.
  WalkAction action = fn(WalkEntry{path, info, std::nullopt});
  if (action != WalkAction::kContinue || !info.is_dir) {
    return action == WalkAction::kSkipDir && info.is_dir ? WalkAction::kContinue : action;
  }
  // A folder that cannot be listed is reported a second time with the error; kSkipDir then means
  // carry on with its siblings.
  auto entries = ReadDir(path);
  if (!entries.ok()) {
    action = fn(WalkEntry{path, info, entries.error()});
    return action == WalkAction::kSkipDir ? WalkAction::kContinue : action;
  }
  for (const FileInfo& child : *entries) {
    const WalkAction child_action = walkTree(ChildPath(path, child.name), child, fn);
    if (child_action == WalkAction::kStop) return WalkAction::kStop;
    if (child_action == WalkAction::kSkipDir) break;  // a file asked to skip the rest
  }
  // The folder is finished whether its loop ran out or a file broke it, so the parent continues
  // with its next entry.
  return WalkAction::kContinue;
}

}  // namespace

namespace internal {

// The payload keeps op, path and code separately, for example "open", "/data/token" and EACCES, so
// callers can classify the error.
Error PathErrorFromCode(std::string_view op, const std::string& path, int code) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += ErrnoText(code);
  return Error(std::move(text)).WithPayload(PathError{std::string(op), path, code});
}

bool CodeIsNotExist(int code) { return code == ENOENT; }
// ENOTEMPTY also counts as "already exists".
bool CodeIsExist(int code) { return code == EEXIST || code == ENOTEMPTY; }
bool CodeIsPermission(int code) { return code == EACCES || code == EPERM; }

}  // namespace internal

bool IsNotExist(const Error& err) { return hasCode(err, internal::CodeIsNotExist); }
bool IsExist(const Error& err) { return hasCode(err, internal::CodeIsExist); }
bool IsPermission(const Error& err) { return hasCode(err, internal::CodeIsPermission); }

// Ancestors are created top-down by recursion: for "a/b/c" with none present, "a" is made first,
// then "a/b", then "a/b/c". Recursion stops at ".", "/", or when parentDir gives the path back
// unchanged.
Result<void> MakeDirs(const std::string& path) {
  auto info = Stat(path);
  if (info.ok()) {
    if (info->is_dir) return Ok();
    return internal::PathErrorFromCode("mkdir", path, ENOTDIR);
  }
  const std::string parent = parentDir(path);
  if (parent != path && parent != "." && parent != "/") RETURN_IF_ERROR(MakeDirs(parent));
  // Any Stat failure, not only a missing path, leads here; mkdir's own error then explains it.
  auto made = internal::MakeDir(path, 0700);
  if (made.ok()) return Ok();
  // Someone else may have created it meanwhile, or the path ends in "." or "..".
  auto again = Lstat(path);
  if (again.ok() && again->is_dir) return Ok();
  // If the path still is not a folder, mkdir's original error is returned.
  return made;
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, uint32_t mode) {
  // The temporary name is fixed, so it sits in the same folder and the rename stays on one file
  // system.
  const std::string tmp = path + ".tmp";
  (void)Remove(tmp);  // a leftover of a crash; a real problem shows when creating it
  // The data is flushed before the rename makes it visible, so a crash cannot leave the new name
  // pointing at unwritten content.
  RETURN_IF_ERROR(internal::WriteNewFile(tmp, data, mode, /*sync=*/true));
  if (auto renamed = Rename(tmp, path); !renamed.ok()) {
    (void)Remove(tmp);
    return renamed;
  }
  // The folder is flushed so the rename itself survives a crash; its failures are ignored, so
  // success does not depend on it.
  internal::SyncDir(parentDir(path));
  return Ok();
}

Result<std::string> WriteTempFile(const std::string& dir, std::string_view pattern,
                                  std::string_view data) {
  const std::string root = dir.empty() ? internal::DefaultTempRoot() : dir;
  // Only an "already exists" error leads to another name, for at most 10001 tries. Any other
  // error, such as a missing folder, is returned at once.
  for (int attempt = 0;; ++attempt) {
    const std::string path = ChildPath(root, fillPattern(pattern, randomDigits()));
    auto written = internal::WriteNewFile(path, data, 0600, /*sync=*/false);
    if (written.ok()) return path;
    if (!IsExist(written.error()) || attempt >= 10000) return std::move(written).error();
  }
}

Result<void> AppendFile(const std::string& path, std::string_view data, uint32_t mode) {
  return internal::AppendToFile(path, data, mode);
}

Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  return internal::ReadWholeFile(path, max_bytes);
}

Result<FileInfo> Stat(const std::string& path) { return internal::StatPath(path, true); }
Result<FileInfo> Lstat(const std::string& path) { return internal::StatPath(path, false); }
bool Exists(const std::string& path) { return internal::StatPath(path, true).ok(); }

Result<std::vector<FileInfo>> ReadDir(const std::string& path) {
  ASSIGN_OR_RETURN(std::vector<std::string> names, internal::ListDir(path));
  // Sorting gives byte-wise order, which is the order Walk visits siblings in.
  std::sort(names.begin(), names.end());
  std::vector<FileInfo> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    auto info = Lstat(ChildPath(path, name));
    if (!info.ok()) {
      if (IsNotExist(info.error())) continue;
      return std::move(info).error();
    }
    out.push_back(std::move(info).value());
  }
  return out;
}

void Walk(const std::string& root, const WalkFn& fn) {
  auto info = Lstat(root);
  if (!info.ok()) {
    // The callback's answer is ignored here, because there is nothing left to walk.
    fn(WalkEntry{root, FileInfo{}, info.error()});
    return;
  }
  walkTree(root, *info, fn);
}

Result<void> RemoveAll(const std::string& path) {
  auto info = Lstat(path);
  // A path that is already missing counts as removed.
  if (!info.ok()) return IsNotExist(info.error()) ? Ok() : Result<void>(info.error());
  if (!info->is_dir) {
    auto removed = Remove(path);
    return !removed.ok() && IsNotExist(removed.error()) ? Ok() : removed;
  }
  std::optional<Error> first;
  // ListDir is used directly, without ReadDir's Lstat per entry, because each recursive call does
  // its own Lstat.
  if (auto names = internal::ListDir(path); names.ok()) {
    for (const std::string& name : *names) {
      auto removed = RemoveAll(ChildPath(path, name));
      // Only the first error is kept, and removal of the remaining siblings goes on.
      if (!removed.ok() && !first) first = removed.error();
    }
  } else if (!IsNotExist(names.error())) {
    first = names.error();
  }
  auto removed = Remove(path);
  if (removed.ok() || IsNotExist(removed.error())) return first ? Result<void>(*first) : Ok();
  // The first child error is preferred, since a child left behind is usually why the folder itself
  // could not be removed.
  return first ? *first : removed.error();
}

std::string TempRoot() { return internal::DefaultTempRoot(); }

// Works like WriteTempFile but creates a folder with mode 0700 through MakeDir, under the same
// retry rule.
Result<std::string> MakeTempDir(const std::string& dir, std::string_view pattern) {
  const std::string root = dir.empty() ? internal::DefaultTempRoot() : dir;
  for (int attempt = 0;; ++attempt) {
    const std::string path = ChildPath(root, fillPattern(pattern, randomDigits()));
    auto made = internal::MakeDir(path, 0700);
    if (made.ok()) return path;
    if (!IsExist(made.error()) || attempt >= 10000) return std::move(made).error();
  }
}

}  // namespace base
