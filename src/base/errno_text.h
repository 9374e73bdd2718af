// The operating system's description of an error number, as the messages of this system print
// it: "no such file or directory", "connection refused", "address already in use".
//
// Platform layer: errno_text_posix.cc and errno_text_win.cc fill it in.
#pragma once

#include <string>

namespace base {

// The system's text for error number `code` with its first letter in lower case, as Go's
// syscall.Errno prints it; a text that opens with an acronym keeps its case ("RFS specific
// error"). A number the system has no text for gives "errno <code>". Safe to call from any
// thread.
std::string ErrnoText(int code);

}  // namespace base
