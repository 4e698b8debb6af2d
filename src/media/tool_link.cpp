#include "media/tool_link.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <fmt/format.h>

#include "core/spare_buffers.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>

namespace tovan {

namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// The tool's head: enough for any sane tool, small enough to hold per request.
constexpr uint32_t k_head_limit = 64 * 1024;
// What one read of a chunked body may bring (the parser reads no more at once).
constexpr size_t k_chunked_read = 64 * 1024;

}  // namespace

struct ToolLink {
  // A piece, or the end (no error, empty), or why the body broke off.
  using Pieces = asio::experimental::concurrent_channel<void(error_code, std::string)>;

  explicit ToolLink(const ToolCall& call)
      : socket(asio::make_strand(io())),
        deadline(socket.get_executor()),
        piece_size(std::max<size_t>(call.piece_size, 1)),
        // One more piece waits in the reader's hands while these wait in line.
        pieces(socket.get_executor(), std::max<size_t>(call.queued_limit / piece_size, 2) - 1),
        // Enough for the pieces in line, the one read and the one written.
        spares(std::max<size_t>(call.queued_limit / piece_size, 2) + 2, piece_size * 2) {
    parser.header_limit(k_head_limit);
    parser.body_limit(boost::none);
  }

  // Everything below but `pieces`, `ended` and `claimed` is used on the socket's strand only.
  tcp::socket socket;
  asio::steady_timer deadline;
  boost::beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  size_t piece_size;
  // A body sent as it is, read straight off the socket; the parser reads the
  // others (chunked).
  bool raw = false;
  std::optional<uint64_t> left;  // of a raw body whose length was given
  bool stopped = false;
  Pieces pieces;
  std::atomic<bool> ended = false;  // the reader took the end or an error
  // The body is being read here, or its socket was handed over: whichever
  // asks first.
  std::atomic<bool> claimed = false;
  std::chrono::steady_clock::time_point end;  // of the whole exchange
  // Buffers of pieces written out, to carry the next ones: fresh memory for
  // every piece costs more than reading it (its pages are faulted in one by one).
  SpareBuffers spares;
};

