#pragma once
// A byte stream that is either plain TCP or TLS over TCP, chosen at run time.
// The websocket and HTTP code on top of it is compiled once for this one type
// instead of once per transport with every handler type: that code is most of
// the build time of the relay's translation units. Only the reads, writes,
// teardowns and closes cross the virtual calls in any_stream.cpp.
//
// Include only where a relay websocket is written (Boost.Beast is heavy).
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <array>
#include <cstddef>
#include <memory>
#include <utility>

namespace tovan {

class AnyStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  // The caller's handler, type-erased but for its executor: Asio 1.26's
  // any_completion_executor cannot be required to never block, which the
  // TLS and TCP operations need when they post a completion.
  template <class Signature>
  using Erased = boost::asio::executor_binder<boost::asio::any_completion_handler<Signature>, executor_type>;
  using IoHandler = Erased<void(boost::system::error_code, std::size_t)>;
  using TeardownHandler = Erased<void(boost::system::error_code)>;

  // The first few non-empty buffers of a sequence: a read or write may move
  // fewer bytes than asked, so the rest waits for the next call.
  template <class Buffer>
  struct Buffers {
    static constexpr std::size_t k_most = 16;
    std::array<Buffer, k_most> items{};
    std::size_t count = 0;

    template <class Sequence>
    explicit Buffers(const Sequence& sequence) {
      for (auto it = boost::asio::buffer_sequence_begin(sequence);
           it != boost::asio::buffer_sequence_end(sequence) && count < k_most; ++it) {
        Buffer buffer(*it);
        if (buffer.size() != 0) items[count++] = buffer;
      }
    }
    const Buffer* begin() const { return items.data(); }
    const Buffer* end() const { return items.data() + count; }
  };
  using MutableBuffers = Buffers<boost::asio::mutable_buffer>;
  using ConstBuffers = Buffers<boost::asio::const_buffer>;

  struct Transport {
    virtual ~Transport() = default;
    virtual void read_some(MutableBuffers buffers, IoHandler handler) = 0;
    virtual void write_some(ConstBuffers buffers, IoHandler handler) = 0;
    virtual void teardown(boost::beast::role_type role, TeardownHandler handler) = 0;
    virtual void close() = 0;
    virtual boost::asio::ip::tcp::socket& socket() = 0;
  };

  explicit AnyStream(boost::beast::tcp_stream&& stream);
  explicit AnyStream(boost::beast::ssl_stream<boost::beast::tcp_stream>&& stream);
  AnyStream(AnyStream&&) noexcept = default;
  AnyStream& operator=(AnyStream&&) noexcept = default;

  executor_type get_executor() const noexcept { return executor_; }
  // The TCP socket under everything.
  boost::asio::ip::tcp::socket& socket() { return transport_->socket(); }
  // Closes the socket as the websocket code does on a time-out or a failure.
  void close() { transport_->close(); }

  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token)
      -> BOOST_ASIO_INITFN_AUTO_RESULT_TYPE(ReadToken, void(boost::system::error_code, std::size_t)) {
    return boost::asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
        ReadSome{transport_.get(), executor_}, token, MutableBuffers(buffers));
  }

  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token)
      -> BOOST_ASIO_INITFN_AUTO_RESULT_TYPE(WriteToken, void(boost::system::error_code, std::size_t)) {
    return boost::asio::async_initiate<WriteToken, void(boost::system::error_code, std::size_t)>(
        WriteSome{transport_.get(), executor_}, token, ConstBuffers(buffers));
  }

  template <class Handler>
  void async_teardown(boost::beast::role_type role, Handler&& handler) {
    transport_->teardown(role, erase<void(boost::system::error_code)>(std::forward<Handler>(handler), executor_));
  }

 private:
  template <class Signature, class Handler>
  static Erased<Signature> erase(Handler&& handler, const executor_type& fallback) {
    executor_type executor = boost::asio::get_associated_executor(handler, fallback);
    return boost::asio::bind_executor(
        std::move(executor), boost::asio::any_completion_handler<Signature>(std::forward<Handler>(handler)));
  }

  struct ReadSome {
    Transport* transport;
    executor_type fallback;
    template <class Handler>
    void operator()(Handler&& handler, MutableBuffers buffers) const {
      transport->read_some(buffers, erase<void(boost::system::error_code, std::size_t)>(
                                        std::forward<Handler>(handler), fallback));
    }
  };
  struct WriteSome {
    Transport* transport;
    executor_type fallback;
    template <class Handler>
    void operator()(Handler&& handler, ConstBuffers buffers) const {
      transport->write_some(buffers, erase<void(boost::system::error_code, std::size_t)>(
                                         std::forward<Handler>(handler), fallback));
    }
  };

  std::unique_ptr<Transport> transport_;
  executor_type executor_;
};

// Found by argument-dependent lookup from the websocket code.
inline void beast_close_socket(AnyStream& stream) { stream.close(); }

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, AnyStream& stream, TeardownHandler&& handler) {
  stream.async_teardown(role, std::forward<TeardownHandler>(handler));
}

}  // namespace tovan
