/*
 * Loads the router's static embedding model and turns text into vectors. LoadStatic and
 * LoadStaticFS parse the tokenizer's vocabulary and unknown token from JSON, readTable checks the
 * safetensors header and turns the embeddings into 32-bit floats (I8 values times their row's
 * scale), and build hands both to the Static constructor. Embed tokenizes through ModelWords,
 * which lower-cases, strips accents and splits text into words, and then greedy longest-match
 * WordPiece per word, sums the rows of the found pieces and scales the sum to unit length.
 */
#include "vesk/commands/static_model.h"

#include <bit>
#include <cmath>
#include <map>

#include "base/fs.h"
#include "base/json.h"
#include "base/unicode.h"
#include "vesk/commands/index.h"

namespace vesk::commands {
namespace {

// Model files larger than this are refused rather than read whole.
constexpr size_t kMaxModelBytes = size_t{1} << 30;
// A word longer than this becomes one unknown token without any matching, which bounds the
// shortening search of wordPieces.
constexpr size_t kMaxWordRunes = 100;

// --- tokenizer.json ---------------------------------------------------------------------------

struct WordPieceModel {
  // Decoded as an ordered map, then copied into the hashed map that Static looks pieces up in.
  std::map<std::string, int64_t> vocab;
  std::string unk_token;
};

struct TokenizerFile {
  WordPieceModel model;
};

base::Result<void> DecodeJson(const base::Json& j, WordPieceModel* out) {
  RETURN_IF_ERROR(base::ReadField(j, "vocab", &out->vocab));
  RETURN_IF_ERROR(base::ReadField(j, "unk_token", &out->unk_token));
  return base::Ok();
}

base::Result<void> DecodeJson(const base::Json& j, TokenizerFile* out) {
  return base::ReadField(j, "model", &out->model);
}

// --- model.safetensors ------------------------------------------------------------------------

struct Tensor {
  std::string dtype;
  std::vector<uint64_t> shape;
  std::vector<int64_t> data_offsets;
};

base::Result<void> DecodeJson(const base::Json& j, Tensor* out) {
  RETURN_IF_ERROR(base::ReadField(j, "dtype", &out->dtype));
  RETURN_IF_ERROR(base::ReadField(j, "shape", &out->shape));
  RETURN_IF_ERROR(base::ReadField(j, "data_offsets", &out->data_offsets));
  return base::Ok();
}

base::Error modelError(std::string_view what) {
  return base::Error("model.safetensors: " + std::string(what));
}

// The bytes of a tensor whose offsets are known to lie inside `data`.
std::string_view bytesOf(std::string_view data, const Tensor& t) {
  // Callers must have checked offsetsInside, or substr could throw or read the wrong bytes.
  return data.substr(static_cast<size_t>(t.data_offsets[0]),
                     static_cast<size_t>(t.data_offsets[1] - t.data_offsets[0]));
}

bool offsetsInside(const Tensor& t, size_t data_size) {
  if (t.data_offsets.size() != 2) return false;
  const int64_t begin = t.data_offsets[0];
  const int64_t end = t.data_offsets[1];
  // With data of 100 bytes, offsets [96, 100] pass and [96, 101] fail; begin <= end also rules out
  // a negative length.
  return begin >= 0 && begin <= end && static_cast<uint64_t>(end) <= data_size;
}

// a × b × c, or nothing when it does not fit in 64 bits.
std::optional<uint64_t> product(uint64_t a, uint64_t b, uint64_t c) {
  uint64_t ab = 0;
  uint64_t abc = 0;
  // Without this a huge shape could wrap around to equal the byte count: rows 2^62 with 4 columns
  // times 4 bytes overflows and is refused as a size mismatch.
  if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc)) return {};
  return abc;
}

float floatAt(std::string_view bytes, size_t i) {
  uint32_t bits = 0;
  for (size_t b = 0; b < 4; ++b) {
    // Assembles the bytes little-endian whatever the host order, as safetensors stores them.
    bits |= uint32_t{static_cast<unsigned char>(bytes[i * 4 + b])} << (8 * b);
  }
  return std::bit_cast<float>(bits);
}

