// Between the shared part of opening an address and each platform's handler.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/process.h"

namespace base::open_url_internal {

// Starts the platform's URL handler for `url`, bound to no context: a context ending must not
// kill a browser the handler started. Fails with the start error, or on Windows with the refusal
// `OpenURL` describes.
Result<Process> StartHandler(std::string_view url);

}  // namespace base::open_url_internal
