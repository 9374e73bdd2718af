// The local API's HTTP handler: bearer-token check, GET /context, POST /query with its event
// stream, POST /approvals/{id}, and the daemon's extra routes.
#pragma once

#include <map>
#include <string>

#include "base/http_server.h"
#include "vesk/core/interfaces.h"

namespace vesk::api {

// What the handler serves. Pointers are not owned and must outlive the handler; absent ones
// leave their routes out.
struct Deps {
  const core::SnapshotSource* store = nullptr;  // required
  std::string token;
  core::Asker* asker = nullptr;
  core::Approvals* approvals = nullptr;
  core::Memory* memory = nullptr;
  std::map<std::string, base::http::Handler> extra;  // pattern -> handler
};

base::http::Handler NewHandler(Deps deps);

}  // namespace vesk::api
