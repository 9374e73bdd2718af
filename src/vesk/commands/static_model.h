// The static word-embedding model of the router: a table of one vector per vocabulary piece
// (safetensors, "F32" or "I8" with per-row scales) and the uncased WordPiece vocabulary that
// splits text into those pieces (tokenizer.json). A text's vector is the normalised sum of its
// pieces' rows, so the cosine of two texts is the dot product of their vectors.
//
// The files come from the user's data folder and are read as untrusted input: every size and
// offset is checked against the file before anything is allocated or read.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace vesk::commands {

// A loaded model. Immutable after loading; `Embed` may run from any number of threads.
class Static {
 public:
  // Builds a model from its parts directly: `emb` holds rows × `dim` values, row-major. The
  // row of `unk_token` becomes the unknown token (none when the vocabulary lacks it).
  Static(std::unordered_map<std::string, int64_t> vocab, std::string_view unk_token, size_t dim,
         std::vector<float> emb);

  size_t dim() const { return dim_; }
  size_t rows() const { return dim_ == 0 ? 0 : emb_.size() / dim_; }
  // The row of the unknown token, or -1.
  int64_t unk() const { return unk_; }

  // The vocabulary rows of `text`'s pieces (see the file comment); a word that cannot be split
  // into known pieces, or that is longer than 100 characters, is one unknown token (-1 when the
  // vocabulary has none).
  std::vector<int64_t> Tokenize(std::string_view text) const;

  // Whether a word is taken whole when the vocabulary holds it, or always split into shorter
  // pieces (how the trainer teaches pieces what the words they come from mean).
  enum class Whole { kTake, kSplit };

  // The vocabulary rows of one word of `ModelWords`, as `Tokenize` splits it. With
  // `Whole::kSplit` the first piece is shorter than the word; a word that cannot be split so
  // (or at all) is one unknown token.
  std::vector<int64_t> WordPieces(std::string_view word, Whole whole = Whole::kTake) const;

  // The unit vector of `text`: the sum of its pieces' rows (the unknown token and rows outside
  // the table left out) divided by its length. Nothing when no row was added or the sum is 0.
  std::optional<std::vector<float>> Embed(std::string_view text) const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  // Appends the pieces of one word to `out`.
  void wordPieces(std::string_view word, Whole whole, std::vector<int64_t>& out) const;
  std::optional<int64_t> lookup(std::string_view piece) const;

  std::unordered_map<std::string, int64_t, Hash, std::equal_to<>> vocab_;
  size_t dim_ = 0;
  std::vector<float> emb_;
  int64_t unk_ = -1;
};

// The words WordPiece splits into pieces: `text` lower-cased, accents stripped, split at white
// space and control characters, with each punctuation mark, symbol and CJK ideograph a word of
// its own.
std::vector<std::string> ModelWords(std::string_view text);

// Reads `tokenizer.json` and `model.safetensors` from `folder`. Errors:
//   the file error when either file cannot be read
//   "tokenizer.json: <decoding error>"
//   "model.safetensors: too short"            fewer than 8 bytes
//   "model.safetensors: bad header"           the header length runs past the end
//   the decoding error                        a header that is not a JSON object
//   "model.safetensors: need embeddings [rows, dim]"
//   "model.safetensors: bad offsets"          data outside the file, or begin after end
//   "model.safetensors: size mismatch"        F32 data that is not rows × dim × 4 bytes
//   "model.safetensors: I8 needs F32 scales [rows]"
//   "model.safetensors: embeddings must be F32 or I8"
base::Result<Static> LoadStaticFS(const std::string& folder);

// The same from the two files' bytes.
base::Result<Static> LoadStatic(std::string_view tokenizer_json, std::string_view safetensors);

}  // namespace vesk::commands
