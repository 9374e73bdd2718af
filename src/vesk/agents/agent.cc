/*
 * Reads an AGENT.md file: YAML front matter between "---" lines is decoded into an Agent, and the
 * text after it becomes the body; LoadDir does this for every subfolder of a directory. Decoding
 * walks yaml-cpp nodes by hand through per-record readers built on eachField and entries. In these
 * readers nulls leave fields empty, any scalar reads as text into a string, and wrong kinds or
 * repeated keys fail with a line number; unrecognised keys are ignored. After a trigger's fields
 * are read, its schedule is parsed as cron and its heartbeat must be a positive duration. The
 * to_json overloads write Agent and Trigger back out, leaving out empty fields.
 */
#include "vesk/agents/agent.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <exception>
#include <map>

#include "base/format.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/yaml_scalar.h"

namespace vesk::agents {
namespace {

using YAML::Node;

// A UTF-8 byte order mark, stripped by Parse before the marker check.
constexpr std::string_view kBOM = "\xEF\xBB\xBF";
constexpr std::string_view kMarker = "---";
constexpr std::string_view kFileName = "AGENT.md";

// ---------------------------------------------------------------------------------------------
// Reading YAML nodes into records, as Go's yaml.v3 reads them into typed fields: a null leaves
// the field empty, any scalar reads as text into a string, and a value of the wrong kind fails
// with the line it is on.

base::Error yamlError(const Node& n, std::string_view message) {
  // yaml-cpp marks are zero-based, so one is added to give the line as an editor shows it.
  return base::Error(fmt::format("yaml: line {}: {}", n.Mark().line + 1, message));
}

// yaml-cpp gives an untagged plain scalar the tag "?", which separates it from quoted or
// explicitly tagged ones.
bool isPlain(const Node& n) { return n.Tag() == "?"; }

bool isNull(const Node& n) {
  // An absent node (undefined), an explicit null, or a plain scalar whose text resolves to null; a
  // quoted "null" is not null and reads as text.
  if (!n.IsDefined() || n.IsNull()) return true;
  return n.IsScalar() && isPlain(n) && base::ResolvePlainScalar(n.Scalar()).is_null();
}

// The value of a scalar node: typed when plain, text when quoted or tagged as a string.
base::Json scalarValue(const Node& n) {
  if (isPlain(n)) return base::ResolvePlainScalar(n.Scalar());
  if (n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str") return base::Json(n.Scalar());
  // Any other explicit tag falls back to resolving the text as if it were plain.
  return base::ResolvePlainScalar(n.Scalar());
}

// "!!seq", "!!map", or a scalar's resolved tag with its text ("!!str `x`").
std::string describe(const Node& n) {
  if (n.IsSequence()) return "!!seq";
  if (n.IsMap()) return "!!map";
  const base::Json v = scalarValue(n);
  // Floats are tested before the general number check because a float also counts as a number.
  std::string tag = v.is_boolean()        ? "!!bool"
                    : v.is_number_float() ? "!!float"
                    : v.is_number()       ? "!!int"
                    : v.is_null()         ? "!!null"
                                          : "!!str";
  return tag + " `" + n.Scalar() + "`";
}

base::Error cannotUnmarshal(const Node& n, std::string_view into) {
  return yamlError(n, fmt::format("cannot unmarshal {} into {}", describe(n), into));
}

// The entries of a mapping, refusing a key given twice (as yaml.v3 does).
base::Result<std::vector<std::pair<std::string, Node>>> entries(const Node& map) {
  std::vector<std::pair<std::string, Node>> out;
  std::map<std::string, int, std::less<>> lines;
  for (const auto& entry : map) {
    const Node key = entry.first;
    // A key that is not a scalar becomes "" and skips the duplicate check, so it matches no record
    // field.
    std::string name = key.IsScalar() ? key.Scalar() : "";
    if (key.IsScalar()) {
      // Keeps the line where the key first appeared so the error can point back to it; entries
      // keep document order.
      auto [it, fresh] = lines.emplace(name, key.Mark().line + 1);
      if (!fresh) {
        return yamlError(key, fmt::format("mapping key {} already defined at line {}",
                                          base::Quote(name), it->second));
      }
    }
    out.emplace_back(std::move(name), entry.second);
  }
  return out;
}

base::Result<std::string> readString(const Node& n) {
  // A sequence or mapping fails, while every scalar (number, bool, quoted or not) is returned as
  // its raw text.
  if (isNull(n)) return std::string();
  if (!n.IsScalar()) return cannotUnmarshal(n, "string");
  return n.Scalar();
}

// Each item goes through readString, so a null item becomes "" and a nested list fails.
base::Result<std::vector<std::string>> readStrings(const Node& n) {
  std::vector<std::string> out;
  if (isNull(n)) return out;
  if (!n.IsSequence()) return cannotUnmarshal(n, "[]string");
  for (const Node& item : n) {
    ASSIGN_OR_RETURN(std::string s, readString(item));
    out.push_back(std::move(s));
  }
  return out;
}

// Recurses through sequences and mappings; mappings go through entries, so a repeated key fails at
// any depth.
base::Result<base::Json> readAny(const Node& n) {
  if (isNull(n)) return base::Json(nullptr);
  if (n.IsScalar()) return scalarValue(n);
  if (n.IsSequence()) {
    base::Json list = base::Json::array();
    for (const Node& item : n) {
      ASSIGN_OR_RETURN(base::Json v, readAny(item));
      list.push_back(std::move(v));
    }
    return list;
  }
  base::Json object = base::Json::object();
  ASSIGN_OR_RETURN(auto fields, entries(n));
  for (auto& [key, value] : fields) {
    ASSIGN_OR_RETURN(object[key], readAny(value));
  }
  return object;
}

// A mapping of any values; null when absent or empty.
base::Result<base::Json> readMapping(const Node& n) {
  if (isNull(n)) return base::Json(nullptr);
  if (!n.IsMap()) return cannotUnmarshal(n, "map[string]interface {}");
  // A mapping with no entries gives an empty object, not null; to_json leaves out both.
  return readAny(n);
}

// Calls `field(key, value)` for every entry of the mapping `n` (nothing for a null).
template <typename F>
base::Result<void> eachField(const Node& n, std::string_view record, F&& field) {
  if (isNull(n)) return base::Ok();
  if (!n.IsMap()) return cannotUnmarshal(n, record);
  ASSIGN_OR_RETURN(auto fields, entries(n));
  for (const auto& [key, value] : fields) RETURN_IF_ERROR(field(key, value));
  return base::Ok();
}

// ---------------------------------------------------------------------------------------------
// Triggers

using FieldResult = base::Result<void>;

base::Result<void> readEvent(const Node& n, Trigger* t) {
  return eachField(n, "event", [t](const std::string& key, const Node& v) -> FieldResult {
    if (key == "window") {
      ASSIGN_OR_RETURN(t->window, readString(v));
    } else if (key == "mail") {
      // A mail entry without a sender (also an empty one) wakes the agent for anyone's mail.
      std::string from;
      // Keys inside the mail entry other than "from" are ignored.
      RETURN_IF_ERROR(
          eachField(v, "mail", [&from](const std::string& k, const Node& fv) -> FieldResult {
            if (k == "from") ASSIGN_OR_RETURN(from, readString(fv));
            return FieldResult();
          }));
      t->mail = true;
      t->mail_from = from.empty() ? "*" : from;
    }
    return base::Ok();
  });
}

// The heartbeat is kept as text until every field is read and only then checked, so its error
// carries no YAML line.
base::Result<Trigger> readTrigger(const Node& n) {
  Trigger t;
  std::string heartbeat;
  RETURN_IF_ERROR(eachField(n, "Trigger",
                            [&t, &heartbeat](const std::string& key, const Node& v) -> FieldResult {
                              if (key == "hotkey") {
                                ASSIGN_OR_RETURN(t.hotkey, readString(v));
                              } else if (key == "schedule") {
                                ASSIGN_OR_RETURN(t.schedule, readString(v));
                              } else if (key == "heartbeat") {
                                ASSIGN_OR_RETURN(heartbeat, readString(v));
                              } else if (key == "channel") {
                                ASSIGN_OR_RETURN(t.channel, readMapping(v));
                              } else if (key == "event") {
                                // The event's own fields are read straight into `t`; its result
                                // ends this entry.
                                return readEvent(v, &t);
                              }
                              return base::Ok();
                            }));
  if (!t.schedule.empty()) {
    // A schedule that ParseCron rejects fails the whole trigger, and with it the file.
    ASSIGN_OR_RETURN(t.cron, ParseCron(t.schedule));
  }
  if (!heartbeat.empty()) {
    auto every = base::ParseDuration(heartbeat);
    // A duration of zero or below is refused, as is text that does not parse.
    if (!every.ok() || every->count() <= 0) {
      return base::Error(fmt::format("heartbeat {}: invalid duration", base::Quote(heartbeat)));
    }
    t.heartbeat = *every;
  }
  return t;
}

// ---------------------------------------------------------------------------------------------
// The whole front matter

base::Result<void> readHuddle(const Node& n, HuddleCfg* h) {
  return eachField(n, "HuddleCfg", [h](const std::string& key, const Node& v) -> FieldResult {
    if (key == "personas") {
      ASSIGN_OR_RETURN(h->personas, readStrings(v));
    } else if (key == "when") {
      ASSIGN_OR_RETURN(h->when, readString(v));
    }
    return base::Ok();
  });
}

base::Result<void> readApprovals(const Node& n, ApprovalsCfg* ap) {
  return eachField(n, "ApprovalsCfg", [ap](const std::string& key, const Node& v) -> FieldResult {
    if (key == "before") ASSIGN_OR_RETURN(ap->before, readStrings(v));
    return base::Ok();
  });
}

base::Result<void> readGather(const Node& n, GatherCfg* g) {
  return eachField(n, "GatherCfg", [g](const std::string& key, const Node& v) -> FieldResult {
    if (key == "mail") {
      ASSIGN_OR_RETURN(g->mail, readString(v));
    } else if (key == "calendar") {
      ASSIGN_OR_RETURN(g->calendar, readString(v));
    }
    return base::Ok();
  });
}

base::Result<void> readTriggers(const Node& n, std::vector<Trigger>* triggers) {
  if (isNull(n)) return base::Ok();
  if (!n.IsSequence()) return cannotUnmarshal(n, "[]Trigger");
  for (const Node& item : n) {
    ASSIGN_OR_RETURN(Trigger t, readTrigger(item));
    triggers->push_back(std::move(t));
  }
  return base::Ok();
}

// Repeated keys are already refused by entries, so each branch runs at most once per file; the
// nested records are filled in place in `a`.
base::Result<void> readAgent(const Node& doc, Agent* a) {
  return eachField(doc, "Agent", [a](const std::string& key, const Node& v) -> FieldResult {
    if (key == "name") {
      ASSIGN_OR_RETURN(a->name, readString(v));
    } else if (key == "model") {
      ASSIGN_OR_RETURN(a->model, readString(v));
    } else if (key == "skills") {
      ASSIGN_OR_RETURN(a->skills, readStrings(v));
    } else if (key == "tools") {
      ASSIGN_OR_RETURN(a->tools, readMapping(v));
    } else if (key == "memory") {
      ASSIGN_OR_RETURN(a->memory, readMapping(v));
    } else if (key == "context") {
      ASSIGN_OR_RETURN(a->context, readStrings(v));
    } else if (key == "huddle") {
      return readHuddle(v, &a->huddle);
    } else if (key == "triggers") {
      return readTriggers(v, &a->triggers);
    } else if (key == "workflow") {
      ASSIGN_OR_RETURN(a->workflow, readString(v));
    } else if (key == "approvals") {
      return readApprovals(v, &a->approvals);
    } else if (key == "gather") {
      return readGather(v, &a->gather);
    }
    return base::Ok();
  });
}

// The front matter decoded into `a`; YAML's own errors as "yaml: line N: ...".
base::Result<void> decodeFrontMatter(const std::string& front, Agent* a) {
  try {
    // Empty front matter loads as a null node, which readAgent accepts, so the missing name is
    // caught afterwards by Parse.
    const Node doc = YAML::Load(front);
    return readAgent(doc, a);
  } catch (const YAML::Exception& e) {
    // Some yaml-cpp errors carry no position, and those get no line in the message.
    if (e.mark.is_null()) return base::Error("yaml: " + e.msg);
    return base::Error(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  } catch (const std::exception& e) {
    return base::Error(std::string("yaml: ") + e.what());
  }
}

}  // namespace

base::Result<Agent> Parse(std::string_view content) {
  if (content.starts_with(kBOM)) content.remove_prefix(kBOM.size());
  // The opening marker only has to begin the text; anything after "---" on that line becomes part
  // of the front matter.
  if (!content.starts_with(kMarker)) return base::Error("AGENT.md: missing front-matter");
  // The search starts after the opening marker and needs a newline before "---". Example:
  // "---\nname: a\n---\nHello\n" closes at 11, so the front matter is "\nname: a" and the body is
  // "Hello".
  const size_t close = content.find("\n---", kMarker.size());
  if (close == std::string_view::npos) return base::Error("AGENT.md: unterminated front-matter");
  std::string front(content.substr(kMarker.size(), close - kMarker.size()));
  // The carriage return of a CRLF file's last front matter line (yaml-cpp would keep it).
  if (front.ends_with('\r')) front.pop_back();
  const std::string_view after_marker = content.substr(close + 1);
  const size_t line_end = after_marker.find('\n');

  Agent agent;
  if (auto decoded = decodeFrontMatter(front, &agent); !decoded.ok()) {
    return base::Wrap(decoded.error(), "AGENT.md");
  }
  if (agent.name.empty()) return base::Error("AGENT.md: name is required");
  // If the closing marker is the last line with no newline after it, the body stays empty.
  if (line_end != std::string_view::npos) {
    agent.body = std::string(base::TrimSpace(after_marker.substr(line_end + 1)));
  }
  return agent;
}

// A missing folder yields an empty result with no error; any other listing failure is recorded and
// ends the load.
Loaded LoadDir(const std::string& folder) {
  Loaded out;
  auto listed = base::ReadDir(folder);
  if (!listed.ok()) {
    if (!base::IsNotExist(listed.error())) out.errors.push_back(listed.error());
    return out;
  }
  std::vector<std::string> paths;
  for (const base::FileInfo& entry : *listed) {
    std::string path = folder + "/" + entry.name + "/" + std::string(kFileName);
    // Every listed entry is tried as `<folder>/<entry>/AGENT.md`, and it is kept only when
    // base::Lstat succeeds on that path.
    if (base::Lstat(path).ok()) paths.push_back(std::move(path));
  }
  // Sorting makes both the agents and the errors come out in path order whatever order the listing
  // returns.
  std::sort(paths.begin(), paths.end());
  for (std::string& path : paths) {
    auto content = base::ReadFile(path);
    if (!content.ok()) {
      // One unreadable or invalid file is recorded and skipped; the others still load.
      out.errors.push_back(content.error());
      continue;
    }
    auto agent = Parse(*content);
    if (!agent.ok()) {
      out.errors.push_back(base::Wrap(agent.error(), path));
      continue;
    }
    // The path is set only after a successful parse, so it is never part of the decoded front
    // matter.
    agent->path = std::move(path);
    out.agents.push_back(std::move(agent).value());
  }
  return out;
}

void to_json(base::OrderedJson& j, const Trigger& t) {
  j = base::OrderedJson::object();
  base::PutOmitEmpty(j, "hotkey", t.hotkey);
  base::PutOmitEmpty(j, "schedule", t.schedule);
  // The heartbeat is written as the raw count of its duration and is left out when it is zero.
  base::PutOmitEmpty(j, "heartbeat", static_cast<int64_t>(t.heartbeat.count()));
  base::PutOmitEmpty(j, "mail_from", t.mail_from);
  base::PutOmitEmpty(j, "mail", t.mail);
  base::PutOmitEmpty(j, "window", t.window);
  // The channel is written only when it is an object with entries, so a null channel and an empty
  // one both disappear.
  if (t.channel.is_object() && !t.channel.empty()) j["channel"] = base::OrderedJson(t.channel);
}

void to_json(base::OrderedJson& j, const Agent& a) {
  j = base::OrderedJson::object();
  // The name is always written. The huddle, approvals and gather objects are also always written,
  // even as {} when all their fields are empty.
  j["name"] = a.name;
  base::PutOmitEmpty(j, "model", a.model);
  base::PutOmitEmpty(j, "skills", a.skills);
  if (a.tools.is_object() && !a.tools.empty()) j["tools"] = base::OrderedJson(a.tools);
  if (a.memory.is_object() && !a.memory.empty()) j["memory"] = base::OrderedJson(a.memory);
  base::PutOmitEmpty(j, "context", a.context);
  base::OrderedJson huddle = base::OrderedJson::object();
  base::PutOmitEmpty(huddle, "personas", a.huddle.personas);
  base::PutOmitEmpty(huddle, "when", a.huddle.when);
  j["huddle"] = std::move(huddle);
  if (!a.triggers.empty()) j["triggers"] = a.triggers;
  base::PutOmitEmpty(j, "workflow", a.workflow);
  base::OrderedJson approvals = base::OrderedJson::object();
  base::PutOmitEmpty(approvals, "before", a.approvals.before);
  j["approvals"] = std::move(approvals);
  base::OrderedJson gather = base::OrderedJson::object();
  base::PutOmitEmpty(gather, "mail", a.gather.mail);
  base::PutOmitEmpty(gather, "calendar", a.gather.calendar);
  j["gather"] = std::move(gather);
  base::PutOmitEmpty(j, "path", a.path);
}

}  // namespace vesk::agents
