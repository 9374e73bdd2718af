/*
 * Drives the approvals store from both sides at once. `Request` emits one "approval" event with a
 * fresh 16-hex-digit id, then blocks. It returns when `Resolve` names that id with one of the
 * listed options and a non-empty actor, or when its context is cancelled. `PendingRequest` runs
 * the blocking call on an async thread and waits for the emitted event, so each test holds the id
 * before it resolves. `Pending` counts the approvals still open.
 */
#include "vesk/approvals/store.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "testing/matchers.h"

namespace vesk::approvals {
namespace {

using namespace std::chrono_literals;
using testing_vesk::ErrorIs;
using testing_vesk::IsOk;

// Starts a request on another thread and hands back the approval event it emitted.
struct PendingRequest {
  std::promise<core::Event> emitted;
  std::future<base::Result<core::Decision>> result;
  core::Event event;

  // Captures `this`, so the object must stay where it was built while the request runs. The
  // constructor waits on `seen` until `Request` has emitted, so `event` is filled when
  // construction ends.
  PendingRequest(Store& store, const base::Context& ctx, std::vector<std::string> options) {
    auto seen = emitted.get_future();
    result = std::async(std::launch::async, [&store, ctx, options, this] {
      return store.Request(ctx, "delete the file", options,
                           [this](const core::Event& e) { emitted.set_value(e); });
    });
    event = seen.get();
  }
};

TEST(ApprovalsStore, RequestEmitsOneApprovalEventAndReturnsTheDecision) {
  Store store;
  PendingRequest req(store, base::Context::Background(), {"Allow", "Deny"});
  EXPECT_EQ(req.event.type, "approval");
  EXPECT_EQ(req.event.action, "delete the file");
  EXPECT_EQ(req.event.options, (std::vector<std::string>{"Allow", "Deny"}));
  EXPECT_EQ(req.event.id.size(), 16u);
  EXPECT_EQ(req.event.id.find_first_not_of("0123456789abcdef"), std::string::npos);

  EXPECT_THAT(store.Resolve(req.event.id, "Deny", "ana"), IsOk());
  auto decision = req.result.get();
  ASSERT_THAT(decision, IsOk());
  EXPECT_EQ(decision->option, "Deny");
  EXPECT_EQ(decision->actor, "ana");
  // Once decided, the id is forgotten, and resolving it again is "approval not found".
  EXPECT_THAT(store.Resolve(req.event.id, "Deny", "ana"), ErrorIs("approval not found"));
  EXPECT_EQ(store.Pending(), 0u);
}

TEST(ApprovalsStore, BadResolvesKeepTheApprovalPending) {
  Store store;
  PendingRequest req(store, base::Context::Background(), {"Allow", "Deny"});
  struct Case {
    const char* name;
    std::string id, option, actor, error;
    int status;
  } cases[] = {
      {"empty actor", req.event.id, "Allow", "", "invalid option or actor", 400},
      {"option differs in case", req.event.id, "allow", "ana", "invalid option or actor", 400},
      {"unknown id", "0000000000000000", "Allow", "ana", "approval not found", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = store.Resolve(c.id, c.option, c.actor);
    EXPECT_THAT(r, ErrorIs(c.error));
    if (!r.ok()) {
      EXPECT_EQ(base::HttpStatusOf(r.error()), c.status);
    }
  }
  EXPECT_EQ(store.Pending(), 1u);
  EXPECT_THAT(store.Resolve(req.event.id, "Allow", "ana"), IsOk());
  EXPECT_EQ(req.result.get()->option, "Allow");
}

TEST(ApprovalsStore, CancelledRequestReturnsTheContextErrorAndForgetsTheId) {
  Store store;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  PendingRequest req(store, ctx, {"Allow", "Deny"});
  // Cancelling ends the blocked `Request` with the context's error and removes its id.
  cancel();
  EXPECT_THAT(req.result.get(), ErrorIs("context canceled"));
  EXPECT_THAT(store.Resolve(req.event.id, "Allow", "ana"), ErrorIs("approval not found"));
}

TEST(ApprovalsStore, TwoPendingApprovalsResolveIndependently) {
  Store store;
  PendingRequest first(store, base::Context::Background(), {"A", "B"});
  PendingRequest second(store, base::Context::Background(), {"C", "D"});
  EXPECT_NE(first.event.id, second.event.id);
  EXPECT_THAT(store.Resolve(second.event.id, "D", "x"), IsOk());
  EXPECT_EQ(second.result.get()->option, "D");
  EXPECT_EQ(store.Pending(), 1u);
  EXPECT_THAT(store.Resolve(first.event.id, "A", "y"), IsOk());
  EXPECT_EQ(first.result.get()->option, "A");
}

}  // namespace
}  // namespace vesk::approvals
