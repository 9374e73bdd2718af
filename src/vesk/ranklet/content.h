// The content words of a question: its tokens without the common English function words, the
// query that the question-and-answer memory and the notes index rank with.
#pragma once

#include <string>
#include <string_view>

namespace vesk::ranklet {

// True for the 66 function words ("the", "what", "is", ...) that say nothing about a
// question's subject. `token` is compared as it is; tokens are already case-folded.
bool IsStopWord(std::string_view token);

// The tokens of `question` (TokenizeV2) that are not stop words, joined with single blanks;
// empty when nothing is left.
std::string ContentQuery(std::string_view question);

}  // namespace vesk::ranklet
