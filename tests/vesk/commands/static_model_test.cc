/*
 * Checks Static, a word-embedding model read from a tokenizer JSON vocabulary and a safetensors
 * table of F32 rows, or I8 rows with per-row F32 scales. LoadStatic parses both byte strings and
 * rejects broken headers, offsets and shapes with fixed messages; LoadStaticFS first reads the two
 * files from a folder. Tokenize splits text into WordPiece ids, and Embed sums the rows of those
 * ids and scales the sum to unit length, returning nothing when no usable row remains. The tests
 * build small models from a ModelSpec, so each expected id and vector can be worked out by hand.
 */
#include "vesk/commands/static_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"
#include "vesk/commands/model_writer.h"

namespace vesk::commands {
namespace {

using ::testing::ElementsAre;
using ::testing::FloatNear;
using ::testing::HasSubstr;
using ::testing::Pointwise;
using ::testing_vesk::ErrorContains;
using ::testing_vesk::ErrorIs;
using ::testing_vesk::IsOk;

// A three-dimensional model with a handful of pieces.
testing_vesk::ModelSpec smallModel() {
  testing_vesk::ModelSpec spec;
  // The unknown row is nonzero, so the embedding tests below can show that unknown ids are left
  // out of the sum instead of adding (9, 9, 9).
  spec.Add("[UNK]", {9, 9, 9});
  spec.Add("play", {1, 0, 0});
  // A "##" piece only continues a word, as "play" + "##ing" make "playing".
  spec.Add("##ing", {0, 1, 0});
  spec.Add("lo", {0, 0, 1});
  spec.Add("##fi", {1, 1, 0});
  // This row has length 5, so on its own it normalises to (0, 0.6, 0.8).
  spec.Add("cafe", {0, 3, 4});
  spec.Add(",", {2, 0, 0});
  // up and down cancel to a zero sum.
  spec.Add("up", {0, 1, 0});
  spec.Add("down", {0, -1, 0});
  spec.Add("音", {0, 0, 2});
  return spec;
}

// Uses an F32 table unless told otherwise; the I8 test passes kI8 so the two can be compared.
Static load(const testing_vesk::ModelSpec& spec,
            testing_vesk::Dtype dtype = testing_vesk::Dtype::kF32) {
  auto model =
      LoadStatic(testing_vesk::TokenizerJson(spec), testing_vesk::SafetensorsOf(spec, dtype));
  EXPECT_THAT(model, IsOk());
  return std::move(*model);
}

// Zero-filled data for count F32 values of 4 bytes each.
std::string f32Bytes(size_t count) { return std::string(count * 4, '\0'); }

TEST(LoadStatic, RefusesBrokenModelsWithClearErrors) {
  const std::string tokenizer = testing_vesk::TokenizerJson(smallModel());
  // Lays out a safetensors blob: an 8-byte header length, then the JSON header, then the data.
  auto st = [](const std::string& header, const std::string& data) {
    return testing_vesk::Safetensors(header, data);
  };
  std::string huge_length(8, '\xff');  // a header length of 2^64 - 1
  struct Case {
    const char* name;
    std::string tokenizer;
    std::string model;
    std::string error;  // the whole text, or its start when `prefix`
    bool prefix = false;
  };
  // The shared start of each header's embeddings entry.
  const std::string emb = R"({"embeddings":)";
  // Fewer than 8 bytes cannot hold the length prefix; cutting a valid file to nine bytes leaves a
  // header length that points past the end; the 4 GB case claims 65536 × 16384 × 4 = 4294967296
  // bytes against 4 present and fails as a size mismatch, as do 2^63 rows of 4 floats, whose size
  // overflows 64 bits; an I8 table needs an F32 scale for each row, and the scales must lie inside
  // the data.
  const Case kCases[] = {
      {"tokenizer not JSON", "{",
       st(emb + R"({"dtype":"F32","shape":[0,0],"data_offsets":[0,0]}})", ""),
       "tokenizer.json: invalid JSON", true},
      {"vocab of the wrong shape", R"({"model":{"vocab":{"a":"zero"}}})", "",
       "tokenizer.json: json: cannot unmarshal", true},
      {"tokenizer an array", "[1]", "", "tokenizer.json: json: cannot unmarshal", true},
      {"empty file", tokenizer, "", "model.safetensors: too short"},
      {"seven bytes", tokenizer, "1234567", "model.safetensors: too short"},
      {"header length past the end", tokenizer, st("{}", "").substr(0, 9),
       "model.safetensors: bad header"},
      {"header length overflowing", tokenizer, huge_length + "{}", "model.safetensors: bad header"},
      {"header not JSON", tokenizer, st("{nope", ""), "invalid JSON", true},
      {"header an array", tokenizer, st("[]", ""), "json: cannot unmarshal array", true},
      {"no embeddings", tokenizer,
       st(R"({"other":{"dtype":"F32","shape":[1,1],"data_offsets":[0,4]}})", f32Bytes(1)),
       "model.safetensors: need embeddings [rows, dim]"},
      {"embeddings not an object", tokenizer, st(emb + R"("F32"})", ""),
       "model.safetensors: need embeddings [rows, dim]"},
      {"three shape values", tokenizer,
       st(emb + R"({"dtype":"F32","shape":[1,1,1],"data_offsets":[0,4]}})", f32Bytes(1)),
       "model.safetensors: need embeddings [rows, dim]"},
      {"one offset", tokenizer,
       st(emb + R"({"dtype":"F32","shape":[1,1],"data_offsets":[4]}})", f32Bytes(1)),
       "model.safetensors: need embeddings [rows, dim]"},
      {"negative shape", tokenizer,
       st(emb + R"({"dtype":"F32","shape":[-1,1],"data_offsets":[0,4]}})", f32Bytes(1)),
       "model.safetensors: need embeddings [rows, dim]"},
      {"end past the data (truncated table)", tokenizer,
       st(emb + R"({"dtype":"F32","shape":[2,2],"data_offsets":[0,16]}})", f32Bytes(3)),
       "model.safetensors: bad offsets"},
      {"begin after end", tokenizer,
       st(emb + R"({"dtype":"F32","shape":[0,0],"data_offsets":[4,0]}})", f32Bytes(1)),
       "model.safetensors: bad offsets"},
      {"negative begin", tokenizer,
       st(emb + R"({"dtype":"F32","shape":[1,1],"data_offsets":[-4,0]}})", f32Bytes(1)),
       "model.safetensors: bad offsets"},
      {"F32 size mismatch", tokenizer,
       st(emb + R"({"dtype":"F32","shape":[2,2],"data_offsets":[0,12]}})", f32Bytes(3)),
       "model.safetensors: size mismatch"},
      {"4 GB claimed shape", tokenizer,
       st(emb + R"({"dtype":"F32","shape":[65536,16384],"data_offsets":[0,4]}})", f32Bytes(1)),
       "model.safetensors: size mismatch"},
      {"shape overflowing 64 bits", tokenizer,
       st(emb + R"({"dtype":"F32","shape":[9223372036854775808,4],"data_offsets":[0,0]}})", ""),
       "model.safetensors: size mismatch"},
      {"I8 without scales", tokenizer,
       st(emb + R"({"dtype":"I8","shape":[2,2],"data_offsets":[0,4]}})", "abcd"),
       "model.safetensors: I8 needs F32 scales [rows]"},
      {"I8 scales of the wrong length", tokenizer,
       st(emb +
              R"({"dtype":"I8","shape":[2,2],"data_offsets":[0,4]},"scales":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})",
          "abcd" + f32Bytes(1)),
       "model.safetensors: I8 needs F32 scales [rows]"},
      {"I8 scales not F32", tokenizer,
       st(emb +
              R"({"dtype":"I8","shape":[2,2],"data_offsets":[0,4]},"scales":{"dtype":"F16","shape":[2],"data_offsets":[4,12]}})",
          "abcd" + f32Bytes(2)),
       "model.safetensors: I8 needs F32 scales [rows]"},
      {"I8 scales outside the data", tokenizer,
       st(emb +
              R"({"dtype":"I8","shape":[2,2],"data_offsets":[0,4]},"scales":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})",
          "abcd"),
       "model.safetensors: I8 needs F32 scales [rows]"},
      {"I8 table of the wrong length", tokenizer,
       st(emb +
              R"({"dtype":"I8","shape":[2,2],"data_offsets":[0,3]},"scales":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})",
          "abcd" + f32Bytes(2)),
       "model.safetensors: I8 needs F32 scales [rows]"},
      {"other dtype", tokenizer,
       st(emb + R"({"dtype":"F16","shape":[1,2],"data_offsets":[0,4]}})", "abcd"),
       "model.safetensors: embeddings must be F32 or I8"},
  };
  // Prefix cases compare only the start, because the JSON parser's message goes on after it; all
  // other cases must match the whole text.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto model = LoadStatic(c.tokenizer, c.model);
    if (c.prefix) {
      ASSERT_FALSE(model.ok());
      EXPECT_THAT(model.error().Text(), ::testing::StartsWith(c.error));
    } else {
      EXPECT_THAT(model, ErrorIs(c.error));
    }
  }
}

TEST(LoadStaticFS, ReportsUnreadableFiles) {
  testing_vesk::TempDir dir;
  // With both files missing, the tokenizer is read first, so the not-exist error names it.
  auto missing = LoadStaticFS(dir.path());
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::IsNotExist(missing.error()));
  EXPECT_THAT(missing.error().Text(), HasSubstr("tokenizer.json"));

