#include <string>
#include <thread>

#include "base/open_url.h"
#include "base/process.h"

namespace base {

namespace {

// Not bound to any context: a context ending must not kill a browser the handler started.
Result<Process> startHandler(std::string_view url) {
  return Process::Start(Context::Background(), ProcessOptions("xdg-open", {std::string(url)}));
}

}  // namespace

Result<void> StartOpenURL(std::string_view url) {
  ASSIGN_OR_RETURN(Process opener, startHandler(url));
  std::thread([handler = std::move(opener)]() mutable {
    (void)handler.Wait(Context::Background());
  }).detach();
  return Ok();
}

Result<void> OpenURL(const Context& ctx, std::string_view url) {
  ASSIGN_OR_RETURN(Process opener, startHandler(url));
  Result<void> waited = opener.Wait(ctx);
  if (waited.ok() || !ctx.Done() || !waited.error().Is(*ctx.Err())) return waited;
  // Gave up waiting: something must still reap the handler, without signalling its group.
  std::thread([handler = std::move(opener)]() mutable {
    (void)handler.Wait(Context::Background());
  }).detach();
  return waited;
}

}  // namespace base
