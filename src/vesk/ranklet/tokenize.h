// The multilingual tokenizer of the ranking library: text in, search tokens out.
//
// Text is normalised (NFKC, full case folding, NFKC again) and split into runs of letters,
// numbers and marks. Space-separated scripts give whole words; scripts written without spaces
// (Chinese, Japanese kana, Thai and others, as listed in the built-in script list) give
// overlapping two-character tokens, so that a question and a document match on shared
// character pairs without a dictionary. A change between two real scripts splits a word;
// characters of scripts outside the built-in table are never indexed.
//
// Thread safety: every function may be called from any thread. The tables are built once, on
// first use, under a once-only guard.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesk::ranklet {

// The tokens of `text` in text order, duplicates kept. Never fails; invalid UTF-8 bytes count
// as U+FFFD (which is not a word character). An empty or token-free text gives an empty list.
//
// Stops the process with "tokenize: unmarshal scripts.json: ..." should the built-in script
// list not parse (a build fault).
std::vector<std::string> TokenizeV2(std::string_view text);

// Receives tokens one at a time, for callers that index them without keeping the list. The
// view is valid only during the call.
class TokenSink {
 public:
  virtual ~TokenSink() = default;
  virtual void Token(std::string_view token) = 0;
};

// Gives the tokens of `text` to `sink`, in the order TokenizeV2 lists them.
void Tokenize(std::string_view text, TokenSink& sink);

// The script name the tokenizer gives `c`: "common" for the ASCII digits, otherwise the name
// of the script table row containing it, or "unknown".
std::string_view ScriptOf(char32_t c);

// The text TokenizeV2 walks: `text` under NFKC, full case folding and NFKC again, as
// base::NFKCCaseFold gives it, computed without the library call for characters that are
// known to come out of the three steps alone and unchanged by their neighbours.
std::string FoldForSearch(std::string_view text);

// The built-in script list (the bytes of data/scripts.json).
std::string_view EmbeddedScriptsJson();

}  // namespace vesk::ranklet
