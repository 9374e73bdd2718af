/*
 * Tests a line-based JSON-RPC connection through a Peer harness. The harness runs Connection::Run
 * on a background thread, feeds it raw lines through one pipe and reads what it writes from
 * another. The tests cover answers and protocol errors for requests, bad lines that do not stop
 * the loop, and a slow request that does not delay others. They also cover cancelled requests that
 * write nothing, duplicate ids while a request is active, both end-of-input modes, and outgoing
 * calls matched to their responses by id. The Calls table is checked on its own for giving up at a
 * deadline.
 */
#include "quorvex/jsonrpc/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/fd_stream.h"
#include "testing/eventually.h"
#include "testing/matchers.h"
#include "testing/pipe.h"

namespace quorvex::jsonrpc {
namespace {

using namespace std::chrono_literals;
using base::Json;
using testing_vesk::ErrorIs;
using testing_vesk::Eventually;
using testing_vesk::HasValue;
using testing_vesk::IsOk;

using testing_vesk::Pipe;

// A connection served on a background thread, driven through raw lines as its peer sees them.
class Peer {
 public:
  // `in_` and `out_` are declared before `conn_`, so both pipes exist when the connection is built
  // from their file descriptors here.
  explicit Peer(Connection::Options options)
      : conn_(LineReader(FdLines(in_.read)), LineWriter(FdWrites(out_.write)), std::move(options)),
        out_reader_(out_.read) {
    // Run is given the cancellable context in `run_`. Its result is kept for Wait.
    runner_ = std::thread([this] { result_ = conn_.Run(run_.first); });
  }
  // Closing the input usually ends Run on its own. Cancelling `run_` covers the case where it does
  // not. The join is skipped when Wait already joined.
  ~Peer() {
    Hangup();
    run_.second();
    if (runner_.joinable()) runner_.join();
  }

  void Send(std::string_view line) {
    ASSERT_THAT(base::WriteFd(base::Context::Background(), in_.write, std::string(line) + "\n"),
                IsOk());
  }
  // The next line the connection wrote, within a few seconds.
  std::string Next() {
    // Each read waits at most 10 seconds. An error or the end of the stream gives "<nothing>", so
    // a missing line fails the comparison instead of hanging the test.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    auto line = out_reader_.ReadLine(ctx);
    if (!line.ok() || !*line) return "<nothing>";
    return **line;
  }
  // Nothing written within a short while.
  bool Quiet() {
    // Reports quiet only when the 200 ms read fails. The end of the stream counts as an ok read,
    // so it gives false.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
    auto line = out_reader_.ReadLine(ctx);
    return !line.ok();
  }
  // Closing the write end of the input pipe is what the connection sees as the end of input.
  void Hangup() { in_.CloseWrite(); }
  // Joins the runner. It may run once, and the destructor then skips its own join.
  base::Result<void> Wait() {
    runner_.join();
    return result_;
  }
  Connection& conn() { return conn_; }

