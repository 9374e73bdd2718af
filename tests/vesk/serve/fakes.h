// Stand-ins for the services the serving handlers are built from, and a front served on a free
// loopback port for one test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.h"
#include "testing/matchers.h"
#include "vesk/core/interfaces.h"
#include "vesk/serve/front.h"

namespace vesk::serve {

// Asker whose behaviour each test replaces through fn; it records every query it receives, so
// tests can check what reached it.
class FakeAsker : public core::Asker {
 public:
  using Fn = std::function<base::Result<void>(const base::Context&, const core::Query&,
                                              const core::Emit&)>;
  // Default behaviour: one answer event with the text "fine", then success. A test restores it by
  // copying the fn of a fresh FakeAsker.
  Fn fn = [](const base::Context&, const core::Query&, const core::Emit& emit) {
    emit({.type = "answer", .text = "fine"});
    return base::Ok();
  };

  base::Result<void> Ask(const base::Context& ctx, const core::Query& q, const core::SnapshotRef&,
                         const core::Emit& emit) override {
    {
      // Ask can run on server threads, so the record is guarded by mu_. The lock is released
      // before fn runs, so a slow fn does not hold it.
      std::lock_guard lock(mu_);
      seen_.push_back(q);
    }
    return fn(ctx, q, emit);
  }

  // Returns a copy taken under the lock, so the caller can read it while requests continue.
  std::vector<core::Query> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<core::Query> seen_;
};

// Memory whose Recall answers through fn, returning an empty Recall by default; Record accepts and
// drops every record, and Preload returns no hits.
class FakeMemory : public core::Memory {
 public:
  std::function<base::Result<core::Recall>(const std::string&, const core::SnapshotRef&)> fn =
      [](const std::string&, const core::SnapshotRef&) { return core::Recall{}; };

  base::Result<core::Recall> Recall(const base::Context&, const std::string& q,
                                    const core::SnapshotRef& snap) override {
    return fn(q, snap);
  }
  base::Result<void> Record(const base::Context&, const core::QARecord&) override {
    return base::Ok();
  }
  std::vector<core::Hit> Preload(const base::Context&, const core::SnapshotRef&) override {
    return {};
  }
};

// `ListenAndServe` on 127.0.0.1 with a free port, on a background thread, until the test ends.
class Front {
 public:
  static constexpr char kToken[] = "secret-token";

  explicit Front(Deps deps, FrontOptions options = {}) {
    // Port 0 lets the system choose a free port, and the bound address arrives through
    // on_listening. An empty token is replaced by kToken, the value Send puts in every request.
    options.addr = "127.0.0.1:0";
    if (options.token.empty()) options.token = kToken;
    auto [ctx, stop] = base::WithCancel(base::Context::Background());
    stop_ = stop;
    std::mutex mu;
    std::condition_variable cv;
    options.on_listening = [&](const std::string& bound) {
      std::lock_guard lock(mu);
      addr_ = bound;
      cv.notify_all();
    };
    runner_ = std::thread(
        [this, ctx = ctx, options, deps] { result_ = ListenAndServe(ctx, options, deps); });
    std::unique_lock lock(mu);
    // Blocks for up to ten seconds until on_listening has filled addr_. A timeout fails the test
    // and leaves addr_ empty.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !addr_.empty(); }));
  }
  // Stopping in the destructor means no test leaves a server running; the result is discarded
  // here.
  ~Front() { (void)Stop(); }

  // Ends the front's context and waits for `ListenAndServe` to return.
  base::Result<void> Stop() {
    // Cancelling the context makes ListenAndServe shut down. The join comes first, so result_ is
    // read only after the thread has written it.
    stop_();
    if (runner_.joinable()) runner_.join();
    return result_;
  }

  const std::string& addr() const { return addr_; }
  std::string url(std::string_view path) const { return "http://" + addr_ + std::string(path); }

  // Sends a request with the bearer token (unless `headers` sets Authorization) and reads the
  // whole answer.
  base::http::FetchResult Send(std::string method, std::string_view path, std::string body = "",
                               std::vector<std::pair<std::string, std::string>> headers = {}) {
    base::http::ClientRequest req{.method = std::move(method), .url = url(path)};
    // The bearer header is set first, so an entry in headers, applied later, replaces it. Tests
    // pass an empty Authorization value to send no usable token.
    req.headers.Set("Authorization", std::string("Bearer ") + kToken);
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    for (auto& [k, v] : headers) req.headers.Set(k, v);
    req.body = std::move(body);
    // Bodies up to 64 MiB (64 << 20 bytes) are read. A failed fetch fails the test and returns an
    // empty FetchResult.
    auto got = base::http::Fetch(base::Context::Background(), base::http::DefaultTransport(), req,
                                 size_t{64} << 20);
    EXPECT_THAT(got, testing_vesk::IsOk());
    return got.ok() ? *got : base::http::FetchResult{};
  }

 private:
  base::CancelFunc stop_;
  std::thread runner_;
  std::string addr_;
  // Starts as an error, so Stop reports failure if the server thread never ran.
  base::Result<void> result_ = base::Error("not run");
};

}  // namespace vesk::serve
