// The relay connection's own websocket frames: what the reader accepts, what
// it refuses, and frames the writer makes read back whole.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "peers/ws_frames.h"

namespace tovan::test {
namespace {

using ws::FrameReader;
using Kind = FrameReader::Event::Kind;

// A frame as a server or client writes it; fin and rsv as given.
std::string frame(uint8_t first, std::string_view payload, const uint8_t* key = nullptr) {
  // write_header makes the length and mask fields, then the first byte is replaced to allow frames
  // the writer wouldn't make. Its top bit is fin, the next three are reserved and the low four are
  // the opcode: 0x01 is a text fragment with more to come, 0x89 a complete ping.
  char header[ws::k_most_header];
  const size_t n = ws::write_header(header, ws::Opcode::text, payload.size(), key);
  header[0] = static_cast<char>(first);
  std::string out(header, n);
  std::string body(payload);
  // The key is already in the header; the payload has to be masked with the same one.
  if (key) ws::apply_mask(body.data(), body.size(), key);
  return out + body;
}

// Holds its own copy of an event's text, so events can be compared after the reader has gone on to
// later frames.
struct Seen {
  Kind kind;
  std::string payload;
  std::string error;
};

// Feeds the bytes in steps of `step` and collects every event.
std::vector<Seen> read_all(FrameReader& reader, std::string_view bytes, size_t step) {
  std::vector<Seen> out;
  for (size_t at = 0; at < bytes.size();) {
    // The reader lends its own buffer: room gives the space, received says how much of it was
    // filled. The copy may be shorter than the step if the space is.
    auto room = reader.room(1);
    const size_t n = std::min({step, room.size(), bytes.size() - at});
    std::memcpy(room.data(), bytes.data() + at, n);
    reader.received(n);
    at += n;
    // One delivery can complete several frames or none, so events are taken until none is left
    // before more bytes go in.
    for (auto e = reader.next(); e.kind != Kind::none; e = reader.next())
      out.push_back({e.kind, std::string(e.payload), e.error});
  }
  return out;
}

TEST(WebsocketFrames, AreReadWholeHoweverTheBytesArrive) {
  const uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
  std::string large(300'000, 'x');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('A' + i % 26);
  // A fragmented text with a ping between its fragments, a 16-bit and a
  // 64-bit length, an empty message and a close with its code.
  const std::string from_server = frame(0x01, "{\"t\":") + frame(0x89, "are you there") + frame(0x80, "\"req\"}") +
                                  frame(0x81, std::string(200, 'b')) + frame(0x81, large) + frame(0x81, "") +
                                  frame(0x88, std::string("\x03\xe8", 2) + "bye");
  // Steps of 1 cut every header, length and payload at every place; the last step offers all
  // frames at once.
  for (size_t step : {size_t{1}, size_t{7}, size_t{4096}, from_server.size()}) {
    FrameReader reader(FrameReader::Role::client, 1 << 20);
    const auto seen = read_all(reader, from_server, step);
    // Seven frames give six events: the two text fragments become one message. The ping sent
    // between them comes out first, as it doesn't wait for that message to finish.
    ASSERT_EQ(seen.size(), 6u) << step;
    EXPECT_EQ(seen[0].kind, Kind::ping);
    EXPECT_EQ(seen[0].payload, "are you there");
    EXPECT_EQ(seen[1].kind, Kind::text);
    EXPECT_EQ(seen[1].payload, "{\"t\":\"req\"}");
    EXPECT_EQ(seen[2].payload, std::string(200, 'b'));
    EXPECT_TRUE(seen[3].payload == large) << step;
    EXPECT_EQ(seen[4].kind, Kind::text);
    EXPECT_EQ(seen[4].payload, "");
    EXPECT_EQ(seen[5].kind, Kind::close);
    // Nothing may stay in the buffer once the last frame has been taken.
    EXPECT_EQ(reader.held(), 0u);
  }
  // A client's frames are masked, each with its own key, and unmasked on reading.
  const std::string from_client = frame(0x81, large, key) + frame(0x8a, "pong", key);
  // In the server role the reader expects masked frames; the client role refuses them, as the next
  // test shows.
  FrameReader server(FrameReader::Role::server, 1 << 20);
  const auto seen = read_all(server, from_client, 65'536);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].payload == large);
  EXPECT_EQ(seen[1].kind, Kind::pong);
  EXPECT_EQ(seen[1].payload, "pong");
}

TEST(WebsocketFrames, WhatBreaksTheProtocolEndsTheReading) {
  const uint8_t key[4] = {1, 2, 3, 4};
  // Turns 81 02 "hi" into 81 7e 00 02 "hi": 126 announces a 16-bit length, which is not allowed
  // for a size that fits in the second byte.
  std::string non_minimal = frame(0x81, "hi");
  non_minimal[1] = 126;
  non_minimal.insert(2, std::string("\x00\x02", 2));
  // 127 announces a 64-bit length, here 0x100001 or 1,048,577 bytes. The frame must be refused on
  // its header alone, as that payload never comes.
  std::string too_big("\x81\x7f", 2);
  for (uint8_t b : {0, 0, 0, 0, 0, 0x10, 0, 1}) too_big += static_cast<char>(b);
  // Each case breaks one rule. The two fragments of 600 bytes are each under the reader's limit of
  // 1000 and exceed it only together, so the limit has to cover the whole message.
  const struct {
    const char* what;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"reserved bits", frame(0xc1, "x"), "bad reserved bits"},
      {"unknown opcode", frame(0x83, "x"), "bad opcode"},
      {"masked frame from the server", frame(0x81, "x", key), "bad frame masking"},
      {"fragmented ping", frame(0x09, "x"), "bad control frame"},
      {"ping over 125 bytes", frame(0x89, std::string(126, 'p')), "bad control frame"},
      {"continuation with no message", frame(0x80, "x"), "bad continuation"},
      {"new message inside a fragmented one", frame(0x01, "a") + frame(0x81, "b"), "bad continuation"},
      {"length not in its shortest form", non_minimal, "bad frame size"},
      {"frame over the limit", too_big, "message too big"},
      {"fragments over the limit", frame(0x01, std::string(600, 'a')) + frame(0x80, std::string(600, 'a')),
       "message too big"},
      {"text not UTF-8", frame(0x81, "caf\xc3"), "bad UTF-8 in a text message"},
      {"surrogate in a text", frame(0x81, "\xed\xa0\x80"), "bad UTF-8 in a text message"},
      {"close of one byte", frame(0x88, "x"), "bad close frame"},
  };
  for (const auto& c : cases) {
    FrameReader reader(FrameReader::Role::client, 1000);
    // Whatever follows a broken frame is never read.
    const auto seen = read_all(reader, c.bytes + frame(0x81, "after"), c.bytes.size() + 100);
    // Exactly one event: the failure is reported once and the good frame after it gives nothing.
    // In the cases with two fragments the first one is silent, as its message isn't complete.
    ASSERT_EQ(seen.size(), 1u) << c.what;
    EXPECT_EQ(seen[0].kind, Kind::failed) << c.what;
    EXPECT_EQ(seen[0].error, c.error) << c.what;
  }
}

TEST(WebsocketFrames, Utf8IsCheckedAsATextMessageNeedsIt) {
  // The runs of plain letters move the odd bytes away from the start, so a check that skips over
  // ASCII in blocks still has to find them. F4 8F BF BF is U+10FFFF, the last valid code point,
  // and F4 90 80 80 is the one after it.
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {std::string(100, 'a'), true},
      {std::string(40, 'a') + "\xc3\xa9" + std::string(40, 'a'), true},
      {"\xe2\x80\xa6 \xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},
      {std::string(40, 'a') + "\xc0\xaf", false},  // overlong "/"
      {"\xe0\x80\xaf", false},                     // overlong
      {"\xf4\x90\x80\x80", false},                 // past U+10FFFF
      {"\xed\xbf\xbf", false},                     // surrogate
      {std::string(31, 'a') + "\xc3", false},      // cut short at the end
      {"\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ws::valid_utf8(c.text), c.valid) << c.text;
}

TEST(WebsocketFrames, MaskingFromAnyOffsetUndoesItself) {
  const uint8_t key[4] = {0xa1, 0xb2, 0xc3, 0xd4};
  std::string text(1000, '\0');
  // Multiplying by 7 and keeping the low byte goes through all 256 values, so bytes with the top
  // bit set are masked too.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7);
  // The splits cover an empty first part and offsets that aren't multiples of 4. After 33 bytes
  // the second part must begin with key[1], since 33 % 4 is 1.
  for (size_t split : {0u, 1u, 3u, 33u, 999u}) {
    std::string masked = text;
    ws::apply_mask(masked.data(), split, key);
    // The last argument says how far into the payload this part starts; without it the key would
    // begin again at its first byte.
    ws::apply_mask(masked.data() + split, masked.size() - split, key, split);
    for (size_t i = 0; i < text.size(); ++i)
      ASSERT_EQ(static_cast<uint8_t>(masked[i]), static_cast<uint8_t>(text[i] ^ key[i % 4])) << split << " " << i;
  }
}

// A client's text frames are unmasked and checked for UTF-8 in one pass;
// what is not ASCII, anywhere in a frame (the 64-byte steps, the 8-byte ones,
// the last few bytes), still gets the careful check.
TEST(WebsocketFrames, MaskedTextIsCheckedWhereverItLeavesAscii) {
  const uint8_t key[4] = {0x9c, 0x41, 0x07, 0xe3};
  // C3 opens a two-byte character. A9 completes it, while 28 is a plain "(" and can't.
  const std::string good = "\xc3\xa9", bad = "\xc3\x28";
  // Each size leaves a different tail: 5 is below one 8-byte step, 70 is 64 + 6, 200 is 3 * 64 + 8
  // and 4099 is 64 * 64 + 3.
  for (size_t size : {size_t{5}, size_t{70}, size_t{200}, size_t{4099}}) {
    // At 63 the pair straddles two 64-byte steps, at 64 it opens the second one, and at size - 2
    // it is the very end of the text.
    for (size_t at : {size_t{0}, size_t{63}, size_t{64}, size_t{size - 2}}) {
      // Size 5 has no room for the pair at 63 or 64 and is tried only at 0 and 3.
      if (at + 2 > size) continue;
      for (const auto& [odd, valid] : {std::pair{good, true}, std::pair{bad, false}}) {
        std::string text(size, 'a');
        text.replace(at, 2, odd);
        FrameReader server(FrameReader::Role::server, 1 << 20);
        const auto seen = read_all(server, frame(0x81, text, key), 1 << 20);
        ASSERT_EQ(seen.size(), 1u) << size << " " << at;
        if (valid) {
          EXPECT_EQ(seen[0].kind, Kind::text) << size << " " << at;
          EXPECT_TRUE(seen[0].payload == text) << size << " " << at;
        } else {
          EXPECT_EQ(seen[0].kind, Kind::failed) << size << " " << at;
          EXPECT_EQ(seen[0].error, "bad UTF-8 in a text message") << size << " " << at;
        }
      }
    }
  }
}

// Frames this side writes, read by an independent websocket server (the
// library's): a large masked text, a pong between two messages, the close.
TEST(WebsocketFrames, AServerOfAnotherMakeReadsWhatTheClientWrites) {
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  using tcp = asio::ip::tcp;
  asio::io_context io;
  // The acceptor is listening before the server thread starts, so the client can connect without
  // waiting for it. Port 0 lets the system choose a free one.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string large(700'000, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i * 7 % 26);

  auto server = std::async(std::launch::async, [&] {
    std::vector<std::string> got;
    websocket::stream<tcp::socket> ws(acceptor.accept());
    ws.read_message_max(1 << 20);
    // The library calls this from inside read, on the server's own thread, so a pong takes its
    // place between the messages without a lock.
    ws.control_callback([&](websocket::frame_type kind, boost::beast::string_view payload) {
      if (kind == websocket::frame_type::pong) got.push_back("pong:" + std::string(payload));
    });
    ws.accept();
    for (;;) {
      boost::beast::flat_buffer buffer;
      boost::system::error_code ec;
      ws.read(buffer, ec);
      // Closed is the proper end and carries the code the client sent. Any other error is recorded
      // as well, so a bad frame shows up in the list instead of leaving the test waiting.
      if (ec == websocket::error::closed) {
        got.push_back("closed:" + std::to_string(ws.reason().code));
        break;
      }
      if (ec) {
        got.push_back("failed:" + ec.message());
        break;
      }
      got.push_back(boost::beast::buffers_to_string(buffer.data()));
    }
    return got;
  });

  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  // The upgrade request is written by hand so that only the frames under test come from ws. The
  // 101 answer means the connection now speaks websocket.
  asio::write(client, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                               "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                               "Sec-WebSocket-Version: 13\r\n\r\n")));
  std::string answer;
  asio::read_until(client, asio::dynamic_buffer(answer), "\r\n\r\n");
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 101"));

  ws::MaskKeys keys;
  // Takes the payload by value because masking changes it in place. Each frame gets a new key,
  // which the header and the mask must share.
  auto send = [&](ws::Opcode op, std::string payload) {
    char header[ws::k_most_header];
    uint8_t key[4];
    keys.next(key);
    const size_t n = ws::write_header(header, op, payload.size(), key);
    ws::apply_mask(payload.data(), payload.size(), key);
    std::array<asio::const_buffer, 2> parts{asio::buffer(header, n), asio::buffer(payload)};
    asio::write(client, parts);
  };
  send(ws::Opcode::text, large);
  send(ws::Opcode::pong, "pong payload");
  send(ws::Opcode::text, "{\"t\":\"end\"}");
  // The close code is two bytes, high byte first: 03 E8 is 1000, a normal close.
  send(ws::Opcode::close, std::string("\x03\xe8", 2));
  // The server reads on to the end of the socket after the close.
  client.shutdown(tcp::socket::shutdown_send);
  // Waits for the server thread to finish; until then its list isn't complete.
  const auto got = server.get();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(got[0] == large);
  EXPECT_EQ(got[1], "pong:pong payload");
  EXPECT_EQ(got[2], "{\"t\":\"end\"}");
  EXPECT_EQ(got[3], "closed:1000");
}

}  // namespace
}  // namespace tovan::test
