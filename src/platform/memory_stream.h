#pragma once
// An in-memory stream that stands where a TCP socket would: Beast's test
// stream, with a socket's cancel() and shutdown() added, so that a whole HTTP
// connection (deadlines, watching the caller, lingering close) runs without
// ports. For tests and fuzz targets.
//
// Beast's test stream can only stop a pending read by closing. Here a read
// off the test stream, once started, runs to its end and its bytes are kept
// for the next read; cancel() completes only the caller's read.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

namespace tovan::platform {

template <class Executor>
class MemoryStream {
 public:
  using executor_type = Executor;
  using TestStream = boost::beast::test::basic_stream<Executor>;
  using error_code = boost::system::error_code;

  // Takes one end of a pair of connected test streams; the test holds the other.
  explicit MemoryStream(TestStream end) : state_(std::make_shared<State>(std::move(end))) {}

  executor_type get_executor() { return state_->end.get_executor(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    const boost::asio::mutable_buffer first = *boost::asio::buffer_sequence_begin(buffers);
    return boost::asio::async_initiate<Token, void(error_code, size_t)>(
        [](auto handler, std::shared_ptr<State> state, boost::asio::mutable_buffer target) {
          state->waiter = std::make_unique<Waiter<decltype(handler)>>(std::move(handler));
          state->target = target;
          state->deliver();
        },
        token, state_, first);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return state_->end.async_write_some(buffers, std::forward<Token>(token));
  }

  // Completes a waiting read with operation_aborted. Writes never wait.
  void cancel(error_code& ec) {
    ec = {};
    if (state_->waiter) state_->complete(boost::asio::error::operation_aborted, 0);
  }

  // Sending ends: the other end reads to its end; this end can still read.
  void shutdown(boost::asio::socket_base::shutdown_type, error_code& ec) {
    ec = {};
    state_->end.close();
  }

 private:
  // A caller's read that waits for bytes.
  struct PendingRead {
    virtual ~PendingRead() = default;
    virtual void complete(const Executor& io, error_code ec, size_t n) = 0;
  };
  template <class Handler>
  struct Waiter final : PendingRead {
    explicit Waiter(Handler h) : handler(std::move(h)) {}
    Handler handler;
    // Never from inside the read's start; on the handler's own executor.
    void complete(const Executor& io, error_code ec, size_t n) override {
      const auto ex = boost::asio::get_associated_executor(handler, io);
      boost::asio::post(io, boost::asio::bind_executor(ex, [h = std::move(handler), ec, n]() mutable {
                          std::move(h)(ec, n);
                        }));
    }
  };

  struct State : std::enable_shared_from_this<State> {
    explicit State(TestStream s) : end(std::move(s)) {}

    TestStream end;
    std::vector<char> chunk = std::vector<char>(16 * 1024);  // the pending read's target
    std::string arrived;  // read off the test stream, not yet handed out
    error_code ended;     // how the test stream's reading ended
    bool reading = false;
    std::unique_ptr<PendingRead> waiter;
    boost::asio::mutable_buffer target;

    void deliver() {
      if (!waiter) return;
      if (!arrived.empty() || target.size() == 0) {
        const size_t n = std::min(arrived.size(), target.size());
        std::copy_n(arrived.data(), n, static_cast<char*>(target.data()));
        arrived.erase(0, n);
        complete({}, n);
      } else if (ended) {
        complete(ended, 0);
      } else if (!reading) {
        reading = true;
        auto arrived_some = [weak = this->weak_from_this()](error_code ec, size_t n) {
          auto self = weak.lock();
          if (!self) return;
          self->reading = false;
          if (!ec)
            self->arrived.append(self->chunk.data(), n);
          else if (ec != boost::asio::error::operation_aborted)  // shutdown() cancels it
            self->ended = ec;
          self->deliver();
        };
        // The test stream wants a handler bound to an executor of its own type.
        end.async_read_some(boost::asio::buffer(chunk), boost::asio::bind_executor(end.get_executor(), arrived_some));
      }
    }

    void complete(error_code ec, size_t n) {
      auto done = std::move(waiter);
      done->complete(end.get_executor(), ec, n);
    }
  };

  std::shared_ptr<State> state_;
};

}  // namespace tovan::platform
