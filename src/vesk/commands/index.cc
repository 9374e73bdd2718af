/*
 * Builds and searches the command index. `Set` turns each card with a unique id into a document of
 * words, gives each word an id, and precomputes postings, BM25 length norms, idf values and two
 * near-word lookups (words in byte order and words grouped by length) into a fresh Snapshot, which
 * it swaps in under the write lock. A search takes the current snapshot and scores only the cards
 * reached through the postings of exact and near query words. `Tokens`, `CardText` and `NearWord`
 * are the standalone rules that the index applies.
 */
#include "vesk/commands/index.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <unordered_set>

#include "base/unicode.h"

namespace vesk::commands {
namespace {

// A near word counts for 0.6 of an exact word, so a card matched through a prefix or a typo ranks
// below the same card matched exactly.
constexpr double kNearWeight = 0.6;

constexpr std::array<std::string_view, 19> kStopWords = {
    "a",  "an",  "the", "to", "of", "my",  "me",  "please", "for",  "in",
    "on", "and", "is",  "it", "i",  "can", "you", "with",   "this",
};

bool isStopWord(std::string_view word) {
  return std::find(kStopWords.begin(), kStopWords.end(), word) != kStopWords.end();
}

bool isWordRune(char32_t r) {
  return base::IsLetter(r) || base::CategoryOf(r) == base::GeneralCategory::kNd;
}

// True when `a` (the longer or equal) and `b` are at most one byte edit apart; their lengths
// differ by at most one.
bool oneEdit(std::string_view a, std::string_view b) {
  // The longer string is put in `a`, so the cases below only ever need to look at a byte added to
  // `a`.
  if (a.size() < b.size()) std::swap(a, b);
  size_t i = 0;
  while (i < b.size() && a[i] == b[i]) ++i;
  // All of `b` matched as a prefix, and the lengths differ by at most one, so `a` is `b` or `b`
  // with one more byte.
  if (i == b.size()) return true;  // equal, or one extra byte at the end
  if (a.size() == b.size()) {
    // Same length with one byte replaced at `i`: "volune" against "volume".
    if (a.substr(i + 1) == b.substr(i + 1)) return true;
    // Or the bytes at i and i+1 are swapped: "voluem" and "volume" first differ at i=4 and match
    // crosswise.
    return i + 1 < a.size() && a[i] == b[i + 1] && a[i + 1] == b[i] &&
           a.substr(i + 2) == b.substr(i + 2);
  }
  // `a` is one byte longer, so its byte at `i` is skipped: "vollume" against "volume".
  return a.substr(i + 1) == b.substr(i);
}

}  // namespace

void to_json(base::OrderedJson& j, const Hit& h) {
  j = base::OrderedJson::object();
  j["card"] = base::OrderedJson(h.card);
  j["score"] = h.score;
}

std::vector<std::string> Tokens(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  bool in_word = false;
  // Words are byte ranges of the original text, so multi-byte letters are copied whole.
  auto flush = [&](size_t end) {
    if (!in_word) return;
    in_word = false;
    std::string_view word = text.substr(start, end - start);
    if (!isStopWord(word)) out.emplace_back(word);
  };
  for (const base::RuneAt& r : base::Runes(text)) {
    bool word_rune = isWordRune(r.rune);  // an undecodable byte is U+FFFD, a symbol
    if (word_rune && !in_word) {
      in_word = true;
      start = r.offset;
    } else if (!word_rune) {
      flush(r.offset);
    }
  }
  // A word that runs to the end of the text has no separator after it to flush it.
  flush(text.size());
  return out;
}

std::string CardText(const Card& card) {
  std::string text = card.title;
  text += ' ';
  text += card.desc;
  text += ' ';
  for (size_t i = 0; i < card.examples.size(); ++i) {
    if (i > 0) text += ' ';
    text += card.examples[i];
  }
  text += ' ';
  text += card.id;
  // Index words come out lower-case from here, and Search lower-cases the query the same way,
  // because `Tokens` keeps case.
  return base::ToLower(text);
}

bool NearWord(std::string_view q, std::string_view w) {
  // A prefix match needs at least 3 bytes: "vol" is near "volume" and "vo" is not.
  if (q.size() >= 3 && w.starts_with(q)) return true;
  if (q.size() < 4) return false;
  // An edit match needs at least 4 bytes and lengths within one byte of each other.
  size_t diff = q.size() > w.size() ? q.size() - w.size() : w.size() - q.size();
  return diff <= 1 && oneEdit(q, w);
}

// ---------------------------------------------------------------------------------------------
// Index

Index::Index() : data_(std::make_shared<const Snapshot>()) {}
Index::~Index() = default;

void Index::Set(std::vector<Card> cards) {
  auto next = std::make_shared<Snapshot>();
  std::unordered_set<std::string> taken;
  for (Card& card : cards) {
    // Duplicate ids and empty ids are dropped before positions are given out, so position i is the
    // i-th card that was kept.
    if (card.id.empty() || !taken.insert(card.id).second) continue;
    next->cards_.push_back(std::move(card));
  }

  uint64_t total = 0;
  std::vector<size_t> lengths;
  for (size_t i = 0; i < next->cards_.size(); ++i) {
    std::vector<std::string> doc = Tokens(CardText(next->cards_[i]));
    total += doc.size();
    lengths.push_back(doc.size());
    for (std::string& word : doc) {
      // A new word takes the next id, and `words_` and `postings_` grow together so that both are
      // indexed by that id.
      auto [it, added] = next->ids_.try_emplace(std::move(word), next->words_.size());
      if (added) {
        next->words_.push_back(it->first);
        next->postings_.emplace_back();
      }
      auto& list = next->postings_[it->second];
      // Cards are walked in order, so a word's posting for card i is always at the end of its
      // list; "volume up volume" gives one posting for volume with count 2.
      if (list.empty() || list.back().card != i) list.push_back({static_cast<uint32_t>(i), 0});
      ++list.back().count;
    }
  }
  const size_t n = next->cards_.size();
  // With no cards the mean length falls back to 1.
  const double avg = n == 0 ? 1 : static_cast<double>(total) / static_cast<double>(n);
  for (size_t len : lengths) {
    // With k1 = 1.2 and b = 0.75, a card twice the mean length gets a norm of 1.2 × (0.25 + 1.5) =
    // 2.1.
    next->norm_.push_back(1.2 * (0.25 + 0.75 * static_cast<double>(len) / avg));
  }
  for (const auto& list : next->postings_) {
    const double df = static_cast<double>(list.size());
    // The added 1 keeps idf positive: with n = 10 and a word in one card, the idf is log(1 + 9.5 /
    // 1.5) ≈ 2.0.
    next->idf_.push_back(std::log(1 + (static_cast<double>(n) - df + 0.5) / (df + 0.5)));
  }
  next->sorted_.resize(next->words_.size());
  for (uint32_t id = 0; id < next->sorted_.size(); ++id) {
    next->sorted_[id] = id;
    const size_t len = next->words_[id].size();
    // `by_length_` grows on demand to have a slot for the longest word, and ids are appended in
    // ascending order.
    if (next->by_length_.size() <= len) next->by_length_.resize(len + 1);
    next->by_length_[len].push_back(id);
  }
  // Words are kept in byte order so that all words with a given prefix lie in one run, which
  // nearIds finds with lower_bound.
  std::sort(next->sorted_.begin(), next->sorted_.end(),
            [&](uint32_t a, uint32_t b) { return next->words_[a] < next->words_[b]; });

  // Only the swap of the finished snapshot happens under the lock; the build above runs unlocked,
  // so searches go on using the old snapshot meanwhile.
  std::unique_lock lock(mu_);
  data_ = std::move(next);
}

std::shared_ptr<const Index::Snapshot> Index::Current() const {
  std::shared_lock lock(mu_);
  // The returned shared_ptr keeps this snapshot alive for the caller even if `Set` replaces it
  // right after.
  return data_;
}

size_t Index::Len() const { return Current()->cards().size(); }

std::vector<Card> Index::Cards() const { return Current()->cards(); }

std::vector<Hit> Index::Search(std::string_view query, size_t k) const {
  // One snapshot serves both the scoring and the card lookup, so the positions match the cards
  // even if `Set` runs in between.
  auto data = Current();
  std::vector<Hit> hits;
  for (const Scored& s : data->Search(query, k)) {
    hits.push_back({data->cards()[s.position], s.score});
  }
  return hits;
}

std::vector<uint32_t> Index::Snapshot::nearIds(std::string_view q) const {
  std::vector<uint32_t> near;
  if (q.size() >= 3) {
    // This finds the first word not below `q`, and the words that extend `q` follow it in one run.
    auto it = std::lower_bound(sorted_.begin(), sorted_.end(), q,
                               [&](uint32_t id, std::string_view v) { return words_[id] < v; });
    for (; it != sorted_.end() && std::string_view(words_[*it]).starts_with(q); ++it) {
      // `q` itself is left to the exact lookup in Search.
      if (words_[*it] != q) near.push_back(*it);
    }
  }
  if (q.size() >= 4) {
    // Only lengths from q.size()-1 to q.size()+1 can be one edit away, and the bound on
    // `by_length_` skips lengths longer than any word.
    for (size_t len = q.size() - 1; len <= q.size() + 1 && len < by_length_.size(); ++len) {
      for (uint32_t id : by_length_[len]) {
        if (words_[id] != q && oneEdit(q, words_[id])) near.push_back(id);
      }
    }
  }
  // A word can be both an extension of `q` and one edit away from it ("volum" for "volu"), so
  // duplicates are removed.
  std::sort(near.begin(), near.end());
  near.erase(std::unique(near.begin(), near.end()), near.end());
  return near;
}

std::vector<Scored> Index::Snapshot::Search(std::string_view query, size_t k) const {
  std::vector<std::string> words = Tokens(base::ToLower(query));
  if (words.empty() || cards_.empty() || k == 0) return {};

  const size_t n = cards_.size();
  std::vector<double> scores(n, 0);
  // For one query word: the card word standing in for it in each card, and its weight.
  std::vector<uint32_t> seen(n, 0);
  // When seen[card] equals round, that card has already been scored for the current query word, so
  // each query word adds to a card at most once. The exact word is tried first, then near words in
  // ascending id order. Rounds start at 1, above the 0 that `seen` starts with.
  uint32_t round = 0;
  auto add = [&](uint32_t id, double weight) {
    for (const Posting& p : postings_[id]) {
      if (seen[p.card] == round) continue;
      seen[p.card] = round;
      const double c = p.count;
      // The BM25 term is weight × idf × c × (k1 + 1) ÷ (c + norm), with k1 + 1 = 2.2.
      scores[p.card] += weight * idf_[id] * c * 2.2 / (c + norm_[p.card]);
    }
  };
  for (const std::string& q : words) {
    ++round;
    auto exact = ids_.find(std::string_view(q));
    if (exact != ids_.end()) add(exact->second, 1);
    for (uint32_t id : nearIds(q)) add(id, kNearWeight);
  }

  std::vector<Scored> hits;
  for (size_t i = 0; i < n; ++i) {
    // Only cards that some query word reached have a positive score.
    if (scores[i] > 0) hits.push_back({static_cast<uint32_t>(i), scores[i]});
  }
  auto better = [](const Scored& a, const Scored& b) {
    // Equal scores are ordered by position, so the order is deterministic.
    return a.score != b.score ? a.score > b.score : a.position < b.position;
  };
  // When there are more hits than k, only the top k are sorted and kept.
  if (hits.size() > k) {
    std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(k), hits.end(),
                      better);
    hits.resize(k);
  } else {
    std::sort(hits.begin(), hits.end(), better);
  }
  return hits;
}

}  // namespace vesk::commands