  // A broken tokenizer is reported before the missing table.
  ASSERT_THAT(base::WriteFileAtomic(dir.Join("tokenizer.json"), "{"), IsOk());
  EXPECT_THAT(LoadStaticFS(dir.path()), ErrorContains("tokenizer.json: invalid JSON"));

  // "{}" parses as a tokenizer, so the next error comes from the missing table.
  ASSERT_THAT(base::WriteFileAtomic(dir.Join("tokenizer.json"), "{}"), IsOk());
  auto no_table = LoadStaticFS(dir.path());
  ASSERT_FALSE(no_table.ok());
  EXPECT_TRUE(base::IsNotExist(no_table.error()));
  EXPECT_THAT(no_table.error().Text(), HasSubstr("model.safetensors"));

  ASSERT_THAT(testing_vesk::WriteModel(dir.path(), smallModel()), IsOk());
  auto model = LoadStaticFS(dir.path());
  ASSERT_THAT(model, IsOk());
  EXPECT_EQ(model->dim(), 3u);
  // The ten pieces of smallModel give ten rows, and [UNK] sits at index 0.
  EXPECT_EQ(model->rows(), 10u);
  EXPECT_EQ(model->unk(), 0);
}

TEST(LoadStatic, UnknownTokenIsMinusOneWhenTheVocabularyLacksIt) {
  auto spec = smallModel();
  // The unknown token is named but absent from the vocabulary.
  spec.unk_token = "[MISSING]";
  EXPECT_EQ(load(spec).unk(), -1);
}

