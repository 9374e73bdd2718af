// The JSON codec: nlohmann-json values written and read by the rules Go's encoding/json
// follows, since peers and stored files expect exactly that.
//
// `Json` holds map-built objects (keys come out sorted); `OrderedJson` holds records, whose
// hand-written `to_json(OrderedJson&, const T&)` puts the keys in field order. Encoding is
// compact, escapes `<`, `>`, `&`, U+2028 and U+2029, writes invalid UTF-8 as U+FFFD and floating
// numbers in Go's shortest form; it never fails. Decoding never throws: errors are values.
//
// Records are decoded by hand with the field readers below, which match keys without regard to
// case and ignore unknown keys:
//
//   Result<void> DecodeJson(const Json& j, Citation* out) {          // found by ADL
//     RETURN_IF_ERROR(ReadField(j, "path", &out->path));
//     RETURN_IF_ERROR(ReadField(j, "line", &out->line));
//     return Ok();
//   }
//   void to_json(OrderedJson& j, const Citation& c) {                // nlohmann's hook
//     j = OrderedJson::object();
//     j["path"] = c.path;
//     PutOmitEmpty(j, "line", c.line);
//   }
//   ASSIGN_OR_RETURN(Citation c, Unmarshal<Citation>(text));
//   std::string text = Marshal(OrderedJson(c));
#pragma once

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Either of the two value types.
template <typename J>
concept JsonValue = std::is_same_v<J, Json> || std::is_same_v<J, OrderedJson>;

// ---------------------------------------------------------------------------------------------
// Encoding

// Compact text as Go's json.Marshal writes it: no spaces; inside strings `"` and `\` escaped,
// \b \f \n \r \t short, other control bytes, `<`, `>`, `&`, U+2028 and U+2029 as \u00XX/\u20XX,
// each invalid UTF-8 byte as \ufffd, everything else verbatim. Integers are written as
// integers; floating values in the shortest form that reads back exactly, in plain notation
// for magnitudes in [1e-6, 1e21) and otherwise as 1e-7 or 1.5e+21; integral floating values
// have no fraction (3.0 is written 3). NaN and infinities, which JSON cannot hold, are written
// as null; a binary value as a base64 string.
std::string Marshal(const Json& v);
std::string Marshal(const OrderedJson& v);

// As Marshal, laid out like Go's json.MarshalIndent: every element or member on its own line,
// starting with `prefix` followed by one `indent` per level of nesting, `": "` after keys,
// empty arrays and objects as [] and {}. The first line carries no prefix and there is no
// final newline.
std::string MarshalIndent(const Json& v, std::string_view prefix, std::string_view indent);
std::string MarshalIndent(const OrderedJson& v, std::string_view prefix, std::string_view indent);

// ---------------------------------------------------------------------------------------------
// Decoding

// Arrays and objects nested deeper than this are refused. (Go allows 10000 levels; nlohmann
// values are copied, compared and destroyed recursively, so we stop where any thread stack
// still has ample room.)
inline constexpr size_t kMaxJsonDepth = 1000;

// Parses one JSON value; surrounding white space is allowed, anything else after the value is
// an error. Fails with "invalid JSON ..." naming the position and what was wrong.
//
// Tolerant like Go's decoder: each invalid UTF-8 byte reads as U+FFFD, and a \u escape of a
// surrogate that is not part of a valid pair reads as U+FFFD, so one bad character never
// loses a whole record. A leading UTF-8 byte-order mark is skipped.
Result<Json> Parse(std::string_view text);
Result<OrderedJson> ParseOrdered(std::string_view text);

// The values of a JSON Lines buffer, in order. Lines are separated by "\n" (a trailing "\r" is
// white space); blank lines are passed over, and lines that do not parse are passed over and
// counted in `skipped`.
template <typename J>
struct JsonLines {
  std::vector<J> values;
  size_t skipped = 0;
};
JsonLines<Json> ParseLines(std::string_view buffer);
JsonLines<OrderedJson> ParseLinesOrdered(std::string_view buffer);

// The member of `object` called `key`: an exact match if there is one, else a member whose key
// equals `key` under Unicode case folding (the last such member in the object's order). Null
// when there is none or `object` is not an object. The pointer lives as long as `object`.
const Json* FindKey(const Json& object, std::string_view key);
const OrderedJson* FindKey(const OrderedJson& object, std::string_view key);

// Payload of the errors DecodeValue and ReadField give for a value of the wrong type or out of
// range. Their text is
//   json: cannot unmarshal <got> into field "<path>" of type <want>
// or, for the value itself (empty path), "... into value of type <want>". `got` is the JSON
// kind (string, number, bool, array, object), with the literal for numbers out of range;
// `path` names the keys from the outer record inwards, joined by dots.
struct JsonTypeError {
  std::string got;
  std::string want;
  std::string path;

