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

// A pooled transfer's handles serve the next request: nothing of one
// request's method, headers, body or limits reaches the next.
TEST(HttpClientConnections, ARequestTakesNothingFromTheOneBefore) {
  test::FakeHttpServer server;
  server.on("POST", "/echo", test::FakeAnswer{.pieces = {{0, "posted"}}});
  server.on("GET", "/ping", test::FakeAnswer{.pieces = {{0, "pong"}}});
  for (int i = 0; i < 3; ++i) {
    HttpRequest post;
    post.method = "POST";
    post.url = server.base_url() + "/echo";
    post.body = "{\"n\":1}";
    post.headers = {{"Authorization", "Bearer secret"}, {"X-Extra", "one"}};
    post.timeout_ms = 50'000;
    auto posted = http_send(HttpClientConfig{}, post);
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->body, "posted");
    auto got = http_get(HttpClientConfig{}, server.base_url() + "/ping");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body, "pong");
  }
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 6u);
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    if (i % 2 == 0) {
      EXPECT_EQ(seen[i].method, "POST");
      EXPECT_EQ(seen[i].body, "{\"n\":1}");
      EXPECT_EQ(seen[i].header("X-Extra").value_or(""), "one");
    } else {
      EXPECT_EQ(seen[i].method, "GET");
      EXPECT_EQ(seen[i].body, "");
      EXPECT_FALSE(seen[i].header("Authorization"));
      EXPECT_FALSE(seen[i].header("X-Extra"));
      EXPECT_FALSE(seen[i].header("Content-Length") && seen[i].header("Content-Length") != "0");
    }
  }
  EXPECT_EQ(server.connections(), 1u);
}

}  // namespace
}  // namespace tovan
