/*
 * Keeps an inverted index that grows as documents are added. `Add` tokenizes a text once, gives
 * each new token the next term id, and appends one posting with the token's count to that term's
 * list. `Score` walks only the postings of the query's tokens and sums BM25 terms per document
 * using the bm25.cc helpers. `Rank` orders those sums and rounds them. `Clear` empties all four
 * members together, so ids and positions start again from 0.
 */
#include "vesk/ranklet/corpus.h"

#include <algorithm>

#include "vesk/ranklet/bm25.h"
#include "vesk/ranklet/tokenize.h"

namespace vesk::ranklet {
namespace {

// Best first: higher score, then lower position.
bool Better(const Scored& a, const Scored& b) {
  // This is a total order, so partial_sort and sort give one fixed result, with ties in position
  // order as in bm25.cc's `Rank`.
  if (a.score != b.score) return a.score > b.score;
  return a.position < b.position;
}

}  // namespace

// The new document's position is the current size of lengths_, so positions run 0, 1, 2, ... in
// order of addition.
size_t Corpus::Add(std::string_view text) {
  // Collects the term ids of the document, adding new terms to the dictionary.
  class TermSink : public TokenSink {
   public:
    // The local class can reach Corpus's private members because it is declared inside a member
    // function.
    explicit TermSink(Corpus& corpus) : corpus_(corpus) {}
    void Token(std::string_view token) override {
      auto it = corpus_.terms_.find(token);
      if (it == corpus_.terms_.end()) {
        // Ids are handed out as postings_ grows, so terms_ and postings_ always hold the same
        // number of entries.
        const auto id = static_cast<uint32_t>(corpus_.postings_.size());
        it = corpus_.terms_.emplace(std::string(token), id).first;
        corpus_.postings_.emplace_back();
      }
      // ids keeps repeated tokens, so its size is the document's length.
      ids.push_back(it->second);
    }
    std::vector<uint32_t> ids;

   private:
    Corpus& corpus_;
  };

  const auto doc = static_cast<uint32_t>(lengths_.size());
  TermSink sink(*this);
  Tokenize(text, sink);
  std::vector<uint32_t>& ids = sink.ids;
  lengths_.push_back(static_cast<uint32_t>(ids.size()));
  total_ += ids.size();
  // Sorting puts equal ids next to each other, so each group's length is that token's count. For
  // "cat dog cat", ids 0, 1, 0 sort to 0, 0, 1 and give the postings {doc, 2} for cat and {doc, 1}
  // for dog.
  std::sort(ids.begin(), ids.end());
  for (size_t i = 0; i < ids.size();) {
    size_t j = i;
    while (j < ids.size() && ids[j] == ids[i]) ++j;
    // Documents are added in position order, so every posting list stays sorted by doc.
    postings_[ids[i]].push_back({doc, static_cast<uint32_t>(j - i)});
    i = j;
  }
  return doc;
}

void Corpus::Clear() {
  terms_.clear();
  postings_.clear();
  lengths_.clear();
  total_ = 0;
}

std::vector<Scored> Corpus::Score(std::string_view query) const {
  using namespace bm25_internal;
  const size_t n = lengths_.size();
  if (n == 0) return {};
  const std::vector<std::string> distinct = DistinctTokens(query);
  if (distinct.empty()) return {};
  const double avgdl = AverageLength(total_, n);

  // Scores are summed over the query's tokens in their order, as `Rank` sums them, so that the
  // floating-point results agree to the last bit.
  std::vector<double> sums(n, 0.0);
  std::vector<uint32_t> touched;
  for (const std::string& term : distinct) {
    const auto it = terms_.find(term);
    if (it == terms_.end()) continue;
    const std::vector<Posting>& list = postings_[it->second];
    // Each posting stands for one document holding the term, so the list's length is the df that
    // bm25.cc's `Rank` counts.
    const double idf = Idf(n, list.size());
    for (const Posting& p : list) {
      // A sum still at 0 marks a document not seen yet. TermScore is positive, so each document
      // enters `touched` only once.
      if (sums[p.doc] == 0) touched.push_back(p.doc);
      sums[p.doc] += TermScore(idf, p.count, lengths_[p.doc], avgdl);
    }
  }
  // Puts the documents in position order, as `Score` promises.
  std::sort(touched.begin(), touched.end());
  std::vector<Scored> scored;
  scored.reserve(touched.size());
  for (uint32_t doc : touched) {
    if (sums[doc] > 0) scored.push_back({doc, sums[doc]});
  }
  return scored;
}

std::vector<Scored> Corpus::Rank(std::string_view query, size_t limit) const {
  std::vector<Scored> scored = Score(query);
  // A limit of 0 gives an empty result; the default SIZE_MAX never takes this branch and sorts
  // everything.
  if (limit < scored.size()) {
    std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(limit),
                      scored.end(), Better);
    scored.resize(limit);
  } else {
    std::sort(scored.begin(), scored.end(), Better);
  }
  // Scores are rounded only after ordering, as in bm25.cc. Documents whose scores round to the
  // same value therefore keep the order of their unrounded scores.
  for (Scored& s : scored) s.score = RoundScore(s.score);
  return scored;
}

}  // namespace vesk::ranklet
