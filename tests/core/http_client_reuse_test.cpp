// The shared client keeps a connection open for the next request to the same
// server, and never reuses one that a transfer left in the middle of an answer.
#include <gtest/gtest.h>

#include "core/http_client.h"
#include "support/fake_http.h"

namespace tovan {
namespace {

TEST(HttpClientConnections, ARunOfRequestsUsesOneConnection) {
  test::FakeHttpServer server;
  server.on("GET", "/ping", test::FakeAnswer{.pieces = {{0, "pong"}}});
  for (int i = 0; i < 5; ++i) {
    auto answer = http_get(HttpClientConfig{}, server.base_url() + "/ping");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "pong");
  }
  EXPECT_EQ(server.connections(), 1u);
}

TEST(HttpClientConnections, AnAnswerLeftHalfReadIsNotReused) {
  test::FakeHttpServer server;
  server.on("GET", "/long", test::FakeAnswer{.pieces = {{0, "first"}, {300, "second"}}});
  server.on("GET", "/ping", test::FakeAnswer{.pieces = {{0, "pong"}}});
  HttpRequest request;
  request.url = server.base_url() + "/long";
  HttpStreamHandlers handlers;
  handlers.on_chunk = [](std::string_view) { return false; };  // stop after the first piece
  auto stopped = http_stream(HttpClientConfig{}, request, handlers);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().cancelled);
  auto next = http_get(HttpClientConfig{}, server.base_url() + "/ping");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "pong");
  EXPECT_EQ(server.connections(), 2u);
}

}  // namespace
}  // namespace tovan
