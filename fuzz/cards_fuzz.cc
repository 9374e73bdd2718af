// Fuzzes the card and example file readers and the lexical index with arbitrary bytes: parsing
// never fails or crashes, every parsed card has an id, a risk and a source, and the index built
// from the cards answers searches for the same bytes with at most k hits, best first.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "vesk/commands/card.h"
#include "vesk/commands/index.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "cards_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto cards = vesk::commands::ParseJSONL(input, "catalog");
  for (const auto& card : cards) {
    check(!card.id.empty(), "a card without an id");
    check(!card.risk.empty(), "a card without a risk");
    check(!card.source.empty() && !card.source.starts_with("http"), "a card with a web source");
  }
  for (const auto& example : vesk::commands::ParseExamples(input)) {
    check(!example.id.empty() && !example.query.empty(), "an example without id or query");
  }

  vesk::commands::Index index;
  index.Set(cards);
  check(index.Len() <= cards.size(), "more indexed cards than parsed");
  const std::string_view query = input.substr(0, 512);
  auto hits = index.Search(query, 5);
  check(hits.size() <= 5, "more hits than asked for");
  for (size_t i = 0; i < hits.size(); ++i) {
    check(hits[i].score > 0, "a hit without a positive score");
    check(i == 0 || hits[i - 1].score >= hits[i].score, "hits out of order");
  }
  return 0;
}
