// The approvals store: parks a question that needs a human decision, announces it as an
// "approval" event on the asker's stream, and hands the decision back when a client resolves it
// through the local API. Nothing is kept on disk: a pending approval lives only as long as the
// question waiting for it.
//
// Thread safety: the lock guards the map of pending approvals only; `Request` waits outside it.
// Any number of requests may be pending at once, from different tasks.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "vesk/core/interfaces.h"

namespace vesk::approvals {

// "approval not found" (404) and "invalid option or actor" (400).
const base::Error& ErrNotFound();
const base::Error& ErrInvalid();

class Store : public core::Approvals {
 public:
  Store() = default;

  base::Result<core::Decision> Request(const base::Context& ctx, const std::string& action,
                                       const std::vector<std::string>& options,
                                       const core::Emit& emit) override;
  base::Result<void> Resolve(const std::string& id, const std::string& option,
                             const std::string& actor) override;

  // How many approvals are waiting; for tests and status pages.
  size_t Pending() const;

 private:
  struct Entry {
    std::vector<std::string> options;
    base::Chan<core::Decision> choice{1};
  };

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> pending_;
};

}  // namespace vesk::approvals