 private:
  Pipe in_;
  Pipe out_;
  Connection conn_;
  base::FdReader out_reader_;
  std::pair<base::Context, base::CancelFunc> run_ = base::WithCancel(base::Context::Background());
  std::thread runner_;
  base::Result<void> result_;
};

// The method picks the outcome. "fail" returns an RpcError with the invalid-params code. "crash"
// returns a plain error, which the test below expects as an internal error (-32603) carrying its
// text. Anything else echoes its params.
Connection::Options Echo() {
  Connection::Options o;
  o.on_request = [](const base::Context&, const Message& m) -> base::Result<Json> {
    if (m.method == "fail") return RpcError(kInvalidParams, "no good");
    if (m.method == "crash") return base::Error("disk on fire");
    return Json{{"echo", m.params}};
  };
  return o;
}

TEST(Connection, AnswersRequestsAndReportsBadLinesWithoutStopping) {
  Peer peer(Echo());
  // Each case is one line sent and the exact line expected back. A parse failure is answered with
  // a null id. A batch is refused. A message without "jsonrpc" keeps its id 4 in the refusal. The
  // final case shows that requests are still answered after the bad lines, and that missing params
  // echo as null.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"hi","params":{"a":1}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"echo":{"a":1}}})"},
      {R"({"jsonrpc":"2.0","id":"s","method":"fail"})",
       R"({"jsonrpc":"2.0","id":"s","error":{"code":-32602,"message":"no good"}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"crash"})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"disk on fire"}})"},
      {"{nope", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {R"([{"jsonrpc":"2.0","id":3,"method":"hi"}])",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: batches are not supported"}})"},
      {R"({"id":4,"method":"hi"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32600,"message":"Invalid Request: \"jsonrpc\" must be \"2.0\""}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"after"})",
       R"({"jsonrpc":"2.0","id":5,"result":{"echo":null}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    peer.Send(c.in);
    EXPECT_EQ(peer.Next(), c.out);
  }
  // Notifications and unknown responses get no answer.
  peer.Send(R"({"jsonrpc":"2.0","method":"note"})");
  peer.Send(R"({"jsonrpc":"2.0","id":99,"result":{}})");
  EXPECT_TRUE(peer.Quiet());
  peer.Hangup();
  // At the end of input Run returns success.
  EXPECT_THAT(peer.Wait(), IsOk());
}

TEST(Connection, ASlowRequestDoesNotHoldUpOthersAndCancelledOnesGetNoAnswer) {
  std::atomic<bool> slow_started{false};
  std::atomic<bool> slow_ended{false};
  Connection::Options o;
  o.on_request = [&](const base::Context& ctx, const Message& m) -> base::Result<Json> {
    if (m.method == "slow") {
      slow_started = true;
      // Waits up to 30 seconds or until cancelled. `slow_ended` records whether the cancel ended
      // the wait.
      ctx.WaitFor(30s);
      slow_ended = ctx.Done();
      return Json("late");
    }
    return Json("quick");
  };
  // Set once the Peer exists and before any cancel notification is sent.
  Connection* conn = nullptr;
  o.on_notification = [&](const Message& m) {
    // The notification handler cancels the running request whose id is in the params.
    if (m.method == "cancel") conn->Cancel(Id(m.params["id"].get<int64_t>()));
  };
  Peer peer(std::move(o));
  conn = &peer.conn();
  peer.Send(R"({"jsonrpc":"2.0","id":1,"method":"slow"})");
  peer.Send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  // The ping is answered while request 1 is still running.
  EXPECT_EQ(peer.Next(), R"({"jsonrpc":"2.0","id":2,"result":"quick"})");
  ASSERT_TRUE(Eventually([&] { return slow_started.load(); }));
  // An id still being answered cannot be used again.
  peer.Send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(
      peer.Next(),
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid Request: duplicate request id"}})");
  peer.Send(R"({"jsonrpc":"2.0","method":"cancel","params":{"id":1}})");
  // Once cancelled, the slow handler's "late" result is never written.
  EXPECT_TRUE(peer.Quiet());
  EXPECT_TRUE(Eventually([&] { return slow_ended.load(); }));
  // The id is free again once its request is over.
  peer.Send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(peer.Next(), R"({"jsonrpc":"2.0","id":1,"result":"quick"})");
}

TEST(Connection, EndOfInputCancelsRunningRequestsAndFailsWaitingCalls) {
  std::atomic<bool> started{false};
  std::atomic<bool> cancelled{false};
  Connection::Options o;
  o.on_request = [&](const base::Context& ctx, const Message&) -> base::Result<Json> {
    started = true;
    ctx.WaitFor(30s);
    cancelled = ctx.Done();
    return Json(nullptr);
  };
  Peer peer(std::move(o));
  peer.Send(R"({"jsonrpc":"2.0","id":1,"method":"slow"})");
  // Filled by the caller thread and read only after the join.
  base::Result<Json> call = Json();
  // The connection's outgoing call gets id 1 even though the peer's running request also has id 1.
  // The two directions keep separate ids.
  std::thread caller([&] { call = peer.conn().Call(base::Context::Background(), "ask", nullptr); });
  EXPECT_EQ(peer.Next(), R"({"jsonrpc":"2.0","id":1,"method":"ask"})");
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  // Hanging up cancels the running request's context and fails the waiting call, and Run still
  // returns success.
  peer.Hangup();
  EXPECT_THAT(peer.Wait(), IsOk());
  caller.join();
  EXPECT_THAT(call, ErrorIs("jsonrpc: connection closed"));
  EXPECT_TRUE(cancelled.load());
}

