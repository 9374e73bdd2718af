// Fuzzes the embedding model loader with arbitrary model files: whatever the header claims
// (lengths past the end, offsets out of range, huge shapes, truncated tables, odd dtypes),
// loading gives a model or an error, never a crash or a huge allocation; a loaded model must
// embed any text into a unit vector of its dimension, or into nothing.
//
// The first byte chooses the layout: even, the rest is model.safetensors beside a small valid
// tokenizer.json; odd, the rest is tokenizer.json and model.safetensors separated by the first
// NUL byte.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vesk/commands/static_model.h"

namespace {

constexpr std::string_view kTokenizer =
    R"({"model":{"type":"WordPiece","unk_token":"[UNK]","vocab":{"[UNK]":0,"play":1,"##ing":2,)"
    R"("lo":3,"##fi":4,"volume":5,"up":6,",":7,"é":8,"音":9}}})";

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "static_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string_view tokenizer = kTokenizer;
  std::string_view model = input;
  if ((data[0] & 1) != 0) {
    const size_t nul = input.find('\0');
    tokenizer = input.substr(0, nul);
    model = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  }
  auto loaded = vesk::commands::LoadStatic(tokenizer, model);
  if (!loaded.ok()) {
    check(!loaded.error().Text().empty(), "an error without text");
    return 0;
  }
  check(loaded->rows() * loaded->dim() <= model.size(), "a table larger than the file");
  for (std::string_view text : {std::string_view("Playing LOFI, volume up!"),
                                std::string_view("é音 x"), input.substr(0, 256)}) {
    auto v = loaded->Embed(text);
    if (!v) continue;
    check(v->size() == loaded->dim(), "a vector of the wrong size");
    double length = 0;
    for (float x : *v) length += static_cast<double>(x) * static_cast<double>(x);
    check(std::isnan(length) || std::fabs(length - 1) < 1e-3, "a vector that is not unit length");
  }
  return 0;
}
