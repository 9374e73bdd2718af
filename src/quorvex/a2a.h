// Remote agents: an agent that speaks the Agent-to-Agent protocol (A2A) over HTTP JSON-RPC
// publishes a card listing its skills, and each skill becomes a tool. Calling the tool sends the
// model's task text to the agent as a message, then polls the task until it completes, fails,
// is cancelled or runs out of time, and returns the agent's output text.
//
// The client speaks protocol 1.0 (methods `SendMessage`, `GetTask`, `CancelTask`, the header
// "A2A-Version: 1.0") and reads answers in both the 1.0 and the 0.3 shapes: a task bare or
// wrapped in `task`, states as "completed" or "TASK_STATE_COMPLETED", text parts with or without
// `kind`. A task that stops waiting on the agent's side for input ("input-required",
// "auth-required") or is "rejected" ends the call as a failure, as "failed" does; a call that
// times out or is cancelled asks the agent to cancel the task.
//
// Configured headers may name environment variables ("Bearer ${AGENT_TOKEN}"); they are expanded
// when the tools are made and go only to the card's own origin: not along redirects elsewhere,
// and not to a JSON-RPC endpoint the card places on another origin.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "quorvex/records.h"
#include "quorvex/tool.h"

namespace quorvex {

// One skill on an agent's card.
struct A2ASkill {
  std::string id;
  std::string name;
  std::string description;
  std::vector<std::string> tags;
  std::vector<std::string> examples;
};

// One of the card's `supportedInterfaces` (protocol 1.0 cards carry their endpoints there).
struct A2AInterface {
  std::string url;
  std::string protocol_binding;  // "JSONRPC", "HTTP+JSON", "GRPC"
  std::string protocol_version;
};

// An agent's card.
struct AgentCard {
  std::string name;
  std::string description;
  std::string version;
  std::string protocol_version;
  Json capabilities;
  std::vector<std::string> default_input_modes;
  std::vector<std::string> default_output_modes;
  std::vector<A2ASkill> skills;
  std::string url;  // the JSON-RPC endpoint
  std::vector<A2AInterface> supported_interfaces;
};

struct A2APart {
  std::string kind;  // "text", ...; absent in protocol 1.0, where a text part only has `text`
  std::optional<std::string> text;
};

struct A2AMessage {
  std::string role;
  std::string message_id;
  std::vector<A2APart> parts;
};

struct A2ATaskStatus {
  std::string state;
  std::optional<A2AMessage> message;
};

struct A2AArtifact {
  std::string artifact_id;
  std::vector<A2APart> parts;
};

struct A2ATask {
  std::string id;
  std::string context_id;
  A2ATaskStatus status;
  std::vector<A2AArtifact> artifacts;
  std::vector<A2AMessage> history;
};

base::Result<void> DecodeJson(const Json& j, A2ASkill* out);
base::Result<void> DecodeJson(const Json& j, A2AInterface* out);
base::Result<void> DecodeJson(const Json& j, AgentCard* out);
base::Result<void> DecodeJson(const Json& j, A2APart* out);
base::Result<void> DecodeJson(const Json& j, A2AMessage* out);
base::Result<void> DecodeJson(const Json& j, A2ATaskStatus* out);
base::Result<void> DecodeJson(const Json& j, A2AArtifact* out);
base::Result<void> DecodeJson(const Json& j, A2ATask* out);

// Fetches the card at `card_url` and makes one tool per skill, in card order (none for a card
// without skills). `timeout_ms` (0 or less: 300 s) bounds the card fetch, each request of a
// call and, unless the call's own `ToolContext::timeout` is set, the whole call;
// `poll_every_ms` (0 or less: 1 s) is the wait between task reads. Fails when the card cannot
// be fetched ("HTTP 404: <body>", a transport error) or does not read as a card.
//
// A tool is named after the card's name ("agent" without one) and the skill's id (its name
// without one), every character other than ASCII letters, digits, "_" and "-" turned into "_",
// joined by "_": card "My Agent!" and skill "sum.v2" give "My_Agent__sum_v2". It takes the
// required string argument `task`. Its results carry the metadata `agent`, `taskId`, `state`,
// `polls` and `ms`; every failure is an error result, never an error value.
base::Result<std::vector<Tool>> AgentTools(const base::Context& ctx, const std::string& card_url,
                                           const std::map<std::string, std::string>& headers,
                                           int64_t timeout_ms, int64_t poll_every_ms);

// The output text of a task: the text parts of all its artifacts joined by "\n"; without any,
// the text parts of the last agent message in its history that has some; else "".
std::string extractOutput(const A2ATask& task);

}  // namespace quorvex