// The rows × dim table of a safetensors file, as 32-bit floats.
base::Result<std::vector<float>> readTable(std::string_view file, size_t* dim) {
  if (file.size() < 8) return modelError("too short");
  uint64_t header_len = 0;
  for (size_t b = 0; b < 8; ++b) {
    header_len |= uint64_t{static_cast<unsigned char>(file[b])} << (8 * b);
  }
  // Compared against size - 8 rather than header_len + 8 so a huge length cannot overflow; the
  // size is already known to be at least 8.
  if (header_len > file.size() - 8) return modelError("bad header");
  // Tensor offsets count from the end of the header, not from the start of the file.
  const std::string_view data = file.substr(8 + header_len);
  ASSIGN_OR_RETURN(
      auto header,
      (base::Unmarshal<std::map<std::string, base::Json>>(file.substr(8, header_len))));

  Tensor emb;
  auto found = header.find("embeddings");
  if (found == header.end() || !base::DecodeValue(found->second, &emb).ok() ||
      emb.shape.size() != 2 || emb.data_offsets.size() != 2) {
    return modelError("need embeddings [rows, dim]");
  }
  if (!offsetsInside(emb, data.size())) return modelError("bad offsets");
  const uint64_t rows = emb.shape[0];
  const uint64_t cols = emb.shape[1];
  const std::string_view bytes = bytesOf(data, emb);

  if (emb.dtype == "F32") {
    auto want = product(rows, cols, 4);
    // 1000 rows of 64 columns need exactly 256000 bytes.
    if (!want || *want != bytes.size()) return modelError("size mismatch");
    std::vector<float> table(bytes.size() / 4);
    for (size_t i = 0; i < table.size(); ++i) table[i] = floatAt(bytes, i);
    *dim = static_cast<size_t>(cols);
    return table;
  }
  if (emb.dtype == "I8") {
    const base::Error refused = modelError("I8 needs F32 scales [rows]");
    Tensor scales;
    auto s = header.find("scales");
    if (s == header.end() || !base::DecodeValue(s->second, &scales).ok() || scales.dtype != "F32" ||
        !offsetsInside(scales, data.size())) {
      return refused;
    }
    const std::string_view scale_bytes = bytesOf(data, scales);
    // Scales are one 32-bit float per row; I8 values are one byte each.
    auto want_scales = product(rows, 4, 1);
    auto want = product(rows, cols, 1);
    if (!want_scales || *want_scales != scale_bytes.size() || !want || *want != bytes.size()) {
      return refused;
    }
    std::vector<float> table(bytes.size());
    for (size_t i = 0; i < table.size(); ++i) {
      const auto value = static_cast<int8_t>(static_cast<unsigned char>(bytes[i]));
      // The row of value i is i / cols: with 64 columns, value 130 is in row 2 and takes the third
      // scale. With 0 columns the table is empty, so the division never runs.
      table[i] = static_cast<float>(value) * floatAt(scale_bytes, i / static_cast<size_t>(cols));
    }
    *dim = static_cast<size_t>(cols);
    return table;
  }
  return modelError("embeddings must be F32 or I8");
}

// White space, C0 controls, DEL and C1 controls end a word and are dropped.
bool separates(char32_t r) { return base::IsSpace(r) || r < 0x20 || (r >= 0x7f && r < 0xa0); }

bool standsAlone(char32_t r) {
  // Punctuation, symbols and the CJK Unified Ideographs block each become a word of their own.
  return base::IsPunct(r) || base::IsSymbol(r) || (r >= 0x4E00 && r <= 0x9FFF);
}

}  // namespace

std::vector<std::string> ModelWords(std::string_view text) {
  // Lower-casing before NFD lets the decomposition split accented letters into a base letter and a
  // combining mark, which the loop drops: "É" becomes "e".
  const std::string decomposed = base::NFD(base::ToLower(text));
  std::vector<std::string> words;
  std::string current;
  auto flush = [&] {
    if (!current.empty()) words.push_back(std::move(current));
    current.clear();
  };
  for (const base::RuneAt& r : base::Runes(decomposed)) {
    if (base::CategoryOf(r.rune) == base::GeneralCategory::kMn) continue;
    if (separates(r.rune)) {
      flush();
    } else if (standsAlone(r.rune)) {
      flush();
      // Flushed before and after, so "a,b" gives the words "a", ",", "b".
      base::EncodeRune(r.rune, &current);
      flush();
    } else {
      // Copies the rune's own bytes from the decomposed text, so multibyte letters stay intact.
      current.append(decomposed, r.offset, r.width);
    }
  }
  flush();
  return words;
}

Static::Static(std::unordered_map<std::string, int64_t> vocab, std::string_view unk_token,
               size_t dim, std::vector<float> emb)
    : dim_(dim), emb_(std::move(emb)) {
  vocab_.reserve(vocab.size());
  // vocab_'s transparent hash lets lookup find a string_view piece without building a std::string.
  for (auto& [piece, row] : vocab) vocab_.emplace(piece, row);
  // -1 when the vocabulary has no unknown token, so wordPieces may append -1, which Embed skips.
  unk_ = lookup(unk_token).value_or(-1);
}

std::optional<int64_t> Static::lookup(std::string_view piece) const {
  auto it = vocab_.find(piece);
  if (it == vocab_.end()) return std::nullopt;
  return it->second;
}

