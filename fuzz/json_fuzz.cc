// Fuzzes the JSON codec with arbitrary bytes: whatever parses must marshal to text that parses
// back to an equal value (compact and indented), marshalling must be stable after one round,
// and the typed readers and the JSON Lines splitter must cope with any shape.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "json_fuzz: %s\n", what);
  std::abort();
}

template <typename J, typename ParseFn>
void RoundTrip(std::string_view input, ParseFn parse) {
  base::Result<J> first = parse(input);
  if (!first.ok()) return;

  const std::string text = base::Marshal(*first);
  base::Result<J> second = parse(text);
  Check(second.ok(), "marshalled text does not parse");
  Check(*second == *first, "round trip changed the value");
  // One round may turn a float such as -0.0 into an integer; after that the text is fixed.
  const std::string again = base::Marshal(*second);
  base::Result<J> third = parse(again);
  Check(third.ok() && base::Marshal(*third) == again, "marshalling is not stable");

  base::Result<J> indented = parse(base::MarshalIndent(*first, "  ", "\t"));
  Check(indented.ok() && *indented == *first, "indented text reads back differently");

  // The typed readers must give a value or an error for any shape, never crash.
  std::vector<std::int64_t> integers;
  (void)base::DecodeValue(*first, &integers);
  std::map<std::string, std::vector<std::string>> lists;
  (void)base::DecodeValue(*first, &lists);
  std::uint8_t small = 0;
  (void)base::DecodeValue(*first, &small);
  float single = 0;
  (void)base::DecodeValue(*first, &single);
  if (first->is_object()) {
    for (auto it = first->begin(); it != first->end(); ++it) {
      Check(base::FindKey(*first, it.key()) != nullptr, "a member's own key is not found");
      std::string value;
      (void)base::ReadField(*first, it.key(), &value);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  RoundTrip<base::Json>(input, [](std::string_view s) { return base::Parse(s); });
  RoundTrip<base::OrderedJson>(input, [](std::string_view s) { return base::ParseOrdered(s); });

  base::JsonLines<base::Json> lines = base::ParseLines(input);
  size_t line_count = 1;
  for (char c : input) line_count += c == '\n' ? 1 : 0;
  Check(lines.values.size() + lines.skipped <= line_count, "more records than lines");
  return 0;
}
