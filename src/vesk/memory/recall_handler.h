// The local API route GET /memory/recall: recall from the memory for other programs.
#pragma once

#include "base/http_server.h"
#include "vesk/core/interfaces.h"

namespace vesk::memory {

// Serves GET with the question in the query parameter `q` and, optionally, the foreground
// application in `context` (recall then favours answers given in it). Replies 200 with the
// `Recall` as JSON (hits always a list) and a line break; 400 "missing q" without a question;
// 405 "method not allowed" for other methods (HEAD included); 500 with the error text when
// recall fails. `memory` must outlive the handler.
base::http::Handler RecallHandler(core::Memory& memory);

}  // namespace vesk::memory
