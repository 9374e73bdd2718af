// Provider transport: key lookup, body finishing, the retrying POST with back-off, and the
// provider error with its redacted body.

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include "base/format.h"
#include "base/log.h"
#include "base/random.h"
#include "base/strings.h"
#include "quorvex/internal.h"
#include "quorvex/provider.h"

namespace quorvex {

namespace {

// These hosts are compared with the lower-cased, portless host from `SplitUrl`, so they must stay
// lower case and without a port to match.
constexpr std::string_view kOpenAIHost = "api.openai.com";
constexpr std::string_view kAnthropicHost = "api.anthropic.com";
constexpr std::string_view kOpenRouterHost = "openrouter.ai";

// Largest answer body read whole (complete responses and error bodies).
constexpr size_t kMaxAnswerBytes = size_t{64} << 20;

// The scheme and host (lower case, without port) of an absolute URL, or nothing.
struct UrlParts {
  std::string scheme;
  std::string host;
};

std::optional<UrlParts> SplitUrl(std::string_view url) {
  const size_t colon = url.find("://");
  // A URL without "://" or with an empty scheme gives nothing, so a scheme-less address such as
  // "host/v1" is rejected.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  UrlParts parts{.scheme = base::ToLowerASCII(url.substr(0, colon))};
  for (char ch : parts.scheme) {
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '-' && ch != '.') {
      return std::nullopt;
    }
  }
  std::string_view rest = url.substr(colon + 3);
  // The authority ends at the first path, query or fragment character.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // A bracketed IPv6 literal keeps its colons, and the host is what lies between the brackets:
  // "[::1]:8080" gives "::1".
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    parts.host = base::ToLowerASCII(rest.substr(1, close - 1));
    return parts;
  }
  // Otherwise the port is cut off at the first colon.
  rest = rest.substr(0, rest.find(':'));
  for (char ch : rest) {
    // A space or control character makes the URL invalid instead of ending up in the host.
    if (ch == ' ' || static_cast<unsigned char>(ch) < 0x20) return std::nullopt;
  }
  parts.host = base::ToLowerASCII(rest);
  return parts;
}

const RE2& RedactPattern() {
  // Built once and never destroyed. It matches one of the quoted keys user_id, account_id, org_id
  // or organization, then the colon with its spacing, then a value that is either a quoted string
  // (escapes allowed) or a bare token ending at a comma, brace or whitespace.
  static const RE2* const re = new RE2(
      R"re("(user_id|account_id|org_id|organization)"(\s*:\s*)("(?:[^"\\]|\\.)*"|[^,}\s]+))re");
  return *re;
}

