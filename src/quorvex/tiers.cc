// Tool tiers: which tools a request offers in full ("core"), by name and first line ("listed")
// or by name only ("deferred"), within a token budget, and the two tier tools through which the
// model reaches the rest: `tool_search` (full schemas on demand) and `call_tool` (a proxy).

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/sort.h"
#include "base/strings.h"
#include "quorvex/internal.h"

namespace quorvex::internal {

namespace {

// This fixed text starts the tool_search description. The listed and deferred sections are
// appended after it only when those tiers are not empty.
constexpr std::string_view kSearchIntro =
    "Load the full schema of tools that are not shown in full, then call them by name (or with "
    "call_tool). Query by keywords, or \"select:a,b\" for exact names.";
constexpr std::string_view kListedHeader = "\n\nAvailable tools:";
constexpr std::string_view kDeferredHeader = "\n\nMore tools (name only): ";
constexpr std::string_view kCallDescription =
    "Call a tool loaded with tool_search, by name, with its arguments.";
// Listed entries keep at most this many bytes of the description's first line, cut back to a
// character boundary by HeadOf.
constexpr size_t kFirstLineBytes = 120;

Json SearchSchema() {
  return Json{
      {"type", "object"},
      {"properties",
       Json{{"query", Json{{"type", "string"}, {"description", "Keywords, or select:name1,name2"}}},
            {"limit", Json{{"type", "number"},
                           {"description", "Maximum results for a keyword query (default 5)"}}}}},
      {"required", Json::array({"query"})},
      {"additionalProperties", false}};
}

Json CallSchema() {
  return Json{{"type", "object"},
              {"properties",
               Json{{"name", Json{{"type", "string"}}}, {"arguments", Json{{"type", "object"}}}}},
              {"required", Json::array({"name"})},
              {"additionalProperties", false}};
}

// A tool definition as it is counted.
Json Definition(std::string_view name, std::string_view description, const Json& schema) {
  return Json{{"name", name}, {"description", description}, {"inputSchema", schema}};
}

// One token per four encoded bytes, rounded up: 8 bytes give 2 tokens and 9 bytes give (9+3)/4 =
// 3.
int64_t DefaultTokens(size_t encoded_bytes) {
  return static_cast<int64_t>((encoded_bytes + 3) / 4);
}

// How many bytes each ASCII byte takes inside a JSON string as base::Marshal writes it; 0 for
// the bytes of other characters.
constexpr std::array<uint8_t, 256> EscapeTable() {
  std::array<uint8_t, 256> table{};
  for (size_t b = 0; b < 0x80; ++b) {
    if (b < 0x20 || b == '<' || b == '>' || b == '&') {
      table[b] = 6;
    } else {
      table[b] = 1;
    }
  }
  for (char c : {'"', '\\', '\b', '\f', '\n', '\r', '\t'}) table[static_cast<unsigned char>(c)] = 2;
  return table;
}
constexpr std::array<uint8_t, 256> kEscaped = EscapeTable();

// How many bytes `text` takes inside a JSON string as base::Marshal writes it. ASCII text is
// measured here; text with other characters is encoded to be measured.
size_t EscapedSize(std::string_view text) {
  size_t size = 0;
  bool other = false;
  for (char ch : text) {
    const uint8_t n = kEscaped[static_cast<unsigned char>(ch)];
    size += n;
    // A zero entry marks a byte of a non-ASCII character, whose escaped size the table cannot
    // give.
    other |= n == 0;
  }
  // Such text is encoded whole, and the two surrounding quote bytes are taken off.
  if (other) return base::Marshal(Json(text)).size() - 2;
  return size;
}

}  // namespace

// Follows the compact output of base::Marshal part by part, so sizes can be added up without
// building the text. Floats and binary values, which are not modelled here, fall back to encoding.
size_t EncodedSize(const Json& value) {
  using Type = Json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      return 4;
    case Type::boolean:
      return value.get<bool>() ? 4 : 5;
    case Type::number_integer: {
      // to_chars writes only the digits and sign, with no terminator; 24 bytes hold the longest
      // int64.
      char buf[24];
      return static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, value.get<int64_t>()).ptr -
                                 buf);
    }
    case Type::number_unsigned: {
      char buf[24];
      return static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, value.get<uint64_t>()).ptr -
                                 buf);
    }
    case Type::string:
      return EscapedSize(value.get_ref<const std::string&>()) + 2;
    case Type::array: {
      if (value.empty()) return 2;
      // For [1,"a"] this gives 1+2 = 3 for the brackets and comma, plus 1 for the number and 3 for
      // the string: 7, the length of [1,"a"].
      size_t size = 1 + value.size();  // brackets and the commas between items
      for (const Json& item : value) size += EncodedSize(item);
      return size;
    }
    case Type::object: {
      if (value.empty()) return 2;
      size_t size = 1 + value.size();  // braces and the commas between members
      for (const auto& [key, item] : value.items()) {
        // For {"k":1}: 1+1 for the braces, then 1+3+1 for the key, quotes, colon and value, giving
        // 7.
        size += EscapedSize(key) + 3 + EncodedSize(item);  // quotes and colon
      }
      return size;
    }
    case Type::number_float:
    case Type::binary:
      break;
  }
  return base::Marshal(value).size();  // rare in schemas: encoded to be measured
}

