#pragma once
// A relay task of a real AppState connected to the fake relay on loopback,
// with scaled timings (see relay_fixture.cpp) and a record of every status.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/state.h"
#include "support/fake_relay.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace tovan::test {

inline constexpr const char* k_pc_id = "pc-one";
inline constexpr const char* k_secret = "pc-secret-value";
inline constexpr const char* k_access = "tovan-abcd-efgh-jkmn";


class BridgeTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Points the settings at a relay (and the API port at port when given).
  void use_relay(const FakeRelay& relay, int port = 0);
  void set_settings(const std::function<void(Settings&)>& change);
  std::vector<std::string> statuses();
  bool wait_for_status(const std::string& status, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::vector<std::string> log_lines(std::string_view kind);

  TempDir dir_;
  std::shared_ptr<AppState> state_;

 private:
  std::shared_ptr<std::mutex> statuses_mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> statuses_ = std::make_shared<std::vector<std::string>>();
};

}  // namespace tovan::test
