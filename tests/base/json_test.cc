/*
 * Tests the JSON layer over two value types: Json, which keeps object keys sorted, and
 * OrderedJson, which keeps them in insertion or document order. The tests cover encoding with
 * Marshal and MarshalIndent, omit-empty writing through PutOmitEmpty and IsEmptyValue, and
 * decoding through Parse, ParseOrdered, ParseLines, Unmarshal, DecodeValue, ReadField and FindKey.
 * Two sample records, Citation and Record, each pair a DecodeJson template that accepts either
 * value type with a to_json that writes keys in a fixed order, so data is pushed both ways through
 * the same code. Expectations pin exact bytes for escaping, number text, key order, layout and
 * error messages. Round trips check that parsed, encoded and reparsed values compare equal.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/matchers.h"

namespace base {
namespace {

using testing_vesk::ErrorContains;
using testing_vesk::ErrorIs;
using testing_vesk::IsOk;

// A record as later code writes them: a decoder for either value type and an encoder in field
// order with some keys left out when empty.
struct Citation {
  std::string path;
  int line = 0;
};

// Templated on JsonValue so one decoder serves both Json and OrderedJson. RETURN_IF_ERROR returns
// the first failing field's error and leaves later fields unread.
template <JsonValue J>
Result<void> DecodeJson(const J& j, Citation* out) {
  RETURN_IF_ERROR(ReadField(j, "path", &out->path));
  RETURN_IF_ERROR(ReadField(j, "line", &out->line));
  return Ok();
}

// The path key is written unconditionally, even when empty. The line key is dropped when it is
// zero.
void to_json(OrderedJson& j, const Citation& c) {
  // Resetting to an empty object discards whatever j held. This makes the key order exactly the
  // order of the assignments below.
  j = OrderedJson::object();
  j["path"] = c.path;
  PutOmitEmpty(j, "line", c.line);
}

// The non-zero defaults ("unset", -1) let the decoding tests tell a field that was left alone by
// an absent or null key from one that was overwritten.
struct Record {
  std::string name = "unset";
  int count = -1;
  std::int64_t big = 0;
  std::uint64_t ubig = 0;
  std::uint8_t small = 0;
  bool flag = false;
  double ratio = 0;
  float f32 = 0;
  std::vector<std::string> tags;
  std::map<std::string, std::string> labels;
  std::vector<Citation> citations;
  std::optional<Citation> child;
  // Holds an arbitrary JSON subtree as is. It is filled even when decoding from an OrderedJson.
  Json raw;
};

// Each field goes through ReadField. An absent or null key leaves the field as it was, except that
// null resets the optional child. Errors in nested records report a dotted path such as
// "child.line".
template <JsonValue J>
Result<void> DecodeJson(const J& j, Record* out) {
  RETURN_IF_ERROR(ReadField(j, "name", &out->name));
  RETURN_IF_ERROR(ReadField(j, "count", &out->count));
  RETURN_IF_ERROR(ReadField(j, "big", &out->big));
  RETURN_IF_ERROR(ReadField(j, "ubig", &out->ubig));
  RETURN_IF_ERROR(ReadField(j, "small", &out->small));
  RETURN_IF_ERROR(ReadField(j, "flag", &out->flag));
  RETURN_IF_ERROR(ReadField(j, "ratio", &out->ratio));
  RETURN_IF_ERROR(ReadField(j, "f32", &out->f32));
  RETURN_IF_ERROR(ReadField(j, "tags", &out->tags));
  RETURN_IF_ERROR(ReadField(j, "labels", &out->labels));
  RETURN_IF_ERROR(ReadField(j, "citations", &out->citations));
  RETURN_IF_ERROR(ReadField(j, "child", &out->child));
  RETURN_IF_ERROR(ReadField(j, "raw", &out->raw));
  return Ok();
}

// Only a subset is encoded: big, ubig, small and f32 are never written. The order of the calls
// fixes the key order in the output.
void to_json(OrderedJson& j, const Record& r) {
  j = OrderedJson::object();
  j["name"] = r.name;  // always written
  PutOmitEmpty(j, "count", r.count);
  PutOmitEmpty(j, "flag", r.flag);
  PutOmitEmpty(j, "ratio", r.ratio);
  PutOmitEmpty(j, "tags", r.tags);
  PutOmitEmpty(j, "labels", r.labels);
  PutOmitEmpty(j, "citations", r.citations);
  PutOmitEmpty(j, "child", r.child);
  PutOmitEmpty(j, "raw", r.raw);
}

// ---------------------------------------------------------------------------------------------
// Encoding

TEST(Marshal, EscapesStringsLikeGo) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  const Case kCases[] = {
      {"plain", "plain text", R"("plain text")"},
      {"empty", "", R"("")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"html characters", "<script>&", R"("\u003cscript\u003e\u0026")"},
      {"short escapes", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"other control bytes", std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"delete is not escaped", "\x7f", "\"\x7f\""},
      {"slash is not escaped", "a/b", R"("a/b")"},
      {"non-ascii verbatim", "\u00E9\u4E2D\U0001F600", "\"\u00E9\u4E2D\U0001F600\""},
      {"line and paragraph separators", "a\u2028b\u2029", R"("a\u2028b\u2029")"},
      {"invalid byte",
       "a\xff"
       "b",
       R"("a\ufffdb")"},
      {"truncated sequence, one per byte", "\xE2\x82", R"("\ufffd\ufffd")"},
      {"encoded surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"overlong slash", "\xC0\xAF", R"("\ufffd\ufffd")"},
      {"encoded replacement character stays", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Both value types must escape identically. The object built below checks that keys get the
    // same treatment, e.g. an input of "" gives {"":1}.
    EXPECT_EQ(Marshal(Json(c.input)), c.want);
    EXPECT_EQ(Marshal(OrderedJson(c.input)), c.want);
    // Keys are escaped the same way.
    Json object = {{c.input, 1}};
    EXPECT_EQ(Marshal(object), "{" + c.want + ":1}");
  }
}

// Integers print in full, including the int64 minimum and uint64 maximum. Floats print the
// shortest digits that read back exactly, in plain decimal from 1e-6 up to below 1e21 and in
// exponent form with a sign otherwise. So 1e20 prints 21 digits but 1e21 prints "1e+21", and 1e-6
// prints "0.000001" but 9.99e-7 prints "9.99e-7". NaN and infinity print as null.
TEST(Marshal, WritesNumbersInGoShortestForm) {
  struct Case {
    Json value;
    const char* want;
  };
  const Case kCases[] = {
      {0, "0"},
      {-5, "-5"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {0.0, "0"},
      {-0.0, "-0"},
      {3.0, "3"},
      {100.0, "100"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456.789, "123456.789"},
      {1e6, "1000000"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {1e21, "1e+21"},
      {-1.5e21, "-1.5e+21"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.000123, "0.000123"},
      {1e-6, "0.000001"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1.234e-10, "1.234e-10"},
      {5e-324, "5e-324"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    const std::string text = Marshal(c.value);
    EXPECT_EQ(text, c.want);
    // Only finite floats are reparsed, since null cannot read back as a number. Exact equality
    // shows the short form still identifies the same double, e.g. 0.1+0.2 needs all 17 digits.
    if (c.value.is_number_float() && std::isfinite(c.value.get<double>())) {
      Result<Json> back = Parse(text);
      ASSERT_THAT(back, IsOk());
      EXPECT_EQ(back->get<double>(), c.value.get<double>());  // reads back exactly
    }
  }
}

// Json orders keys by byte value, so "B" (0x42) precedes "a" (0x61) and the two-byte é follows all
// ASCII keys. Nested objects are sorted as well.
TEST(Marshal, SortsMapKeysAndKeepsRecordFieldOrder) {
  Json map_built;
  map_built["b"] = 1;
  map_built["a"] = Json{{"z", true}, {"y", nullptr}};
  map_built["B"] = "upper sorts first";
  map_built["\u00E9"] = 2;  // bytes C3 A9 sort after ASCII
  EXPECT_EQ(Marshal(map_built), R"({"B":"upper sorts first","a":{"y":null,"z":true},"b":1,")"
                                "\u00E9"
                                R"(":2})");

  // OrderedJson keeps assignment order at every level, including the nested object whose "second"
  // key was added first.
  OrderedJson record;
  record["zeta"] = 1;
  record["alpha"] = OrderedJson{{"second", 2}, {"first", 1}};
  record["mid"] = OrderedJson::array({3, "x", nullptr, false});
  EXPECT_EQ(Marshal(record),
            R"({"zeta":1,"alpha":{"second":2,"first":1},"mid":[3,"x",null,false]})");

  // Parsing into the ordered type keeps the document's order.
  Result<OrderedJson> parsed = ParseOrdered(R"({"z":1,"a":2,"m":3})");
  ASSERT_THAT(parsed, IsOk());
  EXPECT_EQ(Marshal(*parsed), R"({"z":1,"a":2,"m":3})");
  Result<OrderedJson> unmarshalled = Unmarshal<OrderedJson>(R"({"z":1,"a":2,"m":3})");
  ASSERT_THAT(unmarshalled, IsOk());
  EXPECT_EQ(Marshal(*unmarshalled), R"({"z":1,"a":2,"m":3})");
  Result<Json> sorted = Parse(R"({"z":1,"a":2,"m":3})");
  ASSERT_THAT(sorted, IsOk());
  EXPECT_EQ(Marshal(*sorted), R"({"a":2,"m":3,"z":1})");
}

// Binary data is written as padded standard base64. One byte gives two characters plus "==", two
// bytes give three plus "=", and four bytes give one full group "Zm9v" followed by a one-byte
// tail.
TEST(Marshal, BinaryValuesBecomeBase64Strings) {
  EXPECT_EQ(Marshal(Json::binary({})), R"("")");
  EXPECT_EQ(Marshal(Json::binary({'f'})), R"("Zg==")");
  EXPECT_EQ(Marshal(Json::binary({'f', 'o'})), R"("Zm8=")");
  EXPECT_EQ(Marshal(Json::binary({'f', 'o', 'o', 0xFF})), R"("Zm9v/w==")");
}

// Every line after the first starts with the prefix and then one indent per depth, and keys are
// followed by ": ". Empty arrays and objects stay on one line as [] and {}. A scalar or an empty
// top-level object prints with no prefix at all, since no new line is started.
TEST(MarshalIndent, LaysOutLikeGo) {
  Result<OrderedJson> v =
      ParseOrdered(R"({"a":[1,{"b":"<x>"}],"empty_list":[],"empty_object":{},"s":"t"})");
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(MarshalIndent(*v, "", "  "),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": \"\\u003cx\\u003e\"\n"
            "    }\n"
            "  ],\n"
            "  \"empty_list\": [],\n"
            "  \"empty_object\": {},\n"
            "  \"s\": \"t\"\n"
            "}");
  EXPECT_EQ(MarshalIndent(Json::array({1, 2}), "//", "\t"), "[\n//\t1,\n//\t2\n//]");
  EXPECT_EQ(MarshalIndent(Json("scalar"), ">>", "  "), R"("scalar")");
  EXPECT_EQ(MarshalIndent(Json::object(), ">>", "  "), "{}");
}

// With name and count blanked and the other fields at their defaults, only name survives, because
// it is written unconditionally.
TEST(PutOmitEmpty, LeavesOutGoEmptyValues) {
  Record empty;
  empty.name = "";
  empty.count = 0;
  EXPECT_EQ(Marshal(OrderedJson(empty)), R"({"name":""})");

  Record full;
  full.name = "n";
  full.count = 2;
  full.flag = true;
  full.ratio = 0.5;
  full.tags = {"t"};
  full.labels = {{"k", "v"}};
  full.citations = {{"a.md", 0}, {"b.md", 7}};
  full.child = Citation{"c.md", 1};
  full.raw = Json::object();  // a raw {} is a value, not an empty one
  EXPECT_EQ(Marshal(OrderedJson(full)),
            R"({"name":"n","count":2,"flag":true,"ratio":0.5,"tags":["t"],"labels":{"k":"v"},)"
            R"("citations":[{"path":"a.md"},{"path":"b.md","line":7}],)"
            R"("child":{"path":"c.md","line":1},"raw":{}})");

  struct Case {
    const char* name;
    bool empty;
  };
  // Empty means a zero number, false, an empty string or container, an absent optional, or a null
  // JSON value of either type.
  const Case kCases[] = {
      {"empty string", IsEmptyValue(std::string())},
      {"empty literal", IsEmptyValue("")},
      {"zero int", IsEmptyValue(0)},
      {"zero double", IsEmptyValue(0.0)},
      {"false", IsEmptyValue(false)},
      {"empty vector", IsEmptyValue(std::vector<int>{})},
      {"empty map", IsEmptyValue(std::map<std::string, int>{})},
      {"absent optional", IsEmptyValue(std::optional<int>{})},
      {"null json", IsEmptyValue(Json())},
      {"null ordered json", IsEmptyValue(OrderedJson())},
  };
  for (const Case& c : kCases) EXPECT_TRUE(c.empty) << c.name;
  // JSON values are empty only when null, so 0, "" and {} are all kept. An optional holding zero
  // and any record struct are also never empty.
  const Case kNotEmpty[] = {
      {"string", IsEmptyValue(std::string("x"))},
      {"negative", IsEmptyValue(-1)},
      {"true", IsEmptyValue(true)},
      {"vector", IsEmptyValue(std::vector<int>{0})},
      {"optional holding zero", IsEmptyValue(std::optional<int>(0))},
      {"json zero (a JSON-RPC id)", IsEmptyValue(Json(0))},
      {"json empty string", IsEmptyValue(Json(""))},
      {"json empty object", IsEmptyValue(Json::object())},
      {"record", IsEmptyValue(Citation{})},
  };
  for (const Case& c : kNotEmpty) EXPECT_FALSE(c.empty) << c.name;

  // References are written as what they point to, and left out when null.
  OrderedJson event = {{"type", "context"}};
  // A null shared_ptr and a null const char* are left out, as is the "" literal. A non-null
  // pointer is written as the object it points to, using that object's to_json.
  std::shared_ptr<const Citation> absent;
  PutOmitEmpty(event, "absent", absent);
  PutOmitEmpty(event, "context", std::make_shared<const Citation>(Citation{"s.md", 2}));
  const char* no_text = nullptr;
  PutOmitEmpty(event, "none", no_text);
  PutOmitEmpty(event, "blank", "");
  PutOmitEmpty(event, "text", "hi");
  EXPECT_EQ(Marshal(event), R"({"type":"context","context":{"path":"s.md","line":2},"text":"hi"})");

  // rpc starts as null, and the first put turns it into an object. The id 0 is kept because
  // Json(0) is not empty, while the empty method string and the null params are dropped.
  OrderedJson rpc;  // null becomes an object
  PutOmitEmpty(rpc, "id", Json(0));
  PutOmitEmpty(rpc, "method", std::string());
  PutOmitEmpty(rpc, "params", Json());
  PutOmitEmpty(rpc, "result", OrderedJson::object());
  EXPECT_EQ(Marshal(rpc), R"({"id":0,"result":{}})");
}

// ---------------------------------------------------------------------------------------------
// Decoding

TEST(ReadField, MatchesKeysWithoutCaseAndIgnoresUnknownKeys) {
  // Field names match keys without regard to case, and unknown keys are skipped. The labels map
  // keeps both "k" and "K" because map keys are data, not field names. A null array element
  // decodes to a default Citation. The integral 255.0 fits uint8, and the integer 2 is accepted
  // for a double.
  const std::string text = R"({
    "NAME": "folded", "Count": 3, "extra": {"deep": [1, 2]}, "Tags": ["a", "b"],
    "labels": {"k": "v", "K": "w"}, "citations": [{"PATH": "a.md", "Line": 4}, null],
    "child": {"path": "c.md"}, "raw": {"any": [true]}, "ratio": 2, "big": -9223372036854775808,
    "ubig": 18446744073709551615, "small": 255.0, "f32": 0.5, "unknown": null
  })";
  Result<Record> r = Unmarshal<Record>(text);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->name, "folded");
  EXPECT_EQ(r->count, 3);
  EXPECT_EQ(r->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->labels, (std::map<std::string, std::string>{{"K", "w"}, {"k", "v"}}));
  ASSERT_EQ(r->citations.size(), 2u);
  EXPECT_EQ(r->citations[0].path, "a.md");
  EXPECT_EQ(r->citations[0].line, 4);
  EXPECT_EQ(r->citations[1].path, "");  // null element: zero value
  ASSERT_TRUE(r->child.has_value());
  EXPECT_EQ(r->child->path, "c.md");
  EXPECT_EQ(Marshal(r->raw), R"({"any":[true]})");
  EXPECT_EQ(r->ratio, 2.0);
  EXPECT_EQ(r->big, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(r->ubig, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(r->small, 255);
  EXPECT_EQ(r->f32, 0.5f);

  // The ordered type decodes through the same readers, raw values crossing over.
  Result<OrderedJson> ordered = ParseOrdered(text);
  ASSERT_THAT(ordered, IsOk());
  Record from_ordered;
  // DecodeValue runs the same DecodeJson on the ordered value, and the Json raw field is filled
  // from the ordered subtree.
  ASSERT_THAT(DecodeValue(*ordered, &from_ordered), IsOk());
  EXPECT_EQ(from_ordered.name, "folded");
  EXPECT_EQ(Marshal(from_ordered.raw), R"({"any":[true]})");
}

// An exact key match wins over case-folded ones wherever it appears. A null scalar is left
// unchanged, but null clears the optional. Folding is Unicode-aware: the key spelled with the
// Kelvin sign U+212A still matches "kind".
TEST(ReadField, PrefersExactKeysAndLeavesAbsentOrNullFieldsAlone) {
  Result<Json> j = Parse(R"({"Name": "folded", "name": "exact", "NAME": "upper",
                            "count": null, "child": null, "\u212Aind": "kelvin"})");
  ASSERT_THAT(j, IsOk());
  Record r;
  r.child = Citation{"kept?", 1};
  ASSERT_THAT(DecodeValue(*j, &r), IsOk());
  EXPECT_EQ(r.name, "exact");
  EXPECT_EQ(r.count, -1);             // null leaves the field
  EXPECT_FALSE(r.child.has_value());  // but resets an optional, as Go does a pointer
  std::string kind;
  ASSERT_THAT(ReadField(*j, "kind", &kind), IsOk());
  EXPECT_EQ(kind, "kelvin");

  Result<OrderedJson> twice = ParseOrdered(R"({"Name": "first", "NAME": "second"})");
  ASSERT_THAT(twice, IsOk());
  // FindKey returns a pointer into the value, or nullptr when there is no match or the value is
  // not an object. Without an exact match, the last folded match in document order is returned.
  const OrderedJson* found = FindKey(*twice, "name");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->get<std::string>(), "second");  // no exact match: the last folded one
  EXPECT_EQ(FindKey(*j, "absent"), nullptr);
  EXPECT_EQ(FindKey(Json::array({1}), "0"), nullptr);
  EXPECT_EQ(FindKey(Json(), "x"), nullptr);

  // Decoding from a null value succeeds and changes nothing, so the "unset" default survives.
  Record untouched;
  ASSERT_THAT(DecodeValue(Json(), &untouched), IsOk());
  ASSERT_THAT(ReadField(Json(), "name", &untouched.name), IsOk());
  EXPECT_EQ(untouched.name, "unset");
}

TEST(ReadField, WrongTypesNameTheFieldAndTheExpectedType) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Messages follow the form: cannot unmarshal <kind> into field "<path>" of type <type name>. The
  // number text is added only when a number has the right kind but the wrong value, such as a
  // fraction or out of range. For example, 3e9 appears as 3000000000, and 9223372036854775808.0,
  // read as a double, appears in its shortest form 9223372036854776000. Element errors name the
  // container's field with the element type, nested records join names with dots, and a non-object
  // at the top level says "value of type object".
  const Case kCases[] = {
      {R"({"name": 5})", R"(json: cannot unmarshal number into field "name" of type string)"},
      {R"({"count": "3"})", R"(json: cannot unmarshal string into field "count" of type int)"},
      {R"({"count": 1.5})", R"(json: cannot unmarshal number 1.5 into field "count" of type int)"},
      {R"({"count": 3e9})",
       R"(json: cannot unmarshal number 3000000000 into field "count" of type int)"},
      {R"({"small": 256})",
       R"(json: cannot unmarshal number 256 into field "small" of type uint8)"},
      {R"({"small": -1})", R"(json: cannot unmarshal number -1 into field "small" of type uint8)"},
      {R"({"big": 9223372036854775808})",
       R"(json: cannot unmarshal number 9223372036854775808 into field "big" of type int64)"},
      {R"({"big": 9223372036854775808.0})",
       R"(json: cannot unmarshal number 9223372036854776000 into field "big" of type int64)"},
      {R"({"ubig": -1})", R"(json: cannot unmarshal number -1 into field "ubig" of type uint64)"},
      {R"({"flag": "true"})", R"(json: cannot unmarshal string into field "flag" of type bool)"},
      {R"({"ratio": [1]})", R"(json: cannot unmarshal array into field "ratio" of type float64)"},
      {R"({"f32": 1e300})",
       R"(json: cannot unmarshal number 1e+300 into field "f32" of type float32)"},
      {R"({"tags": "a"})", R"(json: cannot unmarshal string into field "tags" of type []string)"},
      {R"({"tags": ["a", 1]})",
       R"(json: cannot unmarshal number into field "tags" of type string)"},
      {R"({"labels": []})",
       R"(json: cannot unmarshal array into field "labels" of type map[string]string)"},
      {R"({"labels": {"k": false}})",
       R"(json: cannot unmarshal bool into field "labels" of type string)"},
      {R"({"citations": [{"path": "a"}, {"path": {}}]})",
       R"(json: cannot unmarshal object into field "citations.path" of type string)"},
      {R"({"citations": ["a.md"]})",
       R"(json: cannot unmarshal string into field "citations" of type object)"},
      {R"({"child": {"line": "7"}})",
       R"(json: cannot unmarshal string into field "child.line" of type int)"},
      {R"([{"name": "x"}])", R"(json: cannot unmarshal array into value of type object)"},
      {R"("record")", R"(json: cannot unmarshal string into value of type object)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    Result<Record> r = Unmarshal<Record>(c.text);
    EXPECT_THAT(r, ErrorIs(c.want));
  }

  Result<Record> r = Unmarshal<Record>(R"({"child": {"line": true}})");
  ASSERT_FALSE(r.ok());
  // Beyond the message text, the error carries a JsonTypeError with the got, want and path parts
  // separately, retrieved through As.
  const JsonTypeError* detail = r.error().As<JsonTypeError>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->got, "bool");
  EXPECT_EQ(detail->want, "int");
  EXPECT_EQ(detail->path, "child.line");

  // Top-level non-record targets work too, and an integral 2.0 is accepted as an int element.
  EXPECT_THAT(Unmarshal<int>(R"("7")"),
              ErrorIs("json: cannot unmarshal string into value of type int"));
  EXPECT_THAT(Unmarshal<std::vector<int>>("[1, 2.0, 3]"),
              testing_vesk::HasValue(std::vector<int>{1, 2, 3}));
}

TEST(Parse, BadInputIsAnErrorValueNeverAnException) {
  // One bracket more than kMaxJsonDepth, which the expected error below names as 1000 levels.
  const std::string deep(kMaxJsonDepth + 1, '[');
  // Each input must fail with an "invalid JSON" error from both parsers. The list covers
  // truncation, trailing commas and data, comments, single quotes, NaN, a raw control byte inside
  // a string, number overflow and excess nesting.
  const std::string kInputs[] = {
      "",
      "   ",
      "{",
      "[1,]",
      "tru",
      R"({"a" 1})",
      "1 2",
      R"("unterminated)",
      "[1e400]",
      "{\"a\":\"\x01\"}",
      R"("\x")",
      R"("\u12")",
      "'single'",
      "NaN",
      "[1] // comment",
      std::string("\0", 1),
      deep,
  };
  for (const std::string& input : kInputs) {
    SCOPED_TRACE(input.substr(0, 40));
    EXPECT_THAT(Parse(input), ErrorContains("invalid JSON"));
    EXPECT_THAT(ParseOrdered(input), ErrorContains("invalid JSON"));
  }
  // Syntax errors report line and column, where column 4 is just past "tru", and quote the text
  // last read.
  EXPECT_THAT(Parse("tru"), ErrorIs("invalid JSON at line 1, column 4: syntax error while "
                                    "parsing value - invalid literal; last read: 'tru'"));
  EXPECT_THAT(Parse("[1e400]"), ErrorIs("invalid JSON: number overflow parsing '1e400'"));
  EXPECT_THAT(Parse(deep), ErrorIs("invalid JSON: nesting deeper than 1000 levels"));
}

TEST(Parse, ReadsBadCharactersAsReplacementCharacters) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // the decoded string
  };
  const Case kCases[] = {
      {"invalid byte",
       "\"a\xff"
       "b\"",
       "a\uFFFDb"},
      {"truncated sequence", "\"\xE2\x82\"", "\uFFFD\uFFFD"},
      {"encoded surrogate", "\"\xED\xA0\x80\"", "\uFFFD\uFFFD\uFFFD"},
      {"valid pair", R"("\ud83d\ude00")", "\U0001F600"},
      {"lone high surrogate", R"("\ud800")", "\uFFFD"},
      {"high surrogate before a plain escape", R"("\ud800\u0041")", "\uFFFDA"},
      {"reversed pair", R"("\ude00\ud83d")", "\uFFFD\uFFFD"},
      {"upper-case hex", R"("x\uDBFFy")", "x\uFFFDy"},
      {"escaped backslash is not an escape", R"("\\ud800")", "\\ud800"},
      {"escaped quote before a surrogate", R"("\"\udc00")", "\"\uFFFD"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<Json> j = Parse(c.text);
    ASSERT_THAT(j, IsOk());
    EXPECT_EQ(j->get<std::string>(), c.want);
  }
  // Keys are sanitised the same way as values.
  Result<Json> key = Parse("{\"k\xff\": [\"\xC0\"]}");
  ASSERT_THAT(key, IsOk());
  EXPECT_EQ(Marshal(*key), "{\"k\uFFFD\":[\"\uFFFD\"]}");
  // A leading byte-order mark is skipped, and whitespace around the value is allowed.
  EXPECT_THAT(Parse("\xEF\xBB\xBF{}"), IsOk());  // byte-order mark
  EXPECT_THAT(Parse(" \t\r\n{\"a\":1}\n"), IsOk());
}

TEST(Parse, DeepNestingUpToTheLimitRoundTrips) {
  // Exactly kMaxJsonDepth levels is accepted, and this depth must also survive encoding, copying
  // and comparison.
  const std::string text = std::string(kMaxJsonDepth, '[') + "1" + std::string(kMaxJsonDepth, ']');
  Result<Json> j = Parse(text);
  ASSERT_THAT(j, IsOk());
  EXPECT_EQ(Marshal(*j), text);
  Json copy = *j;
  EXPECT_EQ(copy, *j);
  // Brackets inside strings do not count.
  const std::string quoted = "\"" + std::string(kMaxJsonDepth + 5, '[') + "\"";
  EXPECT_THAT(Parse(quoted), IsOk());
}

TEST(ParseLines, SkipsLinesThatAreNotJson) {
  // Each line is trimmed and parsed on its own, including the \r line and the last line without a
  // trailing newline. Blank or whitespace-only lines are neither values nor skips. "not json" and
  // "[1," count as the 2 skipped lines, since a value spanning lines is not joined.
  const std::string buffer =
      "{\"a\":1}\n"
      "\n"
      "not json\n"
      "  {\"a\":2}\r\n"
      "[1,\n"
      "   \t\n"
      "{\"b\":0,\"a\":3}";  // no final newline
  JsonLines<Json> lines = ParseLines(buffer);
  ASSERT_EQ(lines.values.size(), 3u);
  EXPECT_EQ(lines.skipped, 2u);
  EXPECT_EQ(lines.values[0]["a"], 1);
  EXPECT_EQ(lines.values[1]["a"], 2);
  EXPECT_EQ(Marshal(lines.values[2]), R"({"a":3,"b":0})");

  JsonLines<OrderedJson> ordered = ParseLinesOrdered(buffer);
  ASSERT_EQ(ordered.values.size(), 3u);
  EXPECT_EQ(ordered.skipped, 2u);
  // The ordered variant keeps "b" before "a", while the Json result sorted them.
  EXPECT_EQ(Marshal(ordered.values[2]), R"({"b":0,"a":3})");

  EXPECT_TRUE(ParseLines("").values.empty());
  // Empty lines are not counted as skipped, so a buffer of only newlines reports zero.
  EXPECT_EQ(ParseLines("\n\n").skipped, 0u);
}

TEST(Marshal, ParsedDocumentsRoundTrip) {
  const std::string kDocs[] = {
      R"({"a":[1,-2,3.5,1e-7,1e+21,true,false,null],"b":{"c":"\u003c\u0026\u003e"},"d":""})",
      R"(["\u00e9",  "\ud83d\ude00", "\u2028", 18446744073709551615, -9223372036854775808])",
      R"({"nested":{"deeper":{"deepest":[[],{},[{}]]}}})",
  };
  for (const std::string& doc : kDocs) {
    SCOPED_TRACE(doc);
    Result<Json> first = Parse(doc);
    ASSERT_THAT(first, IsOk());
    const std::string text = Marshal(*first);
    Result<Json> second = Parse(text);
    ASSERT_THAT(second, IsOk());
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(Marshal(*second), text);
    // Indented output with a prefix must reparse to the same value, which shows the prefix and
    // indent add only whitespace.
    Result<Json> indented = Parse(MarshalIndent(*first, "  ", "\t"));
    ASSERT_THAT(indented, IsOk());
    EXPECT_EQ(*indented, *first);
  }
}

}  // namespace
}  // namespace base