  std::string Text() const;
};

// Decodes `v` into `*out` with Go's rules:
//  - null leaves *out unchanged (a std::optional is reset);
//  - std::string, bool, integers (range-checked; integral floating values accepted), double,
//    float, std::vector<T> (replaced), std::map<std::string, T> (members added), std::optional<T>,
//    Json/OrderedJson (copied raw);
//  - any other type through a `Result<void> DecodeJson(const J&, T*)` found by argument-dependent
//    lookup (records).
// A value of the wrong kind gives a JsonTypeError; on error *out may be partly filled.
template <JsonValue J, typename T>
Result<void> DecodeValue(const J& v, T* out);

// Decodes the member `key` of the record `obj` (found with FindKey) into `*out` with
// DecodeValue. An absent key or a null `obj` leave *out unchanged, and so does a null value
// (except that it resets a std::optional); an `obj` that is not an object is an error (a record
// was expected). Type errors name the key, prefixed to any inner path.
template <JsonValue J, typename T>
Result<void> ReadField(const J& obj, std::string_view key, T* out);

// Parses `text` and decodes it into a value-initialised T. Objects inside are read as `Json`
// (so raw members come out with sorted keys, as Go's untyped maps do); Unmarshal<OrderedJson>
// keeps the document's order.
template <typename T>
Result<T> Unmarshal(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Encoding helpers

// Go's omitempty test: "", 0, false, an empty container, an empty std::optional, a null
// pointer or smart pointer, and a null Json are empty. A Json value counts as empty only when null,
// as Go's interface and raw values do (so a JSON-RPC id of 0 or a result of {} is still written);
// use std::map or std::vector members for maps and lists that should vanish when empty. Records are
// never empty.
template <typename T>
bool IsEmptyValue(const T& value);

// Sets obj[key] = value unless IsEmptyValue(value); a std::optional or pointer is written as
// the value it holds.
// `obj` must be an object or null (null becomes an object); otherwise nothing is written.
template <JsonValue J, typename T>
void PutOmitEmpty(J& obj, std::string_view key, const T& value);

// ---------------------------------------------------------------------------------------------
// Implementation of the templates above.

namespace json_internal {

template <typename T>
struct IsVector : std::false_type {};
template <typename E, typename A>
struct IsVector<std::vector<E, A>> : std::true_type {};

template <typename T>
struct IsStringMap : std::false_type {};
template <typename E, typename C, typename A>
struct IsStringMap<std::map<std::string, E, C, A>> : std::true_type {};

template <typename T>
struct IsOptional : std::false_type {};
template <typename E>
struct IsOptional<std::optional<E>> : std::true_type {};

template <typename T>
struct IsSmartPointer : std::false_type {};
template <typename E>
struct IsSmartPointer<std::shared_ptr<E>> : std::true_type {};
template <typename E, typename D>
struct IsSmartPointer<std::unique_ptr<E, D>> : std::true_type {};

template <typename T>
inline constexpr bool kIsStringLike = std::is_convertible_v<const T&, std::string_view>;

// std::optional, smart pointers and pointers other than C strings: empty when they hold
// nothing, written as what they point to.
template <typename T>
inline constexpr bool kIsPointerLike = IsOptional<T>::value || IsSmartPointer<T>::value ||
                                       (std::is_pointer_v<T> && !kIsStringLike<T>);

template <typename T>
inline constexpr bool kIsJson = std::is_same_v<T, Json> || std::is_same_v<T, OrderedJson>;

template <typename T>
inline constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// The type's name in errors, Go-style: int, int64, uint8, float64, []string, map[string]int.
template <typename T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, int>) {
    return "int";
  } else if constexpr (kIsInteger<T>) {
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_floating_point_v<T>) {
    return sizeof(T) == 4 ? "float32" : "float64";
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (IsStringMap<T>::value) {
    return "map[string]" + TypeName<typename T::mapped_type>();
  } else if constexpr (IsOptional<T>::value) {
    return TypeName<typename T::value_type>();
  } else if constexpr (kIsJson<T>) {
    return "json";
  } else {
    return "object";
  }
}

// The kind of `v` as errors name it: string, number, bool, array, object.
std::string KindName(const Json& v);
std::string KindName(const OrderedJson& v);

Error TypeError(std::string got, std::string want);
// `err` with `key` prefixed to its JsonTypeError path; other errors are returned unchanged.
Error PrefixPath(const Error& err, std::string_view key);

template <typename T>
Result<void> NumberToInteger(const auto& v, T* out) {
  auto out_of_range = [&] { return TypeError("number " + Marshal(v), TypeName<T>()); };
  if (v.is_number_unsigned()) {
    const auto u = v.template get<std::uint64_t>();
    if (!std::in_range<T>(u)) return out_of_range();
    *out = static_cast<T>(u);
    return Ok();
  }
  if (v.is_number_integer()) {
    const auto i = v.template get<std::int64_t>();
    if (!std::in_range<T>(i)) return out_of_range();
    *out = static_cast<T>(i);
    return Ok();
  }
  // A floating value must be integral and inside T's range: [-2^digits, 2^digits) for signed
  // types, [0, 2^digits) for unsigned ones (2^63 itself is outside int64).
  const double d = v.template get<double>();
  const double upper = std::ldexp(1.0, std::numeric_limits<T>::digits);
  const double lower = std::is_signed_v<T> ? -upper : 0.0;
  if (!(d == std::trunc(d) && d >= lower && d < upper)) return out_of_range();
  *out = static_cast<T>(d);
  return Ok();
}

}  // namespace json_internal

