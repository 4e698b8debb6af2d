// A relayed call's exchange with the local API over an in-memory stream: the
// frames it queues, and how many reads a large answer takes.
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "peers/relay_frames.h"
#include "peers/relay_local_answer.h"
#include "platform/memory_stream.h"

namespace tovan::test {
namespace {

// Counts the reads made through it.
template <class Inner>
struct CountingStream {
  using executor_type = typename Inner::executor_type;
  Inner& inner;
  size_t& reads;
  executor_type get_executor() { return inner.get_executor(); }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    ++reads;
    return inner.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return inner.async_write_some(buffers, std::forward<Token>(token));
  }
};

TEST(RelayLocalAnswer, ALargeAnswerIsReadInLargePieces) {
  using Executor = boost::asio::io_context::executor_type;
  using TestStream = boost::beast::test::basic_stream<Executor>;
  constexpr size_t k_size = 4 << 20;
  boost::asio::io_context ctx;
  TestStream api(ctx.get_executor()), ours(ctx.get_executor());
  api.connect(ours);
  std::string body(k_size, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131 + 7) & 0xff);
  ours.append(fmt::format("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: {}\r\n\r\n", k_size));
  ours.append(body);

  platform::MemoryStream<Executor> memory(std::move(ours));
  size_t reads = 0;
  CountingStream<platform::MemoryStream<Executor>> counted{memory, reads};
  auto queue = std::make_shared<RelayQueue>(size_t{1} << 30, [] {});
  auto handle = std::make_shared<RelayRequestHandle>();
  LocalCall call{.id = "r1", .port = 8787, .method = "GET", .target = "/v1/tovan/created/file?name=a.png"};
  bool done = false;
  boost::asio::co_spawn(
      ctx,
      [&]() -> Task<void> {
        co_await relay_local_answer(counted, std::move(call), queue, handle, [] { return size_t{0}; });
        done = true;
      },
      boost::asio::detached);
  ctx.run();
  ASSERT_TRUE(done);

  std::vector<std::string> frames;
  while (auto f = queue->pop()) frames.push_back(std::move(*f));
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames.front(), relay_head_frame("r1", 200, "image/png"));
  EXPECT_EQ(frames.back(), relay_end_frame("r1"));
  std::string got;
  for (size_t i = 1; i + 1 < frames.size(); ++i) {
    auto frame = read_relay_frame(frames[i]);
    ASSERT_TRUE(frame && frame->kind == "data");
    auto piece = base64_decode_strict(frame->value.at("chunk").get<std::string>());
    ASSERT_TRUE(piece);
    got += *piece;
  }
  EXPECT_EQ(got, body);
  // The in-memory stream hands out at most 16 KiB a read: 256 reads for the
  // body when the reads are large, 8,192 when each takes 512 bytes.
  EXPECT_LE(reads, k_size / (16 * 1024) + 16) << "reads of a " << k_size << "-byte answer";
}

}  // namespace
}  // namespace tovan::test
