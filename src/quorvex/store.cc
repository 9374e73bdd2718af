/*
 * Keeps each conversation's message list in one of two stores: a mutex-guarded map, or a folder
 * with one JSON file per id. Both return an empty list for an id that was never saved, so a caller
 * treats a new conversation the same way as a stored one. The file store derives the file path
 * through PathOf before any read or write. It saves by writing a temporary file and renaming it
 * over the target.
 */
#include "quorvex/store.h"

#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"

namespace quorvex {

base::Result<Json> InMemoryConversationStore::Get(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = conversations_.find(id);
  // An unknown id is read as an empty conversation, not an error, and nothing is inserted for it.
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

namespace {

constexpr size_t kMaxFileName = 200;

bool PlainByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

base::Error IdError(std::string_view id, std::string_view why) {
  return base::Error("quorvex: conversation id " + base::Quote(id.substr(0, 80)) + " " +
                     std::string(why));
}

}  // namespace

base::Result<std::string> FileConversationStore::PathOf(std::string_view id) const {
  if (id.empty()) return base::Error("quorvex: conversation id is empty");
  std::string name;
  constexpr std::string_view kHex = "0123456789ABCDEF";
  for (char c : id) {
    if (PlainByte(c)) {
      name += c;
      continue;
    }
    // Every other byte becomes "%" plus two upper-case hex digits, so "a/b" becomes "a%2Fb.json".
    const auto b = static_cast<unsigned char>(c);
    name += '%';
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  name += ".json";
  // The limit counts the whole encoded name with ".json". An id of 65 slashes gives 195+5 = 200
  // bytes and passes, while 66 slashes give 203 and fail.
  if (name.size() > kMaxFileName) return IdError(id, "is too long");
  return base::JoinPath(dir_, name);
}

base::Result<Json> FileConversationStore::Get(std::string_view id) {
  ASSIGN_OR_RETURN(std::string path, PathOf(id));
  base::Result<std::string> text = base::ReadFile(path);
  if (!text.ok()) {
    // Only a missing file reads as an empty list; any other read failure is returned wrapped.
    if (base::IsNotExist(text.error())) return Json::array();
    return base::Wrap(text.error(), "quorvex: conversation store");
  }
  base::Result<Json> messages = base::Parse(*text);
  if (!messages.ok()) return base::Wrap(messages.error(), "quorvex: conversation store: " + path);
  if (!messages->is_array()) {
    return base::Error("quorvex: conversation store: " + path + " does not hold a message list");
  }
  return std::move(messages).value();
}

base::Result<void> FileConversationStore::Save(std::string_view id, const Json& messages) {
  ASSIGN_OR_RETURN(std::string path, PathOf(id));
  // The list is checked before MakeDirs, so a refused save creates no folder.
  if (!messages.is_array()) return IdError(id, "cannot be saved: the messages are not a list");
  RETURN_IF_ERROR(base::MakeDirs(dir_));
  ASSIGN_OR_RETURN(std::string temp,
                   base::WriteTempFile(dir_, ".save-*.tmp", base::Marshal(messages)));
  if (base::Result<void> renamed = base::Rename(temp, path); !renamed.ok()) {
    (void)base::Remove(temp);
    return renamed;
  }
  return base::Ok();
}

}  // namespace quorvex
