// A growing set of documents ranked with BM25 without re-tokenizing them for every question.
//
// Each document is tokenized once, when it is added, into an inverted index (token -> the
// documents holding it, with counts). Ranking a question then touches only the documents that
// share a token with it. Scores, order and rounding are exactly those of `Rank` (bm25.h) over
// the same texts in the same order.
//
// Thread safety: none inside. `Add` and `Clear` need exclusive access; the const methods may
// run concurrently with each other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vesk::ranklet {

// One document that shares a token with the question.
struct Scored {
  size_t position = 0;  // the order in which the document was added, from 0
  double score = 0;     // unrounded BM25 score, always positive
};

class Corpus {
 public:
  // Adds a document and returns its position.
  size_t Add(std::string_view text);

  // Forgets every document.
  void Clear();

  // The number of documents.
  size_t size() const { return lengths_.size(); }

  // Every document with a positive score for `query`, in position order, unrounded. Empty when
  // there are no documents or the query has no tokens.
  std::vector<Scored> Score(std::string_view query) const;

  // The best `limit` documents of `Score`, best first (higher unrounded score, then lower
  // position), with scores rounded to six decimals: the first `limit` results of `Rank`.
  std::vector<Scored> Rank(std::string_view query, size_t limit = SIZE_MAX) const;

 private:
  struct Posting {
    uint32_t doc;
    uint32_t count;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> terms_;
  std::vector<std::vector<Posting>> postings_;  // by term id, documents in position order
  std::vector<uint32_t> lengths_;               // tokens per document
  size_t total_ = 0;                            // tokens in all documents
};

}  // namespace vesk::ranklet
