// Files and folders: owner-only creation, atomic replacement, appends that land whole, bounded
// reads, metadata, sorted listings and walks in lexical order.
//
// Errors read like Go's *PathError: the operation, the path and the system's reason in lower
// case, "open /data/token: permission denied". `IsNotExist` and friends classify them.
// Permission bits are POSIX mode bits (0600, 0700); they are set exactly as asked, whatever the
// process's umask.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace base {

// Payload of every error from this file: what was done to which path, and the system's error
// code (errno on POSIX).
struct PathError {
  std::string op;
  std::string path;
  int code = 0;
};

// True when `err` (or its cause) is a file-system error saying the path does not exist, already
// exists, or may not be accessed.
bool IsNotExist(const Error& err);
bool IsExist(const Error& err);
bool IsPermission(const Error& err);

// Creates `path` and any missing parent folders with mode 0700. Folders that already exist keep
// their mode. Fails when a component exists and is not a folder.
Result<void> MakeDirs(const std::string& path);

// Replaces the file at `path` with `data`, so a reader sees either the old content or the new,
// never a part: writes "<path>.tmp" in the same folder with `mode`, flushes it to disk and
// renames it over `path`. The temporary file is removed on failure. Callers must not write one
// path from two places at once (they would share the temporary file).
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, uint32_t mode = 0600);

// Writes `data` to a new file in `dir` ($TMPDIR or /tmp when empty) whose name is `pattern` with
// its last "*" replaced by random digits (or the digits appended when there is no "*"), created
// with mode 0600 and never replacing an existing file. Returns the new file's path. On a write
// error the file is removed.
Result<std::string> WriteTempFile(const std::string& dir, std::string_view pattern,
                                  std::string_view data);

// Appends `data` to `path` with one write, so concurrent appenders of whole lines never split
// each other's lines; the file is created with `mode` when missing.
Result<void> AppendFile(const std::string& path, std::string_view data, uint32_t mode = 0600);

// The default limit of `ReadFile`.
inline constexpr size_t kMaxReadFileBytes = size_t{64} << 20;

// The whole content of `path`. Fails with "read <path>: file is larger than <max> bytes" rather
// than read more than `max_bytes`.
Result<std::string> ReadFile(const std::string& path, size_t max_bytes = kMaxReadFileBytes);

// Metadata of one file.
struct FileInfo {
  std::string name;  // last element of the path
  int64_t size = 0;
  uint32_t mode = 0;  // permission bits, such as 0600
  TimePoint mtime;
  bool is_dir = false;
  bool is_symlink = false;
  bool is_regular = false;
};

// Metadata of `path`; `Stat` follows a symbolic link, `Lstat` describes the link itself.
Result<FileInfo> Stat(const std::string& path);
Result<FileInfo> Lstat(const std::string& path);

// True when `path` names something (following symbolic links); false on any error.
bool Exists(const std::string& path);

// The entries of folder `path` (without "." and ".."), sorted by name, each described as `Lstat`
// does. Entries that vanish while being listed are left out.
Result<std::vector<FileInfo>> ReadDir(const std::string& path);

// What the callback of `Walk` wants next.
enum class WalkAction {
  kContinue,  // go on (and into this folder)
  kSkipDir,   // do not enter this folder; on a file, skip the rest of its folder
  kStop,      // end the walk
};

// One visit of `Walk`: the path (the root, or a path under it: its folder's path, "/" and its
// name, never cleaned), its metadata
// as `Lstat` gives it, and an error when it could not be described or, for a folder, listed.
struct WalkEntry {
  std::string path;
  FileInfo info;
  std::optional<Error> error;
};

using WalkFn = std::function<WalkAction(const WalkEntry& entry)>;

// Visits `root` and everything under it depth first, each folder's entries in lexical order,
// as Go's filepath.WalkDir does. Symbolic links are reported, never followed (the root
// included). A path that cannot be described is visited once with `error` set and no info; a
// folder that cannot be listed is visited twice, the second time with `error` set, and its
// callback's answer decides whether the walk goes on.
void Walk(const std::string& root, const WalkFn& fn);

// Renames `from` to `to`, replacing a file at `to`.
Result<void> Rename(const std::string& from, const std::string& to);

// Sets the permission bits of `path`.
Result<void> Chmod(const std::string& path, uint32_t mode);

// Removes the file or empty folder at `path`.
Result<void> Remove(const std::string& path);

// Removes `path` and everything under it, without following symbolic links. Succeeds when
// `path` does not exist; on failure returns the first error and leaves what it could not remove.
Result<void> RemoveAll(const std::string& path);

// The current user's home folder: $HOME, or the password database's entry when it is unset.
Result<std::string> HomeDir();

// The system's temporary folder: $TMPDIR, or /tmp when it is unset or empty.
std::string TempRoot();

// Creates a new folder with mode 0700 under `dir` ($TMPDIR or /tmp when empty) whose name is
// `pattern` with its last "*" replaced by random digits (appended when there is no "*").
// Returns its path; the caller removes it.
Result<std::string> MakeTempDir(const std::string& dir, std::string_view pattern);

namespace internal {

// "<op> <path>: <reason>" for errno value `code`, carrying `PathError` (fs.cc).
Error PathErrorFromCode(std::string_view op, const std::string& path, int code);
// Whether errno value `code` means a missing path, an existing one, or a denied access (fs.cc).
bool CodeIsNotExist(int code);
bool CodeIsExist(int code);
bool CodeIsPermission(int code);

// Platform layer (fs_posix.cc, fs_win.cc). Each failure is a `PathError` naming the operation.
// Creates one folder with exactly `mode`.
Result<void> MakeDir(const std::string& path, uint32_t mode);
// Creates `path` exclusively with exactly `mode`, writes `data`, optionally flushes it to disk,
// and closes it; removes the file again when anything after its creation fails.
Result<void> WriteNewFile(const std::string& path, std::string_view data, uint32_t mode, bool sync);
Result<void> AppendToFile(const std::string& path, std::string_view data, uint32_t mode);
Result<std::string> ReadWholeFile(const std::string& path, size_t max_bytes);
Result<FileInfo> StatPath(const std::string& path, bool follow);
// Entry names of a folder, unsorted, without "." and "..".
Result<std::vector<std::string>> ListDir(const std::string& path);
// Flushes a folder's entries to disk after a rename; errors are ignored.
void SyncDir(const std::string& path);
// Where temporary folders go by default.
std::string DefaultTempRoot();

}  // namespace internal

}  // namespace base
