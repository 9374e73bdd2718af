// Writes small embedding models for tests and benchmarks: a WordPiece `tokenizer.json` and a
// `model.safetensors` table with chosen vectors, in F32 or in I8 with per-row scales, or with
// any header and data bytes for the loader's error paths.
//   testing_vesk::ModelSpec spec;
//   spec.Add("volume", {1, 0, 0});
//   spec.Add("##s", {0, 1, 0});
//   ASSERT_THAT(testing_vesk::WriteModel(dir.Join("models/vesk-router"), spec), IsOk());
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/json.h"

namespace testing_vesk {

// The vocabulary and table of a model: row i is the vector of `pieces[i]`.
struct ModelSpec {
  std::vector<std::string> pieces;
  std::vector<std::vector<float>> rows;
  std::string unk_token = "[UNK]";

  // Adds a piece with its vector and returns its row.
  int64_t Add(std::string piece, std::vector<float> row) {
    pieces.push_back(std::move(piece));
    rows.push_back(std::move(row));
    return static_cast<int64_t>(pieces.size() - 1);
  }
  size_t dim() const { return rows.empty() ? 0 : rows[0].size(); }
};

enum class Dtype { kF32, kI8 };

// tokenizer.json for `spec`: {"model": {"type": "WordPiece", "unk_token": ..., "vocab": {...}}}.
inline std::string TokenizerJson(const ModelSpec& spec) {
  base::Json vocab = base::Json::object();
  for (size_t i = 0; i < spec.pieces.size(); ++i) vocab[spec.pieces[i]] = i;
  base::Json doc = {{"model", {{"type", "WordPiece"}, {"unk_token", spec.unk_token}}}};
  doc["model"]["vocab"] = std::move(vocab);
  return base::Marshal(doc);
}

// A safetensors file from a header's JSON text and the data after it.
inline std::string Safetensors(std::string_view header, std::string_view data) {
  std::string out;
  const uint64_t length = header.size();
  for (int b = 0; b < 8; ++b) out += static_cast<char>((length >> (8 * b)) & 0xff);
  out += header;
  out += data;
  return out;
}

inline void AppendFloat(std::string& out, float v) {
  const auto bits = std::bit_cast<uint32_t>(v);
  for (int b = 0; b < 4; ++b) out += static_cast<char>((bits >> (8 * b)) & 0xff);
}

// The table of `spec` as model.safetensors. I8 stores each row as round(v / scale) with
// scale = the row's largest magnitude / 127 (so vectors come back within rounding).
inline std::string SafetensorsOf(const ModelSpec& spec, Dtype dtype) {
  const size_t rows = spec.rows.size();
  const size_t dim = spec.dim();
  std::string data;
  base::Json header = base::Json::object();
  if (dtype == Dtype::kF32) {
    for (const auto& row : spec.rows) {
      for (float v : row) AppendFloat(data, v);
    }
    header["embeddings"] = {
        {"dtype", "F32"}, {"shape", {rows, dim}}, {"data_offsets", {0, data.size()}}};
    return Safetensors(base::Marshal(header), data);
  }
  std::string scales;
  for (const auto& row : spec.rows) {
    float largest = 0;
    for (float v : row) largest = std::max(largest, std::fabs(v));
    const float scale = largest == 0 ? 1 : largest / 127;
    AppendFloat(scales, scale);
    for (float v : row) data += static_cast<char>(static_cast<int8_t>(std::lround(v / scale)));
  }
  const size_t table = data.size();
  data += scales;
  header["embeddings"] = {{"dtype", "I8"}, {"shape", {rows, dim}}, {"data_offsets", {0, table}}};
  header["scales"] = {{"dtype", "F32"}, {"shape", {rows}}, {"data_offsets", {table, data.size()}}};
  header["__metadata__"] = {{"format", "pt"}};
  return Safetensors(base::Marshal(header), data);
}

// Writes both files into `folder` (made when missing).
inline base::Result<void> WriteModelFiles(const std::string& folder, std::string_view tokenizer,
                                          std::string_view safetensors) {
  RETURN_IF_ERROR(base::MakeDirs(folder));
  RETURN_IF_ERROR(base::WriteFileAtomic(folder + "/tokenizer.json", tokenizer));
  return base::WriteFileAtomic(folder + "/model.safetensors", safetensors);
}

inline base::Result<void> WriteModel(const std::string& folder, const ModelSpec& spec,
                                     Dtype dtype = Dtype::kF32) {
  return WriteModelFiles(folder, TokenizerJson(spec), SafetensorsOf(spec, dtype));
}

}  // namespace testing_vesk
