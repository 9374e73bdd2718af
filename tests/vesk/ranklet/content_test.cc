/*
 * Tests ContentQuery, which lowercases a question, splits it into words, drops stop words and
 * joins the remaining words with single spaces. It also checks IsStopWord on the exact,
 * case-folded list of 66 words.
 */
#include "vesk/ranklet/content.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk::ranklet {
namespace {

TEST(ContentQuery, DropsStopWords) {
  struct Case {
    const char* question;
    const char* want;
  };
  const Case kCases[] = {
      {"What is the capital of France?", "capital france"},
      {"what is the", ""},
      {"How do I rotate a PDF in Acrobat", "rotate pdf acrobat"},
      {"Where's my 東京 hotel", "s 東京 hotel"},
      {"", ""},
      {"THE WHO", ""},
      {"Theory of everything", "theory everything"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.question);
    EXPECT_EQ(ContentQuery(c.question), c.want);
  }
}

TEST(IsStopWord, KnowsAllSixtySix) {
  const std::string words =
      "a an the is are was were be been am do does did how what why when where which who whom "
      "i me my we our you your it its this that these those to of in on at for with by from "
      "and or not no can could should would will shall may might must there here about as if "
      "so than then into over";
  // The word list is split on single spaces and every word is counted, so the total confirms that
  // no stop word is missing from the string.
  size_t count = 0;
  size_t start = 0;
  while (start < words.size()) {
    size_t end = words.find(' ', start);
    if (end == std::string::npos) end = words.size();
    const std::string word = words.substr(start, end - start);
    EXPECT_TRUE(IsStopWord(word)) << word;
    ++count;
    start = end + 1;
  }
  EXPECT_EQ(count, 66u);
  EXPECT_FALSE(IsStopWord("The"));  // tokens come case-folded
  // "their" is not in the list, although "there" is.
  EXPECT_FALSE(IsStopWord("their"));
}

}  // namespace
}  // namespace vesk::ranklet
