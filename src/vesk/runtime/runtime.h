// The ask pipeline: the `Asker` that answers with the language-model agent. For one question it
// gathers the foreground text and recalled hits, lays them out with the fixed instruction text
// into one prompt, hands it to the backend and turns the backend's output into "token" and
// "answer" events. It also owns the "remember" notes the agent writes.
//
// Thread safety: `Ask` runs for several questions at once; the runtime keeps no state per
// question. `ask_first` is atomic and may change between and during questions. The other fields
// are set before the first `Ask` and not changed afterwards.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/core/interfaces.h"
#include "vesk/runtime/agent.h"

namespace vesk::runtime {

// The owner's mail account, named in the instruction text for the zum tool. Both are settings;
// neither is ever logged.
struct AccountHint {
  std::string email;
  std::string handle;
};

class Runtime : public core::Asker {
 public:
  using ScreenTextFn = std::function<std::string(const base::Context&)>;
  using RecallFn = std::function<std::vector<core::Hit>(
      const base::Context&, const std::string& question, const core::SnapshotRef&)>;

  std::shared_ptr<Agent> agent;
  core::Approvals* approvals = nullptr;  // may be absent; not owned
  std::atomic<bool> ask_first{false};
  ScreenTextFn screen_text;  // may be absent
  RecallFn recall;           // may be absent
  AccountHint account;

  // Only `query.text` is used. Emits "token" events while the backend answers and one "answer"
  // at the end; a backend error is returned and no "answer" is emitted.
  base::Result<void> Ask(const base::Context& ctx, const core::Query& query,
                         const core::SnapshotRef& snapshot, const core::Emit& emit) override;
};

// The whole prompt for one question: instructions, desktop summary, screen text, hits, question.
std::string BuildPromptWithMemory(std::string_view question, const core::SnapshotRef& snapshot,
                                  std::string_view screen_text, const std::vector<core::Hit>& hits,
                                  const AccountHint& account = {});

// Writes a remembered note into `folder` named after `now` and the text; returns its path.
// Fails with "remember takes a short text" for empty or over-long (2000 bytes) text.
base::Result<std::string> Remember(const std::string& folder, std::string_view text,
                                   std::chrono::system_clock::time_point now);

// The notes folder: `notes` inside `data_folder`, the daemon's data folder. An empty
// `data_folder` stands for the working folder (the result is then "notes").
std::string NotesDir(std::string_view data_folder);

}  // namespace vesk::runtime
