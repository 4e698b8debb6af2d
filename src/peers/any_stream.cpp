/*
 * Puts a plain TCP or a TLS stream behind AnyStream's virtual calls. Each constructor moves its
 * stream into a heap-held TransportOf, which forwards reads, writes and teardowns with their
 * erased handlers. The executor is taken from the underlying socket at construction.
 */
#include "peers/any_stream.h"

#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace tovan {

namespace {

namespace beast = boost::beast;

template <class Stream>
struct TransportOf final : AnyStream::Transport {
  explicit TransportOf(Stream&& s) : stream(std::move(s)) {}

  void read_some(AnyStream::MutableBuffers buffers, AnyStream::IoHandler handler) override {
    stream.async_read_some(buffers, std::move(handler));
  }
  void write_some(AnyStream::ConstBuffers buffers, AnyStream::IoHandler handler) override {
    stream.async_write_some(buffers, std::move(handler));
  }
  void teardown(beast::role_type role, AnyStream::TeardownHandler handler) override {
    // The same teardown the websocket code runs on the stream itself: for
    // TLS a close_notify first, then the TCP side.
    using beast::websocket::async_teardown;
    async_teardown(role, stream, std::move(handler));
  }
  // Goes straight to the TCP layer, so under TLS no close_notify is sent; teardown is the orderly
  // way.
  void close() override { beast::close_socket(beast::get_lowest_layer(stream)); }
  boost::asio::ip::tcp::socket& socket() override { return beast::get_lowest_layer(stream).socket(); }

  Stream stream;
};

}  // namespace

// executor_ is read through transport_, so transport_ must stay declared first in the class:
// members are initialized in declaration order.
AnyStream::AnyStream(beast::tcp_stream&& stream)
    : transport_(std::make_unique<TransportOf<beast::tcp_stream>>(std::move(stream))),
      executor_(transport_->socket().get_executor()) {}

AnyStream::AnyStream(beast::ssl_stream<beast::tcp_stream>&& stream)
    : transport_(std::make_unique<TransportOf<beast::ssl_stream<beast::tcp_stream>>>(std::move(stream))),
      executor_(transport_->socket().get_executor()) {}

}  // namespace tovan
