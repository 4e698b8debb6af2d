#include "peers/relay_local_call.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "core/async.h"
#include "core/text_utils.h"
#include "peers/relay_frames.h"

namespace tovan {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Resume = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;
constexpr auto awaitable_tuple = asio::as_tuple(asio::use_awaitable);

// The most of a local answer sent as one "data" frame: what has already
// arrived is gathered up to this, so a fast local answer makes fewer frames,
// each costing a lock, a wake-up and a websocket header.
constexpr size_t k_relay_piece = 256 * 1024;
constexpr uint32_t k_head_limit = 64 * 1024;
constexpr std::string_view k_failed = "Tovan Desktop isn't answering: ";

Task<void> run_call(LocalCall call, std::shared_ptr<RelayQueue> queue, std::shared_ptr<RelayRequestHandle> handle) {
  auto ex = co_await asio::this_coro::executor;
  auto socket = std::make_shared<tcp::socket>(ex);
  // The phone's "cancel" (or the relay connection's end) closes the socket on
  // this task's strand; the read or write under way then ends.
  if (!queue->on_abort(*handle, [socket, ex] {
        asio::post(ex, [socket] {
          boost::system::error_code ignored;
          socket->close(ignored);
        });
      }))
    co_return;
  struct CloseAtEnd {
    tcp::socket& s;
    ~CloseAtEnd() {
      boost::system::error_code ignored;
      s.close(ignored);
    }
  } close_at_end{*socket};
  auto fail = [&](std::string text) { queue->push(relay_err_frame(call.id, std::string(k_failed) + text), handle.get()); };

  auto [connect_error] =
      co_await socket->async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), call.port), awaitable_tuple);
  if (connect_error) {
    if (!handle->cancel->cancelled()) fail("Couldn't connect to 127.0.0.1.");
    co_return;
  }

  http::request<http::string_body> request;
  request.method_string(call.method);
  request.target(call.target);
  request.version(11);
  request.set(http::field::host, fmt::format("127.0.0.1:{}", call.port));
  request.set(http::field::accept, "*/*");
  for (const auto& [name, value] : call.headers) request.set(name, value);
  if (call.method == "POST" || !call.body.empty()) request.content_length(call.body.size());
  request.body() = std::move(call.body);
  auto [write_error, written] = co_await http::async_write(*socket, request, awaitable_tuple);
  if (write_error) {
    if (!handle->cancel->cancelled()) fail("The request to 127.0.0.1 failed.");
    co_return;
  }

  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.header_limit(k_head_limit);
  parser.body_limit(boost::none);
  if (call.method == "HEAD") parser.skip(true);
  auto [head_error, head_bytes] = co_await http::async_read_header(*socket, buffer, parser, awaitable_tuple);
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
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    boost::system::error_code ec;
    auto more_waiting = [&] {
      boost::system::error_code ignored;
      return socket->available(ignored) > 0;
    };
    // Reads until a piece arrived, then takes in what is already there.
    do {
      auto [read_error, n] = co_await http::async_read_some(*socket, buffer, parser, awaitable_tuple);
      ec = read_error == http::error::need_buffer ? boost::system::error_code{} : read_error;
    } while (!ec && !parser.is_done() &&
             (parser.get().body().size == piece.size() || (parser.get().body().size > 0 && more_waiting())));
    const size_t got = piece.size() - parser.get().body().size;
    if (got > 0) {
      auto frame = relay_data_frame(call.id, std::string_view(piece.data(), got), queue->spares().take());
      auto now = queue->push_when_room(std::move(frame), *handle,
                                       [resume](bool queued) { resume->try_send(boost::system::error_code{}, queued); });
      bool queued = false;
      if (now) {
        queued = *now;
      } else {
        auto [wait_error, let_in] = co_await resume->async_receive(awaitable_tuple);
        queued = !wait_error && let_in;
      }
      if (!queued) co_return;
    }
    if (ec) break;  // the answer ended early: what came is closed with "end", as it was sent
  }
  queue->push(relay_end_frame(call.id), handle.get());
}

}  // namespace

void start_local_call(LocalCall call, std::shared_ptr<RelayQueue> queue, std::shared_ptr<RelayRequestHandle> handle,
                      std::function<void()> finished) {
  // One strand per call: the abort's close runs between its reads.
  asio::co_spawn(asio::make_strand(io()), run_call(std::move(call), std::move(queue), std::move(handle)),
                 [finished = std::move(finished)](std::exception_ptr ep) {
                   finished();
                   if (!ep) return;
                   try {
                     std::rethrow_exception(ep);
                   } catch (...) {
                     log_crash(current_exception_message());
                   }
                 });
}

}  // namespace tovan
