#include "peers/relay_fixture.h"

#include <fmt/format.h>

#include <thread>

#include "core/clock.h"
#include "core/log.h"
#include "core/runtime.h"
#include "peers/bridge.h"
#include "server/throttle.h"
#include "support/scaled_timings.h"

namespace tovan::test {

namespace {

// Every test of this program sees the same scaled waits.
const ScaledTimings g_scaled_timings("peers", R"({"relay_tick": 10, "relay_retry_unit": 5, "relay_pause_unit": 1,
    "relay_handshake_limit": 3000, "relay_connect_limit": 2000, "relay_lookup_limit": 2000})");

}  // namespace

void BridgeTest::SetUp() {
  start_runtime();
  clear_bridge_waits_for_tests();
  // A test that sends wrong codes must not hold back the next one's requests.
  reset_throttle_for_tests();
  state_ = std::make_shared<AppState>();
  state_->settings_path = dir_.path() / "settings.json";
  state_->settings.access_code = k_access;
  state_->settings.pc_id = k_pc_id;
  state_->settings.pc_secret = k_secret;
  state_->settings.use_bridge = false;
  state_->emit_event = [state = std::weak_ptr<AppState>(state_), mutex = statuses_mutex_, list = statuses_](
                           const std::string& name, const std::string&) {
    auto s = state.lock();
    if (name != "state-changed" || !s) return;
    auto status = bridge_status(*s);
    std::lock_guard lock(*mutex);
    if (list->empty() || list->back() != status) list->push_back(status);
  };
}

void BridgeTest::TearDown() {
  // Ends the relay task before the fakes go.
  set_settings([](Settings& s) { s.use_bridge = false; });
  start_bridge(state_);
  EXPECT_TRUE(wait_until([] { return running_bridge_tasks_for_tests() == 0; }));
  set_bridge_ca_file_for_tests(std::nullopt);
}

void BridgeTest::use_relay(const FakeRelay& relay, int port) {
  set_settings([&](Settings& s) {
    s.use_bridge = true;
    s.bridge_url = relay.base_url() + "/";
    if (port) s.port = static_cast<uint16_t>(port);
  });
}

void BridgeTest::set_settings(const std::function<void(Settings&)>& change) {
  std::lock_guard lock(state_->settings_mutex);
  change(state_->settings);
}

std::vector<std::string> BridgeTest::statuses() {
  std::lock_guard lock(*statuses_mutex_);
  return *statuses_;
}

bool BridgeTest::wait_for_status(const std::string& status, std::chrono::milliseconds timeout) {
  return wait_until([&] { return bridge_status(*state_) == status; }, timeout);
}

std::vector<std::string> BridgeTest::log_lines(std::string_view kind) {
  std::vector<std::string> out;
  for (const auto& e : log_ring_copy(*state_))
    if (e.kind == kind) out.push_back(e.text);
  return out;
}

}  // namespace tovan::test