namespace {

// The first line of a description as the listing shows it: the text, and whether it was cut.
struct Head {
  std::string_view text;
  bool cut = false;
};

Head HeadOf(std::string_view description) {
  // With no newline, find returns npos and the whole description is kept.
  Head h{.text = description.substr(0, description.find('\n'))};
  if (h.text.size() <= kFirstLineBytes) return h;
  size_t cut = kFirstLineBytes;
  while (cut > 0 && (static_cast<unsigned char>(h.text[cut]) & 0xC0) == 0x80) --cut;
  return Head{.text = h.text.substr(0, cut), .cut = true};
}

constexpr std::string_view kLinePrefix = "\n- ";
constexpr std::string_view kLineSeparator = " — ";
constexpr std::string_view kEllipsis = "…";

// Appends the "- name — first line" entry of a listed tool.
void AppendListedLine(std::string& out, const Tool& tool) {
  out += kLinePrefix;
  out += tool.name;
  const Head head = HeadOf(tool.description);
  // An empty first line (no description, or one starting with a newline) lists the name alone,
  // without a separator.
  if (head.text.empty()) return;
  out += kLineSeparator;
  out += head.text;
  if (head.cut) out += kEllipsis;
}

// The encoded size of the AppendListedLine entry of `tool`, given that of its name.
size_t ListedLineSize(const Tool& tool, size_t name_bytes) {
  // This must follow AppendListedLine piece for piece, because the Planner adds these sizes
  // instead of building the line. The separator and ellipsis are non-ASCII, so EscapedSize encodes
  // them to measure them.
  size_t size = EscapedSize(kLinePrefix) + name_bytes;
  const Head head = HeadOf(tool.description);
  if (head.text.empty()) return size;
  size += EscapedSize(kLineSeparator) + EscapedSize(head.text);
  if (head.cut) size += EscapedSize(kEllipsis);
  return size;
}

// The encoded size of a tool's definition (see Definition) without building it.
size_t DefinitionSize(const Tool& tool, size_t name_bytes) {
  // The frame is the definition with empty name and description and a null schema. Removing the
  // four bytes of "null" leaves the braces, keys and empty quotes. The escaped name, escaped
  // description and encoded schema are then added.
  static const size_t kFrame = base::Marshal(Definition("", "", nullptr)).size() - 4;  // "null"
  return kFrame + name_bytes + EscapedSize(tool.description) + EncodedSize(tool.input_schema);
}

enum class Tier { kCore, kListed, kDeferred };

std::string_view TierName(Tier t) {
  switch (t) {
    case Tier::kCore:
      return "core";
    case Tier::kListed:
      return "listed";
    case Tier::kDeferred:
      break;
  }
  return "deferred";
}

// The demotion state of one plan: the tiers and the cost of what they offer.
class Planner {
 public:
  // Every tool starts listed. opts.deferred is applied before opts.core, so a name found in both
  // ends up core. info_ keeps pointers into `tools`, which therefore must outlive the Planner.
  Planner(const ToolTierOptions& opts, const std::vector<Tool>& tools) : opts_(opts) {
    info_.reserve(tools.size());
    std::unordered_map<std::string_view, size_t> index;
    for (const Tool& t : tools) {
      if (!index.emplace(t.name, info_.size()).second) continue;  // the first of a name counts
      info_.push_back(Info{.tool = &t});
    }
    for (const std::string& name : opts.deferred) {
      if (auto it = index.find(name); it != index.end()) info_[it->second].tier = Tier::kDeferred;
    }
    for (const std::string& name : opts.core) {
      if (auto it = index.find(name); it != index.end()) info_[it->second].tier = Tier::kCore;
    }
    // Name order makes the listing text, and ties in Demote, deterministic.
    std::sort(info_.begin(), info_.end(),
              [](const Info& x, const Info& y) { return x.tool->name < y.tool->name; });
    for (Info& info : info_) {
      const Tool& t = *info.tool;
      // With a custom counter, each definition is built and counted once. name_bytes and
      // line_bytes then stay 0, because SearchTokens rebuilds the description instead of adding
      // sizes.
      if (opts.count_tokens) {
        info.tokens = Count(Definition(t.name, t.description, t.input_schema));
      } else {
        info.name_bytes = EscapedSize(t.name);
        info.line_bytes = ListedLineSize(t, info.name_bytes);
        info.tokens = DefaultTokens(DefinitionSize(t, info.name_bytes));
      }
      Enter(info);
    }
    // call_tool's definition is the same in every plan, so it is counted once here.
    call_tokens_ = Count(Definition(kCallTool, kCallDescription, CallSchema()));
    if (!opts.count_tokens) {
      // This is the encoded definition with an empty description, which already includes the two
      // quotes. The escaped intro is added to it, and the listed and deferred bytes are added
      // later by SearchTokens.
      search_base_bytes_ = base::Marshal(Definition(kToolSearch, "", SearchSchema())).size() +
                           EscapedSize(kSearchIntro);
      listed_header_bytes_ = EscapedSize(kListedHeader);
      deferred_header_bytes_ = EscapedSize(kDeferredHeader);
    }
  }

