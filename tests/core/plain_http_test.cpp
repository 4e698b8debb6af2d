// Which addresses the event loop speaks plain HTTP to itself, and the
// requests it sends them.
#include <gtest/gtest.h>

#include "core/plain_http.h"

namespace tovan {
namespace {

TEST(PlainHttp, TargetsOfLiteralAddressesOnly) {
  const struct {
    const char* url;
    const char* authority;  // null: left to libcurl
    const char* target;
    const char* key;
  } cases[] = {
      {"http://127.0.0.1:11434/v1/chat/completions", "127.0.0.1:11434", "/v1/chat/completions", "127.0.0.1:11434"},
      {"HTTP://LocalHost:8080", "localhost:8080", "/", "localhost:8080"},
      {"http://192.168.1.20/api?x=1&y=%20#part", "192.168.1.20", "/api?x=1&y=%20", "192.168.1.20:80"},
      {"http://[::1]:9000?q", "[::1]:9000", "/?q", "::1:9000"},
      {"http://10.0.0.1:80/", "10.0.0.1", "/", "10.0.0.1:80"},
      {"https://127.0.0.1/v1", nullptr, nullptr, nullptr},          // TLS
      {"http://example.com/v1", nullptr, nullptr, nullptr},         // a name to look up
      {"http://user:pw@127.0.0.1/", nullptr, nullptr, nullptr},     // credentials
      {"http://127.0.0.1/a b", nullptr, nullptr, nullptr},          // would need encoding
      {"http://127.0.0.1:99999/", nullptr, nullptr, nullptr},       // no such port
      {"http://127.0.0.1:/", nullptr, nullptr, nullptr},
      {"http://[fe80::1%25eth0]:80/", nullptr, nullptr, nullptr},   // a zone
      {"http://[::1/", nullptr, nullptr, nullptr},
      {"http:///path", nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto t = plain_http_target(c.url);
    if (!c.authority) {
      EXPECT_FALSE(t);
      continue;
    }
    ASSERT_TRUE(t);
    EXPECT_EQ(t->authority, c.authority);
    EXPECT_EQ(t->target, c.target);
    EXPECT_EQ(t->key, c.key);
  }
  // localhost is tried on IPv4 first, then IPv6.
  const auto local = plain_http_target("http://localhost:1/");
  ASSERT_TRUE(local);
  ASSERT_EQ(local->endpoints.size(), 2u);
  EXPECT_TRUE(local->endpoints[0].address().is_v4());
  EXPECT_TRUE(local->endpoints[1].address().is_v6());
}

TEST(PlainHttp, RequestsCarryTheirHeadersAndBodyLength) {
  const auto target = *plain_http_target("http://127.0.0.1:8080/v1/chat?x=1");
  EXPECT_EQ(plain_http_request("POST", target, {{"Content-Type", "application/json"}, {"X-Empty", ""}}, "{}"),
            "POST /v1/chat?x=1 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nAccept: */*\r\n"
            "Content-Type: application/json\r\nX-Empty: \r\nContent-Length: 2\r\n\r\n{}");
  // A POST without a body still says its length; a form type unless given.
  EXPECT_EQ(plain_http_request("POST", target, {{"accept", "text/event-stream"}}, ""),
            "POST /v1/chat?x=1 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\naccept: text/event-stream\r\n"
            "Content-Length: 0\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n");
  // A GET sends no body; the caller's Host and lengths give way to the real ones.
  EXPECT_EQ(plain_http_request("GET", target, {{"Host", "elsewhere"}, {"Content-Length", "99"}}, "ignored"),
            "GET /v1/chat?x=1 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nAccept: */*\r\n\r\n");
}

}  // namespace
}  // namespace tovan
