#pragma once
// A relayed request's exchange with this PC's own API over a connected stream:
// the request written, the answer read back as "head", "data" and "end"
// frames (or one "err" frame). A template over the stream, so that a test can
// run it over an in-memory stream and watch its reads. Heavy (Beast): include
// only where the call is made.
#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core/async.h"
#include "core/text_utils.h"
#include "peers/relay_frames.h"
#include "peers/relay_local_call.h"
#include "peers/relay_queue.h"

namespace tovan {

// What one read off the local connection may take. Beast sizes a read to the
// room its buffer already has (at least 512 bytes), and the body parser empties
// the buffer after every read: a buffer that starts empty reads a large answer
// 512 bytes at a time, an event-loop turn each.
inline constexpr size_t k_relay_read = 64 * 1024;
inline constexpr uint32_t k_relay_head_limit = 64 * 1024;
inline constexpr std::string_view k_relay_failed = "Tovan Desktop isn't answering: ";

// Queues a data frame once the queue has room, waiting (without a thread)
// while it is full; false when the request is over.
template <class Resume>
Task<bool> relay_queue_data_frame(RelayQueue& queue, RelayRequestHandle& handle, std::string frame,
                                  std::shared_ptr<Resume> resume) {
  auto now = queue.push_when_room(std::move(frame), handle,
                                  [resume](bool queued) { resume->try_send(boost::system::error_code{}, queued); });
  if (now) co_return *now;
  auto [wait_error, let_in] = co_await resume->async_receive(asio::as_tuple(asio::use_awaitable));
  co_return !wait_error && let_in;
}

// Queues one piece of the answer as a "data" frame, built on this thread.
template <class Resume>
Task<bool> relay_send_piece(RelayQueue& queue, RelayRequestHandle& handle, const std::string& id,
                            std::string_view bytes, std::shared_ptr<Resume> resume) {
  auto frame = relay_data_frame(id, bytes, queue.spares().take());
  co_return co_await relay_queue_data_frame(queue, handle, std::move(frame), std::move(resume));
}

// Writes the call's request on a connected stream and queues its answer's
// frames. available() says how many bytes wait to be read without blocking
// (0 when unknown).
template <class Stream, class Available>
Task<void> relay_local_answer(Stream& stream, LocalCall call, std::shared_ptr<RelayQueue> queue,
                              std::shared_ptr<RelayRequestHandle> handle, Available available) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  using Resume = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;
  constexpr auto awaitable_tuple = asio::as_tuple(asio::use_awaitable);
  auto ex = co_await asio::this_coro::executor;
  auto fail = [&](std::string text) {
    queue->push(relay_err_frame(call.id, std::string(k_relay_failed) + text), handle.get());
  };

  http::request<http::string_body> request;
  request.method_string(call.method);
  request.target(call.target);
  request.version(11);
  request.set(http::field::host, fmt::format("127.0.0.1:{}", call.port));
  request.set(http::field::accept, "*/*");
  for (const auto& [name, value] : call.headers) request.set(name, value);
  if (call.method == "POST" || !call.body.empty()) request.content_length(call.body.size());
  request.body() = std::move(call.body);
  auto [write_error, written] = co_await http::async_write(stream, request, awaitable_tuple);
  if (write_error) {
    if (!handle->cancel->cancelled()) fail("The request to 127.0.0.1 failed.");
    co_return;
  }

  beast::flat_buffer buffer;
  buffer.reserve(k_relay_read);
  http::response_parser<http::buffer_body> parser;
  parser.header_limit(k_relay_head_limit);
  parser.body_limit(boost::none);
  if (call.method == "HEAD") parser.skip(true);
  auto [head_error, head_bytes] = co_await http::async_read_header(stream, buffer, parser, awaitable_tuple);
  if (head_error) {
    if (!handle->cancel->cancelled()) fail("The request to 127.0.0.1 failed.");
    co_return;
  }
  const auto& head = parser.get();
  auto type = head.find(http::field::content_type);
  std::string content_type = "application/json";
  if (type != head.end() && is_visible_ascii(std::string_view(type->value().data(), type->value().size())))
    content_type = std::string(type->value());
  if (!queue->push(relay_head_frame(call.id, static_cast<int>(head.result_int()), content_type), handle.get()))
    co_return;

  auto resume = std::make_shared<Resume>(ex, 1);
  std::string piece(k_relay_piece, '\0');
  const auto length = parser.content_length();
  if (!parser.is_done() && !parser.chunked() && length) {
    // A body of known length (a file, a picture) is read straight into the
    // piece: no copy through the parser's buffer, and each read takes all the
    // room the piece has left, so a large answer takes few reads.
    uint64_t left = *length;
    while (left > 0) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
      const auto held = buffer.data();
      size_t got = std::min(held.size(), want);
      if (got > 0) {
        std::memcpy(piece.data(), held.data(), got);
        buffer.consume(got);
      }
      boost::system::error_code ec;
      // Reads until a piece arrived, then takes in what is already there.
      while (got < want && (got == 0 || available() > 0)) {
        auto [read_error, n] = co_await stream.async_read_some(asio::buffer(piece.data() + got, want - got),
                                                               awaitable_tuple);
        got += n;
        if (read_error) {
          ec = read_error;
          break;
        }
      }
      left -= got;
      if (got > 0) {
        const bool queued =
            co_await relay_send_piece(*queue, *handle, call.id, std::string_view(piece.data(), got), resume);
        if (!queued) co_return;
      }
      if (ec) break;  // the answer ended early: what came is closed with "end", as it was sent
    }
    queue->push(relay_end_frame(call.id), handle.get());
    co_return;
  }

  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    boost::system::error_code ec;
    // Reads until a piece arrived, then takes in what is already there.
    do {
      auto [read_error, n] = co_await http::async_read_some(stream, buffer, parser, awaitable_tuple);
      ec = read_error == http::error::need_buffer ? boost::system::error_code{} : read_error;
    } while (!ec && !parser.is_done() &&
             (parser.get().body().size == piece.size() || (parser.get().body().size > 0 && available() > 0)));
    const size_t got = piece.size() - parser.get().body().size;
    if (got > 0) {
      const bool queued =
          co_await relay_send_piece(*queue, *handle, call.id, std::string_view(piece.data(), got), resume);
      if (!queued) co_return;
    }
    if (ec) break;  // the answer ended early: what came is closed with "end", as it was sent
  }
  queue->push(relay_end_frame(call.id), handle.get());
}

}  // namespace tovan