template <JsonValue J, typename T>
Result<void> DecodeValue(const J& v, T* out) {
  using json_internal::TypeError;
  using json_internal::TypeName;
  if constexpr (json_internal::IsOptional<T>::value) {
    if (v.is_null()) {
      out->reset();
      return Ok();
    }
    if (!out->has_value()) out->emplace();
    return DecodeValue(v, &**out);
  } else {
    if (v.is_null()) return Ok();
    if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return TypeError(json_internal::KindName(v), "string");
      *out = v.template get_ref<const std::string&>();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_boolean()) return TypeError(json_internal::KindName(v), "bool");
      *out = v.template get<bool>();
    } else if constexpr (json_internal::kIsInteger<T>) {
      if (!v.is_number()) return TypeError(json_internal::KindName(v), TypeName<T>());
      return json_internal::NumberToInteger(v, out);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!v.is_number()) return TypeError(json_internal::KindName(v), TypeName<T>());
      const double d = v.template get<double>();
      if (std::isfinite(d) && !std::isfinite(static_cast<T>(d))) {
        return TypeError("number " + Marshal(v), TypeName<T>());
      }
      *out = static_cast<T>(d);
    } else if constexpr (json_internal::kIsJson<T>) {
      *out = T(v);
    } else if constexpr (json_internal::IsVector<T>::value) {
      if (!v.is_array()) return TypeError(json_internal::KindName(v), TypeName<T>());
      T list(v.size());
      for (size_t i = 0; i < v.size(); ++i) RETURN_IF_ERROR(DecodeValue(v[i], &list[i]));
      *out = std::move(list);
    } else if constexpr (json_internal::IsStringMap<T>::value) {
      if (!v.is_object()) return TypeError(json_internal::KindName(v), TypeName<T>());
      for (const auto& [key, item] : v.items()) {
        typename T::mapped_type element{};
        RETURN_IF_ERROR(DecodeValue(item, &element));
        (*out)[key] = std::move(element);
      }
    } else {
      return DecodeJson(v, out);
    }
    return Ok();
  }
}

template <JsonValue J, typename T>
Result<void> ReadField(const J& obj, std::string_view key, T* out) {
  if (obj.is_null()) return Ok();
  if (!obj.is_object()) return json_internal::TypeError(json_internal::KindName(obj), "object");
  const J* v = FindKey(obj, key);
  if (v == nullptr) return Ok();
  Result<void> r = DecodeValue(*v, out);
  if (!r.ok()) return json_internal::PrefixPath(r.error(), key);
  return Ok();
}

template <typename T>
Result<T> Unmarshal(std::string_view text) {
  if constexpr (std::is_same_v<T, OrderedJson>) return ParseOrdered(text);
  ASSIGN_OR_RETURN(Json v, Parse(text));
  T out{};
  RETURN_IF_ERROR(DecodeValue(v, &out));
  return out;
}

template <typename T>
bool IsEmptyValue(const T& value) {
  if constexpr (json_internal::kIsJson<T>) {
    return value.is_null() || value.is_discarded();
  } else if constexpr (json_internal::kIsPointerLike<T>) {
    return !value;
  } else if constexpr (std::is_same_v<T, bool>) {
    return !value;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return value == 0;
  } else if constexpr (std::is_pointer_v<T>) {  // a C string
    return value == nullptr || *value == '\0';
  } else if constexpr (json_internal::kIsStringLike<T>) {
    return std::string_view(value).empty();
  } else if constexpr (requires { value.empty(); }) {
    return value.empty();
  } else {
    return false;
  }
}

template <JsonValue J, typename T>
void PutOmitEmpty(J& obj, std::string_view key, const T& value) {
  if (IsEmptyValue(value)) return;
  if (obj.is_null()) obj = J::object();
  if (!obj.is_object()) return;
  if constexpr (json_internal::kIsPointerLike<T>) {
    obj[std::string(key)] = *value;
  } else if constexpr (json_internal::kIsStringLike<T>) {
    obj[std::string(key)] = std::string(std::string_view(value));
  } else {
    obj[std::string(key)] = value;
  }
}

}  // namespace base
