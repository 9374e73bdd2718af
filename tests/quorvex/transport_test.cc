// Provider transport: key lookup, body finishing, retries with back-off, provider errors and
// their redaction, against a scripted provider on a loopback port.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quorvex/client.h"
#include "quorvex/fake_provider.h"
#include "quorvex/internal.h"
#include "quorvex/provider.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/matchers.h"
#include "testing/scoped_env.h"

namespace quorvex {
namespace {

using testing_quorvex::FakeProvider;
using testing_quorvex::JsonReply;
using testing_quorvex::Reply;
using testing_quorvex::TextCompletion;
using testing_vesk::ErrorIs;
using testing_vesk::Eventually;
using testing_vesk::IsOk;
using testing_vesk::LogCapture;

// The host must be one of the provider hosts or, as eu.openrouter.ai shows, a subdomain of one,
// over https. Scheme and host match in any case, and an explicit :443 or userinfo is tolerated.
// Plain http, lookalike prefixes or suffixes, loopback IPs, schemeless and empty URLs all map to
// no variable.
TEST(KeyEnvForBaseURL, ChoosesOnlyTheProvidersOwnHttpsHosts) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case kCases[] = {
      {"https://api.openai.com/v1", "OPENAI_API_KEY"},
      {"HTTPS://API.OpenAI.com:443/v1", "OPENAI_API_KEY"},
      {"https://api.anthropic.com", "ANTHROPIC_API_KEY"},
      {"https://openrouter.ai/api/v1", "OPENROUTER_API_KEY"},
      {"https://eu.openrouter.ai/api/v1", "OPENROUTER_API_KEY"},
      {"https://user@openrouter.ai/api/v1", "OPENROUTER_API_KEY"},
      {"http://api.openai.com/v1", ""},
      {"https://evilopenrouter.ai/v1", ""},
      {"https://openrouter.ai.evil.com/v1", ""},
      {"https://api.openai.com.evil.com/v1", ""},
      {"http://127.0.0.1:8080/v1", ""},
      {"api.openai.com/v1", ""},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    // An empty want means no provider variable may be read for that URL.
    EXPECT_EQ(KeyEnvForBaseURL(c.url), c.want);
  }
}

// Precedence is api_key first, then the variable named by api_key_env, then the provider variable
// chosen from base_url; each later case drops the option that won before.
TEST(ResolveKey, OptionThenNamedVariableThenProviderVariable) {
  testing_vesk::ScopedEnv env("QUORVEX_TEST_KEY", "from-named");
  env.Set("OPENROUTER_API_KEY", "from-provider");
  EXPECT_THAT(internal::ResolveKey({.base_url = "https://openrouter.ai/api/v1",
                                    .api_key = "direct",
                                    .api_key_env = "QUORVEX_TEST_KEY"}),
              testing_vesk::HasValue(std::string("direct")));
  EXPECT_THAT(internal::ResolveKey(
                  {.base_url = "https://openrouter.ai/api/v1", .api_key_env = "QUORVEX_TEST_KEY"}),
              testing_vesk::HasValue(std::string("from-named")));
  EXPECT_THAT(internal::ResolveKey({.base_url = "https://openrouter.ai/api/v1"}),
              testing_vesk::HasValue(std::string("from-provider")));
  // A provider's key never goes to another host.
  EXPECT_THAT(internal::ResolveKey({.base_url = "http://openrouter.ai/api/v1"}),
              ErrorIs("no API key: set APIKey or APIKeyEnv (provider env vars are only used for "
                      "https://api.openai.com, https://api.anthropic.com and https://openrouter.ai,"
                      " never for \"http://openrouter.ai/api/v1\")"));
  // A provider variable set to the empty string counts as unset, so the error names the variable
  // instead of using an empty key.
  env.Set("OPENROUTER_API_KEY", "");
  EXPECT_THAT(internal::ResolveKey({.base_url = "https://openrouter.ai/api/v1"}),
              ErrorIs("no API key: set APIKey or OPENROUTER_API_KEY"));
}

// Values of user_id, org_id, organization and account_id become the quoted «redacted» whatever
// their JSON type. This covers strings with escaped quotes, numbers and null. Keys match only
// whole, so my_user_id is kept. Other text and spacing around colons is kept, but the body's outer
// whitespace is trimmed.
TEST(RedactProviderBody, ReplacesAccountValuesOnly) {
  EXPECT_EQ(RedactProviderBody(
                400, R"(  {"error":{"message":"x, y"},"user_id":"u-\"1\"","org_id": 42, "n":1} )"),
            R"({"error":{"message":"x, y"},"user_id":"«redacted»","org_id": "«redacted»", "n":1})");
  EXPECT_EQ(RedactProviderBody(500, R"({"organization" :  "acme"})"),
            R"({"organization" :  "«redacted»"})");
  EXPECT_EQ(RedactProviderBody(500, R"({"account_id":null})"), R"({"account_id":"«redacted»"})");
  EXPECT_EQ(RedactProviderBody(500, R"({"my_user_id":"keep"})"), R"({"my_user_id":"keep"})");
  // For 401 and 403 the whole body is dropped, not just account values.
  EXPECT_EQ(RedactProviderBody(401, "key sk-123 is invalid"), "");
  EXPECT_EQ(RedactProviderBody(403, "forbidden"), "");
}

