// The background agents' mail and calendar feed over the zum adapter: mail searches limited to
// one mail service and a number of messages, and calendar entries, as the agents' `Doc`s.
#pragma once

#include <string>
#include <vector>

#include "vesk/agents/runner.h"
#include "vesk/sources/zum.h"

namespace vesk::sources {

class Feed : public agents::Feed {
 public:
  Searcher* search = nullptr;        // required
  sources::Calendar* cal = nullptr;  // may be absent: no calendar entries
  std::string mail_only;             // "gmail" when empty
  int limit = 0;                     // 20 when zero or less

  // A search for `query` in `mail_only`, at most `limit` messages, any sender.
  base::Result<std::vector<agents::Doc>> Mail(const base::Context& ctx,
                                              const std::string& query) override;
  // The calendar's entries from `from` to `to`; nothing without a calendar.
  base::Result<std::vector<agents::Doc>> Calendar(const base::Context& ctx, core::Time from,
                                                  core::Time to) override;
};

}  // namespace vesk::sources
