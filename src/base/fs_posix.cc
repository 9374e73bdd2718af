// File-system calls for POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/errno_text.h"
#include "base/fs.h"

namespace base {
namespace internal {
namespace {

// errno is read at the moment of the call, so callers build the error before close or any other
// call that may change errno.
Error pathError(std::string_view op, const std::string& path) {
  return PathErrorFromCode(op, path, errno);
}

// Closes `fd`, retrying nothing: a failed close still releases the descriptor.
int closeFd(int fd) { return ::close(fd); }

// Writes all of `data`, in one call unless the system accepts only part of it.
bool writeAll(int fd, std::string_view data) {
  // A partial write only advances past the bytes accepted; EINTR is retried, and any other failure
  // returns false with errno left for the caller.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// "a/b/" gives "b", an all-slash path gives "/", and "" gives "."; trailing slashes are ignored
// before the last element is taken.
std::string baseName(const std::string& path) {
  const size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? "." : "/";
  const size_t slash = path.rfind('/', end);
  return path.substr(slash == std::string::npos ? 0 : slash + 1,
                     slash == std::string::npos ? end + 1 : end - slash);
}

}  // namespace

Result<void> MakeDir(const std::string& path, uint32_t mode) {
  // A mkdir failure such as EEXIST is reported as "mkdir", which lets MakeDirs and MakeTempDir
  // tell a taken name apart.
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return pathError("mkdir", path);
  // mkdir applies the umask; set the bits exactly.
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return pathError("chmod", path);
  return Ok();
}

Result<void> WriteNewFile(const std::string& path, std::string_view data, uint32_t mode,
                          bool sync) {
  // O_EXCL fails with EEXIST when the name is taken, so an existing file is never replaced;
  // WriteTempFile retries on exactly that error.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return pathError("open", path);
  // Each step records its errno immediately, because the close that always follows may overwrite
  // errno.
  std::string_view failed_op;
  int code = 0;
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    failed_op = "chmod", code = errno;
  } else if (!writeAll(fd, data)) {
    failed_op = "write", code = errno;
  } else if (sync && ::fsync(fd) != 0) {
    failed_op = "sync", code = errno;
  }
  // A close failure is reported only when nothing failed before it, so the first failure wins.
  if (closeFd(fd) != 0 && failed_op.empty()) failed_op = "close", code = errno;
  if (failed_op.empty()) return Ok();
  ::unlink(path.c_str());
  // The unlink runs before the report, so a failed write leaves no partial file behind.
  return PathErrorFromCode(failed_op, path, code);
}

Result<void> AppendToFile(const std::string& path, std::string_view data, uint32_t mode) {
  // An existing file is opened without O_CREAT so its mode stays untouched; only the process that
  // creates the file sets `mode` and fixes it with fchmod.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC,
                static_cast<mode_t>(mode));
    if (fd >= 0 && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
      Error err = pathError("chmod", path);
      closeFd(fd);
      return err;
    }
    // Another writer created it first: append to theirs.
    if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  if (fd < 0) return pathError("open", path);
  // With O_APPEND each write lands at the current end; writeAll issues a single write unless the
  // system takes only part of it.
  if (!writeAll(fd, data)) {
    Error err = pathError("write", path);
    closeFd(fd);
    return err;
  }
  if (closeFd(fd) != 0) return pathError("close", path);
  return Ok();
}

Result<std::string> ReadWholeFile(const std::string& path, size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pathError("open", path);
  // The lambda closes the descriptor itself, so both oversize returns release it.
  auto too_large = [&] {
    closeFd(fd);
    return Error("read " + path + ": file is larger than " + std::to_string(max_bytes) + " bytes");
  };
  std::string out;
  struct stat st {};
  // The early size check applies only to regular files; pipes and devices rely on the running
  // check in the loop. For example, with max_bytes 10 a regular 12-byte file fails before any
  // read.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (static_cast<uint64_t>(st.st_size) > max_bytes) return too_large();
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = pathError("read", path);
      closeFd(fd);
      return err;
    }
    if (n == 0) break;
    // This also catches a file that grew after fstat.
    if (out.size() + static_cast<size_t>(n) > max_bytes) return too_large();
    out.append(buf, static_cast<size_t>(n));
  }
  closeFd(fd);
  return out;
}

Result<FileInfo> StatPath(const std::string& path, bool follow) {
  struct stat st {};
  // `follow` picks both the call and the operation name in the error, "stat" or "lstat".
  const int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return pathError(follow ? "stat" : "lstat", path);
  FileInfo info;
  info.name = baseName(path);
  info.size = static_cast<int64_t>(st.st_size);
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits.
  info.mode = static_cast<uint32_t>(st.st_mode & 07777);
  info.mtime = TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  info.is_dir = S_ISDIR(st.st_mode);
  info.is_symlink = S_ISLNK(st.st_mode);
  info.is_regular = S_ISREG(st.st_mode);
  return info;
}

Result<std::vector<std::string>> ListDir(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return pathError("open", path);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error, so errno is cleared before each call and
    // checked afterwards.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) {
        Error err = pathError("readdirent", path);
        ::closedir(dir);
        return err;
      }
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

void SyncDir(const std::string& path) {
  // Every failure here is ignored, matching SyncDir's promise; fsync's own result is discarded as
  // well.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  closeFd(fd);
}

std::string DefaultTempRoot() {
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR is treated as unset.
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

}  // namespace internal

Result<void> Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // The code is saved before the error is built, since building it may change errno. The outer
    // text names both paths, and the wrapped PathError carries `from` and the code.
    const int code = errno;
    Error err = internal::PathErrorFromCode("rename", from, code);
    // Go's *LinkError form: "rename old new: reason".
    return Error::Wrapping("rename " + from + " " + to + ": " + ErrnoText(code), err);
  }
  return Ok();
}

Result<void> Chmod(const std::string& path, uint32_t mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    return internal::PathErrorFromCode("chmod", path, errno);
  }
  return Ok();
}

Result<void> Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return Ok();
  // unlink's code is kept because it is the reason to report when rmdir fails only with ENOTDIR.
  int code = errno;
  if (::rmdir(path.c_str()) == 0) return Ok();
  // rmdir of a file says ENOTDIR, so then unlink's error is the real one.
  if (errno != ENOTDIR) code = errno;
  return internal::PathErrorFromCode("remove", path, code);
}

Result<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // Any getpwuid_r failure, a missing entry, or an empty home field ends in the same "$HOME is not
  // defined" error.
  std::string buf(16384, '\0');
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      pw.pw_dir == nullptr || *pw.pw_dir == '\0') {
    return Error("$HOME is not defined");
  }
  return std::string(pw.pw_dir);
}

}  // namespace base
