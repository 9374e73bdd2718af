/*
 * Splits an address into host and port by Go's net.SplitHostPort rules. The last colon starts the
 * port. A leading '[' needs its ']' right before that colon, and a bracket anywhere else is an
 * error. Every failure goes through AddrError, which puts the whole input in front of the reason.
 */
#include "base/net.h"

namespace base {
namespace {

Error AddrError(std::string_view addr, std::string_view why) {
  return Error("address " + std::string(addr) + ": " + std::string(why));
}

}  // namespace

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  // The colon is looked for first, and that also rejects an empty string, so hostport[0] below is
  // always in range.
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return AddrError(hostport, kMissingPort);
  std::string_view host;
  size_t host_from = 0;  // where '[' may no longer appear
  size_t host_end = 0;   // where ']' may no longer appear
  if (hostport[0] == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return AddrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return AddrError(hostport, kMissingPort);
    // In "[::1]:80", end is 4 and colon is 5, so it passes. In "[::1]:80:90" the last colon is at
    // 8, and the ':' after ']' makes it too many colons.
    if (end + 1 != colon) {
      return AddrError(hostport, hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    host = hostport.substr(1, end - 1);
    host_from = 1;
    host_end = end + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return AddrError(hostport, kTooManyColons);
  }
  if (hostport.find('[', host_from) != std::string_view::npos) {
    return AddrError(hostport, "unexpected '[' in address");
  }
  if (hostport.find(']', host_end) != std::string_view::npos) {
    return AddrError(hostport, "unexpected ']' in address");
  }
  return std::pair{std::string(host), std::string(hostport.substr(colon + 1))};
}

}  // namespace base