TEST(Connection, FinishingAtEndOfInputAnswersButItsOwnCallsFail) {
  Connection* conn = nullptr;
  Connection::Options o;
  // With kFinish, requests still running at the end of input are completed and their answers
  // written.
  o.at_end_of_input = Connection::AtEndOfInput::kFinish;
  o.on_request = [&](const base::Context& ctx, const Message&) -> base::Result<Json> {
    // A request of our own to the peer, whose answer can no longer come.
    return conn->Call(ctx, "sampling", nullptr);
  };
  Peer peer(std::move(o));
  conn = &peer.conn();
  peer.Send(R"({"jsonrpc":"2.0","id":"q","method":"work"})");
  // The request's handler sends its own call to the peer before the hangup.
  EXPECT_EQ(peer.Next(), R"({"jsonrpc":"2.0","id":1,"method":"sampling"})");
  peer.Hangup();
  // After the hangup that call fails with "connection closed". The failure becomes the
  // internal-error answer to request "q".
  EXPECT_EQ(
      peer.Next(),
      R"({"jsonrpc":"2.0","id":"q","error":{"code":-32603,"message":"jsonrpc: connection closed"}})");
  EXPECT_THAT(peer.Wait(), IsOk());
}

TEST(Connection, CallsGetTheirOwnResponsesInAnyOrder) {
  Peer peer(Echo());
  base::Result<Json> first = Json();
  base::Result<Json> second = Json();
  // `b` starts only after `a`'s request line has been read, so `sent_a` and `sent_b` belong to `a`
  // and `b`.
  std::thread a([&] { first = peer.conn().Call(base::Context::Background(), "a", Json{1}); });
  const std::string sent_a = peer.Next();
  std::thread b([&] { second = peer.conn().Call(base::Context::Background(), "b", nullptr); });
  const std::string sent_b = peer.Next();
  auto id_a = Parse(sent_a);
  auto id_b = Parse(sent_b);
  ASSERT_TRUE(id_a.ok() && id_b.ok());
  EXPECT_NE(id_a->id, id_b->id);
  // The answers arrive in the opposite order to the calls, and each goes to the call with its id.
  peer.Send(Serialize(Message::Failure(id_b->id, {-1, "nope", nullptr})));
  peer.Send(Serialize(Message::Result(id_a->id, "for a")));
  a.join();
  b.join();
  EXPECT_THAT(first, HasValue(Json("for a")));
  // A received error turns into its message with " (code N)" appended.
  EXPECT_THAT(second, ErrorIs("nope (code -1)"));
  EXPECT_THAT(peer.conn().Notify(base::Context::Background(), "note", Json::object()), IsOk());
  // The notification's empty params object is written, not left out.
  EXPECT_EQ(peer.Next(), R"({"jsonrpc":"2.0","method":"note","params":{}})");
}

// Begin reserves an id. A Wait whose context ends with a deadline error also frees the id, so
// nothing is waiting and a late Deliver is refused.
TEST(Calls, AWaitGivesUpWithItsContextAndForgetsTheId) {
  Calls calls;
  Id id = calls.Begin();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20ms);
  EXPECT_THAT(calls.Wait(ctx, id), ErrorIs("context deadline exceeded"));
  EXPECT_EQ(calls.Waiting(), 0u);
  EXPECT_FALSE(calls.Deliver(Message::Result(id, 1)));  // too late
}

}  // namespace
}  // namespace quorvex::jsonrpc
