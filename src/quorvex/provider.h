// What the model client tells its callers about the provider side of a request: the error of a
// request answered with a failing status, the record a retry policy decides on, and the
// redaction of provider bodies that may name accounts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvex {

// A model request answered with a non-2xx status after all retries; the payload of the error
// (find it with `err.As<ProviderError>()`). The error's text is "LLM <status>: <body>", or
// "LLM <status>" for an empty body, with a body over 200 bytes cut to 200 bytes and "…".
struct ProviderError {
  int status = 0;
  std::string body;         // redacted (see RedactProviderBody); empty for 401 and 403
  std::string retry_after;  // the raw Retry-After header of that answer, possibly empty

  std::string Text() const;
};

// A `ProviderError` as an error value (carrying also the HTTP status).
base::Error MakeProviderError(ProviderError pe);

// One failed attempt, as the retry policy (`ClientOptions::on_error`) sees it.
struct ErrorInfo {
  std::optional<base::Error> err;  // the transport error; absent for a failing status
  int status = 0;                  // the HTTP status; 0 for a transport error
  int attempt = 0;                 // from 0
  bool retryable = false;          // the library's own opinion
};

// The retry policy's answer: "retry" or "fail"; anything but "fail" means retry.
using Tier = std::string;
inline constexpr std::string_view kTierRetry = "retry";
inline constexpr std::string_view kTierFail = "fail";

// `body` cleaned for logs and errors: empty for status 401 and 403 (such bodies can echo
// credentials); otherwise trimmed, with the value of every JSON member named "user_id",
// "account_id", "org_id" or "organization" (a quoted string or a bare token) replaced by
// "«redacted»" in quotes, and everything else unchanged.
std::string RedactProviderBody(int status, std::string_view body);

// The provider key variable that may be read for `base_url`: OPENAI_API_KEY, ANTHROPIC_API_KEY
// or OPENROUTER_API_KEY for the https address of the matching public API host (OpenRouter's
// subdomains included), "" for every other address.
std::string KeyEnvForBaseURL(std::string_view base_url);

}  // namespace quorvex
