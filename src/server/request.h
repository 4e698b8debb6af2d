#pragma once
// One request and its reply as the router sees them, whatever protocol carried
// them: the HTTP/1.1 server fills a Request and writes the Response, and a
// second protocol can feed the same router the same way.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/state.h"
#include "core/strict_json.h"
#include "core/text_utils.h"
#include "platform/peer_user.h"

namespace tovan {

struct Header {
  std::string name;
  std::string value;
};

// The caller's end of one connection made on this PC: who owns its socket is
// asked of the kernel once, on the first request that wants to know, and
// every later request on the connection shares the answer (the owner of a
// socket never changes).
class ConnectionPeer {
 public:
  explicit ConnectionPeer(platform::TcpEnds ends) : ends_(std::move(ends)) {}
  std::optional<uint32_t> user() const;

 private:
  platform::TcpEnds ends_;
  mutable std::once_flag asked_;
  mutable std::optional<uint32_t> user_;
};

// What reading a request body gave.
enum class BodyRead { ok, too_large, failed };

struct Request {
  std::string method;  // as sent: "GET", "POST", ...
  std::string path;    // the target's path, not decoded
  std::string query;   // the text after "?", not decoded; empty when none
  // A parameterised route's port and rest of the path (not decoded).
  std::optional<uint16_t> path_port;
  std::string path_rest;
  std::vector<Header> headers;

  std::string peer_ip;  // IPv4 dotted form, or IPv6 text
  uint16_t peer_port = 0;
  bool peer_loopback = false;  // 127.0.0.0/8 or ::1
  // Both ends of the TCP connection, set by the protocol; unset for a
  // connection that is no socket (in-memory tests).
  std::optional<platform::TcpEnds> tcp_ends;
  // The same, shared by all requests of a connection from this PC (set by
  // the protocols in place of tcp_ends, so the kernel is asked once).
  std::shared_ptr<const ConnectionPeer> connection_peer;
  // The user account of a caller on this PC, asked of the kernel on the
  // first call (nothing when it cannot be told: off this PC, no socket, or
  // the caller's socket closed already).
  std::optional<uint32_t> peer_user() const;
  // Tells the caller's user without asking the kernel (tests).
  void set_peer_user(std::optional<uint32_t> user) { peer_user_ = user; }

  // The body's declared length; nothing when it comes chunked.
  std::optional<uint64_t> body_length;
  // Reads the whole body into `body`, refusing more than limit bytes. Set by
  // the protocol; unset when the request has no body.
  std::function<boost::asio::awaitable<BodyRead>(uint64_t limit)> read_body;
  // Reads the body piece by piece instead, each piece as it arrives, with the
  // same limit over the whole body: piece gets the next bytes (never empty
  // while more follow) and comes back empty at the end. Set by a protocol that
  // can; next_body_piece falls back to read_body otherwise. A request reads
  // its body one way only.
  std::function<boost::asio::awaitable<BodyRead>(uint64_t limit, std::string& piece)> read_body_piece;
  std::string body;
  // The body as JSON, for routes that read a JSON body.
  Json json;

  // The next piece of the body (see read_body_piece); an empty piece with ok
  // is the end, also for a request without a body.
  boost::asio::awaitable<BodyRead> next_body_piece(uint64_t limit, std::string& piece);

  // The first header of that name (names compared without letter case).
  std::optional<std::string_view> header(std::string_view name) const;
  bool has_header(std::string_view name) const { return header(name).has_value(); }
  // The header's value when it is visible ASCII or tabs, else nothing.
  std::optional<std::string_view> text_header(std::string_view name) const;

  // Fired when the caller goes away while the request is being answered (the
  // connection closed or broke). Watching starts on the first call, so a
  // handler that never asks costs nothing.
  std::shared_ptr<StopSignal> caller_gone() const;
  // Set by the protocol: starts watching the connection for the signal.
  std::function<void(std::shared_ptr<StopSignal>)> watch_caller;
  // Set by the throttle; called once when the caller passes an access check.
  std::function<void()> access_passed;
  // Set by the protocol; called once when the caller passes an access check,
  // so that its connection is never pushed out to make room for a stranger.
  std::function<void()> connection_proven;

 private:
  mutable std::shared_ptr<StopSignal> gone_;
  mutable std::optional<std::optional<uint32_t>> peer_user_;
  bool whole_body_given_ = false;
};

// A body that arrives in pieces: each call gives the next piece, nothing at
// the end. Pieces go out as they come (chunked on HTTP/1.1).
//
// A stream that throws BodyBrokenOff ends the reply early without its end
// mark (an upstream broke off, the caller went away); any other exception is
// logged as a crash first.
struct BodyBrokenOff : std::runtime_error {
  using std::runtime_error::runtime_error;
};
using BodyStream = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

// One pull of a streamed body: the next piece, or nothing at its end; broken
// off when the stream threw (anything but BodyBrokenOff is logged as a crash).
struct StreamPiece {
  std::optional<std::string> piece;
  bool broken_off = false;
};
boost::asio::awaitable<StreamPiece> next_stream_piece(const BodyStream& stream);

// A streamed body whose bytes can be read straight off a socket (a local
// tool's answer): a plain HTTP/1.1 connection moves them to the caller inside
// the kernel instead of piece by piece through this program.
struct SocketBody {
  int fd = -1;         // a connected TCP socket; the taker closes it
  std::string first;   // bytes of the body already read off it, which go first
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

struct Response {
  int status = 200;
  // Content type and the like; the protocol adds the length and framing.
  std::vector<Header> headers;
  std::string body;
  // When set, the body is these parts one after another instead of `body`:
  // a large text kept elsewhere (a history's written messages) goes out from
  // where it is kept, never copied into the reply.
  std::vector<std::shared_ptr<const std::string>> body_parts;
  BodyStream stream;  // when set, the body comes from it instead
  // The streamed body's length when it is known beforehand (a file): it then
  // goes out with a content-length instead of chunks. A stream that gives
  // fewer or more bytes ends the connection, so the caller sees a broken reply.
  std::optional<uint64_t> stream_length;
  // When set, takes each streamed piece back once it is written, so its
  // buffer can carry a later piece instead of fresh memory being faulted in.
  std::function<void(std::string&& piece)> spent;
  // When set beside `stream`, a protocol that can may take the body's socket
  // instead, before it asks `stream` for anything; nothing when the body
  // cannot come that way, and `stream` then gives it.
  std::function<boost::asio::awaitable<std::optional<SocketBody>>()> take_socket;
  // A 401 from an access check: the only kind of 401 the throttle counts.
  bool access_refusal = false;

  void set_header(std::string_view name, std::string_view value);
};

// The length of an unstreamed body: `body`, or its parts.
uint64_t body_length(const Response& res);

Response text_response(int status, std::string_view text);
// A generic JSON value as a reply, written compactly (object keys sorted).
Response json_response(int status, const Json& value);
// The decoded value of a query key ("+" as a blank, %XX as its byte, then
// read as UTF-8 with replacement characters); nothing when the key is absent.
std::optional<std::string> query_value(std::string_view query, std::string_view key);
std::optional<std::string> query_value(const Request& req, std::string_view key);
Response empty_response(int status);

bool is_json_content_type(std::string_view content_type);

}  // namespace tovan
