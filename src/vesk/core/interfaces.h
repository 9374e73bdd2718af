// The service interfaces between the local API, the ask pipeline, the approvals store, the
// memory and the other askers.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vesk/core/records.h"

namespace vesk::core {

// Receives the events of one answer. May be called from several tasks at once; whoever writes
// events to a wire serialises them.
using Emit = std::function<void(const Event&)>;

// Anything that answers a `Query`. Reports progress only through `emit` and returns when the
// answer is complete; a successful answer ends with one "answer" event, and the caller takes the
// last "answer" it saw as the answer. A failure is returned, never emitted as "error" or "done"
// (the caller does that); events emitted before it stay sent (the quick asker reports the
// commands that ran before one failed this way).
class Asker {
 public:
  virtual ~Asker() = default;
  virtual base::Result<void> Ask(const base::Context& ctx, const Query& query,
                                 const SnapshotRef& snapshot, const Emit& emit) = 0;
};

struct Decision {
  std::string option;
  std::string actor;
};

// Human decisions. `Request` emits one "approval" event and blocks until a decision arrives or
// `ctx` ends (then it returns the context's error). `Resolve` errors carry an HTTP status.
class Approvals {
 public:
  virtual ~Approvals() = default;
  virtual base::Result<Decision> Request(const base::Context& ctx, const std::string& action,
                                         const std::vector<std::string>& options,
                                         const Emit& emit) = 0;
  virtual base::Result<void> Resolve(const std::string& id, const std::string& option,
                                     const std::string& actor) = 0;
};

// The question-and-answer memory. A snapshot, where given, favours answers given while the same
// application was in the foreground. `Record` is called with a context that outlives the
// client's request. `Preload` has no caller; the memory store returns nothing from it.
class Memory {
 public:
  virtual ~Memory() = default;
  virtual base::Result<core::Recall> Recall(const base::Context& ctx, const std::string& query,
                                            const SnapshotRef& snapshot) = 0;
  virtual base::Result<void> Record(const base::Context& ctx, const QARecord& record) = 0;
  virtual std::vector<Hit> Preload(const base::Context& ctx, const SnapshotRef& snapshot) = 0;
};

// Anything that holds the current desktop snapshot (the context store in the daemon).
class SnapshotSource {
 public:
  virtual ~SnapshotSource() = default;
  // The current snapshot; never null.
  virtual SnapshotRef Get() const = 0;
};

}  // namespace vesk::core