void Static::wordPieces(std::string_view word, Whole whole, std::vector<int64_t>& out) const {
  if (base::RuneCount(word) > kMaxWordRunes) {
    out.push_back(unk_);
    return;
  }
  // Marks where this word's pieces begin so a failed split can drop the ones already appended.
  const size_t first = out.size();
  std::string piece;
  size_t start = 0;
  while (start < word.size()) {
    std::optional<int64_t> found;
    size_t end = word.size();
    // With kSplit the first piece must be shorter than the word: given "play", "pl" and "##ay",
    // kTake gives [play] and kSplit gives [pl, ##ay]. A one-character word under kSplit finds
    // nothing and becomes the unknown token.
    if (start == 0 && whole == Whole::kSplit) end -= base::DecodeLastRune(word).width;
    // The longest piece from `start` that the vocabulary knows, shortening a character at a
    // time.
    while (end > start) {
      piece.clear();
      // Pieces after the first carry the "##" continuation prefix.
      if (start > 0) piece = "##";
      piece.append(word, start, end - start);
      found = lookup(piece);
      if (found) break;
      // Shortening by whole runes keeps every candidate piece valid UTF-8.
      end -= base::DecodeLastRune(word.substr(start, end - start)).width;
    }
    if (!found) {
      // Any stretch with no known piece turns the whole word into one unknown token.
      out.resize(first);
      out.push_back(unk_);
      return;
    }
    out.push_back(*found);
    start = end;
  }
}

std::vector<int64_t> Static::WordPieces(std::string_view word, Whole whole) const {
  std::vector<int64_t> ids;
  wordPieces(word, whole, ids);
  return ids;
}

std::vector<int64_t> Static::Tokenize(std::string_view text) const {
  std::vector<int64_t> ids;
  for (const std::string& word : ModelWords(text)) wordPieces(word, Whole::kTake, ids);
  return ids;
}

std::optional<std::vector<float>> Static::Embed(std::string_view text) const {
  std::vector<float> sum(dim_, 0.0f);
  bool added = false;
  const size_t n = rows();
  for (int64_t id : Tokenize(text)) {
    // The vocabulary can name rows the table lacks, so negative and out-of-range ids are skipped
    // along with the unknown token.
    if (id < 0 || id == unk_ || static_cast<uint64_t>(id) >= n) continue;
    const float* row = emb_.data() + static_cast<size_t>(id) * dim_;
    for (size_t j = 0; j < dim_; ++j) sum[j] += row[j];
    added = true;
  }
  if (!added) return std::nullopt;
  // Summed in double so the squares of large float components do not overflow; a zero or
  // non-finite length gives nothing instead of a division by it.
  double length = 0;
  for (float v : sum) length += static_cast<double>(v) * static_cast<double>(v);
  length = std::sqrt(length);
  if (length == 0 || !std::isfinite(length)) return std::nullopt;
  for (float& v : sum) v = static_cast<float>(static_cast<double>(v) / length);
  return sum;
}

namespace {

base::Result<TokenizerFile> parseTokenizer(std::string_view text) {
  auto tokenizer = base::Unmarshal<TokenizerFile>(text);
  // Prefixes the decoding error with the file name, as the header's error list shows.
  if (!tokenizer.ok()) return base::Wrap(tokenizer.error(), "tokenizer.json");
  return tokenizer;
}

base::Result<Static> build(TokenizerFile tokenizer, std::string_view safetensors) {
  size_t dim = 0;
  ASSIGN_OR_RETURN(std::vector<float> table, readTable(safetensors, &dim));
  std::unordered_map<std::string, int64_t> vocab(tokenizer.model.vocab.begin(),
                                                 tokenizer.model.vocab.end());
  return Static(std::move(vocab), tokenizer.model.unk_token, dim, std::move(table));
}

}  // namespace

base::Result<Static> LoadStatic(std::string_view tokenizer_json, std::string_view safetensors) {
  ASSIGN_OR_RETURN(TokenizerFile tokenizer, parseTokenizer(tokenizer_json));
  return build(std::move(tokenizer), safetensors);
}

base::Result<Static> LoadStaticFS(const std::string& folder) {
  // The tokenizer is parsed before the model is read, so a bad tokenizer fails without reading the
  // larger file.
  ASSIGN_OR_RETURN(std::string text, base::ReadFile(folder + "/tokenizer.json"));
  ASSIGN_OR_RETURN(TokenizerFile tokenizer, parseTokenizer(text));
  ASSIGN_OR_RETURN(std::string model,
                   base::ReadFile(folder + "/model.safetensors", kMaxModelBytes));
  return build(std::move(tokenizer), model);
}

}  // namespace vesk::commands
