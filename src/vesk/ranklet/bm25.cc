/*
 * Scores rows against a query with BM25 in one pass. `Rank` tokenizes each row and counts its
 * tokens, then finds each query token's document frequency and IDF. It sums the per-token scores
 * for each row and orders the rows whose sum is positive. The helpers in bm25_internal are also
 * used by `Corpus`, whose results must agree with these bit for bit, so their formulas and the
 * order in which terms are summed belong to that agreement.
 */
#include "vesk/ranklet/bm25.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "base/sort.h"
#include "vesk/ranklet/tokenize.h"

namespace vesk::ranklet {
namespace bm25_internal {

constexpr double kK1 = 1.5;
constexpr double kB = 0.75;

// The 1 inside the log keeps the result above zero even when df equals n. With n = 10 and df = 2
// this is log(1 + 8.5 / 2.5) = log(4.4) ≈ 1.48; with df = 10 it is log(1 + 0.5 / 10.5) ≈ 0.047.
double Idf(size_t n, size_t df) {
  const auto nd = static_cast<double>(n);
  const auto dfd = static_cast<double>(df);
  return std::log(1.0 + (nd - dfd + 0.5) / (dfd + 0.5));
}

// With idf 1, tf 1 and a row of average length this is 2.5 / (1 + 1.5) = 1. Longer rows raise the
// denominator through b, and each further occurrence adds less through k1.
double TermScore(double idf, size_t tf, size_t dl, double avgdl) {
  const auto tfd = static_cast<double>(tf);
  const auto dld = static_cast<double>(dl);
  return idf * tfd * (kK1 + 1.0) / (tfd + kK1 * (1.0 - kB + kB * dld / avgdl));
}

// The fallback keeps TermScore's division by avgdl finite when every row is empty and the mean
// would be 0.
double AverageLength(size_t total, size_t n) {
  const double avg = static_cast<double>(total) / static_cast<double>(n);
  return avg == 0 ? 1.0 : avg;
}

// The views in `seen` point into `tokens`, which is not changed while they are in use.
std::vector<std::string> DistinctTokens(std::string_view query) {
  std::vector<std::string> tokens = TokenizeV2(query);
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> distinct;
  for (const std::string& t : tokens) {
    if (seen.insert(t).second) distinct.push_back(t);
  }
  return distinct;
}

}  // namespace bm25_internal

// Example: 1.23456789 becomes 1234567.89, rounds to 1234568 and gives 1.234568.
double RoundScore(double score) { return std::round(score * 1e6) / 1e6; }

std::vector<Result> Rank(const std::vector<Row>& rows, std::string_view query) {
  using namespace bm25_internal;
  if (rows.empty()) return {};
  const std::vector<std::string> terms = DistinctTokens(query);
  if (terms.empty()) return {};

  // Token counts of every row.
  std::vector<std::unordered_map<std::string, size_t>> counts(rows.size());
  std::vector<size_t> lengths(rows.size());
  size_t total = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::vector<std::string> tokens = TokenizeV2(rows[i].text);
    for (const std::string& t : tokens) ++counts[i][t];
    lengths[i] = tokens.size();
    total += tokens.size();
  }
  const double avgdl = AverageLength(total, rows.size());

  std::vector<double> idf(terms.size());
  for (size_t k = 0; k < terms.size(); ++k) {
    size_t df = 0;
    // Adds one per row holding the term, however often the term occurs in that row.
    for (const auto& c : counts) df += c.contains(terms[k]) ? size_t{1} : size_t{0};
    idf[k] = Idf(rows.size(), df);
  }

  struct Scored {
    size_t position;
    double score;
  };
  std::vector<Scored> kept;
  for (size_t i = 0; i < rows.size(); ++i) {
    double score = 0;
    for (size_t k = 0; k < terms.size(); ++k) {
      const auto it = counts[i].find(terms[k]);
      if (it == counts[i].end()) continue;
      score += TermScore(idf[k], it->second, lengths[i], avgdl);
    }
    // Every TermScore is positive, so this keeps exactly the rows that contain at least one query
    // term.
    if (score > 0) kept.push_back({i, score});
  }
  // Ordering uses the unrounded scores; rounding happens only when the results are built.
  base::StableSort(kept, [](const Scored& a, const Scored& b) { return a.score > b.score; });

  std::vector<Result> results;
  results.reserve(kept.size());
  for (const Scored& s : kept) results.push_back({rows[s.position].eu_id, RoundScore(s.score)});
  return results;
}

}  // namespace vesk::ranklet
