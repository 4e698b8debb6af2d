#include "peers/relay_local_call.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>

#include "core/async.h"
#include "core/text_utils.h"
#include "peers/relay_frames.h"
#include "peers/relay_local_answer.h"
#include "peers/ws_frames.h"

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

std::atomic<uint64_t> g_through_door{0};

using Resume = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;

// Runs a call's finish once: at its end, or at once when it is aborted while
// the server's handler is still winding down.
struct FinishOnce {
  std::atomic<bool> done{false};
  std::function<void()> finish;
  void operator()() {
    if (!done.exchange(true) && finish) finish();
  }
};

// A masking key for a frame made on this thread (keys are drawn a batch at a
// time, and the batch is the thread's own).
void next_mask_key(uint8_t key[4]) {
  thread_local ws::MaskKeys keys;
  keys.next(key);
}

// One piece of the answer as "data" frames of at most k_relay_piece bytes
// each, so a large piece (a file's) never makes one large frame. Each is made
// a whole masked websocket frame here, masked as it is encoded: the writer
// then sends it as it is, without a pass of its own over the frame.
Task<bool> send_answer_piece(std::shared_ptr<RelayQueue> queue, std::shared_ptr<RelayRequestHandle> handle,
                             std::string id, std::string_view bytes, std::shared_ptr<Resume> resume) {
  while (!bytes.empty()) {
    const auto part = bytes.substr(0, k_relay_piece);
    uint8_t key[4];
    next_mask_key(key);
    auto frame = relay_data_frame_masked(id, part, key, queue->spares().take());
    if (!co_await relay_queue_data_frame(*queue, *handle, std::move(frame), resume)) co_return false;
    bytes.remove_prefix(part.size());
  }
  co_return true;
}

// The call through the server's door: the router answers it as it would a
// request on a connection from 127.0.0.1, and its answer becomes frames
// without being written out and read back in.
Task<void> run_through_door(LocalCall call, std::shared_ptr<RelayQueue> queue,
                            std::shared_ptr<RelayRequestHandle> handle, std::shared_ptr<FinishOnce> finish) {
  auto ex = co_await asio::this_coro::executor;
  g_through_door.fetch_add(1, std::memory_order_relaxed);
  LocalApiCall api;
  api.method = std::move(call.method);
  api.target = std::move(call.target);
  api.headers = std::move(call.headers);
  api.body = std::move(call.body);
  // The phone's "cancel" (or the relay connection's end): the handler learns
  // its caller is gone, and the call's place is free at once.
  // The handle keeps this until it goes, and the finish holds the handle:
  // only a weak hold here.
  if (!queue->on_abort(*handle, [abandoned = api.abandoned, ex, weak = std::weak_ptr<FinishOnce>(finish)] {
        asio::post(ex, [abandoned, weak] {
          abandoned->fire();
          if (auto finish = weak.lock()) (*finish)();
        });
      }))
    co_return;
  auto sink = std::make_shared<LocalApiSink>();
  sink->head = [queue, handle, id = call.id](int status, std::optional<std::string_view> type) {
    const std::string_view content_type = type && is_visible_ascii(*type) ? *type : "application/json";
    return queue->push(relay_head_frame(id, status, content_type), handle.get());
  };
  auto resume = std::make_shared<Resume>(ex, 1);
  sink->piece = [queue, handle, id = call.id, resume](std::string_view bytes) {
    return send_answer_piece(queue, handle, id, bytes, resume);
  };
  auto door = std::move(call.door);
  auto serving = door->serve(std::move(api), sink);
  const bool served = co_await std::move(serving);
  if (!served) {
    // The server stopped after the door was picked: as a connection to a
    // closed port would.
    if (!handle->cancel->cancelled())
      queue->push(relay_err_frame(call.id, std::string(k_relay_failed) + "Couldn't connect to 127.0.0.1."),
                  handle.get());
    co_return;
  }
  queue->push(relay_end_frame(call.id), handle.get());
}

}  // namespace

void start_local_call(LocalCall call, std::shared_ptr<RelayQueue> queue, std::shared_ptr<RelayRequestHandle> handle,
                      asio::any_io_executor executor, std::function<void()> finished) {
  auto finish = std::make_shared<FinishOnce>();
  finish->finish = std::move(finished);
  auto task = call.door ? run_through_door(std::move(call), std::move(queue), std::move(handle), finish)
                        : run_call(std::move(call), std::move(queue), std::move(handle));
  asio::co_spawn(executor, std::move(task),
                 [finish](std::exception_ptr ep) {
                   (*finish)();
                   if (!ep) return;
                   try {
                     std::rethrow_exception(ep);
                   } catch (...) {
                     log_crash(current_exception_message());
                   }
                 });
}

uint64_t local_calls_through_door_for_tests() { return g_through_door.load(std::memory_order_relaxed); }

}  // namespace tovan
