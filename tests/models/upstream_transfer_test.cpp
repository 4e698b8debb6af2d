#include <gtest/gtest.h>

#include <limits>

#include "models/upstream_transfer.h"
#include "models_fixture.h"
#include "support/fake_http.h"
#include "support/wait.h"

namespace tovan {
namespace {

using namespace std::chrono_literals;

constexpr size_t k_bound = 64 * 1024;

// A 2xx body of 4 MiB, far beyond the bound, answered at once.
struct UpstreamTransferTest : testing::Test {
  test::FakeHttpServer server;
  std::string body;

  UpstreamTransferTest() {
    start_runtime();
    test::FakeAnswer answer;
    answer.content_type = "application/octet-stream";
    for (int i = 0; i < 64; ++i) {
      std::string piece(64 * 1024, static_cast<char>('a' + i % 26));
      body += piece;
      answer.pieces.push_back({0, std::move(piece)});
    }
    server.on("GET", "/large", answer);
  }
  std::shared_ptr<UpstreamTransfer> start(size_t bound) {
    HttpRequest request;
    request.url = server.base_url() + "/large";
    UpstreamOptions options;
    options.queued_bytes_limit = bound;
    return start_upstream_transfer(HttpClientConfig{}, std::move(request), options);
  }
  static bool ended(UpstreamTransfer& x) { return upstream_progress(x).ended; }
};

Task<std::string> read_all(std::shared_ptr<UpstreamTransfer> x) {
  std::string all;
  for (;;) {
    auto piece = co_await next_upstream_piece(x);
    if (!piece) break;
    all += *piece;
  }
  co_return all;
}

TEST_F(UpstreamTransferTest, ABoundHoldsTheTransferBackUntilTheReaderMakesRoom) {
  // Without a bound the whole body arrives while nobody reads.
  auto unbounded = start(std::numeric_limits<size_t>::max());
  ASSERT_TRUE(test::wait_until([&] { return ended(*unbounded); }, 10s));
  EXPECT_EQ(test::run_task(read_all(unbounded)), body);

  auto held = start(k_bound);
  ASSERT_TRUE(test::wait_until([&] { return upstream_progress(*held).head; }, 10s));
  EXPECT_FALSE(test::wait_until([&] { return ended(*held); }, 300ms));
  EXPECT_EQ(test::run_task(read_all(held)), body);
  const auto end = upstream_progress(*held);
  EXPECT_TRUE(end.ended);
  EXPECT_FALSE(end.error);
}

TEST_F(UpstreamTransferTest, StoppingReleasesATransferThatWaitsForRoom) {
  auto held = start(k_bound);
  ASSERT_TRUE(test::wait_until([&] { return upstream_progress(*held).head; }, 10s));
  EXPECT_FALSE(test::wait_until([&] { return ended(*held); }, 200ms));
  stop_upstream(*held);
  ASSERT_TRUE(test::wait_until([&] { return ended(*held); }, 10s));
  const auto end = upstream_progress(*held);
  EXPECT_TRUE(end.stopped);
  ASSERT_TRUE(end.error);
  EXPECT_TRUE(end.error->cancelled);
}

}  // namespace
}  // namespace tovan
