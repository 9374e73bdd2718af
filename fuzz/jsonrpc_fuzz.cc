// Feeds arbitrary text to the JSON-RPC message reader, as a peer's line or HTTP body would reach
// it, and stops when an invariant breaks: a message that reads must write back as one line that
// reads as the same message; a refusal must carry the answer it owes, and that answer must itself
// read as a failed response.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quorvex/jsonrpc/message.h"

namespace {

using quorvex::jsonrpc::Message;

bool Same(const Message& a, const Message& b) {
  return a.kind == b.kind && a.id == b.id && a.method == b.method && a.params == b.params &&
         a.result == b.result && a.error == b.error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = quorvex::jsonrpc::Parse(input);
  if (parsed.ok()) {
    const std::string text = quorvex::jsonrpc::Serialize(*parsed);
    if (text.find('\n') != std::string::npos) __builtin_trap();
    auto back = quorvex::jsonrpc::Parse(text);
    if (!back.ok() || !Same(*back, *parsed)) __builtin_trap();
    return 0;
  }
  if (parsed.error().As<quorvex::jsonrpc::ProtocolError>() == nullptr) __builtin_trap();
  if (auto reply = quorvex::jsonrpc::ReplyTo(parsed.error())) {
    auto back = quorvex::jsonrpc::Parse(quorvex::jsonrpc::Serialize(*reply));
    if (!back.ok() || !back->is_response() || !back->error) __builtin_trap();
  }
  return 0;
}
