// Pieces of the wire protocols that both dialects read the same way: usage numbers, tool-call
// arguments and error reports inside successful answers.

#include <cmath>
#include <limits>

#include "base/json.h"
#include "base/strings.h"
#include "quorvex/internal.h"

namespace quorvex::internal {

// Reads a count leniently: a missing or non-numeric key gives 0, a signed integer comes back
// unchanged, and an unsigned one above the int64 maximum is capped at that maximum.
int64_t UsageNumber(const Json& obj, std::string_view key) {
  const Json* v = base::FindKey(obj, key);
  if (v == nullptr || !v->is_number()) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(u);
  }
  // A fractional value is truncated toward zero, e.g. 12.9 gives 12 and -3.7 gives -3; a magnitude
  // of 9.2e18 or more, and NaN (which fails the comparison), give 0 rather than an out-of-range
  // cast.
  const double d = std::trunc(v->get<double>());
  if (!(std::fabs(d) < 9.2e18)) return 0;
  return static_cast<int64_t>(d);
}

// Blank text, unparseable text and JSON that is not an object all give an empty object, so the
// caller always gets an object.
Json ParseArgs(std::string_view text) {
  if (base::TrimSpace(text).empty()) return Json::object();
  base::Result<Json> v = base::Parse(text);
  if (!v.ok() || !v->is_object()) return Json::object();
  return std::move(v).value();
}

// No "error" key, or a null one, means success; otherwise the error value is marshaled and
// redacted as a status-200 body.
std::optional<base::Error> ErrorInBody(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  const Json* err = base::FindKey(body, "error");
  if (err == nullptr || err->is_null()) return std::nullopt;
  return base::Error("quorvex: provider answered with an error: " +
                     RedactProviderBody(200, base::Marshal(*err)));
}

}  // namespace quorvex::internal
