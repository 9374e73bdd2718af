#include "vesk/runtime/agent.h"

namespace vesk::runtime {
namespace {

const base::ContextKey<core::Emit> kEmitKey;
const base::ContextKey<Approver> kApproverKey;

}  // namespace

base::Context WithHooks(const base::Context& ctx, core::Emit emit, Approver approver) {
  return base::WithValue(base::WithValue(ctx, kEmitKey, std::move(emit)), kApproverKey,
                         std::move(approver));
}

const core::Emit* stepEmit(const base::Context& ctx) {
  const core::Emit* emit = ctx.Value(kEmitKey);
  return emit != nullptr && *emit ? emit : nullptr;
}

bool Approve(const base::Context& ctx, const std::string& title) {
  const Approver* approver = ctx.Value(kApproverKey);
  if (approver == nullptr || !*approver) return false;
  auto choice = (*approver)(title, {"Allow", "Deny"});
  return choice.ok() && *choice == "Allow";
}

}  // namespace vesk::runtime
