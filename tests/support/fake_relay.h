#pragma once
// A relay service on loopback for tests: the websocket "/desktop" that the
// program keeps open (checking id, "also" and x-tovan-secret), scripted frames
// towards the program, and the HTTP side: "/p/{id}/v1/..." turned into a "req"
// frame to the program connected under that id (its handshake's id or one of
// its "also" ids; 502 when none) and answered from its frames (a caller who
// leaves before the answer is through gets the request a "cancel" frame), "/mail" and the
// account service "/account/{op}". Two threads (or as many as told) run it
// all; with a certificate and key it speaks TLS (wss and https).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovan::test {

struct RelayHandshake {
  std::string id;
  std::string also;    // empty when not given
  std::string secret;  // x-tovan-secret as sent
  int64_t at_ms = 0;   // steady time of the attempt
};

struct RelayMail {
  std::string secret;
  std::string content_type;
  std::string body;
};

// One request to the account service "/account/{op}".
struct AccountCall {
  std::string op;
  std::string method;
  std::string authorization;  // as sent; empty when none
  std::string body;
};

struct FakeRelayOptions {
  std::optional<std::filesystem::path> tls_certificate;  // PEM, with tls_key
  std::optional<std::filesystem::path> tls_key;
  // Threads that run the connections. With one, a phone's request and the
  // PC's websocket are served by one event loop, as a single-threaded relay
  // server serves them: a frame goes from one to the other without waking
  // another thread.
  int threads = 2;
};

class FakeRelay {
 public:
  // What the relay does right after a handshake it accepted.
  enum class OnConnect { stay, send_replaced, close_normally, drop };

  explicit FakeRelay(FakeRelayOptions options = {});
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;

  int port() const;
  // "http://127.0.0.1:{port}" (https with TLS): the program's bridge_url.
  std::string base_url() const;

  // Handshakes whose id or secret differ are refused with 401 (empty: any).
  void expect(std::string id, std::string secret);
  // Refuses every handshake with this HTTP status (0: accept again).
  void refuse_handshakes(int status);
  void on_connect(OnConnect action);

  // How a relayed answer goes from the websocket to its caller, for the
  // requests that arrive after the call (one_stage until told):
  //  - one_stage: the caller is written to on the threads that also read the
  //    websocket (with one thread, one event loop does both, so receiving the
  //    next piece waits while the last one is sent);
  //  - two_stages: the caller is written to on a thread of its own, while the
  //    websocket's reader goes on receiving, unmasking and decoding the next
  //    pieces, as a relay server's reader and writer of one download run side
  //    by side (plain connections; with TLS the caller stays where it came in);
  //  - count_only: the pieces are received, checked and decoded as ever but
  //    counted, not sent: after the head the caller gets the count as text,
  //    so a caller sees what the program alone can push through a relay.
  // Either way at most k_pieces_waiting decoded pieces of one answer wait for
  // their caller; the websocket's reader waits for room beyond that (TCP then
  // holds the program back), so the relay's memory stays flat.
  enum class Forwarding { one_stage, two_stages, count_only };
  static constexpr int k_pieces_waiting = 16;
  void forward_with(Forwarding how);
  // The most decoded pieces of one answer that waited for their caller at
  // once, since the start or the last forget_pieces_waiting().
  int most_pieces_waiting() const;
  void forget_pieces_waiting();

  // Towards the program, on the newest open connection.
  void send_text(std::string text);
  void send_ping(std::string payload);
  // One text message in fragments, with a ping between the first two.
  void send_fragmented(std::vector<std::string> parts, std::string ping_between);
  // Bytes straight onto the socket, whatever they make of the websocket.
  void send_raw(std::string bytes);
  void close_normally();
  void drop();

  // What was seen.
  std::vector<RelayHandshake> handshakes() const;
  std::vector<std::string> frames() const;  // text frames from the program, in order
  // The request ids this relay sent "cancel" for: their caller left before
  // the answer was through (while waiting for it, or when a write failed).
  std::vector<std::string> cancels_sent() const;
  // Whether frames() keeps "data" frames too (the default); a benchmark moving
  // large answers turns it off.
  void keep_data_frames(bool keep);
  std::vector<std::string> pongs() const;
  std::vector<RelayMail> mails() const;
  bool connected() const;  // the newest connection is open
  int open_connections() const;
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Waits until the frames include one equal to the text.
  bool wait_for_frame(const std::string& frame, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // The account service: the answer to "/account/{op}" (404 until scripted),
  // or no answer at all while the relay runs (stall). The operations but
  // "code" and "verify" need "Bearer {token}" of expect_account_token, else
  // 401 with an error message.
  void answer_account(std::string op, int status, std::string body, bool stall = false);
  void expect_account_token(std::string token);
  std::vector<AccountCall> account_calls() const;

  // The answer to POST /mail.
  void answer_mail(int status, std::string body, std::string content_type = "application/json");

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tovan::test