namespace {

// The socket closes at that time point, ending whatever waits on it.
void close_at(const std::shared_ptr<ToolLink>& x, std::chrono::steady_clock::time_point when) {
  x->deadline.expires_at(when);
  x->deadline.async_wait([weak = std::weak_ptr<ToolLink>(x)](error_code ec) {
    auto link = weak.lock();
    if (ec || !link) return;
    error_code ignored;
    link->socket.close(ignored);
  });
}

std::string request_head(const ToolCall& call) {
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: */*\r\n", call.method, call.target,
                                 call.port);
  if (call.content_type) head += fmt::format("Content-Type: {}\r\n", *call.content_type);
  if (!call.body.empty() || (call.method != "GET" && call.method != "HEAD"))
    head += fmt::format("Content-Length: {}\r\n", call.body.size());
  head += "\r\n";
  return head;
}

// Header values go to the tool as they came: a line break would let the
// caller write headers (or a second request) of its own.
bool fits_one_line(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// On the strand.
Task<std::optional<ToolAnswer>> open_link(std::shared_ptr<ToolLink> x, ToolCall call) {
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::milliseconds(call.limit_ms);
  x->end = end;
  close_at(x, std::min(end, start + std::chrono::milliseconds(call.connect_limit_ms)));
  error_code ec;
  const tcp::endpoint to(asio::ip::address_v4::loopback(), call.port);
  co_await x->socket.async_connect(to, redirect_into(ec));
  if (ec) co_return std::nullopt;
  close_at(x, end);
  x->socket.set_option(tcp::no_delay(true), ec);

  const std::string head = request_head(call);
  const std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(call.body)};
  co_await asio::async_write(x->socket, out, redirect_into(ec));
  // A tool may answer (413, say) and close without reading the whole body:
  // its head still counts.
  if (call.method == "HEAD") x->parser.skip(true);
  co_await http::async_read_header(x->socket, x->buffer, x->parser, redirect_into(ec));
  if (ec) co_return std::nullopt;

  ToolAnswer answer;
  const auto& message = x->parser.get();
  answer.status = static_cast<int>(message.result_int());
  for (const auto& field : message) answer.headers.emplace_back(field.name_string(), field.value());
  if (auto length = x->parser.content_length(); length && !x->parser.chunked()) answer.length = *length;
  if (!x->parser.is_done() && !x->parser.chunked()) {
    x->raw = true;
    x->left = answer.length;
  }
  // The parser reads a chunked body through this buffer, never more at once
  // than it has room for: a buffer left at the head's size reads a few
  // hundred bytes a time.
  if (x->parser.chunked()) x->buffer.reserve(k_chunked_read);
  answer.link = x;
  co_return answer;
}

// Sizes the piece to hold n bytes without clearing them first: they are read
// over at once. (g++ 12 hands the operation the capacity, not n: the size is
// set from n here, never from what it is handed.)
void make_room(std::string& piece, size_t n) {
  piece.resize_and_overwrite(n, [n](char*, size_t) { return n; });
}

// Reads the body's next bytes into piece; an empty piece without error is the end.
Task<error_code> read_piece(ToolLink& x, std::string& piece) {
  piece.clear();  // a spare buffer still holds an earlier piece
  error_code ec;
  if (!x.raw) {
    for (;;) {
      if (x.parser.is_done()) co_return error_code{};
      // The parser copies what it has in hand, the rest comes straight in.
      make_room(piece, x.piece_size);
      auto& body = x.parser.get().body();
      body.data = piece.data();
      body.size = piece.size();
      body.more = true;
      co_await http::async_read_some(x.socket, x.buffer, x.parser, redirect_into(ec));
      if (ec == http::error::need_buffer) ec = {};
      piece.resize(piece.size() - body.size);
      body.data = nullptr;
      body.size = 0;
      if (ec) co_return ec;
      if (!piece.empty()) co_return error_code{};
    }
  }
  if (x.left && *x.left == 0) co_return error_code{};
  const size_t want = x.left ? static_cast<size_t>(std::min<uint64_t>(*x.left, x.piece_size)) : x.piece_size;
  size_t got = 0;
  if (x.buffer.size() > 0) {
    // What came with the head.
    got = std::min(want, x.buffer.size());
    make_room(piece, got);
    std::memcpy(piece.data(), x.buffer.data().data(), got);
    x.buffer.consume(got);
  } else {
    make_room(piece, want);
    got = co_await x.socket.async_read_some(asio::buffer(piece.data(), want), redirect_into(ec));
    piece.resize(got);
    // Without a length the body ends with the connection; with one, it broke off.
    if (ec == asio::error::eof && !x.left && got == 0) co_return error_code{};
    if (ec && got == 0) co_return ec;
  }
  if (x.left) *x.left -= got;
  co_return error_code{};
}

// Reads the body a few pieces ahead of the reader; on the strand.
Task<void> pump(std::shared_ptr<ToolLink> x) {
  for (;;) {
    std::string piece = x->spares.take();
    const error_code ec = co_await read_piece(*x, piece);
    if (x->stopped) break;
    const bool last = ec || piece.empty();
    error_code sent;
    co_await x->pieces.async_send(ec, std::move(piece), redirect_into(sent));
    if (sent || last) break;
  }
  x->deadline.cancel();
  error_code ignored;
  x->socket.close(ignored);
}

// On the strand: the socket and what came with the head, unless it closed.
Task<std::optional<ToolSocket>> take_socket(std::shared_ptr<ToolLink> x) {
  if (x->stopped || !x->socket.is_open()) co_return std::nullopt;
  ToolSocket out;
  const auto held = x->buffer.data();
  size_t n = held.size();
  if (x->left) n = static_cast<size_t>(std::min<uint64_t>(n, *x->left));
  out.first.assign(static_cast<const char*>(held.data()), n);
  error_code ec;
  out.fd = x->socket.release(ec);
  if (ec) co_return std::nullopt;
  x->deadline.cancel();
  x->buffer.consume(x->buffer.size());
  out.deadline = x->end;
  co_return out;
}

}  // namespace

Task<std::optional<ToolSocket>> take_tool_socket(std::shared_ptr<ToolLink> x) {
  if (!x->raw || x->claimed.exchange(true)) co_return std::nullopt;
  const auto strand = x->socket.get_executor();
  auto taking = asio::co_spawn(strand, take_socket(x), asio::use_awaitable);
  auto taken = co_await std::move(taking);
  // Closed meanwhile: the reader finds the body broken off.
  if (!taken) asio::co_spawn(strand, pump(x), asio::detached);
  co_return taken;
}

Task<std::optional<ToolAnswer>> call_tool(ToolCall call) {
  if (!fits_one_line(call.method) || !fits_one_line(call.target) ||
      (call.content_type && !fits_one_line(*call.content_type)))
    co_return std::nullopt;
  auto x = std::make_shared<ToolLink>(call);
  const auto strand = x->socket.get_executor();
  auto opening = open_link(x, std::move(call));
  auto opened = asio::co_spawn(strand, std::move(opening), asio::use_awaitable);
  auto answer = co_await std::move(opened);
  if (!answer) {
    stop_tool_link(x);
    co_return std::nullopt;
  }
  // The body is read once asked for: its socket may be handed over instead.
  co_return answer;
}

Task<std::expected<std::optional<std::string>, std::string>> next_tool_body_piece(std::shared_ptr<ToolLink> x) {
  if (x->ended) co_return std::optional<std::string>();
  if (!x->claimed.exchange(true)) asio::co_spawn(x->socket.get_executor(), pump(x), asio::detached);
  const auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec, piece] = co_await x->pieces.async_receive(token);
  if (ec) {
    x->ended = true;
    co_return std::unexpected(std::string("The tool's answer broke off."));
  }
  if (piece.empty()) {
    x->ended = true;
    co_return std::optional<std::string>();
  }
  co_return std::optional<std::string>(std::move(piece));
}

void recycle_tool_piece(ToolLink& x, std::string&& piece) { x.spares.recycle(std::move(piece)); }

void stop_tool_link(const std::shared_ptr<ToolLink>& x) {
  // A piece waiting for room gives up, and so does any later one.
  x->pieces.close();
  x->pieces.cancel();
  asio::post(x->socket.get_executor(), [x] {
    x->stopped = true;
    x->deadline.cancel();
    error_code ignored;
    x->socket.close(ignored);
  });
}

}  // namespace tovan
