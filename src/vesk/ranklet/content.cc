/*
 * Reduces a question to its content words. It tokenizes the text, drops each token found by binary
 * search in a fixed sorted list of English function words, and joins the rest with single blanks.
 */
#include "vesk/ranklet/content.h"

#include <algorithm>
#include <array>

#include "vesk/ranklet/tokenize.h"

namespace vesk::ranklet {
namespace {

// Sorted, for binary search.
constexpr std::array<std::string_view, 66> kStopWords = {
    "a",    "about", "am",    "an",    "and",  "are",   "as",    "at",     "be",    "been", "by",
    "can",  "could", "did",   "do",    "does", "for",   "from",  "here",   "how",   "i",    "if",
    "in",   "into",  "is",    "it",    "its",  "may",   "me",    "might",  "must",  "my",   "no",
    "not",  "of",    "on",    "or",    "our",  "over",  "shall", "should", "so",    "than", "that",
    "the",  "then",  "there", "these", "this", "those", "to",    "was",    "we",    "were", "what",
    "when", "where", "which", "who",   "whom", "why",   "will",  "with",   "would", "you",  "your",
};

}  // namespace

// binary_search needs the list in byte order, and the array's declared size must match its
// entries, so any added word has to go in its sorted place.
bool IsStopWord(std::string_view token) {
  return std::binary_search(kStopWords.begin(), kStopWords.end(), token);
}

// Example: "What is the BM25 score?" gives the tokens what, is, the, bm25 and score, and the query
// "bm25 score".
std::string ContentQuery(std::string_view question) {
  std::string query;
  for (const std::string& token : TokenizeV2(question)) {
    if (IsStopWord(token)) continue;
    if (!query.empty()) query += ' ';
    query += token;
  }
  return query;
}

}  // namespace vesk::ranklet
