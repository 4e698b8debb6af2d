// Relayed requests: "req" frames from the fake relay performed against a
// loopback API and answered frame by frame.
#include <atomic>
#include <future>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/fast_json.h"
#include "core/local_call.h"
#include "core/runtime.h"
#include "peers/bridge.h"
#include "peers/relay_fixture.h"
#include "peers/relay_frames.h"
#include "peers/relay_local_call.h"
#include "peers/relay_queue.h"
#include "peers/relay_request.h"
#include "server/server.h"
#include "server/throttle.h"
#include "core/local_api.h"
#include "support/ports.h"
#include "support/fake_http.h"
#include "support/loopback_http.h"
#include "support/program.h"

namespace tovan::test {
namespace {

using nlohmann::json;

class RelayedRequest : public BridgeTest {
 protected:
  void connect(int api_port) {
    use_relay(relay_, api_port);
    start_bridge(state_);
    ASSERT_TRUE(wait_for_status("Connected"));
    // The relay's side of the handshake may finish a moment after ours.
    ASSERT_TRUE(relay_.wait_for([&] { return relay_.connected(); }));
  }
  // The frames the program sent for one id.
  std::vector<std::string> frames_for(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& f : relay_.frames()) {
      auto j = json::parse(f, nullptr, false);
      if (j.is_object() && j.value("id", "") == id) out.push_back(f);
    }
    return out;
  }
  bool wait_for_last(const std::string& id) {
    return wait_until([&] {
      auto f = frames_for(id);
      return !f.empty() && (f.back().ends_with(R"("t":"end"})") || f.back().ends_with(R"("t":"err"})"));
    });
  }
  FakeRelay relay_;
};

TEST_F(RelayedRequest, AnswersComeBackFrameByFrame) {
  FakeHttpServer api;
  FakeAnswer models;
  models.pieces = {{0, R"({"object":)"}, {30, R"("list"})"}};
  models.chunked = true;
  api.on("GET", "/v1/models", models);
  api.on("POST", "/v1/tovan/chats", FakeAnswer{.status = 201, .content_type = "application/json"});
  api.on("GET", "/odd", FakeAnswer{.status = 404, .content_type = "text/plain; charset=\xc3\xa9"});
  connect(api.port());

  struct Case {
    json req;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{{"t", "req"}, {"id", "a"}, {"path", "/v1/models"}, {"headers", {{"authorization", "Bearer code.tok"}, {"x-tovan-local", "forged"}}}},
       {relay_head_frame("a", 200, "application/json"), relay_data_frame("a", R"({"object":)"),
        relay_data_frame("a", R"("list"})"), relay_end_frame("a")}},
      {{{"t", "req"}, {"id", "b"}, {"path", "/v1/tovan/chats?x=1&y=%20"}, {"method", "POST"},
        {"body", base64_encode(R"({"chat":1})")}, {"client", "web-page"}},
       {relay_head_frame("b", 201, "application/json"), relay_end_frame("b")}},
      {{{"t", "req"}, {"id", "c"}, {"path", "/odd"}, {"method", "G E T"}, {"body", "%%%"}},
       {relay_head_frame("c", 404, "application/json"), relay_end_frame("c")}},
      {{{"t", "req"}, {"id", "d"}, {"path", "v1/models"}}, {relay_err_frame("d", "That isn't an address on this PC.")}},
      {{{"t", "req"}, {"id", "e"}, {"path", ""}}, {relay_err_frame("e", "That isn't an address on this PC.")}},
      {{{"t", "req"}, {"id", "f"}, {"path", "@127.0.0.2:1/"}}, {relay_err_frame("f", "That isn't an address on this PC.")}},
  };
  for (const auto& c : cases) {
    const auto id = c.req["id"].get<std::string>();
    relay_.send_text(c.req.dump());
    ASSERT_TRUE(wait_for_last(id)) << id;
    EXPECT_EQ(frames_for(id), c.expected) << id;
  }

  auto requests = api.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/v1/models");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer code.tok");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].header("x-tovan-bridge-client"), "phone");
  EXPECT_EQ(requests[0].header("x-tovan-device"), "");
  // Every relayed request proves it came from the relay task; a frame cannot
  // put a value of its own there.
  for (const auto& r : requests) EXPECT_EQ(r.header("x-tovan-local"), local_call_secret());
  EXPECT_EQ(requests[1].target, "/v1/tovan/chats?x=1&y=%20");
  EXPECT_EQ(requests[1].body, R"({"chat":1})");
  EXPECT_EQ(requests[1].header("x-tovan-bridge-client"), "web-page");
  EXPECT_EQ(requests[2].method, "GET");
  EXPECT_EQ(requests[2].body, "");
}

