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


// What the API sent, split as the stream delivers it, against the frames queued.
struct Relayed {
  std::vector<std::string> frames;
  std::string body;  // the data frames' pieces, joined
  size_t largest_piece = 0;
};

Relayed relay_answer(const std::string& answer) {
  using Executor = boost::asio::io_context::executor_type;
  using TestStream = boost::beast::test::basic_stream<Executor>;
  boost::asio::io_context ctx;
  TestStream api(ctx.get_executor()), ours(ctx.get_executor());
  api.connect(ours);
  ours.append(answer);
  ours.close_remote();  // the answer ends with the connection
  platform::MemoryStream<Executor> memory(std::move(ours));
  auto queue = std::make_shared<RelayQueue>(size_t{1} << 30, [] {});
  auto handle = std::make_shared<RelayRequestHandle>();
  LocalCall call{.id = "r2", .port = 8787, .method = "GET", .target = "/v1/tovan/created/file?name=a.png"};
  boost::asio::co_spawn(
      ctx, [&]() -> Task<void> { co_await relay_local_answer(memory, std::move(call), queue, handle, [] { return size_t{0}; }); },
      boost::asio::detached);
  ctx.run();
  Relayed out;
  while (auto f = queue->pop()) {
    if (auto frame = read_relay_frame(*f); frame && frame->kind == "data") {
      auto piece = base64_decode_strict(frame->value.at("chunk").get<std::string>());
      EXPECT_TRUE(piece);
      if (piece) {
        out.largest_piece = std::max(out.largest_piece, piece->size());
        out.body += *piece;
      }
    }
    out.frames.push_back(std::move(*f));
  }
  return out;
}

std::string patterned(size_t n) {
  std::string body(n, '\0');
  for (size_t i = 0; i < n; ++i) body[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return body;
}

// Bodies of a known length, of every size around a piece's, whole or cut
// short, and chunked ones: the phone gets exactly the bytes that came, in
// pieces of at most k_relay_piece, closed by "end".
TEST(RelayLocalAnswer, EveryBodyArrivesWholeInBoundedPieces) {
  struct Case {
    const char* name;
    size_t announced;
    size_t sent;
    bool chunked;
  };
  const std::vector<Case> cases = {
      {"empty", 0, 0, false},
      {"one byte", 1, 1, false},
      {"a piece less one", k_relay_piece - 1, k_relay_piece - 1, false},
      {"a piece", k_relay_piece, k_relay_piece, false},
      {"a piece and one", k_relay_piece + 1, k_relay_piece + 1, false},
      {"three pieces and a half", 3 * k_relay_piece + k_relay_piece / 2, 3 * k_relay_piece + k_relay_piece / 2, false},
      {"cut short in its first piece", 1000, 600, false},
      {"cut short after two pieces", 3 * k_relay_piece, 2 * k_relay_piece + 5, false},
      {"chunked, small", 0, 100, true},
      {"chunked, large", 0, 2 * k_relay_piece + 17, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto body = patterned(c.sent);
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n";
    if (c.chunked) {
      answer += "Transfer-Encoding: chunked\r\n\r\n";
      for (size_t at = 0; at < body.size(); at += 40'000) {
        const auto part = body.substr(at, 40'000);
        answer += fmt::format("{:x}\r\n", part.size()) + part + "\r\n";
      }
      answer += "0\r\n\r\n";
    } else {
      answer += fmt::format("Content-Length: {}\r\n\r\n", c.announced) + body;
    }
    // Bytes past the announced end are not the phone's.
    if (!c.chunked && c.sent == c.announced) answer += "HTTP/1.1 200 OK\r\n";
    const auto relayed = relay_answer(answer);
    ASSERT_GE(relayed.frames.size(), 2u);
    EXPECT_EQ(relayed.frames.front(), relay_head_frame("r2", 200, "image/png"));
    EXPECT_EQ(relayed.frames.back(), relay_end_frame("r2"));
    EXPECT_EQ(relayed.body.size(), body.size());
    EXPECT_TRUE(relayed.body == body);
    EXPECT_LE(relayed.largest_piece, k_relay_piece);
  }
}

}  // namespace
}  // namespace tovan::test
