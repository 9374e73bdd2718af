// The third-party OpenAI-compatible mock server @copilotkit/aimock, started with node on a free
// loopback port with the fixtures a test gives, and its request journal. Every test that talks
// to aimock goes through here; `AimockSuite` shares one server among the tests of a suite.
//
//   constexpr std::string_view kFixtures = R"({"fixtures": [...]})";
//   class ChatTest : public testing_vesk::AimockSuite<kFixtures> {};
//   TEST_F(ChatTest, Answers) {
//     ... point a client at mock().url() + "/v1" ...
//     std::vector<base::Json> bodies = mock().ChatRequests();
//   }
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/process.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace testing_vesk {

// The source tree: VESK_SOURCE_DIR (set by ctest), else found from this file's path.
inline std::string SourceDir() {
  if (const char* dir = std::getenv("VESK_SOURCE_DIR"); dir != nullptr && *dir != '\0') return dir;
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().string();
}

class Aimock {
 public:
  ~Aimock() { Stop(); }

  // Starts the server with `fixtures` (aimock's JSON fixture file). Nothing on success; the
  // reason to skip when it cannot run here (no node, package not installed).
  std::optional<std::string> Start(std::string_view fixtures) {
    if (!base::LookPath("node").ok()) return "node is not installed";
    const std::string cli =
        SourceDir() + "/tests/interop/node_modules/@copilotkit/aimock/dist/cli.js";
    if (!base::Stat(cli).ok()) {
      return "@copilotkit/aimock is not installed (run npm ci in tests/interop)";
    }
    if (!base::WriteFileAtomic(dir_.Join("fixtures.json"), fixtures, 0600).ok()) {
      return "cannot write the fixtures";
    }
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    base::ProcessOptions opts("node", {cli, "--port", "0", "--host", "127.0.0.1", "--fixtures",
                                       dir_.Join("fixtures.json"), "--log-level", "info"});
    opts.stdout_mode = base::Stdio::kPipe;
    opts.stderr_mode = base::Stdio::kMerge;
    auto started = base::Process::Start(ctx, opts);
    if (!started.ok()) return "starting aimock: " + started.error().Text();
    process_ = std::make_unique<base::Process>(std::move(started).value());

    // "[aimock] aimock server listening on http://127.0.0.1:PORT"
    auto [wait_ctx, stop] =
        base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    constexpr std::string_view kListening = "listening on ";
    while (url_.empty()) {
      auto line = process_->ReadLine(wait_ctx);
      if (!line.ok() || !line->has_value()) return "aimock did not start";
      const size_t at = (*line)->find(kListening);
      if (at != std::string::npos) url_ = (*line)->substr(at + kListening.size());
    }
    stop();
    if (!url_.starts_with("http://127.0.0.1:")) return "aimock listens on " + url_;
    const bool healthy = Eventually([&] {
      auto health = Get("/health");
      return health.ok() && health->status == 200;
    });
    if (!healthy) return "aimock does not answer /health";
    return std::nullopt;
  }

  void Stop() {
    if (!process_) return;
    cancel_();
    (void)process_->Wait(base::Context::Background());
    process_.reset();
  }

  // "http://127.0.0.1:PORT"; the OpenAI base URL is this plus "/v1".
  const std::string& url() const { return url_; }

  base::Result<base::http::FetchResult> Get(std::string_view path) {
    base::http::ClientRequest req{.url = url_ + std::string(path)};
    return base::http::Fetch(base::Context::Background(), base::http::DefaultTransport(), req,
                             size_t{16} << 20);
  }

  base::Result<base::http::FetchResult> Post(std::string_view path, const base::Json& body) {
    base::http::ClientRequest req{.method = "POST", .url = url_ + std::string(path)};
    req.headers.Set("Content-Type", "application/json");
    req.body = base::Marshal(body);
    return base::http::Fetch(base::Context::Background(), base::http::DefaultTransport(), req,
                             size_t{16} << 20);
  }

  // The bodies of the chat requests aimock recorded, oldest first.
  std::vector<base::Json> ChatRequests() {
    std::vector<base::Json> bodies;
    auto got = Get("/__aimock/journal?path=/v1/chat/completions&limit=1000");
    if (!got.ok()) return bodies;
    auto journal = base::Parse(got->body);
    if (!journal.ok() || !journal->is_array()) return bodies;
    for (const base::Json& entry : *journal) bodies.push_back(entry.value("body", base::Json()));
    return bodies;
  }

 private:
  TempDir dir_;
  base::CancelFunc cancel_;
  std::unique_ptr<base::Process> process_;
  std::string url_;
};

// Whether every test of an `AimockSuite` needs the server.
enum class AimockUse {
  kEveryTest,  // a test is skipped, saying why, when aimock cannot run here
  kSomeTests,  // the tests that need it skip themselves: `if (auto why = aimock_missing()) ...`
};

// A test suite sharing one aimock server with `kFixtures`, started before the suite's first
// test and stopped after its last. Each test starts with an empty request journal. A fixture
// that overrides `SetUp` calls this one's first (and returns when `IsSkipped()`).
template <const std::string_view& kFixtures, AimockUse kUse = AimockUse::kEveryTest>
class AimockSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mock_ = new Aimock();
    missing_ = mock_->Start(kFixtures);
  }
  static void TearDownTestSuite() {
    delete mock_;
    mock_ = nullptr;
  }

  void SetUp() override {
    if (missing_) {
      if (kUse == AimockUse::kEveryTest) GTEST_SKIP() << *missing_;
      return;
    }
    auto reset = mock_->Post("/__aimock/reset/journal", base::Json::object());
    ASSERT_TRUE(reset.ok()) << "resetting the aimock journal: " << reset.error().Text();
  }

  // The suite's server; its URL is empty when it could not start.
  static Aimock& mock() { return *mock_; }
  // Why aimock cannot run here; nothing when it runs.
  static const std::optional<std::string>& aimock_missing() { return missing_; }

 private:
  static inline Aimock* mock_ = nullptr;
  static inline std::optional<std::string> missing_;
};

}  // namespace testing_vesk
