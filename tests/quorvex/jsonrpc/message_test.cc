/*
 * Tests the JSON-RPC message codec. Parse sorts a line into a request, a notification or a
 * response. When it refuses a line, it reports a ProtocolError with the error code, the id it
 * could recover and whether an answer is owed. Serialize writes one line in a fixed member order
 * that Parse reads back field for field. The tests also cover a mode where the version member is
 * optional, and the conversions between errors and error objects.
 */
#include "quorvex/jsonrpc/message.h"

#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace quorvex::jsonrpc {
namespace {

using base::Json;

// A method with an id is a request, a method without an id is a notification, and a result or
// error member makes a response.
TEST(Parse, ReadsTheThreeKindsOfMessage) {
  auto request = Parse(R"({"jsonrpc":"2.0","id":7,"method":"tools/list","params":{"a":1}})");
  ASSERT_TRUE(request.ok()) << request.error().Text();
  EXPECT_TRUE(request->is_request());
  EXPECT_EQ(request->id, Id(7));
  EXPECT_EQ(request->method, "tools/list");
  EXPECT_EQ(request->params, (Json{{"a", 1}}));

  auto notification = Parse(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  ASSERT_TRUE(notification.ok());
  EXPECT_TRUE(notification->is_notification());
  // Missing params read as null.
  EXPECT_TRUE(notification->params.is_null());

  auto result = Parse(R"({"jsonrpc":"2.0","id":"a","result":{}})");
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(result->is_response());
  EXPECT_EQ(result->id, Id("a"));
  // A result response carries no error.
  EXPECT_FALSE(result->error);

  // A response may have a null id, as a parse-error reply does, although a request with a null id
  // is refused below.
  auto failure = Parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"x"}})");
  ASSERT_TRUE(failure.ok()) << failure.error().Text();
  EXPECT_TRUE(failure->id.is_null());
  EXPECT_EQ(failure->error, (ErrorObject{kParseError, "x", nullptr}));
}