// Text is "LLM <status>" alone when the body is empty, otherwise status, colon and body. A body
// over 200 characters is cut to 200 plus an ellipsis: 300 x's give 200 x's and "…".
TEST(ProviderError, TextCutsLongBodies) {
  EXPECT_EQ(ProviderError{.status = 401}.Text(), "LLM 401");
  EXPECT_EQ((ProviderError{.status = 400, .body = "bad"}.Text()), "LLM 400: bad");
  const std::string body(300, 'x');
  EXPECT_EQ((ProviderError{.status = 500, .body = body}.Text()),
            "LLM 500: " + std::string(200, 'x') + "…");
  // Only Text cuts the body; the ProviderError payload keeps all 300 characters, and HttpStatusOf
  // reads its status.
  base::Error err = MakeProviderError({.status = 503, .body = body});
  ASSERT_NE(err.As<ProviderError>(), nullptr);
  EXPECT_EQ(err.As<ProviderError>()->body, body);
  EXPECT_EQ(base::HttpStatusOf(err), 503);
}

TEST(Backoff, RetryAfterSecondsOrExponentialWithJitter) {
  const ClientOptions defaults;
  using std::chrono::milliseconds;
  // A numeric Retry-After, trimmed of spaces, is used as whole seconds whatever the attempt:
  // attempt 3 with " 7 " still waits 7000 ms.
  EXPECT_EQ(internal::Backoff(defaults, 0, "2"), milliseconds(2000));
  EXPECT_EQ(internal::Backoff(defaults, 3, " 7 "), milliseconds(7000));
  struct Case {
    const char* name;
    ClientOptions opts;
    int attempt;
    const char* retry_after;
    int64_t low;
  };
  // Without a usable Retry-After the wait is base times 2^attempt plus up to 99 ms of jitter. With
  // the default base of 500, attempt 0 gives 500–599 and attempt 1 gives 1000–1099; with base 10,
  // attempt 2 gives 40–139. HTTP-date, values past int32 range and negative values fall back to
  // this formula.
  const Case kCases[] = {
      {"no header", defaults, 0, "", 500},
      {"second retry", defaults, 1, "", 1000},
      {"date form", defaults, 0, "Wed, 21 Oct 2015 07:28:00 GMT", 500},
      {"too large", defaults, 0, "2147483648", 500},
      {"negative", defaults, 0, "-1", 500},
      {"custom base", ClientOptions{.retry_base_ms = 10}, 2, "", 40},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const int64_t got = internal::Backoff(c.opts, c.attempt, c.retry_after).count();
    EXPECT_GE(got, c.low);
    EXPECT_LE(got, c.low + 99);
  }
}

// The fixture points each client at a scripted provider on loopback with a 1 ms retry base, so
// back-offs in these tests take milliseconds. Every MetricEvent is collected into metrics_ under
// mu_.
class TransportTest : public ::testing::Test {
 protected:
  ClientOptions Options() {
    return ClientOptions{.base_url = provider_.BaseURL(),
                         .model = "m",
                         .api_key = "k",
                         .retry_base_ms = 1,
                         .on_metric = [this](const MetricEvent& m) {
                           std::lock_guard lock(mu_);
                           metrics_.push_back(m);
                         }};
  }
  base::Result<RunResult> Run(const ClientOptions& opts) {
    // A fresh client per call with a background context and the prompt "hi".
    return CreateClient(opts).Run(base::Context::Background(), "hi", nullptr);
  }

  FakeProvider provider_;
  std::mutex mu_;
  std::vector<MetricEvent> metrics_;
};

// Builds a JSON reply with the given status; the Retry-After header is added only when one is
// given.
Reply Status(int status, const std::string& body = "{}", const std::string& retry_after = "") {
  Reply r = testing_quorvex::JsonReply(base::Json::parse(body), status);
  if (!retry_after.empty()) r.headers.emplace_back("Retry-After", retry_after);
  return r;
}

