// The stream reader's fast path must read every chunk exactly as the full parse does: a chunk
// it calls invalid must fail to parse as an object, and a chunk it reads completely must give
// the same text and carry nothing else the reader would act on.

#include "quorvex/chunk_scan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/json.h"

namespace quorvex::internal {
namespace {

using base::Json;

struct Reference {
  bool valid = false;
  bool other = false;  // usage, an error or tool calls that the reader would act on
  std::string content;
};

// The full parse, read the way the stream reader reads it.
Reference Read(std::string_view payload) {
  Reference ref;
  auto chunk = base::Parse(payload);
  if (!chunk.ok() || !chunk->is_object()) return ref;
  ref.valid = true;
  const Json* usage = base::FindKey(*chunk, "usage");
  const Json* error = base::FindKey(*chunk, "error");
  ref.other = (usage != nullptr && usage->is_object()) || (error != nullptr && !error->is_null());
  const Json* choices = base::FindKey(*chunk, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) return ref;
  const Json* delta = base::FindKey((*choices)[0], "delta");
  if (delta == nullptr || !delta->is_object()) return ref;
  if (const Json* calls = base::FindKey(*delta, "tool_calls"); calls != nullptr) ref.other = true;
  const Json* content = base::FindKey(*delta, "content");
  if (content != nullptr && content->is_string()) ref.content = content->get<std::string>();
  return ref;
}

void ExpectAgrees(std::string_view payload) {
  SCOPED_TRACE(std::string(payload));
  const ChunkScan scan = ScanChunk(payload);
  const Reference ref = Read(payload);
  switch (scan.kind) {
    case ChunkScan::kInvalid:
      EXPECT_FALSE(ref.valid);
      break;
    case ChunkScan::kSimple:
      ASSERT_TRUE(ref.valid);
      EXPECT_FALSE(ref.other);
      EXPECT_EQ(scan.content, ref.content);
      break;
    case ChunkScan::kFull:
      break;
  }
}

const char* const kSamples[] = {
    R"({"id":"c1","object":"chat.completion.chunk","created":1765700000,"model":"gpt-4o","choices":[{"index":0,"delta":{"content":" tok"},"logprobs":null,"finish_reason":null}],"usage":null})",
    R"({"choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})",
    R"({"choices":[{"delta":{"content":"line\nbreak \"quoted\" back\\slash \/ tab\t"}}]})",
    R"({"choices":[{"delta":{"content":"héllo wörld — 日本語 🎉"}}]})",
    R"({"choices":[{"delta":{"content":"\u00e9 escaped"}}]})",
    R"({"choices":[{"delta":{"content":null}}],"error":null})",
    R"({"choices":[{"delta":{"content":5}}]})",
    R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":1}})",
    R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{}"}}]}}]})",
    R"({"error":{"message":"boom"}})",
    R"({"Choices":[{"delta":{"content":"case"}}]})",
    R"({"choices":[{"Delta":{"content":"case"}}]})",
    R"({"choices":[{"delta":{"CONTENT":"case"}}]})",
    R"({"choices":[{"delta":{"content":"a","content":"b"}}]})",
    R"({"choices":[{"delta":{"content":"a"}}],"choices":[{"delta":{"content":"b"}}]})",
    R"({"choices":[{"delta":{"content":"first"}},{"delta":{"content":"second"}}]})",
    R"({"choices":{"delta":{"content":"not a list"}}})",
    R"({"choices":["text",{"delta":{"content":"x"}}]})",
    R"({"choices":[{"delta":"text"}]})",
    R"({"\u0063hoices":[{"delta":{"content":"escaped key"}}]})",
    R"({"choices":[{"delta":{"content":"x"}}],"n":-0.5,"e":1e999,"big":123456789012345678901234})",
    R"({"choices":[{"delta":{"content":"x"}}],"t":true,"f":false,"a":[[],{},[1,[2]]]})",
    "\xEF\xBB\xBF{\"choices\":[{\"delta\":{\"content\":\"bom\"}}]}",
    "{\"choices\":[{\"delta\":{\"content\":\"bad \xff byte\"}}]}",
    "{\"choices\":[{\"delta\":{\"content\":\"ok\"}}],\"junk\":\"\xc3\"}",
    R"({"choices":[{"delta":{"content":"lone \ud800 surrogate"}}]})",
    R"(  {"choices" : [ { "delta" : { "content" : "spaced" } } ] }  )",
    R"([{"choices":[{"delta":{"content":"array"}}]}])",
    R"("just text")",
    R"({"choices":[{"delta":{"content":"unterminated"}}])",
    R"({"choices":[{"delta":{"content":"x"}}]} trailing)",
    R"({"choices":[{"delta":{"content":"x"}},]})",
    R"({"a":01})",
    R"({"a":1.})",
    R"({"a":-})",
    R"({"a":"\x"})",
    R"({"a":"\u12"})",
    "{\"a\":\"raw\tcontrol\"}",
    R"({"a":tru})",
    R"({})",
    R"()",
};

TEST(ScanChunk, AgreesWithTheFullParseOnSamples) {
  for (const char* sample : kSamples) ExpectAgrees(sample);
  EXPECT_EQ(ScanChunk(kSamples[0]).kind, ChunkScan::kSimple);
  EXPECT_EQ(ScanChunk(kSamples[0]).content, " tok");
  EXPECT_EQ(ScanChunk(kSamples[3]).kind, ChunkScan::kSimple);
}

TEST(ScanChunk, AgreesWithTheFullParseOnMutations) {
  std::mt19937 rng(7);
  const std::string alphabet = "{}[]\",:\\ 0123456789.-+eEtrufalsn\x01\x80\xff";
  for (const char* sample : kSamples) {
    const std::string base_text = sample;
    if (base_text.empty()) continue;
    for (int round = 0; round < 400; ++round) {
      std::string text = base_text;
      const int edits = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits; ++e) {
        const size_t at = rng() % text.size();
        const char c = alphabet[rng() % alphabet.size()];
        switch (rng() % 3) {
          case 0:
            text[at] = c;
            break;
          case 1:
            text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
            break;
          default:
            text.erase(at, 1);
            if (text.empty()) text = "x";
            break;
        }
      }
      ExpectAgrees(text);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(ScanChunk, DeepNestingIsLeftToTheFullParse) {
  std::string deep = R"({"choices":[{"delta":{"content":"x"}}],"d":)";
  deep += std::string(2000, '[') + std::string(2000, ']') + "}";
  EXPECT_EQ(ScanChunk(deep).kind, ChunkScan::kFull);
}

}  // namespace
}  // namespace quorvex::internal