  // Demotes `from` tools to `to`, least used and largest first, until the cost is within
  // `budget` or none are left.
  void Demote(Tier from, Tier to, int64_t budget) {
    // Usage is read once per call. The cost is checked before each move, so demotion stops as soon
    // as it fits. If the budget cannot be reached, every tool of `from` moves.
    std::vector<Info*> order;
    for (Info& info : info_) {
      if (info.tier == from) order.push_back(&info);
    }
    for (Info* info : order)
      info->usage = opts_.usage_count ? opts_.usage_count(info->tool->name) : 0;
    // `info_` is in name order, so ties keep name order.
    base::StableSort(order, [](const Info* a, const Info* b) {
      if (a->usage != b->usage) return a->usage < b->usage;
      return a->tokens > b->tokens;
    });
    for (Info* info : order) {
      // Moving a core tool to listed removes its full definition but lengthens the listing. Moving
      // a listed tool to deferred shortens the listing to its name.
      if (Cost() <= budget) return;
      Leave(*info);
      info->tier = to;
      Enter(*info);
    }
  }

  // Listed and deferred tools cost only through the tool_search description. Core tools cost their
  // full definitions.
  int64_t Cost() const { return SearchTokens() + call_tokens_ + core_tokens_; }

  TierPlan Finish() const {
    TierPlan plan;
    for (const Info& info : info_) {
      const std::string& name = info.tool->name;
      plan.tier.emplace_hint(plan.tier.end(), name, std::string(TierName(info.tier)));
      if (info.tier == Tier::kCore) plan.core.push_back(name);
      if (info.tier == Tier::kListed) plan.listed.push_back(name);
      if (info.tier == Tier::kDeferred) plan.deferred.push_back(name);
    }
    // tool_search is hinted read-only, so IsConcurrencySafe lets it run in parallel. call_tool has
    // no hints, so it does not.
    plan.search = Tool{.name = std::string(kToolSearch),
                       .description = SearchDescription(),
                       .input_schema = SearchSchema(),
                       .source = std::string(kSourceBuiltin),
                       .hints = ToolHints{.read_only = true}};
    plan.call = Tool{.name = std::string(kCallTool),
                     .description = std::string(kCallDescription),
                     .input_schema = CallSchema(),
                     .source = std::string(kSourceBuiltin)};
    return plan;
  }

 private:
  // line_bytes and name_bytes are filled only when the default counter is used.
  struct Info {
    const Tool* tool = nullptr;
    Tier tier = Tier::kListed;
    int64_t tokens = 0;
    int64_t usage = 0;
    size_t line_bytes = 0;  // encoded sizes, for the default counter
    size_t name_bytes = 0;
  };

  int64_t Count(const Json& value) const {
    if (opts_.count_tokens) return opts_.count_tokens(value);
    return DefaultTokens(base::Marshal(value).size());
  }

  // Enter and Leave are exact inverses. Demote calls Leave before changing a tier and Enter after,
  // which keeps the counts and byte totals in step with the tiers.
  void Enter(const Info& info) {
    switch (info.tier) {
      case Tier::kCore:
        core_tokens_ += info.tokens;
        break;
      case Tier::kListed:
        ++listed_;
        listed_bytes_ += info.line_bytes;
        break;
      case Tier::kDeferred:
        ++deferred_;
        deferred_bytes_ += info.name_bytes;
        break;
    }
  }