TEST_F(TransportTest, RetriesOffMakesOneAttempt) {
  ClientOptions opts = Options();
  // retries = -1 turns retrying off, so a retryable 503 is reported after one request.
  opts.retries = -1;
  provider_.Push(Status(503, R"({"error":"overloaded"})"));
  auto result = Run(opts);
  ASSERT_THAT(result, ErrorIs(R"(LLM 503: {"error":"overloaded"})"));
  ASSERT_NE(result.error().As<ProviderError>(), nullptr);
  EXPECT_EQ(result.error().As<ProviderError>()->status, 503);
  EXPECT_EQ(provider_.Count(), 1u);
  // One failed run emits an "llm" event with status "error", then a "run" event carrying the same
  // error text the caller gets.
  ASSERT_EQ(metrics_.size(), 2u);
  EXPECT_EQ(metrics_[0].event, "llm");
  EXPECT_EQ(metrics_[0].status, "error");
  EXPECT_EQ(metrics_[1].event, "run");
  EXPECT_EQ(metrics_[1].error, result.error().Text());
}

TEST_F(TransportTest, RetryableStatusesAreRetriedThenReported) {
  // With default options a 429 is tried three times in all. The reported error is the last
  // reply's, its Retry-After included.
  for (int i = 0; i < 3; ++i) provider_.Push(Status(429, R"({"error":"slow down"})", "0"));
  auto result = Run(Options());
  ASSERT_FALSE(result.ok());
  const ProviderError* pe = result.error().As<ProviderError>();
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->status, 429);
  EXPECT_EQ(pe->retry_after, "0");
  EXPECT_EQ(provider_.Count(), 3u);

  // A retried failure followed by success is a success.
  provider_.Push(Status(502));
  provider_.Push(JsonReply(TextCompletion("fine")));
  auto ok = Run(Options());
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(ok->text, "fine");

  // Extra retryable statuses add to the built-in set.
  ClientOptions opts = Options();
  // 418 is not retryable by default; listing it makes the 418 reply retried so the next reply's
  // success is returned.
  opts.retryable_statuses = {418};
  provider_.Push(Status(418));
  provider_.Push(JsonReply(TextCompletion("tea")));
  EXPECT_THAT(Run(opts), IsOk());
}

TEST_F(TransportTest, NonRetryableStatusFailsAtOnceUnlessThePolicyRetries) {
  // 400 is not retryable: one request, and the error text already has user_id redacted.
  provider_.Push(Status(400, R"({"error":"bad request","user_id":"u1"})"));
  const size_t before = provider_.Count();
  EXPECT_THAT(Run(Options()),
              ErrorIs(R"(LLM 400: {"error":"bad request","user_id":"«redacted»"})"));
  EXPECT_EQ(provider_.Count() - before, 1u);

  std::vector<ErrorInfo> seen;
  ClientOptions opts = Options();
  opts.retries = 3;
  // A policy returning the retry tier overrides retryability: with retries = 3 there are four
  // attempts. on_error sees each failure, including the last with zero-based attempt 3. It is
  // marked not retryable, and with no err because the provider answered with a status.
  opts.on_error = [&](const ErrorInfo& info) {
    seen.push_back(info);
    return Tier("retry");
  };
  for (int i = 0; i < 4; ++i) provider_.Push(Status(400));
  EXPECT_THAT(Run(opts), ErrorIs("LLM 400: {}"));
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3].attempt, 3);
  EXPECT_EQ(seen[3].status, 400);
  EXPECT_FALSE(seen[3].retryable);
  EXPECT_FALSE(seen[3].err.has_value());
}

TEST_F(TransportTest, UnauthorizedBodyIsDropped) {
  provider_.Push(Status(401, R"({"error":"invalid key sk-secret"})"));
  auto result = Run(Options());
  ASSERT_THAT(result, ErrorIs("LLM 401"));
  EXPECT_EQ(result.error().As<ProviderError>()->body, "");
}

