/*
 * Encodes cards, arguments and examples as ordered JSON and decodes them back. It also parses JSON
 * Lines card files and example files into vectors through a shared line walker that stops at an
 * over-long line. `ParseJSONL` fills in defaults for source and risk, and `ParseExamples` counts
 * the lines it could not use. The built-in catalogue and the router tests go through these same
 * parsers.
 */
#include "vesk/commands/card.h"

#include <functional>
#include <optional>

#include "base/strings.h"

namespace vesk::commands {
namespace {

// Calls `fn` with each line of `data` (without its line feed) until `fn` returns false or a
// line is longer than `max_line`, which ends the walk as a line reader with a bounded buffer
// would. False when a line was too long.
bool forEachLine(std::string_view data, size_t max_line,
                 const std::function<bool(std::string_view)>& fn) {
  // After a trailing line feed is removed the data is empty, so no empty last line is passed to
  // `fn`.
  while (!data.empty()) {
    size_t end = data.find('\n');
    std::string_view line = data.substr(0, end);
    // The length is checked before `fn` sees the line, so an over-long line is never handed to a
    // caller, and every line after it is dropped.
    if (line.size() > max_line) return false;
    if (!fn(line)) return true;
    // A last line without a line feed was already taken whole by substr with npos.
    if (end == std::string_view::npos) return true;
    data.remove_prefix(end + 1);
  }
  return true;
}

}  // namespace

void to_json(base::OrderedJson& j, const Arg& a) {
  // Resetting to an object first makes the keys come out in this insertion order, whatever `j`
  // held before.
  j = base::OrderedJson::object();
  j["name"] = a.name;
  j["type"] = a.type;
}

void to_json(base::OrderedJson& j, const Card& c) {
  j = base::OrderedJson::object();
  j["id"] = c.id;
  j["title"] = c.title;
  j["desc"] = c.desc;
  base::PutOmitEmpty(j, "category", c.category);
  base::PutOmitEmpty(j, "examples", c.examples);
  // The args key is written only when there are args, like the PutOmitEmpty fields, whereas id,
  // title, desc, risk and source are written even when empty.
  if (!c.args.empty()) {
    base::OrderedJson args = base::OrderedJson::array();
    for (const Arg& a : c.args) args.push_back(base::OrderedJson(a));
    j["args"] = std::move(args);
  }
  base::PutOmitEmpty(j, "platforms", c.platforms);
  j["risk"] = c.risk;
  base::PutOmitEmpty(j, "needs", c.needs);
  base::PutOmitEmpty(j, "hux", c.hux);
  j["source"] = c.source;
}

void to_json(base::OrderedJson& j, const Example& e) {
  j = base::OrderedJson::object();
  j["id"] = e.id;
  j["query"] = e.query;
}

base::Result<void> DecodeJson(const base::Json& j, Arg* out) {
  RETURN_IF_ERROR(base::ReadField(j, "name", &out->name));
  RETURN_IF_ERROR(base::ReadField(j, "type", &out->type));
  return base::Ok();
}

base::Result<void> DecodeJson(const base::Json& j, Card* out) {
  RETURN_IF_ERROR(base::ReadField(j, "id", &out->id));
  RETURN_IF_ERROR(base::ReadField(j, "title", &out->title));
  RETURN_IF_ERROR(base::ReadField(j, "desc", &out->desc));
  RETURN_IF_ERROR(base::ReadField(j, "category", &out->category));
  RETURN_IF_ERROR(base::ReadField(j, "examples", &out->examples));
  RETURN_IF_ERROR(base::ReadField(j, "args", &out->args));
  RETURN_IF_ERROR(base::ReadField(j, "platforms", &out->platforms));
  RETURN_IF_ERROR(base::ReadField(j, "risk", &out->risk));
  RETURN_IF_ERROR(base::ReadField(j, "needs", &out->needs));
  RETURN_IF_ERROR(base::ReadField(j, "hux", &out->hux));
  RETURN_IF_ERROR(base::ReadField(j, "source", &out->source));
  return base::Ok();
}

base::Result<void> DecodeJson(const base::Json& j, Example* out) {
  RETURN_IF_ERROR(base::ReadField(j, "query", &out->query));
  RETURN_IF_ERROR(base::ReadField(j, "id", &out->id));
  return base::Ok();
}

std::vector<Card> ParseJSONL(std::string_view data, std::string_view source) {
  std::vector<Card> cards;
  forEachLine(data, kMaxCardLine, [&](std::string_view raw) {
    std::string_view line = base::TrimSpace(raw);
    // Blank lines and lines that do not start with a brace after trimming are skipped before any
    // JSON decoding.
    if (!line.starts_with('{')) return true;
    auto card = base::Unmarshal<Card>(line);
    if (!card.ok() || card->id.empty()) return true;
    if (card->source.empty() || card->source.starts_with("http")) card->source = source;
    // A card without a risk gets the default "change".
    if (card->risk.empty()) card->risk = "change";
    cards.push_back(std::move(*card));
    return true;
  });
  return cards;
}

std::vector<Example> ParseExamples(std::string_view data, size_t* skipped) {
  std::vector<Example> examples;
  size_t bad = 0;
  // Unlike `ParseJSONL`, each line is decoded untrimmed and any line is tried, not only those that
  // start with a brace.
  const bool whole = forEachLine(data, kMaxExampleLine, [&](std::string_view line) {
    auto example = base::Unmarshal<Example>(line);
    if (example.ok() && !example->query.empty() && !example->id.empty()) {
      examples.push_back(std::move(*example));
    } else if (!base::TrimSpace(line).empty()) {
      ++bad;
    }
    return true;
  });
  // `forEachLine` returns false only for an over-long line, which counts as one skipped line; the
  // lines after it are not counted at all.
  if (!whole) ++bad;
  if (skipped != nullptr) *skipped = bad;
  return examples;
}

std::vector<Card> BuiltinCards() { return ParseJSONL(EmbeddedCatalog(), kCatalogSource); }

std::vector<Example> BuiltinTests() { return ParseExamples(EmbeddedRouterTests()); }

}  // namespace vesk::commands
