/*
 * Builds the single toolkit a run offers from one options struct. The MCP setting is read once as
 * a JSON object so that its extra sections can feed the other sources, while the servers
 * themselves are loaded from that setting with `media` removed. Tools from every source are joined
 * in a fixed order, checked for relay tools that share a built-in name, filtered by the exclusion
 * list and added one by one, so the first tool of each name wins. Open MCP connections are closed
 * on a failure after loading; otherwise they are handed to the toolkit as its close action. The
 * rest of the file converts agent and serve configurations to and from JSON.
 */
#include "quorvex/toolkit_assembly.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "quorvex/a2a.h"

namespace quorvex {

using base::PutOmitEmpty;
using base::ReadField;

namespace {

// What MCP loading gives: the servers' tools in order and how to end the connections.
struct McpLoaded {
  std::vector<Tool> tools;
  std::function<void()> close;
};

base::Result<McpLoaded> loadMcp(
    const base::Context& ctx, const McpSetting& setting,
    const std::function<base::Result<Answer>(const Request&)>& wait_for) {
  ASSIGN_OR_RETURN(std::shared_ptr<McpSource> source, LoadMcpWithContext(ctx, setting, wait_for));
  // The lambda holds its own shared reference to the source, so the connections stay open after
  // this function returns and end only when `close` runs. The tools are copied out of the source
  // into the vector.
  McpLoaded loaded{.tools = source->tools, .close = [source] { source->Close(); }};
  return loaded;
}

// ---------------------------------------------------------------------------------------------

// The MCP setting read as a JSON object, for its sections: the object itself, or the parsed
// text or file. Null when it is none of these or does not parse (MCP loading reports that).
std::optional<Json> mcpObject(const McpSetting& setting) {
  std::optional<Json> object;
  if (const Json* given = std::get_if<Json>(&setting)) {
    object = *given;
  } else if (const auto* bytes = std::get_if<McpBytes>(&setting)) {
    // Text that fails to parse gives no object rather than an error, so the sections simply read
    // as absent.
    if (auto parsed = base::Parse(bytes->json); parsed.ok()) object = std::move(parsed).value();
  } else if (const auto* path = std::get_if<McpPath>(&setting)) {
    auto text = base::ReadFile(path->path);
    // An unreadable file is treated like text that does not parse.
    if (!text.ok()) return std::nullopt;
    if (auto parsed = base::Parse(*text); parsed.ok()) object = std::move(parsed).value();
  }
  // A parsed array or scalar has no sections, so only a JSON object is returned.
  if (!object || !object->is_object()) return std::nullopt;
  return object;
}

// What MCP loading reads: the setting, without the `media` section, which is not a server.
McpSetting mcpServersSetting(const McpSetting& setting, const std::optional<Json>& object) {
  // With no object or no `media` member, the setting passes through in its own form (path, text or
  // object). Otherwise MCP loading gets a decoded copy without `media`.
  if (!object || !object->contains("media")) return setting;
  Json servers = *object;
  servers.erase("media");
  return servers;
}

// The media generator of the `media` section (a list of styles), or null.
std::shared_ptr<Media> mediaOf(const Json* listed) {
  if (listed == nullptr) return nullptr;
  std::vector<MediaStyle> styles;
  // Both a decoding failure and a `Media::New` failure only log and give null, so a bad `media`
  // section never fails assembly.
  auto decoded = base::DecodeValue(*listed, &styles);
  if (!decoded.ok()) {
    base::Logf("[quorvex] media section ignored: {}", decoded.error().Text());
    return nullptr;
  }
  auto media = Media::New(std::move(styles));
  if (!media.ok()) {
    base::Logf("[quorvex] media section ignored: {}", media.error().Text());
    return nullptr;
  }
  return *media;
}

// The member `key` of an MCP object (exact name), or null.
const Json* section(const std::optional<Json>& object, const char* key) {
  if (!object) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

// `section` decoded as T; an empty T when it is absent or does not decode.
template <typename T>
T decodedSection(const std::optional<Json>& object, const char* key) {
  T value{};
  if (const Json* listed = section(object, key)) {
    // A partial decode is thrown away. `DecodeJson` stops at the first bad field with the earlier
    // fields already filled, so the value is reset to a default T. For example, an `a2a` section
    // with one bad field gives an empty config, not a half-filled one.
    if (!base::DecodeValue(*listed, &value).ok()) value = T{};
  }
  return value;
}

bool hasSkillSource(const ToolkitOptions& o) {
  // When this is true the `skill` tool is offered even if no skill ends up loaded.
  return !o.skill_dirs.empty() || !o.skills.empty() || static_cast<bool>(o.skill_provider);
}

SkillSource loadSkills(const base::Context& ctx, const ToolkitOptions& o) {
  // Inline skills come first and the provider's skills are appended after them.
  std::vector<SkillDef> defs = o.skills;
  if (o.skill_provider) {
    auto provided = o.skill_provider(ctx);
    // A failed provider leaves only the inline and directory skills, and assembly goes on.
    if (!provided.ok()) {
      base::Logf("[quorvex] skill provider failed: {}", provided.error().Text());
    } else {
      std::move(provided->begin(), provided->end(), std::back_inserter(defs));
    }
  }
  SkillsFilter filter = o.skills_filter;
  // `emplace` never overwrites an existing key. A name already in `skills_filter` keeps its
  // setting, and `disabled_skills` only adds entries for names the filter does not mention.
  for (const std::string& name : o.disabled_skills) filter.emplace(name, false);
  return LoadSkillsWith(o.skill_dirs, defs, filter, o.skill_file_sample);
}

// `Agents`, then the enabled entries of the MCP object's `agents` section with a card.
std::vector<Agent> agentsOf(const ToolkitOptions& o, const std::optional<Json>& object) {
  // Agents from the options come first. Section agents are appended in label order, because
  // `AgentsConfig` is a `std::map`; the label itself is not kept.
  std::vector<Agent> agents = o.agents;
  const Json* listed = section(object, "agents");
  if (listed == nullptr) return agents;
  AgentsConfig config;
  // A section that does not decode is ignored, leaving only the agents from the options.
  if (!base::DecodeValue(*listed, &config).ok()) return agents;
  for (const auto& [label, entry] : config) {
    // An entry is skipped when it has no card, when `disabled` is true, or when `enabled` is
    // explicitly false. Absent flags mean enabled, so {"enabled": true, "disabled": true} is
    // skipped.
    if (entry.card.empty() || entry.disabled.value_or(false) || !entry.enabled.value_or(true)) {
      continue;
    }
    agents.push_back(Agent{.card = entry.card,
                           .headers = entry.headers,
                           .timeout = entry.timeout,
                           .poll_every = entry.poll_every});
  }
  return agents;
}

}  // namespace

base::Result<void> checkRelayCollisions(const std::vector<Tool>& tools) {
  std::vector<std::string> colliding;
  for (const Tool& tool : tools) {
    // Only relay-sourced tools are checked. They are compared against the full list of built-in
    // names, not just the selected built-ins.
    if (tool.source == kSourceRelay && BuiltinToolNames().contains(tool.name)) {
      colliding.push_back(tool.name);
    }
  }
  if (colliding.empty()) return base::Ok();
  // Sorting keeps the error message the same whatever the candidate order. Duplicate names are not
  // removed.
  std::sort(colliding.begin(), colliding.end());
  return base::Error(
      "quorvex: relay tool name collides with a built-in tool: " + base::FormatList(colliding) +
      " — rename the relay tool (the guard applies even with builtins disabled, "
      "so a future builtin cannot capture a declaration-only tool)");
}

base::Result<std::shared_ptr<Toolkit>> CreateToolkit(const base::Context& ctx,
                                                     ToolkitOptions options) {
  // Parsed once up front. Every section lookup below reads this same object, which is empty when
  // the setting is not an object or cannot be read.
  const std::optional<Json> object = mcpObject(options.mcp);
  McpLoaded mcp;
  // With no MCP setting, `mcp` stays empty: it has no tools and no close action.
  if (!std::holds_alternative<std::monostate>(options.mcp)) {
    ASSIGN_OR_RETURN(mcp, loadMcp(ctx, mcpServersSetting(options.mcp, object), options.wait_for));
  }
  // Connections made so far end when assembly fails.
  auto fail = [&mcp](base::Error err) -> base::Error {
    if (mcp.close) mcp.close();
    return err;
  };

  std::optional<SkillSource> skills;
  // Skills, including any provider call, are loaded before built-ins are checked, so the provider
  // runs even when assembly fails later.
  if (hasSkillSource(options)) skills = loadSkills(ctx, options);

  BuiltinsSetting builtins_setting = options.builtins;
  // An explicit builtins option wins. The `builtins` section is used only when the option is unset
  // (monostate).
  if (std::holds_alternative<std::monostate>(builtins_setting)) {
    if (const Json* listed = section(object, "builtins")) {
      builtins_setting = *listed;
    }
  }
  auto builtins = SelectBuiltinsChecked(builtins_setting);
  if (!builtins.ok()) return fail(builtins.error());

  std::vector<Tool> agent_tools;
  // Each agent's card is fetched here. A failing agent is logged and skipped, so this loop never
  // fails assembly.
  for (const Agent& agent : agentsOf(options, object)) {
    auto tools = AgentTools(ctx, agent.card, agent.headers, agent.timeout, agent.poll_every);
    if (!tools.ok()) {
      base::Logf("[quorvex] A2A agent {} failed: {}", base::Quote(agent.card),
                 tools.error().Text());
      continue;
    }
    // An agent with no skills is logged; appending its empty list then adds nothing.
    if (tools->empty())
      base::Logf("[quorvex] A2A agent {} offers no skills", base::Quote(agent.card));
    std::move(tools->begin(), tools->end(), std::back_inserter(agent_tools));
  }
  auto a2a_config = decodedSection<A2AConfig>(object, "a2a");
  auto mcp_server_config = decodedSection<MCPServeConfig>(object, "mcpServer");
  // A media object in the options takes precedence, and the `media` section is not decoded at all
  // then.
  std::shared_ptr<Media> media = options.media ? options.media : mediaOf(section(object, "media"));

  std::set<std::string, std::less<>> own_names;
  for (const Tool& tool : options.tools) own_names.insert(tool.name);

  // Candidate order decides which tool survives a name clash, because the toolkit keeps the first
  // tool of a name; for example, an MCP tool shadows an agent tool with the same name. Built-ins
  // named like a caller's tool are left out above, because the caller's tools come last and would
  // otherwise lose to them.
  std::vector<Tool> candidates = std::move(mcp.tools);
  if (skills) candidates.push_back(skills->tool);
  for (Tool& tool : *builtins) {
    if (!own_names.contains(tool.name)) candidates.push_back(std::move(tool));
  }
  std::move(agent_tools.begin(), agent_tools.end(), std::back_inserter(candidates));
  if (media) {
    std::vector<Tool> media_tools = media->Tools();
    std::move(media_tools.begin(), media_tools.end(), std::back_inserter(candidates));
  }
  std::move(options.tools.begin(), options.tools.end(), std::back_inserter(candidates));

  // The collision check runs on all candidates before exclusion, so excluding a colliding relay
  // tool does not avoid the error.
  if (auto relay = checkRelayCollisions(candidates); !relay.ok()) return fail(relay.error());

  const std::set<std::string, std::less<>> excluded(options.exclude_tools.begin(),
                                                    options.exclude_tools.end());
  auto toolkit = std::make_shared<Toolkit>();
  for (Tool& tool : candidates) {
    if (excluded.contains(tool.name)) continue;
    // The name is copied before the move so the log can still quote it.
    const std::string name = tool.name;
    if (!toolkit->Add(std::move(tool))) {
      base::Logf("[quorvex] duplicate tool name {} — keeping first", base::Quote(name));
    }
  }
  // The skills prompt is set whenever a skill source exists, even if the `skill` tool itself was
  // excluded.
  if (skills) toolkit->SetSkillsPrompt(skills->Prompt());
  toolkit->SetServeConfigs(std::move(a2a_config), std::move(mcp_server_config));
  // From here the connections end through the toolkit's close action, not through `fail`.
  if (mcp.close) toolkit->SetCloseAction(std::move(mcp.close));
  return toolkit;
}

// ---------------------------------------------------------------------------------------------
// JSON forms

void to_json(OrderedJson& j, const Agent& a) {
  // Starts from a fresh object, so any earlier contents of `j` are replaced.
  j = OrderedJson::object();
  j["card"] = a.card;
  PutOmitEmpty(j, "headers", a.headers);
  PutOmitEmpty(j, "timeout", a.timeout);
  PutOmitEmpty(j, "pollEvery", a.poll_every);
}

void to_json(OrderedJson& j, const AgentConfig& a) {
  j = OrderedJson::object();
  j["card"] = a.card;
  PutOmitEmpty(j, "headers", a.headers);
  PutOmitEmpty(j, "timeout", a.timeout);
  PutOmitEmpty(j, "pollEvery", a.poll_every);
  PutOmitEmpty(j, "enabled", a.enabled);
  PutOmitEmpty(j, "disabled", a.disabled);
}

void to_json(OrderedJson& j, const A2AProvider& p) {
  j = OrderedJson::object();
  PutOmitEmpty(j, "organization", p.organization);
  PutOmitEmpty(j, "url", p.url);
}

void to_json(OrderedJson& j, const A2AConfig& c) {
  j = OrderedJson::object();
  PutOmitEmpty(j, "name", c.name);
  PutOmitEmpty(j, "description", c.description);
  PutOmitEmpty(j, "version", c.version);
  if (c.provider) j["provider"] = *c.provider;
  PutOmitEmpty(j, "skills", c.skills);
  // `store` is written as is unless it is JSON null.
  if (!c.store.is_null()) j["store"] = OrderedJson(c.store);
}

void to_json(OrderedJson& j, const MCPServeConfig& c) {
  j = OrderedJson::object();
  PutOmitEmpty(j, "name", c.name);
  PutOmitEmpty(j, "version", c.version);
  PutOmitEmpty(j, "tools", c.tools);
}

base::Result<void> DecodeJson(const Json& j, Agent* out) {
  // Fields are read in order and the first failure ends decoding. Fields read before it stay set
  // in `out`.
  RETURN_IF_ERROR(ReadField(j, "card", &out->card));
  RETURN_IF_ERROR(ReadField(j, "headers", &out->headers));
  RETURN_IF_ERROR(ReadField(j, "timeout", &out->timeout));
  RETURN_IF_ERROR(ReadField(j, "pollEvery", &out->poll_every));
  return base::Ok();
}

base::Result<void> DecodeJson(const Json& j, AgentConfig* out) {
  RETURN_IF_ERROR(ReadField(j, "card", &out->card));
  RETURN_IF_ERROR(ReadField(j, "headers", &out->headers));
  RETURN_IF_ERROR(ReadField(j, "timeout", &out->timeout));
  RETURN_IF_ERROR(ReadField(j, "pollEvery", &out->poll_every));
  RETURN_IF_ERROR(ReadField(j, "enabled", &out->enabled));
  RETURN_IF_ERROR(ReadField(j, "disabled", &out->disabled));
  return base::Ok();
}

base::Result<void> DecodeJson(const Json& j, A2AProvider* out) {
  RETURN_IF_ERROR(ReadField(j, "organization", &out->organization));
  RETURN_IF_ERROR(ReadField(j, "url", &out->url));
  return base::Ok();
}

base::Result<void> DecodeJson(const Json& j, A2AConfig* out) {
  RETURN_IF_ERROR(ReadField(j, "name", &out->name));
  RETURN_IF_ERROR(ReadField(j, "description", &out->description));
  RETURN_IF_ERROR(ReadField(j, "version", &out->version));
  RETURN_IF_ERROR(ReadField(j, "provider", &out->provider));
  RETURN_IF_ERROR(ReadField(j, "skills", &out->skills));
  RETURN_IF_ERROR(ReadField(j, "store", &out->store));
  return base::Ok();
}

base::Result<void> DecodeJson(const Json& j, MCPServeConfig* out) {
  RETURN_IF_ERROR(ReadField(j, "name", &out->name));
  RETURN_IF_ERROR(ReadField(j, "version", &out->version));
  RETURN_IF_ERROR(ReadField(j, "tools", &out->tools));
  return base::Ok();
}

}  // namespace quorvex
