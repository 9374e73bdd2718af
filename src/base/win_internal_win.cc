// Text conversion, error codes, owner-only security and Winsock start-up for the Windows files
// of the platform layer.
#include "base/win_internal.h"

#include <aclapi.h>
#include <sddl.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

namespace base::win {

// Two passes: the first call, with no output buffer, returns the number of UTF-16 units needed,
// and the second fills a string of exactly that size. Empty input returns early because the
// conversion call fails on a zero length instead of reporting zero.
std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// The same two-pass sizing as Widen, in the other direction: first the UTF-8 byte count, then the
// conversion into a string of that length.
std::string Narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

// Win32 and Winsock codes share one numbering, so a single switch maps both, and several system
// codes collapse onto one errno (all the not-found forms become ENOENT). An unlisted code is
// offset rather than lost: code 1000 comes back as kSystemCodeBase + 1000.
int ErrnoFromSystem(DWORD code) {
  switch (code) {
    case ERROR_SUCCESS:
      return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_MOD_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_CANNOT_MAKE:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_BAD_PATHNAME:
      return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
      return EPIPE;
    case ERROR_BUSY:
    case ERROR_PIPE_BUSY:
      return EBUSY;
    case ERROR_OPERATION_ABORTED:
      return ECANCELED;
    case ERROR_BAD_EXE_FORMAT:
      return ENOEXEC;
    case WSAEINTR:
      return EINTR;
    case WSAEBADF:
    case WSAENOTSOCK:
      return ENOTSOCK;
    case WSAEACCES:
      return EACCES;
    case WSAEINVAL:
      return EINVAL;
    case WSAEMFILE:
      return EMFILE;
    case WSAEWOULDBLOCK:
      return EWOULDBLOCK;
    case WSAEINPROGRESS:
      return EINPROGRESS;
    case WSAEMSGSIZE:
      return EMSGSIZE;
    case WSAEPROTONOSUPPORT:
      return EPROTONOSUPPORT;
    case WSAEAFNOSUPPORT:
    case WSAEPFNOSUPPORT:
      return EAFNOSUPPORT;
    case WSAEADDRINUSE:
      return EADDRINUSE;
    case WSAEADDRNOTAVAIL:
      return EADDRNOTAVAIL;
    case WSAENETDOWN:
      return ENETDOWN;
    case WSAENETUNREACH:
      return ENETUNREACH;
    case WSAECONNABORTED:
      return ECONNABORTED;
    case WSAECONNRESET:
      return ECONNRESET;
    case WSAENOBUFS:
      return ENOBUFS;
    case WSAENOTCONN:
    case WSAESHUTDOWN:
      return ENOTCONN;
    case WSAETIMEDOUT:
      return ETIMEDOUT;
    case WSAECONNREFUSED:
      return ECONNREFUSED;
    case WSAEHOSTUNREACH:
      return EHOSTUNREACH;
    case WSAENAMETOOLONG:
      return ENAMETOOLONG;
    default:
      return kSystemCodeBase + static_cast<int>(code);
  }
}

// Both must be called right after the failing call, before anything else overwrites the thread's
// last-error value.
int LastErrno() { return ErrnoFromSystem(GetLastError()); }
int LastSocketErrno() { return ErrnoFromSystem(static_cast<DWORD>(WSAGetLastError())); }

namespace {

// The current user's security identifier as SDDL text ("S-1-5-21-..."), looked up once.
const std::wstring& userSid() {
  // The lambda runs once, under the thread-safe initialization of function-local statics. The
  // string is allocated and never freed, so the returned reference stays valid until the process
  // ends. A failure leaves it empty for good, and callers read an empty SID as "cannot tell or
  // build owner-only security".
  static const std::wstring* sid = [] {
    auto* out = new std::wstring();
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
    DWORD size = 0;
    // This call has no buffer and is made only to learn the needed size, so it fails by design and
    // its result is ignored; a size of 0 means even that failed.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buf(size);
    LPWSTR text = nullptr;
    if (size > 0 && GetTokenInformation(token, TokenUser, buf.data(), size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
      *out = text;
      LocalFree(text);
    }
    CloseHandle(token);
    return out;
  }();
  return *sid;
}

}  // namespace

// For a folder the text becomes "D:P(A;OICI;FA;;;S-1-5-21-...)", and for a file
// "D:P(A;;FA;;;S-1-5-21-..."). With no SID, sd_ stays nullptr and attributes() returns nullptr.
OwnerOnly::OwnerOnly(bool folder) {
  const std::wstring& sid = userSid();
  if (sid.empty()) return;
  // Protected (P): nothing inherited from the parent. Full access (FA) for the user alone; a
  // folder passes the entry on to files (OI) and folders (CI) created in it.
  const std::wstring sddl =
      std::wstring(L"D:P(A;") + (folder ? L"OICI" : L"") + L";FA;;;" + sid + L")";
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd_,
                                                            nullptr)) {
    // Reset so that attributes(), descriptor() and the destructor all see an object without a
    // descriptor.
    sd_ = nullptr;
    return;
  }
  sa_.nLength = sizeof sa_;
  sa_.lpSecurityDescriptor = sd_;
  sa_.bInheritHandle = FALSE;
}

