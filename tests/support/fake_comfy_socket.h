#pragma once
// ComfyUI's websocket side for tests, on 127.0.0.1 at a free port: a
// handshake on "/ws?clientId=…" (another client id is refused with 403) gets
// the script's messages, then a close (or the socket stays open until the
// client leaves). Any other HTTP request is recorded and answered 200 with
// {"prompt_id":"fake"}, so the port also stands in for ComfyUI's HTTP side
// when a test needs both. It can take connections and never answer them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tovan::test {

struct ComfyStep {
  enum class Kind { text, binary, close, oversized };
  Kind kind = Kind::text;
  std::string bytes;
};

inline ComfyStep comfy_text(std::string text) { return {ComfyStep::Kind::text, std::move(text)}; }
// A binary message: event and image type as big-endian words, then the picture.
ComfyStep comfy_binary(uint32_t event, uint32_t image, std::string picture);
inline ComfyStep comfy_raw_binary(std::string bytes) { return {ComfyStep::Kind::binary, std::move(bytes)}; }
inline ComfyStep comfy_close() { return {ComfyStep::Kind::close, {}}; }
// A text message one byte over 16 MiB.
inline ComfyStep comfy_oversized() { return {ComfyStep::Kind::oversized, {}}; }

class FakeComfySocket {
 public:
  explicit FakeComfySocket(std::string client_id = "tovan-desktop-media");
  ~FakeComfySocket();
  FakeComfySocket(const FakeComfySocket&) = delete;
  FakeComfySocket& operator=(const FakeComfySocket&) = delete;

  int port() const;
  // What each websocket gets from now on; after it the fake closes normally,
  // unless stay_open (then it waits for the client to close).
  void script(std::vector<ComfyStep> steps, bool stay_open = false);
  // Takes connections from now on and never answers them.
  void stall(bool stall);

  size_t connections() const;              // TCP connections accepted
  std::vector<std::string> client_ids() const;  // of the websocket handshakes, in order
  size_t sockets_ended() const;            // websockets that have ended
  std::vector<std::string> http_requests() const;  // "METHOD target" of the other requests
  bool wait_for(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tovan::test
