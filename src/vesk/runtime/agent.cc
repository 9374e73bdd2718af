/*
 * Keeps a request's hooks in its context under three file-private keys. `WithHooks` and
 * `WithStepGate` attach them, and `stepEmit`, `Approve` and `AwaitStep` read them back, each
 * treating a missing or empty function as no hook.
 */
#include "vesk/runtime/agent.h"

namespace vesk::runtime {
namespace {

const base::ContextKey<core::Emit> kEmitKey;
const base::ContextKey<Approver> kApproverKey;
const base::ContextKey<StepGate> kGateKey;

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
  // The approver is offered exactly "Allow" and "Deny". Any other answer, or an error, counts as a
  // refusal.
  auto choice = (*approver)(title, {"Allow", "Deny"});
  return choice.ok() && *choice == "Allow";
}

base::Context WithStepGate(const base::Context& ctx, StepGate gate) {
  return base::WithValue(ctx, kGateKey, std::move(gate));
}

base::Result<void> AwaitStep(const base::Context& ctx, const core::Event& running) {
  const StepGate* gate = ctx.Value(kGateKey);
  // A gate takes the place of the emitter entirely. `running` goes to the emitter only when no
  // gate is present.
  if (gate != nullptr && *gate) return (*gate)(ctx, running);
  if (const core::Emit* emit = stepEmit(ctx)) (*emit)(running);
  return base::Ok();
}

}  // namespace vesk::runtime
