// Plain socket operations that sit below HTTP.
#pragma once

#include <string>

#include "base/error.h"

namespace base {

// Connects to the Unix-domain stream socket at `path` and closes the connection at once.
// Success means something is listening there; the error names the path and the cause
// ("dial unix /x/veskd.sock: connection refused").
Result<void> ProbeUnixSocket(const std::string& path);

}  // namespace base
