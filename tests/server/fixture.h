#pragma once
// A real local API server on a free port with its own data folder, and the
// small helpers the server tests share.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/state.h"
#include "support/loopback_http.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace tovan::test {

inline constexpr const char* k_code = "tovan-abcd-efgh-jkmn";

// Timings of this test program (scaled down; see fixture.cpp).
inline constexpr int64_t k_first_wait_ms = 40;
inline constexpr int64_t k_longest_wait_ms = 1'200;
inline constexpr int64_t k_bind_retry_ms = 250;

using Headers = std::vector<std::pair<std::string, std::string>>;

// The request's text; a body gets its Content-Length unless the headers give
// a length or an encoding of their own.
std::string request_text(std::string_view method, std::string_view path, const Headers& headers = {},
                         std::string_view body = {});
Headers with_code(Headers more = {}, const std::string& code = k_code);


class ServerTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the server on the settings' port and waits until it listens.
  void start_server();
  HttpReply call(std::string_view method, std::string_view path, const Headers& headers = {},
                 std::string_view body = {});
  std::vector<std::string> log_lines(std::string_view kind);
  int state_changes();
  void set_settings(const std::function<void(Settings&)>& change);

  TempDir dir_;
  std::shared_ptr<AppState> state_;
  int port_ = 0;

 private:
  std::shared_ptr<std::atomic<int>> changes_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace tovan::test
