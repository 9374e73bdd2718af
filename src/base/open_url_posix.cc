// Opening an address on POSIX desktops: `xdg-open <url>`, found on PATH.
#include <string>

#include "base/open_url_internal.h"

namespace base::open_url_internal {

Result<Process> StartHandler(std::string_view url) {
  return Process::Start(Context::Background(), ProcessOptions("xdg-open", {std::string(url)}));
}

}  // namespace base::open_url_internal
