// Pending results: how a tool asks for a human decision or input instead of answering at once.
// The client either resolves the request through `ClientOptions::wait_for` (or
// `wait_for_ctx`) while the run waits, or ends the run as "pending" with the request.
//
// A run ends "pending" after the turn in which a call left its request unanswered. Every call of
// that turn keeps its record and its answer in the message list (the pending call's answer is
// the request's prompt, as an error), so the list can be sent again as it is; the run's request
// is the first one left pending, and the relay requests ("tool_call") of the turn are merged
// into the first of them, every relay call carrying the id of the model's call it came from.
#pragma once

#include <memory>

#include "quorvex/records.h"

namespace quorvex {

// The result a tool returns to ask for a human: the request gets an id when it has none
// ("pnd-" + the time in milliseconds in base 36 + "-" + a process-wide counter); the output is
// the prompt (and the URL on a new line when there is one); `is_error` is set; the metadata
// holds only "pending" = the request.
ToolResult Pending(Request request);

// The request a pending result waits for, or null when the result is not pending.
std::shared_ptr<const Request> PendingOf(const ToolResult& result);

// Whether `request` asks the host to carry out tool calls (kind "tool_call").
bool IsRelayRequest(const Request& request);

}  // namespace quorvex