// A frame nested past the JSON depth limit is a frame that does not parse:
// skipped without an answer, and the connection goes on.
TEST_F(RelayedRequest, AFrameNestedTooDeepIsSkipped) {
  FakeHttpServer api;
  api.on("GET", "/v1/models", FakeAnswer{.status = 200, .content_type = "application/json"});
  connect(api.port());
  auto req_with_headers = [](const std::string& id, const std::string& headers) {
    return R"({"t":"req","id":")" + id + R"(","path":"/v1/models","headers":)" + headers + "}";
  };
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto nested_objects = [](size_t depth) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += R"({"a":)";
    return text + "0" + std::string(depth, '}');
  };
  const struct {
    std::string id;
    std::string frame;
    bool answered;
  } cases[] = {
      {"million", req_with_headers("million", nested(1'000'000)), false},
      {"past", req_with_headers("past", nested(k_json_depth_limit)), false},
      {"objects", req_with_headers("objects", nested_objects(200'000)), false},
      {"at", req_with_headers("at", nested(k_json_depth_limit - 1)), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    relay_.send_text(c.frame);
    // Frames are read in order: once this one is answered, the one before was read.
    const std::string after = "after-" + c.id;
    relay_.send_text(R"({"t":"req","id":")" + after + R"(","path":"/v1/models"})");
    ASSERT_TRUE(wait_for_last(after));
    if (c.answered) {
      ASSERT_TRUE(wait_for_last(c.id));
      EXPECT_EQ(frames_for(c.id).front(), relay_head_frame(c.id, 200, "application/json"));
    } else {
      EXPECT_TRUE(frames_for(c.id).empty());
    }
  }
  EXPECT_EQ(bridge_status(*state_), "Connected");
  EXPECT_EQ(api.requests().size(), 5u);
}

TEST_F(RelayedRequest, ANotAnsweringApiIsReported) {
  connect(refusing_tcp_port());
  relay_.send_text(R"({"t":"req","id":"z","path":"/"})");
  ASSERT_TRUE(wait_for_last("z")) << "status: " << bridge_status(*state_) << "; frames: " << relay_.frames().size();
  auto frames = frames_for("z");
  ASSERT_EQ(frames.size(), 1u);
  auto err = json::parse(frames[0]);
  EXPECT_EQ(err["t"], "err");
  EXPECT_TRUE(err["message"].get<std::string>().starts_with("Tovan Desktop isn't answering: ")) << frames[0];
}

// A port that takes connections and never answers; counts those taken and
// those the other side has closed.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1024);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~SilentPort() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    for (int fd : taken_) ::close(fd);
  }
  int taken() const { return taken_count_; }
  int closed_by_caller() const { return closed_count_; }
  int port = 0;

 private:
  void run() {
    while (!stop_) {
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (int fd : taken_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        if (int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); fd >= 0) {
          taken_.push_back(fd);
          ++taken_count_;
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char sink[4096];
        if (::recv(fds[i].fd, sink, sizeof sink, 0) > 0) continue;  // the request head: never answered
        std::erase(taken_, fds[i].fd);
        ::close(fds[i].fd);
        ++closed_count_;
      }
    }
  }
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::vector<int> taken_;
  std::atomic<int> taken_count_{0};
  std::atomic<int> closed_count_{0};
};

constexpr int k_in_flight = 64;

int count_refused(const std::vector<std::string>& frames) {
  return static_cast<int>(std::count_if(frames.begin(), frames.end(), [](const std::string& f) {
    return f.find(R"("message":"Tovan Desktop isn't answering: too many requests from the phone at once.")") !=
           std::string::npos;
  }));
}

// Relayed requests that never end hold no blocking thread while they wait:
// past the cap they are answered at once with an "err" frame, the ones in
// flight sit on the run time, and a "cancel" closes the local connection.
TEST_F(RelayedRequest, StalledRelayedRequestsLeaveTheBlockingPoolAlone) {
  SilentPort api;
  connect(api.port);
  const size_t pool_before = blocking_pool_size();
  ASSERT_LT(pool_before, 32u);  // a fresh process: room to see 64 held threads
  constexpr int k_sent = 300;
  for (int i = 0; i < k_sent; ++i) relay_.send_text(fmt::format(R"({{"t":"req","id":"s{}","path":"/"}})", i));
  EXPECT_TRUE(wait_until([&] { return count_refused(relay_.frames()) >= k_sent - k_in_flight; }));
  ASSERT_TRUE(wait_until([&] { return api.taken() >= k_in_flight; })) << api.taken();

  // Each stalled request holding a thread would have grown the pool by 64.
  EXPECT_LE(blocking_pool_size(), pool_before + 8);
  auto ran = std::make_shared<std::atomic<bool>>(false);
  submit_blocking([ran] { *ran = true; });
  EXPECT_TRUE(wait_until([&] { return ran->load(); }, std::chrono::seconds(5)));

  for (int i = 0; i < 3; ++i) relay_.send_text(fmt::format(R"({{"t":"cancel","id":"s{}"}})", i));
  EXPECT_TRUE(wait_until([&] { return api.closed_by_caller() >= 3; })) << api.closed_by_caller();
  // A cancelled request frees its place for the next (once its call has wound
  // down, which may be a moment after its connection closed).
  EXPECT_TRUE(wait_until([&] { return relayed_in_flight_for_tests() <= k_in_flight - 3; }))
      << relayed_in_flight_for_tests();
  relay_.send_text(R"({"t":"req","id":"next","path":"/"})");
  EXPECT_TRUE(wait_until([&] { return api.taken() >= k_in_flight + 1; })) << api.taken();
  EXPECT_EQ(count_refused(relay_.frames()), k_sent - k_in_flight);
  EXPECT_TRUE(frames_for("s0").empty());  // a cancelled request says nothing more
  EXPECT_EQ(bridge_status(*state_), "Connected");
}

// 300 relayed requests with a wrong code against the real server: a local
// request with the right code is still answered at once.
TEST_F(RelayedRequest, ALocalRequestIsAnsweredWhileTheRelayFloods) {
  set_settings([&](Settings& s) { s.port = static_cast<uint16_t>(free_tcp_port()); });
  restart_server(state_);
  const auto port = settings_snapshot(*state_).port;
  ASSERT_TRUE(wait_until([&] { return server_status(*state_) == fmt::format("Listening on port {}", port); }));
  connect(port);

  constexpr int k_sent = 300;
  const int64_t read_before = bridge_texts_read_for_tests();
  for (int i = 0; i < k_sent; ++i)
    relay_.send_text(fmt::format(
        R"({{"t":"req","id":"w{}","path":"/v1/models","headers":{{"authorization":"Bearer tovan-wrong-code-{}"}}}})", i, i));
  // Every frame was read: the flood is running (refused, or held by the throttle).
  ASSERT_TRUE(wait_until([&] { return bridge_texts_read_for_tests() >= read_before + k_sent; }));

  auto reply = std::make_shared<std::optional<HttpReply>>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread local([=] {
    *reply = send_http(port, fmt::format("GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                         "Authorization: Bearer {}\r\nConnection: close\r\n\r\n",
                                         port, k_access));
    *done = true;
  });
  const bool in_time = wait_until([&] { return done->load(); }, std::chrono::seconds(1));
  local.join();
  EXPECT_TRUE(in_time);
  ASSERT_TRUE(reply->has_value());
  EXPECT_EQ((*reply)->status, 200) << (*reply)->head;
  stop_server(*state_);
}

TEST_F(RelayedRequest, CancelStopsOnlyTheNewestRequestOfThatId) {
  FakeHttpServer api;
  FakeAnswer slow;
  slow.chunked = true;
  slow.content_type = "text/event-stream";
  for (int i = 0; i < 40; ++i) slow.pieces.push_back({50, fmt::format("data: {}\n\n", i)});
  api.on("GET", "/slow", slow);
  FakeAnswer quick;
  quick.pieces = {{300, "done"}};
  api.on("GET", "/quick", quick);
  connect(api.port());

  // The same id twice: the first runs on, unreachable by "cancel".
  relay_.send_text(R"({"t":"req","id":"s","path":"/quick"})");
  relay_.send_text(R"({"t":"req","id":"s","path":"/slow"})");
  ASSERT_TRUE(wait_until([&] { return frames_for("s").size() >= 4; }));
  relay_.send_text(R"({"t":"cancel","id":"s"})");
  relay_.send_text(R"({"t":"cancel","id":"unknown"})");
  ASSERT_TRUE(api.wait_for_abandoned(1));
  ASSERT_TRUE(wait_until([&] {
    auto f = frames_for("s");
    return std::find(f.begin(), f.end(), relay_data_frame("s", "done")) != f.end();
  }));
  ASSERT_TRUE(wait_until([&] {
    auto f = frames_for("s");
    return std::find(f.begin(), f.end(), relay_end_frame("s")) != f.end();
  }));
  const auto frames = frames_for("s");
  // Time for a frame the cancel failed to stop to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(frames_for("s"), frames);  // nothing more after the cancel
  // One end only: the quick request's.
  EXPECT_EQ(std::count(frames.begin(), frames.end(), relay_end_frame("s")), 1);
  EXPECT_LT(std::count_if(frames.begin(), frames.end(), [](const std::string& f) { return f.find("data: 39") != std::string::npos; }), 1);
  EXPECT_EQ(bridge_status(*state_), "Connected");
}

TEST_F(RelayedRequest, ALargeAnswerArrivesByteForByteThroughReusedBuffers) {
  // Pieces of different sizes, so frames built in a spent frame's buffer
  // would show any of its old bytes.
  std::string all;
  FakeAnswer big;
  big.content_type = "application/octet-stream";
  for (size_t size : {700'000u, 90'000u, 1'300'000u, 5u, 400'000u}) {
    std::string piece(size, '\0');
    for (size_t i = 0; i < size; ++i) piece[i] = static_cast<char>((all.size() + i) * 131 % 251);
    all += piece;
    big.pieces.push_back({5, std::move(piece)});
  }
  FakeHttpServer api;
  api.on("GET", "/big", big);
  connect(api.port());

  const auto reply = send_http(relay_.port(), fmt::format("GET /p/{}/big HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                          "Connection: close\r\n\r\n",
                                                          k_pc_id));
  EXPECT_EQ(reply.status, 200);
  ASSERT_EQ(reply.body.size(), all.size());
  EXPECT_TRUE(reply.body == all);
}

// The connection writes its frames itself: a pong owed while a large answer
// goes out must go between two frames, never inside one (the relay would read
// garbage), and the answer must still arrive whole.
TEST_F(RelayedRequest, PingsDuringALargeAnswerGetTheirPongsAndTheAnswerArrivesWhole) {
  std::string all;
  FakeAnswer big;
  big.content_type = "application/octet-stream";
  for (int i = 0; i < 24; ++i) {
    std::string piece(300'000, '\0');
    for (size_t k = 0; k < piece.size(); ++k) piece[k] = static_cast<char>((all.size() + k) * 131 % 251);
    all += piece;
    big.pieces.push_back({20, std::move(piece)});
  }
  FakeHttpServer api;
  api.on("GET", "/big", big);
  connect(api.port());

  auto reply = std::async(std::launch::async, [&] {
    return send_http(relay_.port(),
                     fmt::format("GET /p/{}/big HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", k_pc_id));
  });
  // Once the answer is under way.
  ASSERT_TRUE(wait_until([&] {
    for (const auto& f : relay_.frames())
      if (f.ends_with(R"("t":"data"})")) return true;
    return false;
  }));
  for (int i = 0; i < 5; ++i) relay_.send_ping(fmt::format("ping {}", i));
  ASSERT_TRUE(relay_.wait_for([&] { return relay_.pongs().size() == 5; }));
  const auto got = reply.get();
  EXPECT_EQ(got.status, 200);
  ASSERT_EQ(got.body.size(), all.size());
  EXPECT_TRUE(got.body == all);
  EXPECT_EQ(relay_.pongs(), (std::vector<std::string>{"ping 0", "ping 1", "ping 2", "ping 3", "ping 4"}));
  EXPECT_EQ(bridge_status(*state_), "Connected");
  EXPECT_EQ(relay_.handshakes().size(), 1u);
}

// However the relay forwards an answer (its reader and its sending to the
// phone on one event loop or apart, or only counting), a large answer arrives
// whole and in order, and a phone that reads late holds the relay's reader
// back instead of piling decoded pieces up.
TEST_F(RelayedRequest, ALargeAnswerArrivesWholeHoweverTheRelayForwardsIt) {
  std::string all;
  FakeAnswer big;
  big.content_type = "application/octet-stream";
  for (int i = 0; i < 16; ++i) {
    std::string piece(1'000'000, '\0');
    for (size_t k = 0; k < piece.size(); ++k) piece[k] = static_cast<char>((all.size() + k) * 131 % 251);
    all += piece;
    big.pieces.push_back({0, std::move(piece)});
  }
  FakeHttpServer api;
  api.on("GET", "/big", big);
  connect(api.port());
  relay_.keep_data_frames(false);

  using Forwarding = FakeRelay::Forwarding;
  const struct {
    std::string name;
    Forwarding how;
    std::string body;
  } cases[] = {{"one stage", Forwarding::one_stage, all},
               {"two stages", Forwarding::two_stages, all},
               {"counting only", Forwarding::count_only, std::to_string(all.size())}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay_.forward_with(c.how);
    relay_.forget_pieces_waiting();
    LoopbackConnection phone(relay_.port());
    ASSERT_TRUE(phone.ok());
    ASSERT_TRUE(phone.send(fmt::format("GET /p/{}/big HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", k_pc_id)));
    // 16 MB do not fit in the sockets' buffers: unread, the relay's queue fills.
    if (c.how != Forwarding::count_only) {
      ASSERT_TRUE(relay_.wait_for([&] { return relay_.most_pieces_waiting() >= FakeRelay::k_pieces_waiting; }));
    }
    ASSERT_TRUE(phone.wait_closed(std::chrono::seconds(60)));
    const auto& got = phone.received();
    const auto head_end = got.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got.substr(0, head_end);
    ASSERT_EQ(got.size() - head_end - 4, c.body.size());
    EXPECT_TRUE(got.compare(head_end + 4, std::string::npos, c.body) == 0);
    EXPECT_LE(relay_.most_pieces_waiting(), FakeRelay::k_pieces_waiting);
  }
  EXPECT_EQ(bridge_status(*state_), "Connected");
}

// A phone that leaves in the middle of an answer gets the request cancelled,
// and the program lets the local answer go, however the relay forwards it.
TEST_F(RelayedRequest, APhoneThatLeavesMidAnswerStopsItHoweverTheRelayForwardsIt) {
  std::atomic<int> let_go{0};
  FakeHttpServer api([&](const FakeRequest&, FakeReply& reply) {
    reply.send_head(200, {{"Content-Type", "application/octet-stream"}, {"Transfer-Encoding", "chunked"}});
    // Writes on until the program closes the connection (or a generous end).
    const std::string piece(20'000, 'x');
    for (int i = 0; i < 3000; ++i) {
      if (!reply.write(fmt::format("{:x}\r\n{}\r\n", piece.size(), piece))) {
        ++let_go;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  connect(api.port());
  relay_.keep_data_frames(false);
  using Forwarding = FakeRelay::Forwarding;
  const struct {
    std::string name;
    Forwarding how;
  } cases[] = {{"one stage", Forwarding::one_stage}, {"two stages", Forwarding::two_stages}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay_.forward_with(c.how);
    {
      LoopbackConnection phone(relay_.port());
      ASSERT_TRUE(phone.send(fmt::format("GET /p/{}/slow HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", k_pc_id)));
      ASSERT_TRUE(phone.read_until("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"));
    }
    ++n;
    ASSERT_TRUE(relay_.wait_for([&] { return relay_.cancels_sent().size() == static_cast<size_t>(n); }));
    ASSERT_TRUE(wait_until([&] { return let_go.load() == n; }, std::chrono::seconds(30)));
  }
  EXPECT_EQ(bridge_status(*state_), "Connected");
}

// A message the relay sends in fragments, with a ping between them, is one
// frame to act on; a frame announcing more than the limit ends the
// connection before any of it is read.
TEST_F(RelayedRequest, FragmentedMessagesAreJoinedAndAnOversizedFrameEndsTheConnection) {
  FakeHttpServer api;
  api.on("GET", "/v1/models", FakeAnswer{.pieces = {{0, R"({"object":"list"})"}}});
  connect(api.port());

  relay_.send_fragmented({R"({"t":"re)", R"(q","id":"f1","pa)", R"(th":"/v1/models"})"}, "between");
  ASSERT_TRUE(wait_for_last("f1"));
  const auto frames = frames_for("f1");
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], relay_head_frame("f1", 200, "application/json"));
  EXPECT_EQ(frames[1], relay_data_frame("f1", R"({"object":"list"})"));
  EXPECT_EQ(frames[2], relay_end_frame("f1"));
  ASSERT_TRUE(relay_.wait_for([&] { return !relay_.pongs().empty(); }));
  EXPECT_EQ(relay_.pongs()[0], "between");

  // A text frame of 100 MiB and one byte: only its header is ever sent.
  std::string header("\x81\x7f", 2);
  const uint64_t length = 100ull * 1024 * 1024 + 1;
  for (int i = 7; i >= 0; --i) header += static_cast<char>((length >> (8 * i)) & 0xff);
  relay_.send_raw(header);
  ASSERT_TRUE(wait_until([&] {
    const auto seen = statuses();
    return std::find(seen.begin(), seen.end(), "Can't reach the bridge (message too big). Retrying…") != seen.end();
  }));
  ASSERT_TRUE(relay_.wait_for([&] { return relay_.handshakes().size() == 2; }));
  ASSERT_TRUE(wait_for_status("Connected"));
}

TEST_F(RelayedRequest, AChatCompletionStreamsPieceByPieceThroughTheRelay) {
  // The provider writes each piece only once the phone has the one before:
  // an answer held back anywhere on the way never reaches the phone.
  std::atomic<int> phone_has{0};
  FakeHttpServer provider([&](const FakeRequest&, FakeReply& reply) {
    reply.send_head(200, {{"Content-Type", "text/event-stream"}, {"Transfer-Encoding", "chunked"}});
    auto piece = [&](const std::string& event) { reply.write(fmt::format("{:x}\r\n{}\r\n", event.size(), event)); };
    piece(openai_chunk_event("one "));
    wait_until([&] { return phone_has >= 1; }, std::chrono::seconds(30));
    piece(openai_chunk_event("two "));
    wait_until([&] { return phone_has >= 2; }, std::chrono::seconds(30));
    piece(openai_chunk_event("three"));
    piece("data: [DONE]\n\n");
    reply.write("0\r\n\r\n");
  });
  set_settings([&](Settings& s) {
    s.custom_url = provider.base_url() + "/v1";
    s.port = static_cast<uint16_t>(free_tcp_port());
  });
  restart_server(state_);
  const auto port = settings_snapshot(*state_).port;
  ASSERT_TRUE(wait_until([&] { return server_status(*state_) == fmt::format("Listening on port {}", port); }));
  connect(port);

  // A phone's request to the relay's HTTP side, read as it arrives.
  const json body = {{"model", "custom/local"}, {"stream", true}, {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}};
  LoopbackConnection phone(relay_.port());
  ASSERT_TRUE(phone.send(fmt::format("POST /p/{}/v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                     "Authorization: Bearer {}\r\nContent-Type: application/json\r\n"
                                     "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                     k_pc_id, k_access, body.dump().size(), body.dump())));
  ASSERT_TRUE(phone.read_until("one "));
  phone_has = 1;
  ASSERT_TRUE(phone.read_until("two "));
  phone_has = 2;
  ASSERT_TRUE(phone.read_until("[DONE]"));
  stop_server(*state_);
  const auto& all = phone.received();
  EXPECT_TRUE(all.starts_with("HTTP/1.1 200")) << all;
  EXPECT_NE(all.find("text/event-stream"), std::string::npos);
  EXPECT_NE(all.find("three"), std::string::npos);
  // Each piece of the local answer travelled as its own data frame.
  size_t data_frames = 0;
  for (const auto& f : relay_.frames())
    if (f.starts_with(R"({"chunk":)")) ++data_frames;
  EXPECT_GE(data_frames, 3u);
}


// What the relay got back for one request, frame boundaries aside.
struct RelayedAnswer {
  std::string head;  // the "head" frame, or the "err" frame
  std::string body;  // the "data" pieces, decoded and joined
  size_t largest_piece = 0;
  bool ended = false;
};

class RelayedThroughTheDoor : public RelayedRequest {
 protected:
  void SetUp() override {
    RelayedRequest::SetUp();
    set_settings([&](Settings& s) { s.port = static_cast<uint16_t>(free_tcp_port()); });
    restart_server(state_);
    port_ = settings_snapshot(*state_).port;
    ASSERT_TRUE(wait_until([&] { return server_status(*state_) == fmt::format("Listening on port {}", port_); }));
    // The status is set once the port is bound; the door opens a moment later.
    ASSERT_TRUE(wait_until([&] { return local_api_door(*state_, port_) != nullptr; }));
    connect(port_);
  }
  void TearDown() override {
    stop_server(*state_);
    RelayedRequest::TearDown();
  }
  RelayedAnswer answer(json req, const std::string& id) {
    req["t"] = "req";
    req["id"] = id;
    relay_.send_text(req.dump());
    EXPECT_TRUE(wait_for_last(id)) << id;
    RelayedAnswer out;
    for (const auto& f : frames_for(id)) {
      auto j = json::parse(f);
      const auto kind = j["t"].get<std::string>();
      if (kind == "data") {
        auto piece = base64_decode_strict(j["chunk"].get<std::string>());
        EXPECT_TRUE(piece.has_value());
        out.largest_piece = std::max(out.largest_piece, piece->size());
        out.body += *piece;
      } else if (kind == "end") {
        out.ended = true;
      } else {
        out.head = f;
      }
    }
    return out;
  }
  uint16_t port_ = 0;
  TempDir home_;
  ScopedEnv profile_{"USERPROFILE", nullptr};
  ScopedEnv home_env_{"HOME", home_.path().c_str()};
  ScopedEnv config_{"XDG_CONFIG_HOME", (home_.path() / ".config").c_str()};
  ScopedEnv appdata_{"APPDATA", (home_.path() / "appdata").c_str()};
};

// Through the running server's door, a relayed request gets the answer a
// loopback connection to the same server gets: the same checks (the access
// code, the relay never counting as a program on this PC), bodies read the
// route's way, heads only for HEAD, large answers in bounded pieces.
TEST_F(RelayedThroughTheDoor, EveryAnswerIsTheOneALoopbackConnectionGets) {
  // Larger than one piece of a file's answer, so its pieces are cut for the frames.
  std::string picture(700'017, '\0');
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<char>(i * 131 % 251);
  std::filesystem::create_directories(home_.path() / "Tovan" / "created");
  write_file(home_.path() / "Tovan" / "created" / "big.png", picture);
  // A Claude Desktop chat: its history's reply goes out in parts kept by the reader.
  const auto sessions = home_.path() / "appdata" / "Claude" / "claude-code-sessions" / "acc-1" / "ws";
  std::filesystem::create_directories(sessions);
  write_file(sessions / "work.json", json{{"cliSessionId", "s-work"}, {"title", "Work"}, {"lastActivityAt", 1'700'000'000'000}}.dump());
  const auto project = home_.path() / ".claude" / "projects" / "-work";
  std::filesystem::create_directories(project);
  std::string transcript;
  for (int i = 0; i < 40; ++i)
    transcript += json{{"type", i % 2 ? "assistant" : "user"},
                       {"message", {{"role", i % 2 ? "assistant" : "user"}, {"content", fmt::format("line {} {}", i, std::string(4000, 'x'))}}},
                       {"timestamp", "2026-01-05T10:00:00Z"}}
                      .dump() + "\n";
  write_file(project / "s-work.jsonl", transcript);
  // Long untouched: the chat is not "running" for one call and idle for the next.
  std::filesystem::last_write_time(project / "s-work.jsonl",
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  const json right = {{"authorization", std::string("Bearer ") + k_access}};
  const json wrong = {{"authorization", "Bearer tovan-wxyz-wxyz-wxyz"}};
  const struct {
    std::string name;
    json req;
  } cases[] = {
      {"greeting", {{"path", "/"}}},
      {"head only", {{"path", "/v1"}, {"method", "HEAD"}}},
      {"wrong code", {{"path", "/v1/models"}, {"headers", wrong}}},
      {"no such path", {{"path", "/nope?x=1"}, {"headers", right}}},
      {"no such method", {{"path", "/"}, {"method", "PUT"}}},
      {"not a JSON type", {{"path", "/v1/tovan/pins"}, {"method", "POST"}, {"body", base64_encode("{}")},
                           {"headers", {{"authorization", right["authorization"]}, {"content-type", "text/plain"}}}}},
      {"broken JSON", {{"path", "/v1/tovan/pins"}, {"method", "POST"}, {"body", base64_encode(R"({"pins": [)")},
                       {"headers", right}}},
      {"empty POST", {{"path", "/v1/tovan/chats"}, {"method", "POST"}, {"headers", right}}},
      {"programs on this PC only", {{"path", "/v1/tovan/approvals/rpc"}, {"method", "POST"}, {"body", base64_encode("{}")},
                                    {"headers", right}}},
      {"body in pieces", {{"path", "/v1/tovan/inbox/stream"}, {"method", "POST"}, {"body", base64_encode("hello")},
                          {"headers", right}}},
      {"large file", {{"path", "/v1/tovan/created/file?name=big.png"}, {"headers", right}}},
      {"missing file", {{"path", "/v1/tovan/created/file?name=none.png"}, {"headers", right}}},
      {"history in parts", {{"path", "/v1/tovan/claude/history?id=s-work"}, {"headers", right}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t through_door_before = local_calls_through_door_for_tests();
    const auto door = answer(c.req, fmt::format("door-{}", n));
    EXPECT_EQ(local_calls_through_door_for_tests(), through_door_before + 1);
    // The same server without its door: the relay connects to the port.
    auto kept = local_api_door(*state_, port_);
    ASSERT_TRUE(kept);
    open_local_api_door(*state_, nullptr);
    auto socket = answer(c.req, fmt::format("socket-{}", n));
    open_local_api_door(*state_, kept);
    EXPECT_EQ(local_calls_through_door_for_tests(), through_door_before + 1);
    // The heads differ in their ids only.
    EXPECT_EQ(door.head, std::regex_replace(socket.head, std::regex("socket-"), "door-"));
    EXPECT_EQ(door.body.size(), socket.body.size());
    EXPECT_TRUE(door.body == socket.body);
    EXPECT_EQ(door.ended, socket.ended);
    EXPECT_LE(door.largest_piece, k_relay_piece);
    if (c.name == "large file") {
      EXPECT_TRUE(door.body == picture);
    }
    if (c.name == "history in parts") {
      EXPECT_NE(door.body.find("line 39"), std::string::npos) << door.head;
    }
    if (c.name == "head only") {
      EXPECT_EQ(door.body, "");
    }
    ++n;
  }

  // A stopped server's door is closed: the relay finds nothing on the port.
  stop_server(*state_);
  EXPECT_FALSE(local_api_door(*state_, port_));
  ASSERT_TRUE(wait_until([&] {
    return send_http(port_, "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", std::chrono::seconds(2)).status == 0;
  }));
  const auto gone = answer({{"path", "/"}}, "stopped");
  EXPECT_TRUE(gone.head.find(R"("message":"Tovan Desktop isn't answering: )") != std::string::npos) << gone.head;
}

// A large answer is read, cut into frames and sent to the relay on the
// relay connection's own thread, through the door and over a loopback
// connection alike: handing each frame to another thread woke that thread
// several times per frame, which cost more than making the frames.
TEST_F(RelayedThroughTheDoor, AnAnswersFramesAreMadeAndSentOnTheConnectionsOneThread) {
  std::string file(3'000'001, '\0');
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 7 % 253);
  std::filesystem::create_directories(home_.path() / "Tovan" / "created");
  write_file(home_.path() / "Tovan" / "created" / "large.png", file);
  const json req = {{"path", "/v1/tovan/created/file?name=large.png"},
                    {"headers", {{"authorization", std::string("Bearer ") + k_access}}}};
  const struct {
    std::string name;
    bool door;
  } cases[] = {{"through the door", true}, {"over a loopback connection", false}};
  auto kept = local_api_door(*state_, port_);
  ASSERT_TRUE(kept);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open_local_api_door(*state_, c.door ? kept : nullptr);
    const uint64_t through_door_before = local_calls_through_door_for_tests();
    const auto got = answer(req, c.name);
    EXPECT_EQ(local_calls_through_door_for_tests(), through_door_before + (c.door ? 1 : 0));
    EXPECT_NE(got.head.find(R"("status":200)"), std::string::npos) << got.head;
    EXPECT_TRUE(got.ended);
    EXPECT_TRUE(got.body == file);
    EXPECT_EQ(relay_queue_threads_for_tests(), 1u);
  }
  open_local_api_door(*state_, kept);
}

// A "cancel" while a chat answer streams through the door: nothing more
// reaches the relay, and the provider's connection is let go of.
TEST_F(RelayedThroughTheDoor, CancelStopsAStreamedAnswerAndItsProvider) {
  std::atomic<bool> provider_let_go{false};
  FakeHttpServer provider([&](const FakeRequest&, FakeReply& reply) {
    reply.send_head(200, {{"Content-Type", "text/event-stream"}, {"Transfer-Encoding", "chunked"}});
    // Writes on until the program closes the connection (or a generous end).
    for (int i = 0; i < 3000; ++i) {
      const auto event = openai_chunk_event(fmt::format("word{} ", i));
      if (!reply.write(fmt::format("{:x}\r\n{}\r\n", event.size(), event))) {
        provider_let_go = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  set_settings([&](Settings& s) { s.custom_url = provider.base_url() + "/v1"; });
  const json body = {{"model", "custom/local"}, {"stream", true}, {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}};
  const uint64_t through_door_before = local_calls_through_door_for_tests();
  relay_.send_text(json({{"t", "req"}, {"id", "chat"}, {"path", "/v1/chat/completions"}, {"method", "POST"},
                         {"body", base64_encode(body.dump())},
                         {"headers", {{"authorization", std::string("Bearer ") + k_access}}}})
                       .dump());
  ASSERT_TRUE(wait_until([&] { return frames_for("chat").size() >= 3; }));
  EXPECT_EQ(local_calls_through_door_for_tests(), through_door_before + 1);
  relay_.send_text(R"({"t":"cancel","id":"chat"})");
  ASSERT_TRUE(wait_until([&] { return provider_let_go.load(); }, std::chrono::seconds(30)));
  // Frames go out in the order queued: once a later request is answered,
  // whatever the chat queued has arrived.
  relay_.send_text(R"({"t":"req","id":"after","path":"/"})");
  ASSERT_TRUE(wait_for_last("after"));
  const auto frames = frames_for("chat");
  EXPECT_NE(frames.front().find("text/event-stream"), std::string::npos) << frames.front();
  EXPECT_EQ(std::count(frames.begin(), frames.end(), relay_end_frame("chat")), 0);
  relay_.send_text(R"({"t":"req","id":"later","path":"/"})");
  ASSERT_TRUE(wait_for_last("later"));
  EXPECT_EQ(frames_for("chat"), frames);
}

// Guesses held back by the throttle whose phone cancelled them leave its
// line at once, untried: the phone's next request does not wait behind them
// (three guesses at the longest wait would hold it for minutes), and they
// count no failure. Through the door and over a loopback connection alike.
TEST_F(RelayedThroughTheDoor, CancelledGuessesLeaveTheThrottlesLine) {
  const json wrong = {{"authorization", "Bearer tovan-wxyz-wxyz-wxyz"}};
  Response refused;
  refused.status = 401;
  refused.access_refusal = true;
  auto kept = local_api_door(*state_, port_);
  ASSERT_TRUE(kept);
  for (const bool through_door : {true, false}) {
    SCOPED_TRACE(through_door ? "door" : "socket");
    open_local_api_door(*state_, through_door ? kept : nullptr);
    reset_throttle_for_tests();
    // Each request now waits the longest: 30 s.
    for (int i = 0; i < 10; ++i) throttle_record("relay:phone", refused);
    const std::string tag = through_door ? "door" : "socket";
    for (int i = 0; i < 3; ++i)
      relay_.send_text(json({{"t", "req"}, {"id", fmt::format("{}-guess-{}", tag, i)}, {"path", "/v1/tovan/devices"},
                             {"headers", wrong}})
                           .dump());
    // One waits its time, the other two their turns.
    ASSERT_TRUE(wait_until([] { return throttle_queued("relay:phone") == 2; })) << throttle_queued("relay:phone");
    for (int i = 0; i < 3; ++i)
      relay_.send_text(json({{"t", "cancel"}, {"id", fmt::format("{}-guess-{}", tag, i)}}).dump());
    EXPECT_TRUE(wait_until([] { return throttle_queued("relay:phone") == 0; }, std::chrono::seconds(25)))
        << throttle_queued("relay:phone");
    EXPECT_EQ(throttle_failures("relay:phone"), 10u);
    // The relay answers on (a clean record: the right code would wait 30 s too).
    throttle_pass("relay:phone");
    const auto after = answer({{"path", "/v1/tovan/devices"}, {"headers", {{"authorization", std::string("Bearer ") + k_access}}}},
                              tag + "-after");
    EXPECT_NE(after.head.find(R"("status":200)"), std::string::npos) << after.head;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(frames_for(fmt::format("{}-guess-{}", tag, i)).empty());
    EXPECT_EQ(throttle_failures("relay:phone"), 0u);
  }
  open_local_api_door(*state_, kept);
}

}  // namespace
}  // namespace tovan::test
