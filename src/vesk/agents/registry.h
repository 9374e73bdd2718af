// The agents the daemon knows, by name and in load order, and the local API route that lists
// them (GET /agents).
//
// Thread safety: built once at start, before the scheduler and the API run, and never changed
// afterwards; any number of threads may read it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_server.h"
#include "vesk/agents/agent.h"

namespace vesk::agents {

class Registry {
 public:
  Registry() = default;
  // Adds `agents` in their order; of two with the same name the first is kept and the later one
  // dropped without a message.
  explicit Registry(std::vector<Agent> agents);

  // The agent named exactly `name` (case-sensitive), or null.
  std::shared_ptr<const Agent> Get(std::string_view name) const;
  // Every agent in load order.
  const std::vector<std::shared_ptr<const Agent>>& List() const { return list_; }

 private:
  std::map<std::string, std::shared_ptr<const Agent>, std::less<>> by_name_;
  std::vector<std::shared_ptr<const Agent>> list_;
};

// GET /agents: status 200, Content-Type "application/json", {"agents": [...]} in load order
// (an empty list when there are none) and a line feed. `registry` must outlive the handler.
base::http::Handler ListHandler(const Registry& registry);

}  // namespace vesk::agents
