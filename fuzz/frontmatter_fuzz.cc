// Fuzzes the reading of skill files with arbitrary bytes: the front matter parser must give a
// result or an error for any text, never crash or hang, and what it calls content must be the
// tail of the file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "quorvex/skills.h"

namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "frontmatter_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  base::Result<quorvex::Frontmatter> parsed = quorvex::ParseFrontmatter(input);
  if (!parsed.ok()) {
    Check(!parsed.error().Text().empty(), "an error without text");
    return 0;
  }
  Check(input.ends_with(parsed->content), "content is not the tail of the file");
  if (!parsed->name.empty()) {
    Check(parsed->content.size() < input.size(), "a name without a front matter block");
  }
  return 0;
}
