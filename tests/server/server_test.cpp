// Starting the server, moving it to a new port, and its status texts while
// the port is held by another program.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "server/fixture.h"
#include "server/queue_worker.h"
#include "server/server.h"
#include "support/program.h"

namespace tovan::test {
namespace {

// Another program listening on the port (all interfaces).
class PortHolder {
 public:
  explicit PortHolder(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // True only if both calls succeed. The tests assert held() first, since with a free port they
    // would prove nothing.
    held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0;
  }
  ~PortHolder() { release(); }
  bool held() const { return held_; }
  // May be called twice: the -1 keeps the destructor from closing a number that by then could
  // belong to another file.
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool held_ = false;
};

// Leaves the server stopped after SetUp, so that a test can take the port before the first start.
class ServerStart : public ServerTest {};

TEST_F(ServerStart, ListensAndMovesToANewPort) {
  start_server();
  EXPECT_TRUE(queue_worker_started());
  const auto first = port_;
  EXPECT_EQ(call("GET", "/").status, 200);
  EXPECT_EQ(log_lines("info"), std::vector<std::string>{fmt::format("Ready for the phone on port {}", first)});

  const int second = free_tcp_port();
  set_settings([&](Settings& s) { s.port = static_cast<uint16_t>(second); });
  restart_server(state_);
  // Read straight after the call, so the new status has to be in place before restart_server
  // returns, while the binding itself goes on in the background.
  EXPECT_EQ(server_status(*state_), fmt::format("Starting on port {}…", second));
  ASSERT_TRUE(wait_until([&] { return server_status(*state_) == fmt::format("Listening on port {}", second); }));
  EXPECT_EQ(send_http(second, request_text("GET", "/v1")).status, 200);
  // The old port lets go once its connections are done.
  EXPECT_TRUE(wait_until([&] { return send_http(first, request_text("GET", "/")).status == 0; }));
  // One "Ready" line for each port.
  EXPECT_EQ(log_lines("info").size(), 2u);
  EXPECT_TRUE(log_lines("err").empty());
}

TEST_F(ServerStart, APortHeldForThreeSecondsIsWaitedFor) {
  PortHolder holder(port_);
  ASSERT_TRUE(holder.held());
  restart_server(state_);
  ASSERT_TRUE(wait_until([&] { return server_status(*state_) == fmt::format("Waiting for port {}…", port_); }));
  // These 3 seconds must stay shorter than the server's 20 tries, or it would have given up before
  // the port is released.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(server_status(*state_), fmt::format("Waiting for port {}…", port_));
  holder.release();
  ASSERT_TRUE(wait_until([&] { return server_status(*state_) == fmt::format("Listening on port {}", port_); }));
  EXPECT_EQ(call("GET", "/").status, 200);
  EXPECT_EQ(log_lines("info"), std::vector<std::string>{fmt::format("Ready for the phone on port {}", port_)});
  EXPECT_TRUE(log_lines("err").empty());
}

TEST_F(ServerStart, APortHeldForGoodIsGivenUpAfterTwentyTries) {
  PortHolder holder(port_);
  ASSERT_TRUE(holder.held());
  const auto start = std::chrono::steady_clock::now();
  restart_server(state_);
  const auto given_up = fmt::format("Couldn't use port {}: Address already in use", port_);
  // The server's own pauses add up here, hence the longer limit. On failure the status it got
  // stuck at is printed.
  ASSERT_TRUE(wait_until([&] { return server_status(*state_) == given_up; }, std::chrono::seconds(60)))
      << server_status(*state_);
  // 20 tries, 19 pauses between them.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(19 * k_bind_retry_ms));
  // The line follows the status.
  EXPECT_TRUE(wait_until([&] { return !log_lines("err").empty(); }));
  EXPECT_EQ(log_lines("err"), std::vector<std::string>{fmt::format("Couldn't start on port {}: Address already in use", port_)});
  EXPECT_TRUE(log_lines("info").empty());
  // Nothing tries again by itself.
  holder.release();
  // Three pauses' time is enough for another try to show, and with the port now free that try
  // would succeed.
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * k_bind_retry_ms));
  EXPECT_EQ(server_status(*state_), given_up);
  // Status 0 means that no reply came, so nothing is listening.
  EXPECT_EQ(call("GET", "/").status, 0);
}

}  // namespace
}  // namespace tovan::test