TEST(LoadStatic, ReadsI8TablesWithScales) {
  const Static f32 = load(smallModel());
  // The same spec stored as I8 with per-row scales.
  const Static i8 = load(smallModel(), testing_vesk::Dtype::kI8);
  EXPECT_EQ(i8.dim(), 3u);
  EXPECT_EQ(i8.rows(), 10u);
  for (const char* text : {"playing", "cafe", "lofi , up"}) {
    SCOPED_TRACE(text);
    auto a = f32.Embed(text);
    auto b = i8.Embed(text);
    ASSERT_TRUE(a && b);
    // Quantisation may move each component by at most 0.01 from the F32 embedding.
    EXPECT_THAT(*b, Pointwise(FloatNear(0.01f), *a));
  }
}

TEST(Static, TokenizesWithWordPiece) {
  const Static model = load(smallModel());
  struct Case {
    const char* name;
    std::string text;
    std::vector<int64_t> want;
  };
  // Lowercasing turns "Playing LOFI" into play ##ing lo ##fi (1, 2, 3, 4); "playx" finds "play"
  // but no "##x", so the whole word becomes the single unknown id 0; "!" is split off and, lacking
  // an entry, becomes 0; each ideograph is its own word; \x01 and the tab separate words; 101
  // letters give one unknown id, not one per letter.
  const Case kCases[] = {
      {"pieces", "Playing LOFI", {1, 2, 3, 4}},
      {"punctuation alone", "play,lo", {1, 6, 3}},
      {"accents stripped", "CAFÉ", {5}},
      {"partly split word is one unknown", "playx", {0}},
      {"unknown punctuation", "play!", {1, 0}},
      {"ideographs alone", "音音", {9, 9}},
      {"control characters separate", "play\x01lo\tup", {1, 3, 7}},
      {"empty", "  ", {}},
      {"long word", std::string(101, 'a'), {0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Tokenize returns raw vocabulary ids, the unknown id included.
    EXPECT_EQ(model.Tokenize(c.text), c.want);
  }
}

TEST(Static, EmbedsAsUnitSumOfRows) {
  const Static model = load(smallModel());
  auto v = model.Embed("playing");  // (1,0,0) + (0,1,0)
  ASSERT_TRUE(v);
  // (1, 1, 0) has length √2, so each nonzero component becomes 1/√2.
  const float h = static_cast<float>(1 / std::sqrt(2.0));
  EXPECT_THAT(*v, ElementsAre(FloatNear(h, 1e-6f), FloatNear(h, 1e-6f), FloatNear(0, 1e-6f)));

  // Unknown words add nothing; "café" embeds like "cafe".
  auto cafe = model.Embed("cafe zzz");
  ASSERT_TRUE(cafe);
  EXPECT_THAT(*cafe,
              ElementsAre(FloatNear(0, 1e-6f), FloatNear(0.6f, 1e-6f), FloatNear(0.8f, 1e-6f)));
  // Accents are stripped before lookup, so both spellings reach the same row.
  EXPECT_EQ(model.Embed("café"), model.Embed("cafe"));

  EXPECT_FALSE(model.Embed("zzz qqq"));  // only unknown words
  EXPECT_FALSE(model.Embed(""));         // nothing at all
  EXPECT_FALSE(model.Embed("up down"));  // a sum of length zero
}

TEST(Static, SkipsRowsOutsideTheTable) {
  // The vocabulary names rows the table does not have, and a negative one.
  std::unordered_map<std::string, int64_t> vocab = {{"a", 0}, {"b", 5}, {"c", -3}};
  // Built directly with dimension 2 and one row (3, 4), so only id 0 lies inside the table.
  Static model(vocab, "[UNK]", 2, {3, 4});
  // Tokenize passes ids through without checking them against the table.
  EXPECT_EQ(model.Tokenize("a b c"), (std::vector<int64_t>{0, 5, -3}));
  auto v = model.Embed("a b c");
  ASSERT_TRUE(v);
  // Ids 5 and -3 are skipped, which leaves row 0 as (3, 4) / 5.
  EXPECT_THAT(*v, ElementsAre(FloatNear(0.6f, 1e-6f), FloatNear(0.8f, 1e-6f)));
  // With only out-of-table ids no row remains, so there is no vector.
  EXPECT_FALSE(model.Embed("b c"));
}

}  // namespace
}  // namespace vesk::commands
