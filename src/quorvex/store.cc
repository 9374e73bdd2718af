#include "quorvex/store.h"

namespace quorvex {

base::Result<Json> InMemoryConversationStore::Get(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = conversations_.find(id);
  if (it == conversations_.end()) return Json::array();
  return it->second;
}

base::Result<void> InMemoryConversationStore::Save(std::string_view id, const Json& messages) {
  std::lock_guard lock(mu_);
  conversations_.insert_or_assign(std::string(id), messages);
  return base::Ok();
}

std::shared_ptr<InMemoryConversationStore> NewInMemoryConversationStore() {
  return std::make_shared<InMemoryConversationStore>();
}

}  // namespace quorvex
