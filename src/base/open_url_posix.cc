#include <string>
#include <thread>

#include "base/open_url.h"
#include "base/process.h"

namespace base {

Result<void> OpenURL(const Context& ctx, std::string_view url) {
  // Not bound to `ctx`: the context ending must not kill a browser the handler started.
  ProcessOptions options("xdg-open", {std::string(url)});
  ASSIGN_OR_RETURN(Process opener, Process::Start(Context::Background(), options));
  Result<void> waited = opener.Wait(ctx);
  if (waited.ok() || !ctx.Done() || !waited.error().Is(*ctx.Err())) return waited;
  // Gave up waiting: something must still reap the handler, without signalling its group.
  std::thread([handler = std::move(opener)]() mutable {
    (void)handler.Wait(Context::Background());
  }).detach();
  return waited;
}

}  // namespace base
