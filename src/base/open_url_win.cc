// Opening an address on Windows: `rundll32 url.dll,FileProtocolHandler <url>` from the system
// folder, which hands the address to the handler registered for its scheme.
#include <winsock2.h>

#include <windows.h>

#include <string>

#include "base/open_url_internal.h"
#include "base/win_internal.h"

namespace base {
namespace {

// True for "scheme:rest" with a scheme of two or more letters, digits, '+', '-' or '.', other
// than "file". The handler runs a local path it is given, so drive paths ("C:\x.exe"), plain
// paths and file: addresses are refused.
bool isRemoteAddress(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon < 2) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(url[0])) return false;
  for (char c : url.substr(0, colon)) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return scheme != "file";
}

std::string rundll32Path() {
  wchar_t dir[MAX_PATH] = {};
  const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return "rundll32";
  return win::Narrow(std::wstring_view(dir, n)) + "\\rundll32.exe";
}

}  // namespace

namespace open_url_internal {

Result<Process> StartHandler(std::string_view url) {
  if (!isRemoteAddress(url)) {
    return Error("open url: not an address with a scheme: " + std::string(url));
  }
  ProcessOptions options(rundll32Path(), {"url.dll,FileProtocolHandler", std::string(url)});
  return Process::Start(Context::Background(), options);
}

}  // namespace open_url_internal
}  // namespace base