TEST_F(TransportTest, TransportErrorsAreRetriedWithTheirOwnInfo) {
  // A port nobody listens on: bind one, then let it go.
  std::string dead_url;
  {
    // Destroying the provider at the end of this block frees its port, so requests to dead_url
    // fail to connect.
    FakeProvider gone;
    dead_url = gone.BaseURL();
  }
  ClientOptions opts = Options();
  opts.base_url = dead_url;
  opts.retries = 1;
  std::vector<ErrorInfo> seen;
  opts.on_error = [&](const ErrorInfo& info) {
    seen.push_back(info);
    return Tier(kTierRetry);
  };
  auto result = Run(opts);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().As<ProviderError>(), nullptr);
  // retries = 1 gives two attempts. A connection failure reaches on_error with status 0, retryable
  // set and the transport error in err, and the final error is not a ProviderError.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].status, 0);
  EXPECT_TRUE(seen[0].retryable);
  EXPECT_TRUE(seen[0].err.has_value());
}

TEST_F(TransportTest, CancellingDuringBackoffEndsTheWait) {
  // Retry-After 30 would hold the client in back-off for 30 s, far beyond the test's cancel.
  provider_.Push(Status(503, "{}", "30"));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    // Waiting for the first request before the 20 ms sleep makes the cancel land during the
    // back-off, not before the request.
    EXPECT_TRUE(Eventually([&] { return provider_.Count() > 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // into the back-off wait
    cancel();
  });
  auto result = CreateClient(Options()).Run(ctx, "hi", nullptr);
  canceller.join();
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().Is(base::ContextCanceled())) << result.error().Text();
  // The wait ends on cancellation and no second request is sent.
  EXPECT_EQ(provider_.Count(), 1u);
}

TEST_F(TransportTest, UnbuildableRequestFailsWithoutRetry) {
  ClientOptions opts = Options();
  // An ftp base URL cannot become a request; on_error is never asked, so the retry tier it would
  // return has no effect. The message shows the full endpoint with /chat/completions appended.
  opts.base_url = "ftp://example/v1";
  int asked = 0;
  opts.on_error = [&](const ErrorInfo&) {
    ++asked;
    return Tier(kTierRetry);
  };
  EXPECT_THAT(Run(opts), ErrorIs("quorvex: cannot build a request for "
                                 "\"ftp://example/v1/chat/completions\""));
  EXPECT_EQ(asked, 0);
}

TEST_F(TransportTest, BodyFinishingAndHeaders) {
  LogCapture log;
  ClientOptions opts = Options();
  // request_params merge into the body and may override "model", but "stream" is stripped and a
  // line is logged on every run, hence two lines for two runs.
  opts.request_params = Json{{"temperature", 0.2}, {"stream", true}, {"model", "forced"}};
  // Configured headers replace built-in ones such as Authorization; Content-Type is still set to
  // JSON.
  opts.headers = {{"Authorization", "Bearer override"}, {"X-Extra", "1"}};
  opts.prompt_cache = std::make_shared<PromptCacheOptions>(PromptCacheOptions{.key = "cache-1"});
  // With the "openai" style the prompt cache key is sent as prompt_cache_key.
  opts.style = "openai";
  for (int i = 0; i < 2; ++i) provider_.Push(JsonReply(TextCompletion("ok")));
  ASSERT_THAT(Run(opts), IsOk());
  ASSERT_THAT(Run(opts), IsOk());
  const std::vector<std::string> logged = log.Lines();

  const Json body = provider_.Bodies().at(0);
  EXPECT_EQ(body["temperature"], 0.2);
  EXPECT_EQ(body["model"], "forced");
  EXPECT_FALSE(body.contains("stream"));
  EXPECT_EQ(body["prompt_cache_key"], "cache-1");
  const auto headers = provider_.Headers().at(0);
  EXPECT_EQ(headers.GetOr("Authorization"), "Bearer override");
  EXPECT_EQ(headers.GetOr("X-Extra"), "1");
  EXPECT_EQ(headers.GetOr("Content-Type"), "application/json");
  EXPECT_EQ(logged, std::vector<std::string>(
                        2,
                        "[quorvex] requestParams key \"stream\" is not allowed — ignored "
                        "(use BodyTransform)"));

  // An empty style runs the OpenAI dialect but gets no cache key; a transform has the last word.
  opts.style = "";
  opts.request_params = nullptr;
  // The transform receives the finished body and its returned copy is what is sent, so the seed
  // reaches the provider.
  opts.body_transform = [](const Json& b) -> std::optional<Json> {
    Json out = b;
    out["seed"] = 7;
    return out;
  };
  provider_.Push(JsonReply(TextCompletion("ok")));
  ASSERT_THAT(Run(opts), IsOk());
  // Index 2 is the third request, the one made after changing the options.
  const Json third = provider_.Bodies().at(2);
  EXPECT_FALSE(third.contains("prompt_cache_key"));
  EXPECT_EQ(third["seed"], 7);
}

}  // namespace
}  // namespace quorvex
