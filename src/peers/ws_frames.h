#pragma once
// Websocket frames (RFC 6455), read and written by the relay connection itself
// once the opening handshake is through. A large answer goes out as a small
// header and the frame's own text, masked where it lies, in one gather write:
// no copy into a library's buffer, and no library reading the socket beside
// us that could slip a pong in between a header and its payload.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tovan::ws {

enum class Opcode : uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

inline constexpr size_t k_most_header = 14;
inline constexpr size_t k_most_control = 125;
inline constexpr uint16_t k_close_normal = 1000;

// The header of a final frame of `length` payload bytes into out (room for
// k_most_header); with a key, the frame is marked masked and the key follows
// (a client's frames). Its size in bytes.
size_t write_header(char* out, Opcode op, uint64_t length, const uint8_t* key);

// A message handed to a writer may already be a whole masked text frame,
// made where its text was (header, key and masked payload): it then starts
// with a final text frame's first byte, which a text message itself never
// does (UTF-8 never starts with a continuation byte such as 0x81).
inline constexpr unsigned char k_whole_text_frame = 0x81;
inline bool is_whole_text_frame(std::string_view message) {
  return !message.empty() && static_cast<unsigned char>(message[0]) == k_whole_text_frame;
}

// XORs the bytes with the key; `offset` is the first byte's place in the payload.
void apply_mask(char* bytes, size_t size, const uint8_t key[4], size_t offset = 0);

// UTF-8 as a text message must be: no overlong forms, no surrogates, nothing
// past U+10FFFF. ASCII, which is nearly all of it, is passed 32 bytes a step.
bool valid_utf8(std::string_view text);

// Masking keys from the system's random source, as a websocket client's
// must be (not guessable from the frames before them); taken a batch at a
// time, so a large answer's frames cost one system call per 256 keys.
class MaskKeys {
 public:
  void next(uint8_t key[4]);

 private:
  static constexpr size_t k_batch = 256 * 4;
  unsigned char keys_[k_batch] = {};
  size_t used_ = k_batch;
  uint32_t fallback_ = 0;
};

// Cuts the bytes received on a websocket into messages. The caller receives
// into room(), reports the count with received(), then takes events with
// next() until it gives none. A whole unfragmented message is handed over
// where it was received, unmasked in place.
class FrameReader {
 public:
  // A client reads a server's frames, which must not be masked; a server
  // reads a client's, which must be.
  enum class Role { client, server };

  struct Event {
    enum class Kind { none, text, binary, ping, pong, close, failed };
    Kind kind = Kind::none;
    // Valid until the next call of room() or next().
    std::string_view payload;
    uint16_t close_code = 0;  // 0 when the close frame gave none
    std::string error;        // for failed
  };

  FrameReader(Role role, size_t most_message);

  // Bytes a read may fill: at least what the frame under way still needs, so
  // a large frame is read into one place in few calls.
  std::span<char> room(size_t at_least = 64 * 1024);
  void received(size_t count);
  Event next();
  // Bytes held for a later event (tests).
  size_t held() const { return end_ - begin_; }

 private:
  Event fail(std::string error);

  Role role_;
  size_t most_message_;
  std::string buffer_;
  size_t begin_ = 0;  // first byte not yet taken
  size_t end_ = 0;    // end of what was received
  size_t frame_need_ = 0;  // bytes the frame at begin_ needs in all, once its header is known
  // A fragmented message being gathered.
  bool in_message_ = false;
  Opcode message_op_ = Opcode::text;
  std::string message_;
  bool failed_ = false;
};

}  // namespace tovan::ws
