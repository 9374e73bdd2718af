// BM25 ranking of short documents against a question.
//
// `Rank` is the plain form: it tokenizes every row on every call, which suits a few hundred
// rows. `Corpus` (corpus.h) keeps the tokens of its documents and gives the same results
// without re-reading them. Both score with Okapi BM25 (k1 = 1.5, b = 0.75), keep only rows with
// a positive score, order them best first with ties in input order, and round scores to six
// decimal places so that they compare stably with fixed thresholds.
//
// Thread safety: the functions are pure and may run concurrently.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::ranklet {

// One document: the caller's identifier and the text to rank.
struct Row {
  std::string eu_id;
  std::string text;
};

struct Result {
  std::string eu_id;
  double score = 0;  // rounded to six decimal places
};

// The rows sharing at least one token with `query`, best first, rows with equal scores in input
// order. Empty when there are no rows or the query has no tokens. Never fails.
std::vector<Result> Rank(const std::vector<Row>& rows, std::string_view query);

// `score` rounded to six decimal places, halves away from zero.
double RoundScore(double score);

namespace bm25_internal {

// The inverse document frequency of a token found in `df` of `n` rows; always positive.
double Idf(size_t n, size_t df);

// The part of a row's score owed to one query token occurring `tf` times in a row of `dl`
// tokens, where rows average `avgdl` tokens.
double TermScore(double idf, size_t tf, size_t dl, double avgdl);

// The mean row length for `total` tokens over `n` (> 0) rows, 1 when that is 0.
double AverageLength(size_t total, size_t n);

// The query's distinct tokens in order of first appearance.
std::vector<std::string> DistinctTokens(std::string_view query);

}  // namespace bm25_internal

}  // namespace vesk::ranklet
