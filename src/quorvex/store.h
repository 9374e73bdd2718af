// Conversation stores: where `Client::Ask` and `Client::StreamWithID` keep the message list of a
// conversation id between runs.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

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

// Keeps each conversation in a file of its own in one folder, so conversations outlive the
// process. The file of an id is its name with every byte other than an ASCII letter, digit,
// "-" or "_" written as "%XX", and ".json": any id stays inside the folder ("../x" is the file
// "%2E%2E%2Fx.json"). A save writes a new file that then replaces the old one in one rename, so
// a reader (or a crash) sees one whole list, never a mix.
//
// Thread safety: calls may come from several runs at once; of two saves of one id the later
// rename wins.
class FileConversationStore : public ConversationStore {
 public:
  // Files go into `dir`, made (mode 0700) on the first save; the files are 0600.
  explicit FileConversationStore(std::string dir) : dir_(std::move(dir)) {}

  // An empty list for an id never saved. Fails for an empty id, an id whose file name would be
  // longer than 200 bytes, an unreadable file and a file that does not hold a JSON list.
  base::Result<Json> Get(std::string_view id) override;
  // Fails for the ids `Get` refuses, when `messages` is not a list, and on write errors (the
  // saved list, if any, is then unchanged).
  base::Result<void> Save(std::string_view id, const Json& messages) override;

  // The file that holds `id`, or the error `Get` and `Save` give for it.
  base::Result<std::string> PathOf(std::string_view id) const;

 private:
  std::string dir_;
};

}  // namespace quorvex
