// Conversation stores: where `Client::Ask` and `Client::StreamWithID` keep the message list of a
// conversation id between runs.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "quorvex/records.h"

namespace quorvex {

// A store a caller may supply through `ClientOptions::store`.
//
// Thread safety: implementations must allow calls from several runs at once.
class ConversationStore {
 public:
  virtual ~ConversationStore() = default;

  // The saved message list of `id` (a JSON list), or an empty list for an unknown id.
  virtual base::Result<Json> Get(std::string_view id) = 0;

  // Replaces the saved list of `id` with `messages`.
  virtual base::Result<void> Save(std::string_view id, const Json& messages) = 0;
};

// Keeps conversations in memory for the life of the store; nothing is evicted.
//
// Thread safety: one lock serialises every `Get` and `Save`.
class InMemoryConversationStore : public ConversationStore {
 public:
  // A copy of the saved list; never fails.
  base::Result<Json> Get(std::string_view id) override;
  // Stores a copy of `messages`; never fails.
  base::Result<void> Save(std::string_view id, const Json& messages) override;

 private:
  std::mutex mu_;
  std::map<std::string, Json, std::less<>> conversations_;
};

std::shared_ptr<InMemoryConversationStore> NewInMemoryConversationStore();

}  // namespace quorvex
