// Relayed requests: "req" frames from the fake relay performed against a
// loopback API and answered frame by frame.
#include <atomic>
#include <optional>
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
#include "peers/relay_request.h"
#include "server/server.h"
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

}  // namespace
}  // namespace tovan::test