  void Leave(const Info& info) {
    switch (info.tier) {
      case Tier::kCore:
        core_tokens_ -= info.tokens;
        break;
      case Tier::kListed:
        --listed_;
        listed_bytes_ -= info.line_bytes;
        break;
      case Tier::kDeferred:
        --deferred_;
        deferred_bytes_ -= info.name_bytes;
        break;
    }
  }

  // The token count of `tool_search` with its current description. The default counter adds
  // up encoded sizes kept per tool instead of encoding the description again (JSON escapes
  // each character on its own, so the sizes of the pieces add up).
  int64_t SearchTokens() const {
    if (opts_.count_tokens) {
      return Count(Definition(kToolSearch, SearchDescription(), SearchSchema()));
    }
    size_t bytes = search_base_bytes_;
    if (listed_ > 0) bytes += listed_header_bytes_ + listed_bytes_;
    // Deferred names are joined by ", ", two bytes between each pair; three names add 4 bytes.
    if (deferred_ > 0) bytes += deferred_header_bytes_ + deferred_bytes_ + 2 * (deferred_ - 1);
    return DefaultTokens(bytes);
  }

  std::string SearchDescription() const {
    std::string text;
    // The encoded sizes kept for the default counter are at least the plain ones.
    text.reserve(kSearchIntro.size() + kListedHeader.size() + kDeferredHeader.size() +
                 listed_bytes_ + deferred_bytes_ + 2 * deferred_);
    text += kSearchIntro;
    if (listed_ > 0) {
      text += kListedHeader;
      for (const Info& info : info_) {
        if (info.tier == Tier::kListed) AppendListedLine(text, *info.tool);
      }
    }
    if (deferred_ > 0) {
      text += kDeferredHeader;
      bool first = true;
      for (const Info& info : info_) {
        if (info.tier != Tier::kDeferred) continue;
        if (!first) text += ", ";
        text += info.tool->name;
        first = false;
      }
    }
    return text;
  }

