// Command cards: one thing a launcher can do, with the many ways people ask for it, read from
// JSON Lines files. The program carries its own catalogue of cards; users add example phrases
// and test cases beside it in the data folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vesk::commands {

// One parameter of a command.
struct Arg {
  std::string name;  // query, level, app, duration, ...
  std::string type;  // text, path, number, app, url, person, date or duration
};

// One command.
struct Card {
  std::string id;     // unique, lower-case, hyphenated (play-youtube); required
  std::string title;  // short name
  std::string desc;   // one sentence
  std::string category;
  std::vector<std::string> examples;  // requests that mean this command
  std::vector<Arg> args;
  std::vector<std::string> platforms;  // "mac", "win"
  std::string risk;                    // read, change, undoable or destructive
  std::string needs;                   // none, network, llm, account:<service>, app:<name>
  std::string hux;                     // "hux audio volume"; empty when hux cannot do it
  std::string source;                  // where the card came from
};

// A request and the card it means: a user-taught phrase or an evaluation case.
struct Example {
  std::string query;
  std::string id;
};

// JSON forms. Cards are written with the keys id, title, desc, category, examples, args,
// platforms, risk, needs, hux, source (the optional ones left out when empty); examples as
// {"id", "query"}. Decoding matches keys without regard to case and ignores unknown keys.
void to_json(base::OrderedJson& j, const Arg& a);
void to_json(base::OrderedJson& j, const Card& c);
void to_json(base::OrderedJson& j, const Example& e);
base::Result<void> DecodeJson(const base::Json& j, Arg* out);
base::Result<void> DecodeJson(const base::Json& j, Card* out);
base::Result<void> DecodeJson(const base::Json& j, Example* out);

// The longest line `ParseJSONL` reads; a longer one ends the list.
inline constexpr size_t kMaxCardLine = size_t{1} << 20;
// The longest line of an example file; a longer one ends the list.
inline constexpr size_t kMaxExampleLine = size_t{64} << 10;

// The cards of a card file, in file order. Lines are trimmed; empty lines, lines that do not
// start with "{", lines that are not a card's JSON and cards without an id are skipped. A card
// whose source is empty or a web link gets `source` instead; a card without a risk gets
// "change". Never fails: a line longer than `kMaxCardLine` ends the list there.
std::vector<Card> ParseJSONL(std::string_view data, std::string_view source);

// The examples of an example file, in file order; lines that are not JSON objects or lack the
// query or the id are skipped, and a line longer than `kMaxExampleLine` ends the list. With
// `skipped`, it is set to the number of lines that are not blank but gave no example (the
// over-long line counts as one).
std::vector<Example> ParseExamples(std::string_view data, size_t* skipped = nullptr);

// The label of the built-in catalogue's cards.
inline constexpr std::string_view kCatalogSource = "catalog";

// The card file built into the program, and its cards parsed with the label "catalog".
std::string_view EmbeddedCatalog();
std::vector<Card> BuiltinCards();

// The built-in router test cases (an example file built into the program), and their examples.
std::string_view EmbeddedRouterTests();
std::vector<Example> BuiltinTests();

}  // namespace vesk::commands
