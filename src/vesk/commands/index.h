// The lexical index of command cards: scores cards against a short request with BM25 (k1 1.2,
// b 0.75) over each card's words, forgiving a request word that is the start of a card word
// ("vol" for volume) or one typo away from it ("voluem").
//
// Each card's document is its title, description, examples and id, lower-cased and split into
// words at every character that is neither a letter nor a decimal digit, without the command
// stop words. The index keeps an inverted list per word, so a search touches only the cards
// that share a word (or a near word) with the request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vesk/commands/card.h"

namespace vesk::commands {

// One scored card.
struct Hit {
  Card card;
  double score = 0;
};
void to_json(base::OrderedJson& j, const Hit& h);

// The words of `text`: the runs of letters and decimal digits, in order, duplicates kept,
// without the 19 stop words of the command index. Does not change case.
std::vector<std::string> Tokens(std::string_view text);

// What a card is indexed under: the lower-cased title, description, examples and id joined by
// blanks.
std::string CardText(const Card& card);

// True when the request word `q` counts as the card word `w` without being it: `w` starts
// with `q` (at least 3 bytes), or `q` has at least 4 bytes and `w` is one byte replaced,
// inserted, deleted or two adjacent bytes swapped away from it.
bool NearWord(std::string_view q, std::string_view w);

// A card's position in the index and its lexical score.
struct Scored {
  uint32_t position = 0;
  double score = 0;
};

// Thread safety: `Set` publishes a finished index under the write lock; the other methods take
// the read lock only to share the published index and then work on it unlocked (it is never
// changed), so any number of searches run at once and alongside a `Set`.
class Index {
 public:
  Index();
  ~Index();
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // Replaces everything with `cards`; cards without an id and cards whose id was already taken
  // are left out (the first card with an id wins).
  void Set(std::vector<Card> cards);

  // The number of indexed cards.
  size_t Len() const;

  // A copy of the indexed cards, in index order.
  std::vector<Card> Cards() const;

  // At most `k` cards with a positive score for `query`, best first; equal scores keep index
  // order. Nothing for a query without words.
  std::vector<Hit> Search(std::string_view query, size_t k) const;

  // The published index, shared: its cards and a search that returns positions.
  class Snapshot;
  std::shared_ptr<const Snapshot> Current() const;

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const Snapshot> data_;
};

// One published state of an index. Immutable.
class Index::Snapshot {
 public:
  const std::vector<Card>& cards() const { return cards_; }

  // As `Index::Search`, giving positions into `cards()`.
  std::vector<Scored> Search(std::string_view query, size_t k) const;

 private:
  friend class Index;
  struct Posting {
    uint32_t card = 0;
    uint32_t count = 0;
  };

  // The ids of the words near `q` (see `NearWord`), in ascending id order, without `q` itself.
  std::vector<uint32_t> nearIds(std::string_view q) const;

  std::vector<Card> cards_;
  std::vector<double> norm_;        // per card: k1 × (1 − b + b × length ÷ mean length)
  std::vector<std::string> words_;  // word id -> word
  std::vector<double> idf_;         // word id -> idf
  std::vector<std::vector<Posting>> postings_;    // word id -> cards holding it, in card order
  std::vector<uint32_t> sorted_;                  // word ids in byte order of their words
  std::vector<std::vector<uint32_t>> by_length_;  // word length -> word ids, ascending
  // Word lookup without copying the query word.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> ids_;
};

}  // namespace vesk::commands
