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

// The Anthropic reader's fast path must agree in the same way: an event it reads completely is
// a text or argument delta at the index and with the text the full parse finds.
struct EventReference {
  bool valid = false;
  bool simple = false;  // a delta the fast path may take
  int64_t index = 0;
  bool json = false;
  std::string text;
};

EventReference ReadEvent(std::string_view payload) {
  EventReference ref;
  auto event = base::Parse(payload);
  if (!event.ok() || !event->is_object()) return ref;
  ref.valid = true;
  const Json* type = base::FindKey(*event, "type");
  if (type == nullptr || *type != "content_block_delta") return ref;
  const Json* index = base::FindKey(*event, "index");
  if (index == nullptr || !index->is_number_integer() || index->get<int64_t>() < 0) return ref;
  const Json* delta = base::FindKey(*event, "delta");
  if (delta == nullptr || !delta->is_object()) return ref;
  const Json* delta_type = base::FindKey(*delta, "type");
  if (delta_type == nullptr || !delta_type->is_string()) return ref;
  ref.json = *delta_type == "input_json_delta";
  const Json* text = base::FindKey(*delta, ref.json ? "partial_json" : "text");
  if (text == nullptr || !text->is_string()) return ref;
  ref.simple = true;
  ref.index = index->get<int64_t>();
  ref.text = text->get<std::string>();
  return ref;
}

void ExpectEventAgrees(std::string_view payload) {
  SCOPED_TRACE(std::string(payload));
  const EventScan scan = ScanEvent(payload);
  const EventReference ref = ReadEvent(payload);
  switch (scan.kind) {
    case EventScan::kInvalid:
      EXPECT_FALSE(ref.valid);
      break;
    case EventScan::kSimple:
      ASSERT_TRUE(ref.simple);
      EXPECT_EQ(scan.index, ref.index);
      EXPECT_EQ(scan.json_delta, ref.json);
      EXPECT_EQ(scan.text, ref.text);
      break;
    case EventScan::kFull:
      break;
  }
}

const char* const kEvents[] = {
    R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":" tok"}})",
    R"({"type":"content_block_delta","index":12,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})",
    R"({"index":1,"delta":{"text":"x","type":"text_delta"},"type":"content_block_delta"})",
    R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hm"}})",
    R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"no index"}})",
    R"({"type":"content_block_delta","index":"0","delta":{"type":"text_delta","text":"x"}})",
    R"({"type":"content_block_delta","index":-1,"delta":{"type":"text_delta","text":"x"}})",
    R"({"type":"content_block_delta","index":1.0,"delta":{"type":"text_delta","text":"x"}})",
    R"({"Type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"case"}})",
    R"({"type":"content_block_delta","INDEX":3,"delta":{"type":"text_delta","text":"case"}})",
    R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","Text":"case"}})",
    R"({"type":"content_block_delta","index":0,"index":1,"delta":{"type":"text_delta","text":"x"}})",
    R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a","text":"b"}})",
    R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"\u00e9"}})",
    R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"line\nbreak"}})",
    R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":5}})",
    R"({"type":"content_block_delta","index":0,"delta":"text"})",
    R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":3}})",
    R"({"type":"message_stop"})",
    R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
    R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}} trailing)",
    "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":"
    "\"bad \xff\"}}",
    R"({"type":"content_block_delta","index":99999999999999999999,"delta":{"type":"text_delta","text":"x"}})",
};

TEST(ScanEvent, AgreesWithTheFullParse) {
  for (const char* sample : kEvents) ExpectEventAgrees(sample);
  EXPECT_EQ(ScanEvent(kEvents[0]).kind, EventScan::kSimple);
  EXPECT_EQ(ScanEvent(kEvents[1]).kind, EventScan::kSimple);
  EXPECT_TRUE(ScanEvent(kEvents[1]).json_delta);
  EXPECT_EQ(ScanEvent(kEvents[1]).index, 12);

  std::mt19937 rng(11);
  const std::string alphabet = "{}[]\",:\\ 0123456789.-eEtrufalsnTI\x01\xff";
  for (const char* sample : kEvents) {
    const std::string base_text = sample;
    for (int round = 0; round < 300; ++round) {
      std::string text = base_text;
      const size_t at = rng() % text.size();
      const char c = alphabet[rng() % alphabet.size()];
      if (rng() % 2 == 0) {
        text[at] = c;
      } else {
        text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
      }
      ExpectEventAgrees(text);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace quorvex::internal
