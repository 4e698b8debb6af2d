/*
 * Sends a phone's chats and pins to a running server over HTTP and checks what it stores and gives
 * back. Both stores merge what arrives with what they hold: a chat gains messages, and a pin keeps
 * its newest change. The requests within a test build on each other, so their order matters.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/fixture.h"

namespace tovan::test {
namespace {

class SyncedChatRoutesOverHttp : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    start_server();
  }
};

TEST_F(SyncedChatRoutesOverHttp, PhoneChatsAreStoredMergedListedAndForgotten) {
  EXPECT_EQ(call("GET", "/v1/tovan/chats").status, 401);  // guarded

  // The id holds a space and a slash on purpose, so looking it up by query needs proper decoding.
  const std::string chat =
      R"({"id":"chat 1/x","title":"Trip","updatedAt":10,"messages":[{"id":"m1","role":"user","content":"hi"}],"extra":{"k":1}})";
  auto put = call("POST", "/v1/tovan/chats", with_code({{"Content-Type", "application/json"}}), chat);
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(nlohmann::json::parse(put.body)["extra"]["k"], 1);  // unknown keys pass through

  // Carries just the new message m2. The stored m1 must survive, which makes two messages.
  const std::string later =
      R"({"id":"chat 1/x","updatedAt":20,"messages":[{"id":"m2","role":"assistant","content":"hello"}]})";
  put = call("POST", "/v1/tovan/chats", with_code({{"Content-Type", "application/json"}}), later);
  ASSERT_EQ(put.status, 200);
  EXPECT_EQ(nlohmann::json::parse(put.body)["messages"].size(), 2u);

  // Here the space is written as "+", and in the last lookup of this test as "%20".
  auto one = call("GET", "/v1/tovan/chats/one?id=chat+1%2Fx", with_code());
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(nlohmann::json::parse(one.body)["messages"].size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(call("GET", "/v1/tovan/chats", with_code()).body)["chats"].size(), 1u);

  // Leaving out the id gets the answer for an unknown chat.
  EXPECT_EQ(call("GET", "/v1/tovan/chats/one", with_code()).body,
            R"({"error":{"message":"That chat isn't on this PC.","type":"tovan_desktop"}})");
  auto no_id = call("POST", "/v1/tovan/chats", with_code({{"Content-Type", "application/json"}}), R"({"title":"x"})");
  EXPECT_EQ(no_id.status, 400);
  EXPECT_EQ(no_id.body, R"({"error":{"message":"That chat has no id.","type":"tovan_desktop"}})");

  auto forget = call("POST", "/v1/tovan/chats/forget", with_code({{"Content-Type", "application/json"}}),
                     R"({"id":"chat 1/x"})");
  EXPECT_EQ(forget.body, R"({"ok":true})");
  EXPECT_EQ(call("GET", "/v1/tovan/chats/one?id=chat%201%2Fx", with_code()).status, 404);
}

TEST_F(SyncedChatRoutesOverHttp, PinsMergeWithTheLaterTimeWinning) {
  const Headers json = with_code({{"Content-Type", "application/json"}});
  auto first = call("POST", "/v1/tovan/pins", json, R"({"a":{"on":true,"at":5,"name":"A","pc":"p"}})");
  ASSERT_EQ(first.status, 200) << first.body;
  // For "a" the stored time 5 beats 3, so it stays on. "b" is new and is taken whatever its time.
  auto second = call("POST", "/v1/tovan/pins", json,
                     R"({"a":{"on":false,"at":3,"name":"A","pc":"p"},"b":{"on":true,"at":1,"name":"B","pc":"p"}})");
  const auto map = nlohmann::json::parse(second.body);
  EXPECT_EQ(map["a"]["on"], true);  // the older change lost
  EXPECT_EQ(map["b"]["on"], true);
}

}  // namespace
}  // namespace tovan::test
