// File-system calls for Windows, through the wide API. Paths are UTF-8 with '/' or '\'.
//
// Permission bits map onto what Windows has: a mode without group and other bits (0600, 0700)
// gives the file or folder a protected access list that grants the current user alone; any
// other mode keeps what the folder passes on. A mode without the owner's write bit sets the
// read-only attribute. `Stat` reports the owner bits from the read-only attribute (0600, or
// 0400; folders 0700) and the same bits for group and other unless the access list is
// owner-only.
#include <winsock2.h>

#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/errno_text.h"
#include "base/fs.h"
#include "base/win_internal.h"

namespace base {
namespace internal {
namespace {

using win::Handle;
using win::Widen;

Error pathError(std::string_view op, const std::string& path) {
  return PathErrorFromCode(op, path, win::LastErrno());
}

bool ownerOnly(uint32_t mode) { return (mode & 077) == 0; }

std::string baseName(const std::string& path) {
  const size_t end = path.find_last_not_of("/\\");
  if (end == std::string::npos) return path.empty() ? "." : "/";
  const size_t slash = path.find_last_of("/\\", end);
  return path.substr(slash == std::string::npos ? 0 : slash + 1,
                     slash == std::string::npos ? end + 1 : end - slash);
}

bool writeAll(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    DWORD n = 0;
    const auto take = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    if (!::WriteFile(h, data.data(), take, &n, nullptr)) return false;
    data.remove_prefix(n);
  }
  return true;
}

TimePoint fromFileTime(FILETIME ft) {
  // 100-nanosecond ticks since 1601-01-01.
  const uint64_t ticks = (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
  constexpr int64_t kUnixEpochTicks = 116444736000000000;
  const int64_t since_unix = static_cast<int64_t>(ticks) - kUnixEpochTicks;
  return TimePoint(
      std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(since_unix * 100)));
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

Result<void> MakeDir(const std::string& path, uint32_t mode) {
  win::OwnerOnly security(/*folder=*/true);
  SECURITY_ATTRIBUTES* sa = ownerOnly(mode) ? security.attributes() : nullptr;
  if (!CreateDirectoryW(Widen(path).c_str(), sa)) return pathError("mkdir", path);
  return Ok();
}

Result<void> WriteNewFile(const std::string& path, std::string_view data, uint32_t mode,
                          bool sync) {
  win::OwnerOnly security(/*folder=*/false);
  SECURITY_ATTRIBUTES* sa = ownerOnly(mode) ? security.attributes() : nullptr;
  const std::wstring wpath = Widen(path);
  Handle file(CreateFileW(wpath.c_str(), GENERIC_WRITE, kShareAll, sa, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return pathError("open", path);
  std::string_view failed_op;
  int code = 0;
  if (!writeAll(file.get(), data)) {
    failed_op = "write", code = win::LastErrno();
  } else if (sync && !FlushFileBuffers(file.get())) {
    failed_op = "sync", code = win::LastErrno();
  }
  if (!CloseHandle(file.Release()) && failed_op.empty()) {
    failed_op = "close", code = win::LastErrno();
  }
  if (failed_op.empty() && (mode & 0200) == 0 &&
      !SetFileAttributesW(wpath.c_str(), FILE_ATTRIBUTE_READONLY)) {
    failed_op = "chmod", code = win::LastErrno();
  }
  if (failed_op.empty()) return Ok();
  SetFileAttributesW(wpath.c_str(), FILE_ATTRIBUTE_NORMAL);
  DeleteFileW(wpath.c_str());
  return PathErrorFromCode(failed_op, path, code);
}

Result<void> AppendToFile(const std::string& path, std::string_view data, uint32_t mode) {
  const std::wstring wpath = Widen(path);
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end, in one piece.
  Handle file(CreateFileW(wpath.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid() && GetLastError() == ERROR_FILE_NOT_FOUND) {
    win::OwnerOnly security(/*folder=*/false);
    SECURITY_ATTRIBUTES* sa = ownerOnly(mode) ? security.attributes() : nullptr;
    file.Reset(CreateFileW(wpath.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, sa, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    // Another writer created it first: append to theirs.
    if (!file.valid() && GetLastError() == ERROR_FILE_EXISTS) {
      file.Reset(CreateFileW(wpath.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    }
  }
  if (!file.valid()) return pathError("open", path);
  if (!writeAll(file.get(), data)) return pathError("write", path);
  if (!CloseHandle(file.Release())) return pathError("close", path);
  return Ok();
}

Result<std::string> ReadWholeFile(const std::string& path, size_t max_bytes) {
  Handle file(CreateFileW(Widen(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return pathError("open", path);
  auto too_large = [&] {
    return Error("read " + path + ": file is larger than " + std::to_string(max_bytes) + " bytes");
  };
  std::string out;
  LARGE_INTEGER size{};
  if (GetFileType(file.get()) == FILE_TYPE_DISK && GetFileSizeEx(file.get(), &size)) {
    if (static_cast<uint64_t>(size.QuadPart) > max_bytes) return too_large();
    out.reserve(static_cast<size_t>(size.QuadPart));
  }
  char buf[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buf, sizeof buf, &n, nullptr)) {
      if (GetLastError() == ERROR_BROKEN_PIPE) break;
      return pathError("read", path);
    }
    if (n == 0) break;
    if (out.size() + n > max_bytes) return too_large();
    out.append(buf, n);
  }
  return out;
}

Result<FileInfo> StatPath(const std::string& path, bool follow) {
  const std::wstring wpath = Widen(path);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(wpath.c_str(), GetFileExInfoStandard, &data)) {
    return pathError(follow ? "stat" : "lstat", path);
  }
  FileInfo info;
  info.name = baseName(path);
  DWORD attrs = data.dwFileAttributes;
  uint64_t size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  FILETIME mtime = data.ftLastWriteTime;
  const bool link = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (link && follow) {
    // The attributes describe the link; open its target for the rest.
    Handle target(CreateFileW(wpath.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION by{};
    if (!target.valid() || !GetFileInformationByHandle(target.get(), &by)) {
      return pathError("stat", path);
    }
    attrs = by.dwFileAttributes;
    size = (uint64_t{by.nFileSizeHigh} << 32) | by.nFileSizeLow;
    mtime = by.ftLastWriteTime;
  }
  info.is_symlink = link && !follow;
  info.is_dir = !info.is_symlink && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.is_regular = !info.is_symlink && !info.is_dir;
  info.size = info.is_dir ? 0 : static_cast<int64_t>(size);
  info.mtime = fromFileTime(mtime);
  uint32_t owner = (attrs & FILE_ATTRIBUTE_READONLY) != 0 ? 04 : 06;
  if (info.is_dir) owner = 07;
  info.mode = owner << 6;
  if (!win::IsOwnerOnly(path)) info.mode |= (owner << 3) | owner;
  return info;
}

Result<std::vector<std::string>> ListDir(const std::string& path) {
  std::wstring pattern = Widen(path);
  if (!pattern.empty() && pattern.back() != L'/' && pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW found{};
  HANDLE find =
      FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return std::vector<std::string>{};  // empty
    // A file where a folder was expected reads as on POSIX.
    const DWORD attrs = GetFileAttributesW(Widen(path).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return PathErrorFromCode("open", path, ENOTDIR);
    }
    return pathError("open", path);
  }
  std::vector<std::string> names;
  do {
    const std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    names.push_back(win::Narrow(name));
  } while (FindNextFileW(find, &found));
  const DWORD err = GetLastError();
  FindClose(find);
  if (err != ERROR_NO_MORE_FILES)
    return PathErrorFromCode("readdirent", path, win::ErrnoFromSystem(err));
  return names;
}

// Renames on Windows are written through (MOVEFILE_WRITE_THROUGH); there is no folder to flush.
void SyncDir(const std::string& /*path*/) {}

std::string DefaultTempRoot() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && *dir != '\0') return dir;
  wchar_t buf[MAX_PATH + 1] = {};
  const DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH) return "C:/Windows/Temp";
  std::string out = win::Narrow(std::wstring_view(buf, n));
  while (out.size() > 3 && (out.back() == '\\' || out.back() == '/')) out.pop_back();
  for (char& c : out) c = c == '\\' ? '/' : c;
  return out;
}

}  // namespace internal

Result<void> Rename(const std::string& from, const std::string& to) {
  // Replaces `to` in one step, as rename(2) does; the move is on disk when the call returns.
  // Windows refuses to replace a file that is read-only or that someone has open at that
  // moment; rename(2) does neither, so the read-only attribute goes and a file held open by a
  // reader is tried again for up to about a second.
  const std::wstring wfrom = win::Widen(from);
  const std::wstring wto = win::Widen(to);
  DWORD last = ERROR_SUCCESS;
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (MoveFileExW(wfrom.c_str(), wto.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return Ok();
    }
    last = GetLastError();
    if (last != ERROR_ACCESS_DENIED && last != ERROR_SHARING_VIOLATION) break;
    const DWORD attrs = GetFileAttributesW(wto.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) break;
    if ((attrs & FILE_ATTRIBUTE_READONLY) != 0) {
      SetFileAttributesW(wto.c_str(), attrs & ~DWORD{FILE_ATTRIBUTE_READONLY});
      continue;
    }
    Sleep(attempt < 10 ? 1 : 10);
  }
  const int code = win::ErrnoFromSystem(last);
  Error err = internal::PathErrorFromCode("rename", from, code);
  // Go's *LinkError form: "rename old new: reason".
  return Error::Wrapping("rename " + from + " " + to + ": " + ErrnoText(code), err);
}

Result<void> Chmod(const std::string& path, uint32_t mode) {
  const std::wstring wpath = win::Widen(path);
  if (GetFileAttributesW(wpath.c_str()) == INVALID_FILE_ATTRIBUTES) {
    return internal::PathErrorFromCode("chmod", path, win::LastErrno());
  }
  // The access list first, the read-only attribute after: Wine keeps both in the one set of
  // Unix permission bits, so setting the list afterwards would take the attribute back.
  if (int err = win::SetOwnerOnly(path, (mode & 077) == 0); err != 0) {
    return internal::PathErrorFromCode("chmod", path, err);
  }
  const DWORD attrs = GetFileAttributesW(wpath.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    return internal::PathErrorFromCode("chmod", path, win::LastErrno());
  }
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    const DWORD want = (mode & 0200) != 0 ? attrs & ~DWORD{FILE_ATTRIBUTE_READONLY}
                                          : attrs | FILE_ATTRIBUTE_READONLY;
    if (want != attrs && !SetFileAttributesW(wpath.c_str(), want)) {
      return internal::PathErrorFromCode("chmod", path, win::LastErrno());
    }
  }
  return Ok();
}

Result<void> Remove(const std::string& path) {
  const std::wstring wpath = win::Widen(path);
  if (DeleteFileW(wpath.c_str())) return Ok();
  int code = win::LastErrno();
  // A read-only file goes too, as unlink(2) removes it whatever its mode.
  const DWORD attrs = GetFileAttributesW(wpath.c_str());
  if (code == EACCES && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) &&
      !(attrs & FILE_ATTRIBUTE_DIRECTORY) &&
      SetFileAttributesW(wpath.c_str(), attrs & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
    if (DeleteFileW(wpath.c_str())) return Ok();
    code = win::LastErrno();
    SetFileAttributesW(wpath.c_str(), attrs);
  }
  if (RemoveDirectoryW(wpath.c_str())) return Ok();
  // RemoveDirectory of a file says ERROR_DIRECTORY, so then DeleteFile's error is the real one.
  if (GetLastError() != ERROR_DIRECTORY) code = win::LastErrno();
  return internal::PathErrorFromCode("remove", path, code);
}

Result<std::string> HomeDir() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const char* home = std::getenv(name);
    if (home != nullptr && *home != '\0') return std::string(home);
  }
  return Error("%USERPROFILE% is not defined");
}

}  // namespace base
