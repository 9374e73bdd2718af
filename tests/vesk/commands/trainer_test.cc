/*
 * Checks the router trainer end to end. BuildVocabulary is checked for its ordering, sharing and
 * limit rules, and Train for giving the same bytes for a given seed. A ModelTable turned into a
 * Static model must place unseen, misspelt and romanised phrasings nearest their own card, and its
 * tokenizer JSON and safetensors bytes must reload through LoadStatic to the same embeddings. The
 * last test lists which inputs make Train fail. smallPhrases and small supply the shared corpus
 * and options, and nearest names the card whose phrasing scores best against a query.
 */
#include "vesk/commands/trainer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "testing/matchers.h"
#include "vesk/commands/static_model.h"

namespace vesk::commands {
namespace {

using ::testing::Contains;
using ::testing::Not;
using ::testing_vesk::ErrorIs;
using ::testing_vesk::IsOk;

// Three small cards with a handful of phrasings each; some words are shared between cards so
// that the model has to learn which ones matter.
std::vector<Phrase> smallPhrases() {
  // Each inner list is one card, and its position in this list becomes its card label, so the
  // order here must match the card numbers the tests below expect.
  const std::vector<std::vector<std::string>> cards = {
      {"turn the volume up", "volume louder", "make it louder", "raise the sound", "awaaz badhao",
       "sound up please", "louder please"},
      {"play some music", "play a song", "put on music", "gaana bajao", "play my playlist",
       "start the music", "music please"},
      {"what is the weather", "weather today", "will it rain", "is it sunny today",
       "forecast for tomorrow", "how hot is it today", "rain tomorrow"},
  };
  std::vector<Phrase> phrases;
  for (size_t c = 0; c < cards.size(); ++c) {
    for (const std::string& text : cards[c]) {
      // Card index c is the label: three cards of seven phrasings give 21 phrases, labelled 0, 1
      // and 2.
      phrases.push_back({text, static_cast<uint32_t>(c)});
    }
  }
  return phrases;
}

// Small enough to train quickly: 16-wide vectors, 30 epochs and pieces set to 200, with a fixed
// seed so that repeated runs can be compared byte for byte.
TrainOptions small() { return TrainOptions{.dim = 16, .epochs = 30, .seed = 7, .pieces = 200}; }

// The card whose phrasings lie nearest `text`, by the best cosine over each card's phrasings.
size_t nearest(const Static& model, const std::vector<Phrase>& phrases, const std::string& text) {
  const auto query = model.Embed(text);
  // A query that Embed cannot encode yields SIZE_MAX, which matches no card index, so that case
  // fails its expectation instead of indexing past a vector.
  if (!query) return SIZE_MAX;
  // -2 lies below any cosine, so the first phrase that Embed can encode always replaces it.
  float best = -2;
  size_t card = SIZE_MAX;
  for (const Phrase& p : phrases) {
    const auto v = model.Embed(p.text);
    if (!v) continue;
    float dot = 0;
    for (size_t j = 0; j < v->size(); ++j) dot += (*query)[j] * (*v)[j];
    // Strict greater-than keeps the earlier phrase on a tie, so ties go to the lower card in
    // smallPhrases' order.
    if (dot > best) {
      best = dot;
      card = p.card;
    }
  }
  return card;
}

TEST(BuildVocabularyTest, WholeWordsCharactersAndRecurringPieces) {
  const std::vector<std::string> vocab =
      BuildVocabulary({"Volume volume loud", "volumes louder", "café"}, 100);
  ASSERT_FALSE(vocab.empty());
  // Row 0 is reserved for kUnkToken, ahead of every word.
  EXPECT_EQ(vocab[0], kUnkToken);
  // The most frequent word first, then by byte order; accents stripped as the router does.
  EXPECT_EQ(std::vector<std::string>(vocab.begin() + 1, vocab.begin() + 6),
            (std::vector<std::string>{"volume", "cafe", "loud", "louder", "volumes"}));
  // Word-start pieces carry no prefix and continuation pieces carry ##; vol and volu are shared by
  // volume and volumes, lou by loud and louder, and ##ou sits inside both loud words.
  for (const char* piece : {"v", "##o", "##e", "vol", "volu", "##ou", "lou"}) {
    EXPECT_THAT(vocab, Contains(piece)) << piece;
  }
  // A piece from one word only is left out.
  EXPECT_THAT(vocab, Not(Contains("caf")));
  // Each piece once.
  std::vector<std::string> sorted = vocab;
  std::sort(sorted.begin(), sorted.end());
  // adjacent_find on the sorted copy finds any neighbouring equal pair, so reaching end proves
  // there are no duplicates.
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  // The limit bounds the longer pieces only: the unknown token, 4 words, 10 characters (2 as
  // word starts, 8 as continuations) and 2 longer pieces.
  const std::vector<std::string> few = BuildVocabulary({"volume volumes loud louder"}, 2);
  // Worked count for volume, volumes, loud and louder: v and l start words; o, l, u, m, e, s, d
  // and r continue them; the limit of 2 then admits only two longer pieces.
  EXPECT_EQ(few.size(), 1 + 4 + 10 + 2) << ::testing::PrintToString(few);
}

TEST(TrainTest, SameInputAndSeedGiveTheSameBytes) {
  // Two independent runs on fresh copies of the same corpus must produce identical bytes in both
  // output formats.
  const auto a = Train(base::Context::Background(), smallPhrases(), 3, small());
  const auto b = Train(base::Context::Background(), smallPhrases(), 3, small());
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  EXPECT_EQ(a->TokenizerJson(), b->TokenizerJson());
  EXPECT_EQ(a->Safetensors(ModelTable::Dtype::kF32), b->Safetensors(ModelTable::Dtype::kF32));
  EXPECT_EQ(a->Safetensors(ModelTable::Dtype::kI8), b->Safetensors(ModelTable::Dtype::kI8));

  TrainOptions other = small();
  // Only the seed differs, and that alone must change the f32 weights.
  other.seed = 8;
  const auto c = Train(base::Context::Background(), smallPhrases(), 3, other);
  ASSERT_THAT(c, IsOk());
  EXPECT_NE(a->Safetensors(ModelTable::Dtype::kF32), c->Safetensors(ModelTable::Dtype::kF32));
}

TEST(TrainTest, UnseenShortMisspeltAndRomanisedPhrasingsLandOnTheirCard) {
  const std::vector<Phrase> phrases = smallPhrases();
  const auto table = Train(base::Context::Background(), phrases, 3, small());
  ASSERT_THAT(table, IsOk());
  const Static model = table->ToStatic();
  // Several of these words never occur in training (volum, awaz, musik, forcast), and others are
  // single words lifted from a longer phrasing, so the model must generalise through its pieces.
  const std::vector<std::pair<std::string, size_t>> kCases = {
      {"louder", 0},     {"volume", 0},       {"volum up", 0}, {"awaz badhao", 0},
      {"play music", 1}, {"musik please", 1}, {"gaana", 1},    {"song", 1},
      {"weather", 2},    {"rain today", 2},   {"forcast", 2},  {"sunny", 2},
  };
  for (const auto& [text, card] : kCases) {
    EXPECT_EQ(nearest(model, phrases, text), card) << text;
  }
}

TEST(TrainTest, FilesLoadAsTheSameModelInF32AndCloseInI8) {
  const auto table = Train(base::Context::Background(), smallPhrases(), 3, small());
  ASSERT_THAT(table, IsOk());
  const Static direct = table->ToStatic();
  for (auto dtype : {ModelTable::Dtype::kF32, ModelTable::Dtype::kI8}) {
    SCOPED_TRACE(dtype == ModelTable::Dtype::kF32 ? "F32" : "I8");
    const std::string tensors = table->Safetensors(dtype);
    // The data starts on an 8-byte boundary.
    uint64_t header = 0;
    for (size_t b = 0; b < 8; ++b) {
      header |= uint64_t{static_cast<unsigned char>(tensors[b])} << (8 * b);
    }
    // The data follows the 8-byte length field and the header, so a header length that is a
    // multiple of 8 puts the data on an 8-byte boundary.
    EXPECT_EQ(header % 8, 0u);
    auto loaded = LoadStatic(table->TokenizerJson(), tensors);
    ASSERT_THAT(loaded, IsOk());
    EXPECT_EQ(loaded->dim(), 16u);
    // One embedding row per vocabulary piece.
    EXPECT_EQ(loaded->rows(), table->pieces.size());
    // f32 files must reproduce the direct model almost exactly, while 8-bit quantisation may
    // differ by 0.02 per component.
    const float tolerance = dtype == ModelTable::Dtype::kF32 ? 1e-6f : 2e-2f;
    // A misspelling and an unknown word are included so that the subword and unknown-token paths
    // are compared as well.
    for (const char* text : {"turn the volume up", "gaana bajao", "vollume", "xyz weather"}) {
      EXPECT_EQ(loaded->Tokenize(text), direct.Tokenize(text)) << text;
      const auto want = direct.Embed(text);
      const auto got = loaded->Embed(text);
      ASSERT_TRUE(want && got) << text;
      for (size_t j = 0; j < want->size(); ++j) {
        EXPECT_NEAR((*got)[j], (*want)[j], tolerance) << text << " " << j;
      }
    }
  }
}

TEST(TrainTest, NothingToLearnFromOrACancelledContextFails) {
  EXPECT_THAT(Train(base::Context::Background(), {}, 3, small()),
              ErrorIs("router train: no phrases"));
  // Texts that are empty or only spaces leave nothing to learn and give the same error as an empty
  // list.
  EXPECT_THAT(Train(base::Context::Background(), {{"  ", 0}, {"", 1}}, 2, small()),
              ErrorIs("router train: no phrases"));
  TrainOptions zero = small();
  zero.dim = 0;
  // A zero dimension is reported with the same message as having no phrases.
  EXPECT_THAT(Train(base::Context::Background(), smallPhrases(), 3, zero),
              ErrorIs("router train: no phrases"));
  // A phrase labelled beyond the cards is left out rather than read past the table.
  std::vector<Phrase> phrases = smallPhrases();
  phrases.push_back({"stray phrase", 9});
  EXPECT_THAT(Train(base::Context::Background(), phrases, 3, small()), IsOk());

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The context is cancelled before the call, so Train must see it and return an error instead of
  // a model.
  cancel();
  EXPECT_THAT(Train(ctx, smallPhrases(), 3, small()), Not(IsOk()));
}

}  // namespace
}  // namespace vesk::commands
