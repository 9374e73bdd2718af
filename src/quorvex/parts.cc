// The part emitter's entry point: turns the neutral message list into what goes on the wire.

#include "quorvex/internal.h"

namespace quorvex::internal {

namespace {

bool HasPrivateKeys(const Json& message) {
  return message.is_object() && message.contains("parts");
}

}  // namespace

base::Result<Json> EmitMessages(const ClientCore& c, const Json& messages) {
  (void)c;
  bool needed = false;
  for (const Json& m : messages) needed = needed || HasPrivateKeys(m);
  if (!needed) return messages;
  // Until parts are converted into the dialect's blocks, tool results go out with their text
  // only: the private keys never reach the provider.
  Json wire = Json::array();
  for (const Json& m : messages) {
    if (!HasPrivateKeys(m)) {
      wire.push_back(m);
      continue;
    }
    Json copy = m;
    copy.erase("parts");
    copy.erase("name");
    wire.push_back(std::move(copy));
  }
  return wire;
}

}  // namespace quorvex::internal
