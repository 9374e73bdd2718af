/*
 * Builds the agents' name index and their load-order list once, sharing each definition as a const
 * shared_ptr, and serves that list as JSON.
 */
#include "vesk/agents/registry.h"

namespace vesk::agents {

Registry::Registry(std::vector<Agent> agents) {
  for (Agent& agent : agents) {
    // The check comes before the move, so the first of two same-named agents is kept and a later
    // one is never moved from.
    if (by_name_.contains(agent.name)) continue;
    auto shared = std::make_shared<const Agent>(std::move(agent));
    by_name_.emplace(shared->name, shared);
    list_.push_back(std::move(shared));
  }
}

std::shared_ptr<const Agent> Registry::Get(std::string_view name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

base::http::Handler ListHandler(const Registry& registry) {
  return [&registry](base::http::ResponseWriter& w, base::http::Request&) {
    base::OrderedJson list = base::OrderedJson::array();
    // Each agent is converted through the `to_json` for `Agent`.
    for (const auto& agent : registry.List()) list.push_back(*agent);
    base::OrderedJson body = base::OrderedJson::object();
    body["agents"] = std::move(list);
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(base::Marshal(body) + "\n");
  };
}

}  // namespace vesk::agents