  const ToolTierOptions& opts_;
  std::vector<Info> info_;  // in name order
  size_t listed_ = 0;
  size_t deferred_ = 0;
  int64_t core_tokens_ = 0;
  int64_t call_tokens_ = 0;
  size_t search_base_bytes_ = 0;
  size_t listed_header_bytes_ = 0;
  size_t deferred_header_bytes_ = 0;
  size_t listed_bytes_ = 0;
  size_t deferred_bytes_ = 0;
};

// Non-object args, a missing key and a non-string value all give "".
std::string TextArg(const Json& args, std::string_view key) {
  const Json* v = args.is_object() ? base::FindKey(args, key) : nullptr;
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

bool Contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Definitions keep their keys in the order name, description, inputSchema and are indented two
// spaces. An empty list is a plain message, not an error.
ToolResult Found(const std::vector<Tool>& tools) {
  if (tools.empty()) {
    return ToolResult{.output = "No matching tools.", .metadata = Json{{"count", 0}}};
  }
  OrderedJson list = OrderedJson::array();
  Json names = Json::array();
  for (const Tool& t : tools) {
    OrderedJson def = OrderedJson::object();
    def["name"] = t.name;
    def["description"] = t.description;
    def["inputSchema"] = OrderedJson(t.input_schema);
    list.push_back(std::move(def));
    names.push_back(t.name);
  }
  return ToolResult{.output = "Loaded tools (call by name, or with call_tool):\n" +
                              base::MarshalIndent(list, "", "  "),
                    .metadata = Json{{"count", tools.size()}, {"tools", std::move(names)}}};
}

// Blank pieces are skipped, and a repeated name is returned once, at its first position. Unknown
// names are an error only when nothing was found; otherwise they are dropped. A null toolkit makes
// every name unknown.
ToolResult SelectTools(const Toolkit* toolkit, std::string_view list) {
  std::vector<Tool> found;
  std::vector<std::string> unknown;
  for (const std::string& piece : base::Split(list, ",")) {
    const std::string name(base::TrimSpace(piece));
    if (name.empty()) continue;
    std::optional<Tool> tool = toolkit != nullptr ? toolkit->Get(name) : std::nullopt;
    if (!tool) {
      unknown.push_back(name);
      continue;
    }
    const bool seen = std::any_of(found.begin(), found.end(),
                                  [&](const Tool& t) { return t.name == tool->name; });
    if (!seen) found.push_back(std::move(*tool));
  }
  if (found.empty() && !unknown.empty()) {
    return ToolResult{.output = "tool_search: no such tool: " + base::Join(unknown, ", "),
                      .is_error = true};
  }
  return Found(found);
}

}  // namespace

std::string FirstLine(std::string_view text) {
  const Head head = HeadOf(text);
  std::string line(head.text);
  if (head.cut) line += kEllipsis;
  return line;
}

TierPlan BuildTierPlan(const ToolTierOptions& opts, const std::vector<Tool>& tools) {
  Planner planner(opts, tools);
  int64_t budget = opts.budget_tokens;
  // An unset budget with a known window becomes 5% of the window: 200000 gives 10000. A negative
  // budget, or 0 with no window, demotes nothing.
  if (budget == 0 && opts.context_window > 0) budget = opts.context_window / 20;
  if (budget > 0) {
    // Core tools are demoted first. The second pass moves listed tools only if the first pass left
    // the cost over budget, since Demote returns at once otherwise.
    planner.Demote(Tier::kCore, Tier::kListed, budget);
    planner.Demote(Tier::kListed, Tier::kDeferred, budget);
  }
  return planner.Finish();
}

std::shared_ptr<const TierPlan> PlanFor(const ClientCore& c,
                                        const std::shared_ptr<const Toolkit>& toolkit) {
  // A null result means tiers are off: no tier options are set, or there is no toolkit.
  if (!c.opts.tool_tiers || !toolkit) return nullptr;
  std::lock_guard lock(c.tier_mu);
  // Plans of discarded toolkits are dropped on each call, so the cache holds only live toolkits.
  std::erase_if(c.tier_plans, [](const auto& entry) { return entry.first.expired(); });
  const std::weak_ptr<const Toolkit> key = toolkit;
  // One plan per live toolkit. It is built under the lock, so concurrent callers share a single
  // plan.
  if (auto it = c.tier_plans.find(key); it != c.tier_plans.end()) return it->second;
  auto plan = std::make_shared<const TierPlan>(BuildTierPlan(*c.opts.tool_tiers, toolkit->Tools()));
  c.tier_plans.emplace(key, plan);
  return plan;
}

ToolResult ToolSearch(const Toolkit* toolkit, const Json& args) {
  const std::string query(base::TrimSpace(TextArg(args, "query")));
  if (query.empty())
    return ToolResult{.output = "tool_search: query is required", .is_error = true};
  constexpr std::string_view kSelect = "select:";
  if (query.starts_with(kSelect))
    return SelectTools(toolkit, std::string_view(query).substr(kSelect.size()));

  // Only a number of at least 1 replaces the default of 5.
  int64_t limit = 5;
  if (const Json* l = args.is_object() ? base::FindKey(args, "limit") : nullptr;
      l != nullptr && l->is_number() && UsageNumber(args, "limit") >= 1) {
    limit = UsageNumber(args, "limit");
  }
  const std::vector<std::string> terms = base::Fields(base::ToLowerASCII(query));
  struct Scored {
    int64_t score;
    Tool tool;
  };
  std::vector<Scored> scored;
  // ToolsOf returns copies, so the tools can be moved into `scored`.
  for (Tool& tool : ToolsOf(toolkit)) {
    const std::string name = base::ToLowerASCII(tool.name);
    const std::string description = base::ToLowerASCII(tool.description);
    int64_t score = 0;
    for (const std::string& term : terms) {
      // Each term adds 3 for a match in the name and 1 for a match in the description. Query "read
      // file" against "read_file", described "Reads a file", scores 3+3+1+1 = 8.
      if (Contains(name, term)) score += 3;
      if (Contains(description, term)) score += 1;
    }
    if (score > 0) scored.push_back(Scored{.score = score, .tool = std::move(tool)});
  }
  std::sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.tool.name < b.tool.name;
  });
  std::vector<Tool> found;
  for (Scored& s : scored) {
    if (static_cast<int64_t>(found.size()) >= limit) break;
    found.push_back(std::move(s.tool));
  }
  return Found(found);
}

// A missing name gives "", and missing or non-object arguments give an empty object.
InnerCall UnwrapCall(const Json& args) {
  InnerCall inner{.name = TextArg(args, "name"), .args = Json::object()};
  const Json* a = args.is_object() ? base::FindKey(args, "arguments") : nullptr;
  if (a != nullptr && a->is_object()) inner.args = *a;
  return inner;
}

}  // namespace quorvex::internal
