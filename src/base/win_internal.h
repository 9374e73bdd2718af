// Pieces shared by the Windows files of the platform layer (*_win.cc): text conversion between
// our UTF-8 and the UTF-16 of the wide API, owned handles, system error codes as the errno
// values the rest of base speaks, owner-only security, and Winsock start-up.
// Not for use outside those files.
#pragma once

#include <winsock2.h>

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace base::win {

// UTF-8 to UTF-16 and back; invalid input becomes U+FFFD.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view wide);

// The errno value for a Win32 or Winsock error code, so that `ErrnoText` and the checks of
// fs.h (`IsNotExist`) work alike on every platform. A code with no errno counterpart comes back
// as `kSystemCodeBase + code`, which `ErrnoText` describes with the system's own text.
inline constexpr int kSystemCodeBase = 0x20000000;
int ErrnoFromSystem(DWORD code);
// `ErrnoFromSystem(GetLastError())`, `ErrnoFromSystem(WSAGetLastError())`.
int LastErrno();
int LastSocketErrno();

// An owned kernel handle (closed with CloseHandle); empty holds nullptr or
// INVALID_HANDLE_VALUE.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& other) noexcept : h_(other.Release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE Release() { return std::exchange(h_, nullptr); }
  void Reset(HANDLE h = nullptr) {
    if (valid()) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// A security descriptor that grants the current user full access and nobody else anything,
// with inheritance from the parent folder cut off: what mode 0600 and 0700 mean on POSIX. For a
// folder the entry is inherited by what is created in it.
//
// Thread safety: safe from any thread; the returned attributes live until `~OwnerOnly`.
class OwnerOnly {
 public:
  explicit OwnerOnly(bool folder);
  ~OwnerOnly();
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;

  // Attributes to create a file or folder with (not inheritable by children); nullptr when the
  // descriptor could not be built, so the object gets the default security.
  SECURITY_ATTRIBUTES* attributes() { return sd_ != nullptr ? &sa_ : nullptr; }
  PSECURITY_DESCRIPTOR descriptor() const { return sd_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES sa_{};
};

// Applies owner-only security (as `OwnerOnly`) to an existing path, or puts back the security
// inherited from its folder when `owner_only` is false. An errno value on failure, else 0.
int SetOwnerOnly(const std::string& path, bool owner_only);

// True when nobody but the current user is granted any access
// to `path`. False when it cannot be told.
bool IsOwnerOnly(const std::string& path);

// Starts Winsock once for the process. An errno value when it cannot start, else 0.
int StartWinsock();

}  // namespace base::win