// Each row gives the error code, the id recovered for the reply (Id() when none is usable) and
// whether a reply is owed. Rows with a result or error member are responses and owe no reply.
TEST(Parse, RefusesWhatIsNotAMessageWithTheAnswerOwed) {
  struct Case {
    const char* name;
    const char* text;
    int code;
    // The id 18446744073709551615 is larger than the int64 range, so it is dropped like a
    // fractional, boolean, null or object id.
    Id id;
    bool answer;
  } cases[] = {
      {"not JSON", R"({"jsonrpc":"2.0",)", kParseError, Id(), true},
      {"empty", "", kParseError, Id(), true},
      {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", kInvalidRequest, Id(), true},
      {"empty batch", "[]", kInvalidRequest, Id(), true},
      {"not an object", "42", kInvalidRequest, Id(), true},
      {"no jsonrpc", R"({"id":1,"method":"ping"})", kInvalidRequest, Id(1), true},
      {"jsonrpc 1.0", R"({"jsonrpc":"1.0","id":"x","method":"ping"})", kInvalidRequest, Id("x"),
       true},
      {"jsonrpc as number", R"({"jsonrpc":2.0,"id":1,"method":"ping"})", kInvalidRequest, Id(1),
       true},
      {"id object", R"({"jsonrpc":"2.0","id":{},"method":"ping"})", kInvalidRequest, Id(), true},
      {"id fraction", R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", kInvalidRequest, Id(), true},
      {"id bool", R"({"jsonrpc":"2.0","id":true,"method":"ping"})", kInvalidRequest, Id(), true},
      {"id null", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", kInvalidRequest, Id(), true},
      {"id too big", R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})",
       kInvalidRequest, Id(), true},
      {"method number", R"({"jsonrpc":"2.0","id":3,"method":5})", kInvalidRequest, Id(3), true},
      {"params string", R"({"jsonrpc":"2.0","id":3,"method":"m","params":"x"})", kInvalidRequest,
       Id(3), true},
      {"nothing but an id", R"({"jsonrpc":"2.0","id":4})", kInvalidRequest, Id(4), true},
      {"result and error", R"({"jsonrpc":"2.0","id":4,"result":1,"error":{}})", kInvalidRequest,
       Id(4), false},
      {"bad error object", R"({"jsonrpc":"2.0","id":4,"error":{"code":"x","message":"m"}})",
       kInvalidRequest, Id(4), false},
      {"result without id", R"({"jsonrpc":"2.0","result":1})", kInvalidRequest, Id(), false},
      {"response without jsonrpc", R"({"id":1,"result":1})", kInvalidRequest, Id(1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = Parse(c.text);
    ASSERT_FALSE(parsed.ok());
    const ProtocolError* pe = parsed.error().As<ProtocolError>();
    ASSERT_NE(pe, nullptr) << parsed.error().Text();
    EXPECT_EQ(pe->error.code, c.code);
    EXPECT_EQ(pe->id, c.id);
    EXPECT_EQ(pe->answer, c.answer);
    // ReplyTo gives a value exactly when the parsed error says an answer is owed.
    EXPECT_EQ(ReplyTo(parsed.error()).has_value(), c.answer);
  }
}

// With Version::kOptional all three kinds of message may leave out "jsonrpc". If the member is
// there it must still be "2.0", and the default mode still requires it.
TEST(Parse, VersionMemberMayBeLeftOutWhenOptional) {
  // The Codex app server's three kinds of message carry no "jsonrpc" member.
  auto request = Parse(R"({"id":7,"method":"item/tool/call","params":{}})", Version::kOptional);
  ASSERT_TRUE(request.ok()) << request.error().Text();
  EXPECT_TRUE(request->is_request());
  auto reply = Parse(R"({"id":1,"result":{"ok":true}})", Version::kOptional);
  ASSERT_TRUE(reply.ok()) << reply.error().Text();
  EXPECT_TRUE(reply->is_response());
  auto note = Parse(R"({"method":"turn/started","params":{"threadId":"t"}})", Version::kOptional);
  ASSERT_TRUE(note.ok()) << note.error().Text();
  EXPECT_TRUE(note->is_notification());
  // A member that is there must still say "2.0".
  EXPECT_FALSE(Parse(R"({"jsonrpc":"1.0","id":1,"result":1})", Version::kOptional).ok());
  EXPECT_FALSE(Parse(R"({"id":1,"result":1})").ok());
}

TEST(Serialize, WritesOneLineInProtocolOrder) {
  EXPECT_EQ(Serialize(Message::Request(1, "tools/call", Json{{"name", "a<b"}})),
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"a\u003cb"}})");
  EXPECT_EQ(Serialize(Message::Notification("notifications/initialized")),
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(Serialize(Message::Result("x", Json{{"text", "line\nbreak"}})),
            R"({"jsonrpc":"2.0","id":"x","result":{"text":"line\nbreak"}})");
  EXPECT_EQ(Serialize(Message::Failure(Id(), {kParseError, "Parse error", nullptr})),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  EXPECT_EQ(Serialize(Message::Failure(2, {kInvalidParams, "bad", Json{{"k", 1}}})),
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"bad","data":{"k":1}}})");
  EXPECT_EQ(Serialize(Message::Result(3, nullptr)), R"({"jsonrpc":"2.0","id":3,"result":null})");
}

// Each kind of message survives a Serialize/Parse round trip field for field, including string and
// negative ids.
TEST(Serialize, ReadsBackWhatItWrote) {
  const Message messages[] = {
      Message::Request("id-1", "m", Json::array({1, 2})),
      Message::Notification("n", Json::object()),
      Message::Result(-5, Json{{"a", Json::array()}}),
      Message::Failure(9, {kMethodNotFound, "no", nullptr}),
  };
  for (const Message& m : messages) {
    const std::string text = Serialize(m);
    SCOPED_TRACE(text);
    auto back = Parse(text);
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(back->kind, m.kind);
    EXPECT_EQ(back->id, m.id);
    EXPECT_EQ(back->method, m.method);
    EXPECT_EQ(back->params, m.params);
    EXPECT_EQ(back->result, m.result);
    EXPECT_EQ(back->error, m.error);
  }
}

// An RpcError keeps its code and any other error maps to kInternalError. A received error object
// becomes an error whose text ends in " (code N)" and which still carries the ErrorObject for As.
TEST(RpcError, CarriesItsCodeToTheAnswer) {
  EXPECT_EQ(ToErrorObject(RpcError(kInvalidParams, "unknown tool")),
            (ErrorObject{kInvalidParams, "unknown tool", nullptr}));
  EXPECT_EQ(ToErrorObject(base::Error("disk full")),
            (ErrorObject{kInternalError, "disk full", nullptr}));
  base::Error received = FromErrorObject({kMethodNotFound, "method not found: x", nullptr});
  EXPECT_EQ(received.Text(), "method not found: x (code -32601)");
  const ErrorObject* payload = received.As<ErrorObject>();
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->code, kMethodNotFound);
}

}  // namespace
}  // namespace quorvex::jsonrpc
