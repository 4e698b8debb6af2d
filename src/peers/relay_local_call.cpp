#include "peers/relay_local_call.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "core/async.h"
#include "peers/relay_frames.h"
#include "peers/relay_local_answer.h"

namespace tovan {

namespace {

using tcp = asio::ip::tcp;
constexpr auto awaitable_tuple = asio::as_tuple(asio::use_awaitable);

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
  auto fail = [&](std::string text) {
    queue->push(relay_err_frame(call.id, std::string(k_relay_failed) + text), handle.get());
  };

  auto [connect_error] =
      co_await socket->async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), call.port), awaitable_tuple);
  if (connect_error) {
    if (!handle->cancel->cancelled()) fail("Couldn't connect to 127.0.0.1.");
    co_return;
  }

  auto available = [&socket] {
    boost::system::error_code ignored;
    return socket->available(ignored);
  };
  co_await relay_local_answer(*socket, std::move(call), std::move(queue), std::move(handle), available);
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
