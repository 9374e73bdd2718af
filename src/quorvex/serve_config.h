// How this library presents itself to other programs, read from the `a2a` and `mcpServer`
// sections of an MCP configuration object and kept on the toolkit: as an A2A agent (its card's
// name, description, version, provider and skills, and a task store setting) and as an MCP
// server (its name, version and the tools it offers). Nothing in the library serves them yet;
// a host that does reads them with `Toolkit::A2A` and `Toolkit::MCPServer`.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "quorvex/records.h"

namespace quorvex {

struct A2AProvider {
  std::string organization;
  std::string url;
};

// The `a2a` section.
struct A2AConfig {
  std::string name;
  std::string description;
  std::string version;
  std::optional<A2AProvider> provider;
  std::vector<std::string> skills;
  Json store;
};

// The `mcpServer` section.
struct MCPServeConfig {
  std::string name;
  std::string version;
  std::vector<std::string> tools;
};

void to_json(OrderedJson& j, const A2AProvider& p);
void to_json(OrderedJson& j, const A2AConfig& c);
void to_json(OrderedJson& j, const MCPServeConfig& c);
base::Result<void> DecodeJson(const Json& j, A2AProvider* out);
base::Result<void> DecodeJson(const Json& j, A2AConfig* out);
base::Result<void> DecodeJson(const Json& j, MCPServeConfig* out);

}  // namespace quorvex
