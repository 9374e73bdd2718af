#include "base/open_url.h"

#include <thread>
#include <utility>

#include "base/open_url_internal.h"

namespace base {
namespace {

// Collects `handler` on a thread of its own once it ends, never signalling or killing it.
void collectLater(Process handler) {
  std::thread([handler = std::move(handler)]() mutable {
    (void)handler.Wait(Context::Background());
  }).detach();
}

}  // namespace

Result<void> StartOpenURL(std::string_view url) {
  ASSIGN_OR_RETURN(Process opener, open_url_internal::StartHandler(url));
  collectLater(std::move(opener));
  return Ok();
}

Result<void> OpenURL(const Context& ctx, std::string_view url) {
  ASSIGN_OR_RETURN(Process opener, open_url_internal::StartHandler(url));
  Result<void> waited = opener.Wait(ctx);
  if (waited.ok() || !ctx.Done() || !waited.error().Is(*ctx.Err())) return waited;
  // Gave up waiting: something must still collect the handler.
  collectLater(std::move(opener));
  return waited;
}

}  // namespace base