bool BuiltinRetryable(int status) {
  switch (status) {
    // These statuses are retryable by default; `retryable_statuses` can only add to them.
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
    case 529:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string ProviderError::Text() const {
  // Example: status 500 with a 300-byte body shows its first 200 bytes followed by an ellipsis.
  if (body.empty()) return "LLM " + std::to_string(status);
  constexpr size_t kShown = 200;
  if (body.size() > kShown)
    return "LLM " + std::to_string(status) + ": " + body.substr(0, kShown) + "…";
  return "LLM " + std::to_string(status) + ": " + body;
}

base::Error MakeProviderError(ProviderError pe) {
  const int status = pe.status;
  // The whole ProviderError travels as the payload, while the message is its short text. The
  // status is attached on its own as well.
  return base::WithHttpStatus(base::Error(pe.Text()).WithPayload(std::move(pe)), status);
}

std::string RedactProviderBody(int status, std::string_view body) {
  // For authentication failures the body is dropped entirely.
  if (status == 401 || status == 403) return "";
  std::string text(base::TrimSpace(body));
  // Each match keeps the key and the separator (groups 1 and 2) and replaces only the value, so
  // "org_id": 42 becomes "org_id": "«redacted»".
  RE2::GlobalReplace(&text, RedactPattern(), R"("\1"\2"«redacted»")");
  return text;
}

std::string KeyEnvForBaseURL(std::string_view base_url) {
  std::optional<UrlParts> parts = SplitUrl(base_url);
  // Only https URLs map to a provider variable, so an http URL to a known host gets no key from
  // the environment.
  if (!parts || parts->scheme != "https") return "";
  const std::string& host = parts->host;
  if (host == kOpenAIHost) return "OPENAI_API_KEY";
  if (host == kAnthropicHost) return "ANTHROPIC_API_KEY";
  // Subdomains of the router host match too. The leading dot is required, so a host that merely
  // ends with the same letters does not match.
  if (host == kOpenRouterHost || host.ends_with("." + std::string(kOpenRouterHost))) {
    return "OPENROUTER_API_KEY";
  }
  return "";
}

namespace internal {

base::Result<std::string> ResolveKey(const ClientOptions& opts) {
  if (!opts.api_key.empty()) return opts.api_key;
  // An explicit variable name is used for any URL. Only when none is given is the variable chosen
  // from the base URL.
  std::string var = !opts.api_key_env.empty() ? opts.api_key_env : KeyEnvForBaseURL(opts.base_url);
  if (var.empty()) {
    return base::Error(
        "no API key: set APIKey or APIKeyEnv (provider env vars are only used for https://" +
        std::string(kOpenAIHost) + ", https://" + std::string(kAnthropicHost) + " and https://" +
        std::string(kOpenRouterHost) + ", never for " + base::Quote(opts.base_url) + ")");
  }
  const char* value = std::getenv(var.c_str());
  // A variable that is set but empty counts as missing.
  if (value == nullptr || *value == '\0') return base::Error("no API key: set APIKey or " + var);
  return std::string(value);
}

namespace {

// `value` carrying `cache_control` when it is a map (the body holds JSON values only, so no
// other value has a map form); anything else stays unmarked.
Json Marked(Json value, const Json& marker) {
  if (value.is_object()) value["cache_control"] = marker;
  return value;
}

// A text block holding `text`, marked.
Json MarkedText(Json text, const Json& marker) {
  return Json{{"type", "text"}, {"text", std::move(text)}, {"cache_control", marker}};
}

}  // namespace

Json MarkAnthropicCache(const PromptCacheOptions& cache, Json body) {
  if (!body.is_object()) return body;
  // Places up to three markers: on the last tool, the last system block and the last block of the
  // last message.
  Json marker{{"type", "ephemeral"}};
  if (cache.long_ttl) marker["ttl"] = "1h";
  if (body.contains("tools")) {
    Json& tools = body.at("tools");
    if (tools.is_array() && !tools.empty()) tools.back() = Marked(std::move(tools.back()), marker);
  }
  if (body.contains("system")) {
    Json& system = body.at("system");
    if (system.is_array() && !system.empty()) {
      system.back() = Marked(std::move(system.back()), marker);
    } else if (system.is_string() && !system.get_ref<const std::string&>().empty()) {
      // A non-empty system string is turned into a one-block array, because only a block can carry
      // the marker. An empty string is left as it is.
      system = Json::array({MarkedText(std::move(system), marker)});
    }
  }
  if (!body.contains("messages")) return body;
  Json& messages = body.at("messages");
  if (!messages.is_array() || messages.empty()) return body;
  Json& last = messages.back();
  // A last message without `content` is left unmarked.
  if (!last.is_object() || !last.contains("content")) return body;
  Json& content = last.at("content");
  if (content.is_array() && !content.empty()) {
    content.back() = Marked(std::move(content.back()), marker);
  } else if (content.is_string()) {
    // String content, even an empty one, becomes a one-block array carrying the marker.
    content = Json::array({MarkedText(std::move(content), marker)});
  }
  return body;
}

Json FinalizeBody(const ClientOptions& opts, Json body) {
  // The cache key is added only for the OpenAI style, and only when it is non-empty.
  if (opts.prompt_cache && opts.style == kStyleOpenAI && !opts.prompt_cache->key.empty()) {
    body["prompt_cache_key"] = opts.prompt_cache->key;
  }
  if (opts.prompt_cache && opts.style == kStyleAnthropic) {
    body = MarkAnthropicCache(*opts.prompt_cache, std::move(body));
  }
  if (opts.request_params.is_object()) {
    for (const auto& [key, value] : opts.request_params.items()) {
      // These keys are refused so that request params cannot replace the messages, tools or stream
      // flag the client built. Any other key overwrites the body's value.
      if (key == "messages" || key == "tools" || key == "stream") {
        base::Logf("[quorvex] requestParams key {} is not allowed — ignored (use BodyTransform)",
                   base::Quote(key));
        continue;
      }
      body[key] = value;
    }
  }
  if (opts.body_transform) {
    // The transform runs last and sees the finished body. Returning nothing keeps the body
    // unchanged.
    std::optional<Json> replaced = opts.body_transform(body);
    if (replaced) body = std::move(*replaced);
  }
  return body;
}

std::chrono::milliseconds Backoff(const ClientOptions& opts, int attempt,
                                  std::string_view retry_after) {
  std::string_view ra = base::TrimSpace(retry_after);
  // A Retry-After of up to ten digits is taken as seconds and used without jitter. Dates and other
  // forms fall through to exponential back-off.
  if (!ra.empty() && ra.size() <= 10 &&
      std::all_of(ra.begin(), ra.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    const int64_t seconds = std::stoll(std::string(ra));
    // Values of 2^31 seconds or more are ignored, and the computed delay is used instead.
    if (seconds < (int64_t{1} << 31)) return std::chrono::seconds(seconds);
  }
  // Example with base 500: attempt 0 waits 500 ms and attempt 3 waits 4000 ms, each plus
  // `RandomInt(100)` ms of jitter.
  const int64_t base_ms = opts.retry_base_ms < 1 ? 500 : opts.retry_base_ms;
  const int shift = std::clamp(attempt, 0, 30);
  // The shift is clamped to 30 and the product capped at 2^40 ms, so the delay stays bounded even
  // for large attempt counts.
  const int64_t delay = std::min<int64_t>(base_ms << shift, int64_t{1} << 40);
  return std::chrono::milliseconds(delay + base::RandomInt(100));
}

base::Result<base::http::Response> LlmFetch(const base::Context& ctx, const ClientCore& c,
                                            const std::string& url,
                                            const base::http::Headers& call_headers,
                                            std::string body) {
  const ClientOptions& opts = c.opts;
  // -1 turns retries off, and 0 or any other negative value means 2, so by default there are up to
  // three attempts.
  const int retries = opts.retries == -1 ? 0 : (opts.retries <= 0 ? 2 : opts.retries);
  std::optional<UrlParts> parts = SplitUrl(url);
  // Only absolute http or https URLs with a non-empty host are sent.
  if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty()) {
    return base::Error("quorvex: cannot build a request for " + base::Quote(url));
  }
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.Set("Content-Type", "application/json");
  for (const auto& [name, value] : call_headers.Fields()) req.headers.Set(name, value);
  for (const auto& [name, value] : opts.headers) req.headers.Set(name, value);
  req.body = std::move(body);

  // A set `on_error` replaces the built-in decision. Any answer other than `kTierFail` retries,
  // even for a status that is not retryable.
  auto decide = [&](const ErrorInfo& info) {
    if (opts.on_error) return opts.on_error(info) != kTierFail;
    return info.retryable;
  };
  for (int attempt = 0;; ++attempt) {
    // `last` becomes true at attempt `retries`, so `retries` counts the extra attempts after the
    // first.
    const bool last = attempt >= retries;
    std::string retry_after;
    {
      base::Result<base::http::Response> resp = c.http->RoundTrip(ctx, req);
      if (!resp.ok()) {
        // When the context has an error, that error is returned instead of the transport's, and
        // there is no retry.
        if (auto err = ctx.Err()) return *err;
        const bool retry =
            decide({.err = resp.error(), .status = 0, .attempt = attempt, .retryable = true});
        if (!retry || last) return std::move(resp).error();
      } else {
        const int status = resp->status;
        // Any status below 300 counts as success here; `PostJSON` then narrows this to 2xx.
        if (status < 300) return resp;
        const bool retryable =
            BuiltinRetryable(status) ||
            std::find(opts.retryable_statuses.begin(), opts.retryable_statuses.end(), status) !=
                opts.retryable_statuses.end();
        const bool retry = decide({.status = status, .attempt = attempt, .retryable = retryable});
        // When no retry follows, the failing response itself is returned, not an error, so the
        // caller can read its body.
        if (!retry || last) return resp;
        // Only an HTTP answer carries Retry-After. After a transport failure it stays empty and
        // the computed back-off applies.
        retry_after = resp->headers.GetOr("Retry-After");
      }
    }  // the failed answer is released before the wait
    // A failing sleep ends the loop with the sleep's error.
    RETURN_IF_ERROR(ctx.Sleep(Backoff(opts, attempt, retry_after)));
  }
}

base::Error ReadFailure(const base::Context& ctx, base::http::Response& resp) {
  // A body that cannot be read whole still gives the status; what arrived is kept.
  base::Result<std::string> body = resp.ReadUpTo(ctx, kMaxAnswerBytes);
  // The body is dropped after reading; only the redacted text goes into the error.
  resp.body.reset();
  return MakeProviderError({.status = resp.status,
                            .body = RedactProviderBody(resp.status, body.value_or("")),
                            .retry_after = resp.headers.GetOr("Retry-After")});
}

base::Result<std::string> PostJSON(const base::Context& ctx, const ClientCore& c,
                                   const std::string& url, const base::http::Headers& call_headers,
                                   std::string body) {
  ASSIGN_OR_RETURN(base::http::Response resp, LlmFetch(ctx, c, url, call_headers, std::move(body)));
  // A 1xx or 3xx status passed on by `LlmFetch` is also treated as a failure here.
  if (resp.status < 200 || resp.status > 299) return ReadFailure(ctx, resp);
  // A success body is read with the same 64 MiB cap that applies to error bodies.
  return resp.ReadAll(ctx, kMaxAnswerBytes);
}

}  // namespace internal
}  // namespace quorvex