OwnerOnly::~OwnerOnly() {
  if (sd_ != nullptr) LocalFree(sd_);
}

int SetOwnerOnly(const std::string& path, bool owner_only) {
  const std::wstring wpath = Widen(path);
  // Read first to tell a folder from a file, so that a folder gets the inheritable entry. This
  // also fails early with the errno of a missing path, such as ENOENT.
  const DWORD attrs = GetFileAttributesW(wpath.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return LastErrno();
  DWORD rc = ERROR_SUCCESS;
  if (owner_only) {
    OwnerOnly security((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0);
    if (security.descriptor() == nullptr) return EACCES;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    // Only the list of entries is taken from the OwnerOnly descriptor. Its P flag does not travel
    // with the bare list, so PROTECTED_DACL_SECURITY_INFORMATION below is what blocks inheritance.
    if (!GetSecurityDescriptorDacl(security.descriptor(), &present, &dacl, &defaulted)) {
      return LastErrno();
    }
    rc = SetNamedSecurityInfoW(const_cast<wchar_t*>(wpath.c_str()), SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                               nullptr, nullptr, dacl, nullptr);
  } else {
    // An empty, unprotected list: only what the folder passes on applies.
    ACL empty;
    // A bare ACL header with zero entries fits in sizeof(ACL). Set as unprotected, it leaves the
    // object with only the entries its folder passes down.
    if (!InitializeAcl(&empty, sizeof empty, ACL_REVISION)) return LastErrno();
    rc = SetNamedSecurityInfoW(const_cast<wchar_t*>(wpath.c_str()), SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                               nullptr, nullptr, &empty, nullptr);
  }
  return rc == ERROR_SUCCESS ? 0 : ErrnoFromSystem(rc);
}

// The SID text is turned back into binary form to compare with each entry. Only access-allowed
// entries count, so deny and other entry types are skipped, and one allowed entry for any other
// SID gives false. A list with no entries grants nobody anything and gives true.
bool IsOwnerOnly(const std::string& path) {
  const std::wstring& sid_text = userSid();
  if (sid_text.empty()) return false;
  PSID user = nullptr;
  if (!ConvertStringSidToSidW(sid_text.c_str(), &user)) return false;
  std::unique_ptr<void, decltype(&LocalFree)> user_owner(user, &LocalFree);
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring wpath = Widen(path);
  if (GetNamedSecurityInfoW(wpath.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  std::unique_ptr<void, decltype(&LocalFree)> sd_owner(sd, &LocalFree);
  if (dacl == nullptr) return false;  // no list at all: everyone may do everything
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!GetAce(dacl, i, &raw)) return false;
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
    // SidStart is the first DWORD of the SID stored inline in the entry, so its address is the SID
    // itself.
    PSID who = const_cast<DWORD*>(&ace->SidStart);
    if (!EqualSid(who, user)) return false;
  }
  return true;
}

// WSAStartup returns its error code directly instead of through WSAGetLastError. The result is
// cached in a static whether it succeeds or fails, so a failed start is not retried.
int StartWinsock() {
  static const int result = [] {
    WSADATA data;
    const int rc = WSAStartup(MAKEWORD(2, 2), &data);
    return rc == 0 ? 0 : ErrnoFromSystem(static_cast<DWORD>(rc));
  }();
  return result;
}

}  // namespace base::win
