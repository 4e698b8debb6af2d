#pragma once
// HTTP/2 in clear text on the local API's listener. The HTTP/1.1 side reads a
// connection's first head; when that head is the HTTP/2 preface, or a request
// whose "Upgrade: h2c" it accepted, it hands the connection over here. Every
// stream then goes through the same router as an HTTP/1.1 request. nghttp2
// stays inside http2.cpp; include this header only where connections are served.
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/async.h"
#include "server/router.h"

namespace tovan {

// Streams open at once on one connection; more are refused.
inline constexpr uint32_t k_h2_max_streams = 100;
// A stream's header list, counted as it arrives; more is answered 431.
inline constexpr uint32_t k_h2_header_list_limit = 64 * 1024;
// Request bytes a connection, and one stream, may have sent and we not yet read.
inline constexpr int32_t k_h2_connection_window = 1024 * 1024;
inline constexpr int32_t k_h2_stream_window = 256 * 1024;

// What the HTTP/1.1 side knows of a connection it hands over.
struct Http2Handover {
  std::shared_ptr<const Router> router;
  boost::asio::ip::tcp::endpoint peer;
  // Bytes read off the connection and not used by the HTTP/1.1 side.
  std::string received;
  // After an accepted Upgrade: the request, answered as stream 1, and its
  // HTTP2-Settings header.
  std::shared_ptr<Request> upgrade_request;
  std::string upgrade_settings;
  // Whether the listener is stopping already.
  std::function<bool()> stopping;
  // Given the function that begins the connection's draining stop; the
  // listener's stop calls it (from any thread).
  std::function<void(std::function<void()>)> on_drain;
  // Tells the listener that a request on the connection passed an access check.
  std::function<void()> proven;
};

// Whether a connection's first bytes are the HTTP/2 preface (its first line
// is enough: no HTTP/1.1 request starts so).
bool starts_h2_preface(std::string_view bytes);

// Whether an HTTP/1.1 request asks to go over to h2c in a way we accept: a
// request without a body, with "Upgrade: h2c" and a well-formed HTTP2-Settings.
bool accepts_h2c_upgrade(const Request& req, bool has_body);
std::string_view h2c_switching_reply();

// Serves the connection as HTTP/2 until it ends and every request on it has
// been answered.
Task<void> serve_http2(boost::asio::ip::tcp::socket socket, Http2Handover handover);

}  // namespace tovan
