// Types shared by the HTTP server and client: header lists and status texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base::http {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  // The first value of `name`, or nothing.
  std::optional<std::string> Get(std::string_view name) const;
  // The first value of `name`, or "".
  std::string GetOr(std::string_view name, std::string_view fallback = "") const;
  // Replaces every field called `name` with one field.
  void Set(std::string_view name, std::string_view value);
  // Adds a field, keeping existing ones of the same name.
  void Add(std::string_view name, std::string_view value);
  void Remove(std::string_view name);
  bool Has(std::string_view name) const { return Get(name).has_value(); }

  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// True when the two names are equal without regard to ASCII case.
bool EqualFold(std::string_view a, std::string_view b);

// The reason phrase of a status code ("Not Found"), or "" for an unknown code.
std::string_view StatusText(int code);

}  // namespace base::http
