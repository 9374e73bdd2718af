#include "vesk/commands/trainer.h"

#include <Eigen/Core>
#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <unordered_map>

#include "base/json.h"
#include "base/unicode.h"

namespace vesk::commands {
namespace {

using RowMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Row = Eigen::RowVectorXf;
using Rng = SplitMix;

constexpr size_t kMaxStartRunes = 6;
constexpr size_t kMaxInnerRunes = 4;
constexpr size_t kMaxWordRunes = 100;

// The objective: cosines times the scale are the logits of a softmax over cards, the right
// card's lowered by the margin.
constexpr float kScale = 20;
constexpr float kMargin = 0.3f;
// Row-wise Adagrad; the rate falls linearly to a tenth over the run. Rows start small.
constexpr float kLearningRate = 0.1f;
constexpr float kFinalRate = 0.1f;
constexpr float kInitialSpread = 0.1f;
constexpr size_t kBatch = 64;
// How often a word of a training phrase is left out, split into its pieces or misspelt.
constexpr double kDropWord = 0.15;
constexpr double kSplitWord = 0.2;
constexpr double kTypo = 0.15;
constexpr size_t kMinTypoBytes = 4;
// Made-up questions per pass, for each phrasing of an acting card; the weight and margin by
// which such a question must lie nearer its question than its command.
constexpr size_t kQuestionsPerActing = 3;
constexpr float kQuestionWeight = 20;
constexpr float kQuestionMargin = 0.6f;
constexpr size_t kMaxBorrowedWords = 3;

constexpr float kTiny = 1e-12f;

// The byte offsets of the characters of `word`, and its length as the last entry.
std::vector<size_t> runeStarts(std::string_view word) {
  std::vector<size_t> starts;
  for (const base::RuneAt& r : base::Runes(word)) starts.push_back(r.offset);
  starts.push_back(word.size());
  return starts;
}

bool asciiLetters(std::string_view word) {
  return std::all_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

bool vowel(char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; }

// `word` (lower-case ASCII letters, at least four) with one typo of the kinds people make:
// a letter left out, added, replaced or swapped with the next, or a vowel doubled (as in
// romanised spellings: "awaaz" for "awaz").
std::string typo(const std::string& word, Rng& rng) {
  std::string out = word;
  const size_t at = 1 + rng.Below(word.size() - 1);  // the first letter is rarely wrong
  const char letter = static_cast<char>('a' + rng.Below(26));
  switch (rng.Below(5)) {
    case 0:
      out.erase(at, 1);
      break;
    case 1:
      out.insert(at, 1, letter);
      break;
    case 2:
      out[at] = letter;
      break;
    case 3:
      if (at + 1 < out.size()) std::swap(out[at], out[at + 1]);
      break;
    default:
      for (size_t i = at; i < out.size(); ++i) {
        if (vowel(out[i])) {
          out.insert(i, 1, out[i]);
          break;
        }
      }
      break;
  }
  return out;
}

// A distinct word of the training phrases and the pieces it may be fed as.
struct Word {
  std::string text;
  std::vector<int32_t> whole;  // as the router splits it
  std::vector<int32_t> split;  // split below the whole word; empty when it cannot be
  bool misspellable = false;
};

void appendKnown(const std::vector<int64_t>& ids, int64_t unk, std::vector<int32_t>& out) {
  for (int64_t id : ids) {
    if (id >= 0 && id != unk) out.push_back(static_cast<int32_t>(id));
  }
}

// One step of row-wise Adagrad on row `r` of `m`: a single squared-gradient sum per row.
void adagrad(RowMatrix& m, Eigen::Index r, const Row& g, float& sq, float rate) {
  sq += g.squaredNorm() / static_cast<float>(g.size());
  m.row(r) -= (rate / std::sqrt(sq + 1e-8f)) * g;
}

// The gradient at a sum of rows of length `len` whose unit vector is `unit`, from the
// gradient `g` at the unit vector.
Row throughNorm(const Row& g, const Row& unit, float len) { return (g - unit.dot(g) * unit) / len; }

// A phrase as word ids, with its card.
struct Sample {
  std::vector<uint32_t> words;
  uint32_t card = 0;
};

// A made-up question: which phrase gave its question words and which its command words.
struct Question {
  uint32_t asked = 0;
  uint32_t borrowed = 0;
};

class Trainer {
 public:
  Trainer(const std::vector<Phrase>& phrases, size_t cards, const TrainOptions& options,
          std::vector<std::string> pieces, const CardRoles& roles)
      : options_(options), cards_(cards), pieces_(std::move(pieces)), rng_(options.seed) {
    std::unordered_map<std::string, int64_t> vocab;
    for (size_t i = 0; i < pieces_.size(); ++i) vocab.emplace(pieces_[i], static_cast<int64_t>(i));
    tokenizer_ = std::make_unique<Static>(std::move(vocab), kUnkToken, 1,
                                          std::vector<float>(pieces_.size(), 0.0f));
    std::unordered_map<std::string, uint32_t> word_ids;
    for (const Phrase& phrase : phrases) {
      Sample e{.card = phrase.card};
      for (std::string& w : ModelWords(phrase.text)) {
        auto [it, added] = word_ids.try_emplace(w, static_cast<uint32_t>(words_.size()));
        if (added) words_.push_back(makeWord(std::move(w)));
        if (!words_[it->second].whole.empty()) e.words.push_back(it->second);
      }
      if (e.words.empty() || phrase.card >= cards_) continue;
      examples_.push_back(std::move(e));
    }
    real_ = examples_.size();
    if (roles.answer && *roles.answer < cards_) answer_ = *roles.answer;
    for (uint32_t i = 0; i < real_; ++i) {
      const Sample& e = examples_[i];
      if (e.card == answer_ && e.words.size() >= 2) asking_.push_back(i);
      if (std::find(roles.acting.begin(), roles.acting.end(), e.card) != roles.acting.end()) {
        acting_.push_back(i);
      }
    }
  }

  bool empty() const { return examples_.empty(); }

  base::Result<ModelTable> Run(const base::Context& ctx) {
    const auto dim = static_cast<Eigen::Index>(options_.dim);
    const size_t rows = pieces_.size();
    emb_.resize(static_cast<Eigen::Index>(rows), dim);
    proxies_.resize(static_cast<Eigen::Index>(cards_), dim);
    const float spread = kInitialSpread / std::sqrt(static_cast<float>(dim));
    for (Eigen::Index i = 0; i < emb_.size(); ++i) emb_.data()[i] = uniform() * spread;
    emb_.row(0).setZero();
    for (Eigen::Index i = 0; i < proxies_.size(); ++i) proxies_.data()[i] = uniform();
    proxies_.rowwise().normalize();
    emb_sq_.assign(rows, 0.0f);
    proxy_sq_.assign(cards_, 0.0f);
    reached_.assign(rows, false);

    const size_t per_pass = real_ + questionCount();
    const size_t steps = options_.epochs * ((per_pass + kBatch - 1) / kBatch);
    size_t step = 0;
    std::vector<uint32_t> order;
    for (size_t epoch = 0; epoch < options_.epochs; ++epoch) {
      makeQuestions();
      order.resize(examples_.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
      for (size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[rng_.Below(i)]);
      for (size_t begin = 0; begin < order.size(); begin += kBatch) {
        RETURN_IF_ERROR(ctx.Check());
        const float progress =
            std::min(1.0f, static_cast<float>(step++) / static_cast<float>(steps));
        const float rate = kLearningRate * (1.0f - (1.0f - kFinalRate) * progress);
        const size_t end = std::min(order.size(), begin + kBatch);
        batch(std::span<const uint32_t>(order.data() + begin, end - begin), rate);
      }
    }

    ModelTable table;
    table.dim = options_.dim;
    table.rows.assign(emb_.data(), emb_.data() + emb_.size());
    // A piece no phrase ever reached keeps its random start; it would only add noise.
    for (size_t r = 0; r < rows; ++r) {
      if (reached_[r]) continue;
      std::fill_n(table.rows.begin() + static_cast<std::ptrdiff_t>(r * options_.dim), options_.dim,
                  0.0f);
    }
    table.pieces = std::move(pieces_);
    return table;
  }

 private:
  float uniform() { return static_cast<float>(rng_.Unit() * 2 - 1); }

  Word makeWord(std::string text) {
    Word w;
    const int64_t unk = tokenizer_->unk();
    appendKnown(tokenizer_->WordPieces(text), unk, w.whole);
    if (base::RuneCount(text) > 2) {
      appendKnown(tokenizer_->WordPieces(text, Static::Whole::kSplit), unk, w.split);
    }
    w.misspellable = text.size() >= kMinTypoBytes && asciiLetters(text);
    w.text = std::move(text);
    return w;
  }

  size_t questionCount() const {
    return asking_.empty() ? 0 : kQuestionsPerActing * acting_.size();
  }

  // Replaces the last pass's made-up questions with new ones: the first one or two words of a
  // question phrasing and one to three words in a row of an acting card's phrasing.
  void makeQuestions() {
    examples_.resize(real_);
    questions_.clear();
    const size_t count = questionCount();
    for (size_t i = 0; i < count; ++i) {
      const Question q{.asked = asking_[rng_.Below(asking_.size())],
                       .borrowed = acting_[rng_.Below(acting_.size())]};
      const std::vector<uint32_t>& asked = examples_[q.asked].words;
      const std::vector<uint32_t>& borrowed = examples_[q.borrowed].words;
      Sample e{.card = answer_};
      e.words.assign(asked.begin(), asked.begin() + 1 + static_cast<std::ptrdiff_t>(rng_.Below(2)));
      const size_t len = 1 + rng_.Below(std::min(kMaxBorrowedWords, borrowed.size()));
      const auto from = static_cast<std::ptrdiff_t>(rng_.Below(borrowed.size() - len + 1));
      e.words.insert(e.words.end(), borrowed.begin() + from,
                     borrowed.begin() + from + static_cast<std::ptrdiff_t>(len));
      examples_.push_back(std::move(e));
      questions_.push_back(q);
    }
  }

  // The pieces one example is fed as this time.
  void feed(const std::vector<uint32_t>& phrase, std::vector<int32_t>& out) {
    out.clear();
    for (uint32_t id : phrase) {
      const Word& w = words_[id];
      const double r = rng_.Unit();
      if (phrase.size() > 1 && r < kDropWord) continue;
      if (r < kDropWord + kSplitWord && !w.split.empty()) {
        out.insert(out.end(), w.split.begin(), w.split.end());
      } else if (r < kDropWord + kSplitWord + kTypo && w.misspellable) {
        const size_t before = out.size();
        appendKnown(tokenizer_->WordPieces(typo(w.text, rng_)), tokenizer_->unk(), out);
        if (out.size() == before) out.insert(out.end(), w.whole.begin(), w.whole.end());
      } else {
        out.insert(out.end(), w.whole.begin(), w.whole.end());
      }
    }
    if (out.empty()) wholePieces(phrase, out);
  }

  void wholePieces(const std::vector<uint32_t>& phrase, std::vector<int32_t>& out) const {
    out.clear();
    for (uint32_t id : phrase)
      out.insert(out.end(), words_[id].whole.begin(), words_[id].whole.end());
  }

  // The unit vector of `pieces` and the length of their sum (0: no vector).
  Row unitOf(const std::vector<int32_t>& pieces, float& len) const {
    Row v = Row::Zero(static_cast<Eigen::Index>(options_.dim));
    for (int32_t t : pieces) v += emb_.row(t);
    len = v.norm();
    if (len > kTiny) v /= len;
    return v;
  }

  void step(const std::vector<int32_t>& pieces, const Row& g, float rate) {
    for (int32_t t : pieces) {
      adagrad(emb_, t, g, emb_sq_[static_cast<size_t>(t)], rate);
      reached_[static_cast<size_t>(t)] = true;
    }
  }

  void batch(std::span<const uint32_t> members, float rate) {
    const auto n = static_cast<Eigen::Index>(members.size());
    const auto at = [&](Eigen::Index b) { return members[static_cast<size_t>(b)]; };
    RowMatrix unit(n, static_cast<Eigen::Index>(options_.dim));
    std::vector<float> length(members.size(), 0);
    pieces_of_.resize(members.size());
    for (Eigen::Index b = 0; b < n; ++b) {
      std::vector<int32_t>& pieces = pieces_of_[static_cast<size_t>(b)];
      feed(examples_[at(b)].words, pieces);
      unit.row(b) = unitOf(pieces, length[static_cast<size_t>(b)]);
    }

    // Softmax over the cosines with every card, the right card's lowered by the margin.
    RowMatrix grad = (unit * proxies_.transpose()) * kScale;
    for (Eigen::Index b = 0; b < n; ++b) {
      auto row = grad.row(b);
      if (length[static_cast<size_t>(b)] <= kTiny) {
        row.setZero();
        continue;
      }
      const auto want = static_cast<Eigen::Index>(examples_[at(b)].card);
      row(want) -= kScale * kMargin;
      row = (row.array() - row.maxCoeff()).exp();
      row /= row.sum();
      row(want) -= 1;
    }
    grad /= static_cast<float>(n);
    RowMatrix d_unit = (grad * proxies_) * kScale;
    const RowMatrix d_proxy = (grad.transpose() * unit) * kScale;

    // A made-up question must be nearer the question it started from than the command it
    // borrowed from, by the margin; the two phrasings move too.
    std::vector<int32_t> pieces;
    for (Eigen::Index b = 0; b < n; ++b) {
      if (at(b) < real_ || length[static_cast<size_t>(b)] <= kTiny) continue;
      const Question& q = questions_[at(b) - real_];
      float asked_len = 0;
      float borrowed_len = 0;
      wholePieces(examples_[q.asked].words, pieces);
      const Row asked = unitOf(pieces, asked_len);
      const std::vector<int32_t> asked_pieces = pieces;
      wholePieces(examples_[q.borrowed].words, pieces);
      const Row borrowed = unitOf(pieces, borrowed_len);
      if (asked_len <= kTiny || borrowed_len <= kTiny) continue;
      const Row u = unit.row(b);
      if (u.dot(borrowed) - u.dot(asked) + kQuestionMargin <= 0) continue;
      const float w = kQuestionWeight / static_cast<float>(n);
      d_unit.row(b) += w * (borrowed - asked);
      step(pieces, throughNorm(w * u, borrowed, borrowed_len), rate);
      step(asked_pieces, throughNorm(-w * u, asked, asked_len), rate);
    }

    for (Eigen::Index c = 0; c < proxies_.rows(); ++c) {
      Row g = d_proxy.row(c);
      g -= proxies_.row(c).dot(g) * proxies_.row(c);
      adagrad(proxies_, c, g, proxy_sq_[static_cast<size_t>(c)], rate);
      proxies_.row(c).normalize();
    }
    for (Eigen::Index b = 0; b < n; ++b) {
      const float len = length[static_cast<size_t>(b)];
      if (len <= kTiny) continue;
      step(pieces_of_[static_cast<size_t>(b)], throughNorm(d_unit.row(b), unit.row(b), len), rate);
    }
  }

  TrainOptions options_;
  size_t cards_;
  std::vector<std::string> pieces_;
  Rng rng_;
  std::unique_ptr<Static> tokenizer_;  // splits words into `pieces_`; its table is unused
  std::vector<Word> words_;
  std::vector<Sample> examples_;  // the real phrases, then this pass's made-up questions
  size_t real_ = 0;
  uint32_t answer_ = 0;
  std::vector<uint32_t> asking_;  // real examples of the answer card with two words or more
  std::vector<uint32_t> acting_;  // real examples of acting cards
  std::vector<Question> questions_;
  std::vector<std::vector<int32_t>> pieces_of_;  // of the current batch
  RowMatrix emb_;
  RowMatrix proxies_;  // one unit vector per card
  std::vector<float> emb_sq_;
  std::vector<float> proxy_sq_;
  std::vector<bool> reached_;
};

void appendFloat(std::string& out, float v) {
  const auto bits = std::bit_cast<uint32_t>(v);
  for (int b = 0; b < 4; ++b) out += static_cast<char>((bits >> (8 * b)) & 0xff);
}

}  // namespace

std::vector<std::string> BuildVocabulary(const std::vector<std::string>& texts, size_t pieces) {
  std::map<std::string, size_t> words;
  for (const std::string& text : texts) {
    for (std::string& w : ModelWords(text)) ++words[std::move(w)];
  }
  auto byCount = [](const std::pair<std::string, size_t>& a,
                    const std::pair<std::string, size_t>& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  };

  std::vector<std::string> vocab = {std::string(kUnkToken)};
  std::set<std::string> taken = {std::string(kUnkToken)};
  std::vector<std::pair<std::string, size_t>> sorted(words.begin(), words.end());
  std::sort(sorted.begin(), sorted.end(), byCount);
  for (const auto& [w, count] : sorted) {
    if (taken.insert(w).second) vocab.push_back(w);
  }

  // Single characters, so that any word made of known characters splits into known pieces;
  // and the longer pieces with their frequency and the number of words they occur in.
  std::set<std::string> singles;
  std::map<std::string, std::pair<size_t, size_t>> grams;
  for (const auto& [w, count] : words) {
    const std::vector<size_t> at = runeStarts(w);
    const size_t n = at.size() - 1;
    if (n > kMaxWordRunes) continue;
    auto piece = [&](size_t from, size_t to) {
      std::string p = from == 0 ? "" : "##";
      p.append(w, at[from], at[to] - at[from]);
      return p;
    };
    for (size_t i = 0; i < n; ++i) singles.insert(piece(i, i + 1));
    for (size_t k = 2; k < n && k <= kMaxStartRunes; ++k) {
      auto& g = grams[piece(0, k)];
      g.first += count;
      ++g.second;
    }
    for (size_t i = 1; i < n; ++i) {
      for (size_t k = 2; k <= kMaxInnerRunes && i + k <= n; ++k) {
        auto& g = grams[piece(i, i + k)];
        g.first += count;
        ++g.second;
      }
    }
  }
  for (const std::string& s : singles) {
    if (taken.insert(s).second) vocab.push_back(s);
  }
  std::vector<std::pair<std::string, size_t>> common;
  for (const auto& [g, stats] : grams) {
    if (stats.second >= 2 && !taken.contains(g)) common.emplace_back(g, stats.first);
  }
  std::sort(common.begin(), common.end(), byCount);
  if (common.size() > pieces) common.resize(pieces);
  for (auto& [g, count] : common) vocab.push_back(std::move(g));
  return vocab;
}

base::Result<ModelTable> Train(const base::Context& ctx, const std::vector<Phrase>& phrases,
                               size_t cards, const TrainOptions& options, const CardRoles& roles) {
  std::vector<std::string> texts;
  texts.reserve(phrases.size());
  for (const Phrase& p : phrases) texts.push_back(p.text);
  Trainer trainer(phrases, cards, options, BuildVocabulary(texts, options.pieces), roles);
  if (trainer.empty() || options.dim == 0) return base::Error("router train: no phrases");
  return trainer.Run(ctx);
}

Static ModelTable::ToStatic() const {
  std::unordered_map<std::string, int64_t> vocab;
  for (size_t i = 0; i < pieces.size(); ++i) vocab.emplace(pieces[i], static_cast<int64_t>(i));
  return Static(std::move(vocab), kUnkToken, dim, rows);
}

std::string ModelTable::TokenizerJson() const {
  base::Json vocab = base::Json::object();
  for (size_t i = 0; i < pieces.size(); ++i) vocab[pieces[i]] = i;
  base::Json model = {{"type", "WordPiece"},
                      {"unk_token", kUnkToken},
                      {"continuing_subword_prefix", "##"},
                      {"max_input_chars_per_word", kMaxWordRunes}};
  model["vocab"] = std::move(vocab);
  base::Json doc = {{"version", "1.0"}, {"model", std::move(model)}};
  return base::Marshal(doc);
}

std::string ModelTable::Safetensors(Dtype dtype) const {
  const size_t count = dim == 0 ? 0 : rows.size() / dim;
  std::string data;
  base::Json header = base::Json::object();
  if (dtype == Dtype::kF32) {
    data.reserve(rows.size() * 4);
    for (float v : rows) appendFloat(data, v);
    header["embeddings"] = {
        {"dtype", "F32"}, {"shape", {count, dim}}, {"data_offsets", {0, data.size()}}};
  } else {
    std::string scales;
    data.reserve(rows.size());
    for (size_t r = 0; r < count; ++r) {
      const float* row = rows.data() + r * dim;
      float largest = 0;
      for (size_t j = 0; j < dim; ++j) largest = std::max(largest, std::fabs(row[j]));
      const float scale = largest == 0 ? 1 : largest / 127;
      appendFloat(scales, scale);
      for (size_t j = 0; j < dim; ++j) {
        data += static_cast<char>(static_cast<int8_t>(std::lround(row[j] / scale)));
      }
    }
    const size_t table = data.size();
    data += scales;
    header["embeddings"] = {{"dtype", "I8"}, {"shape", {count, dim}}, {"data_offsets", {0, table}}};
    header["scales"] = {
        {"dtype", "F32"}, {"shape", {count}}, {"data_offsets", {table, data.size()}}};
  }
  header["__metadata__"] = {{"format", "vesk-router"}};
  std::string text = base::Marshal(header);
  // The data starts on an 8-byte boundary, as safetensors readers expect.
  text.append((8 - text.size() % 8) % 8, ' ');
  std::string out;
  const uint64_t length = text.size();
  for (int b = 0; b < 8; ++b) out += static_cast<char>((length >> (8 * b)) & 0xff);
  out += text;
  out += data;
  return out;
}

}  // namespace vesk::commands
