// Toolkit assembly: `CreateToolkit` gathers the one set of tools a run offers to the model from
// MCP tool servers, skills, the built-in coding tools, remote A2A agents, media generation and
// the caller's own tools. It drops excluded names, keeps the first of clashing names and refuses
// relay tools named like a built-in tool.
//
// Of those sources this build has skills, the built-in tools (builtins.h), remote A2A agents
// (a2a.h), media generation (media.h), MCP tool servers (mcp_tools.h) and the caller's tools.
//
// Besides its servers, the MCP setting may carry the sections `builtins`, `agents` (remote
// agents by label), `media` (a list of media styles), `a2a` and `mcpServer`, whether it is given
// as a decoded object, as JSON text or as a file path, so a configuration file alone switches
// every source on:
//
//   {"mcpServers": {...},
//    "agents": {"helper": {"card": "https://agents.example/.well-known/agent-card.json",
//                          "headers": {"Authorization": "Bearer ${HELPER_TOKEN}"}}},
//    "media": [{"baseUrl": "https://media.example/v1", "verbs": {"image": {...}}}]}
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "quorvex/builtins.h"
#include "quorvex/mcp_tools.h"
#include "quorvex/media.h"
#include "quorvex/records.h"
#include "quorvex/serve_config.h"
#include "quorvex/skills.h"
#include "quorvex/tool.h"

namespace quorvex {

// A remote A2A agent: its card's address, extra request headers, and limits in milliseconds.
struct Agent {
  std::string card;
  std::map<std::string, std::string> headers;  // left out of JSON when empty
  int64_t timeout = 0;                         // left out of JSON when 0
  int64_t poll_every = 0;                      // JSON `pollEvery`, left out when 0
};

// One entry of the `agents` section of an MCP object, keyed by the agent's label.
struct AgentConfig {
  std::string card;
  std::map<std::string, std::string> headers;
  int64_t timeout = 0;
  int64_t poll_every = 0;
  std::optional<bool> enabled;
  std::optional<bool> disabled;
};
using AgentsConfig = std::map<std::string, AgentConfig>;

// Everything optional.
struct ToolkitOptions {
  McpSetting mcp;
  std::vector<std::string> skill_dirs;  // searched for SKILL.md files
  std::vector<SkillDef> skills;         // given inline
  // Called once during assembly; a failure is logged and its skills left out.
  std::function<base::Result<std::vector<SkillDef>>(const base::Context&)> skill_provider;
  SkillsFilter skills_filter;
  int skill_file_sample = 0;  // files the skill tool lists: 0 means 10, -1 none
  std::vector<std::string> exclude_tools;
  // Skills switched off unless `skills_filter` names them.
  std::vector<std::string> disabled_skills;
  std::vector<Tool> tools;    // the caller's own; a caller's tool replaces a built-in namesake
  BuiltinsSetting builtins;   // absent means every built-in tool; see builtins.h
  std::vector<Agent> agents;  // besides those of the `agents` section
  // Answers the elicitations of MCP servers.
  std::function<base::Result<Answer>(const Request&)> wait_for;
  std::shared_ptr<Media> media;  // when unset, the `media` section's styles are used
};

// Assembles the toolkit. Candidates in order: MCP tools, the `skill` tool (when any skill
// source is set), the built-in tools except those a caller's tool replaces, agent tools, media
// tools, the caller's tools. Excluded names are dropped; of clashing names the first is kept
// and the clash logged. Fails (with no toolkit) when MCP loading or the built-in selection
// fails or a relay tool collides with a built-in name. A remote agent that fails (or offers no
// skill) and a `media` section that does not read as styles are logged and left out. The caller
// owns the toolkit and calls `Close` when done.
base::Result<std::shared_ptr<Toolkit>> CreateToolkit(const base::Context& ctx,
                                                     ToolkitOptions options);

// Fails when a tool whose source is "relay" has the name of a built-in tool, whether or not
// built-in tools are on, naming the colliding tools in sorted order.
base::Result<void> checkRelayCollisions(const std::vector<Tool>& tools);

void to_json(OrderedJson& j, const Agent& a);
void to_json(OrderedJson& j, const AgentConfig& a);
base::Result<void> DecodeJson(const Json& j, Agent* out);
base::Result<void> DecodeJson(const Json& j, AgentConfig* out);

}  // namespace quorvex
