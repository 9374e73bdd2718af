// Background agent definitions: one `AGENT.md` file per agent in its own folder under `agents/`
// in the data folder. The file opens with a YAML front matter block (between a "---" line and
// the next line starting with "---") saying what the agent is called, when it wakes up, what it
// gathers and which tools need approval; the Markdown body after it is the agent's standing
// instruction.
//
//   ---
//   name: morning-brief
//   triggers:
//     - schedule: 30 8 * * 1-5
//     - heartbeat: 2h
//     - event:
//         mail:
//           from: billing*
//   gather:
//     mail: is:unread
//     calendar: today
//   approvals:
//     before: [send_email]
//   ---
//   Summarise what needs my attention today.
//
// The daemon acts on `name`, the body, the schedule, heartbeat and mail triggers, `gather` and
// `approvals.before`. The other keys (model, skills, tools, memory, context, huddle, workflow,
// hotkey, window and channel triggers) are read, kept and listed for other programs. YAML keys
// are matched exactly; unknown keys are ignored.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "vesk/agents/cron.h"

namespace vesk::agents {

struct HuddleCfg {
  std::vector<std::string> personas;
  std::string when;
};

struct ApprovalsCfg {
  std::vector<std::string> before;  // tool names that need approval besides the risky verbs
};

struct GatherCfg {
  std::string mail;      // a mail search query; nothing is searched when empty
  std::string calendar;  // only "today" gathers anything
};

// One way to wake an agent.
struct Trigger {
  std::string hotkey;
  std::string schedule;        // the cron text
  std::optional<Cron> cron;    // the parsed schedule, when there is one; never listed
  base::Duration heartbeat{};  // above zero when set; listed as nanoseconds
  std::string mail_from;       // the sender pattern of a mail trigger ("*" for anyone)
  bool mail = false;           // wake on new mail from `mail_from`
  std::string window;
  base::Json channel;  // a mapping of any values; null when absent
};

struct Agent {
  std::string name;  // required; the registry key
  std::string model;
  std::vector<std::string> skills;
  base::Json tools;   // a mapping of any values; null when absent
  base::Json memory;  // a mapping of any values; null when absent
  std::vector<std::string> context;
  HuddleCfg huddle;
  std::vector<Trigger> triggers;
  std::string workflow;
  ApprovalsCfg approvals;
  GatherCfg gather;
  std::string body;  // the instruction; never listed
  std::string path;  // the file the definition came from
};

// The listing forms (GET /agents): keys in the order above, empty ones left out except
// `huddle`, `approvals` and `gather`; never the body or the parsed schedule.
void to_json(base::OrderedJson& j, const Trigger& t);
void to_json(base::OrderedJson& j, const Agent& a);

// Reads one definition (without `path`). Fails with "AGENT.md: missing front-matter",
// "AGENT.md: unterminated front-matter", "AGENT.md: name is required", or "AGENT.md: " and the
// YAML or trigger error ("yaml: line 3: ...", a schedule error, "heartbeat \"0s\": invalid
// duration").
base::Result<Agent> Parse(std::string_view content);

// What `LoadDir` found: the definitions that parsed, in path order, and an error per file that
// did not ("<path>: AGENT.md: ...", or the read error).
struct Loaded {
  std::vector<Agent> agents;
  std::vector<base::Error> errors;
};

// Loads every `<folder>/*/AGENT.md`, sorted by path. A missing folder gives nothing; a broken
// file never stops the others.
Loaded LoadDir(const std::string& folder);

}  // namespace vesk::agents
