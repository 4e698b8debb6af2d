/*
 * Runs a real server for each test and talks to it over loopback HTTP. SetUp builds a fresh
 * AppState with a known access code and a free port but starts nothing; start_server then brings
 * the server up, call sends it raw request text, and TearDown stops it. The wait settings are
 * built during static initialisation, before a test body runs.
 */
#include "server/fixture.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "core/log.h"
#include "core/runtime.h"
#include "server/pairing.h"
#include "server/server.h"
#include "server/throttle.h"
#include "support/program.h"
#include "support/scaled_timings.h"

namespace tovan::test {

namespace {

// Every test of this program sees the same scaled waits.
const ScaledTimings g_scaled_timings(
    "server", fmt::format(R"({{"throttle_first_wait": {}, "throttle_longest_wait": {}, "server_bind_retry": {}}})",
                          k_first_wait_ms, k_longest_wait_ms, k_bind_retry_ms));

}  // namespace

// Connection: close lets a client take the end of the stream as the end of the reply. A body "abc"
// gets Content-Length: 3, while an empty body gets no length header. Header names are compared
// with exact case.
std::string request_text(std::string_view method, std::string_view path, const Headers& headers,
                         std::string_view body) {
  std::string text = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n", method, path);
  bool framed = false;
  for (const auto& [name, value] : headers) {
    text += fmt::format("{}: {}\r\n", name, value);
    if (name == "Content-Length" || name == "Transfer-Encoding") framed = true;
  }
  if (!body.empty() && !framed) text += fmt::format("Content-Length: {}\r\n", body.size());
  text += "\r\n";
  text += body;
  return text;
}

Headers with_code(Headers more, const std::string& code) {
  more.insert(more.begin(), {"Authorization", "Bearer " + code});
  return more;
}

// The throttle and pairing lockout are reset here because they are not part of the new AppState,
// so one test's failures would otherwise count against the next.
void ServerTest::SetUp() {
  start_runtime();
  reset_throttle_for_tests();
  reset_pair_lockout_for_tests();

  state_ = std::make_shared<AppState>();
  state_->settings_path = dir_ / "settings.json";
  state_->settings.access_code = k_code;
  port_ = free_tcp_port();
  state_->settings.port = static_cast<uint16_t>(port_);
  // The callback holds its own shared_ptr to the counter, so a late event never touches a
  // destroyed fixture.
  state_->emit_event = [changes = changes_](const std::string& name, const std::string&) {
    if (name == "state-changed") ++*changes;
  };
}

void ServerTest::TearDown() {
  stop_server(*state_);
}

void ServerTest::start_server() {
  restart_server(state_);
  const auto listening = fmt::format("Listening on port {}", settings_snapshot(*state_).port);
  // A failed ASSERT leaves only start_server; the calling test goes on unless it checks for the
  // failure.
  ASSERT_TRUE(wait_until([&] { return server_status(*state_) == listening; })) << server_status(*state_);
  // The ready line follows the status; tests that read the log start after it.
  const auto ready = fmt::format("Ready for the phone on port {}", settings_snapshot(*state_).port);
  ASSERT_TRUE(wait_until([&] {
    const auto lines = log_lines("info");
    return std::find(lines.begin(), lines.end(), ready) != lines.end();
  }));
}

HttpReply ServerTest::call(std::string_view method, std::string_view path, const Headers& headers,
                           std::string_view body) {
  // Uses the port picked in SetUp, so a later change to settings.port does not redirect calls.
  return send_http(port_, request_text(method, path, headers, body));
}

std::vector<std::string> ServerTest::log_lines(std::string_view kind) {
  std::vector<std::string> out;
  for (const auto& e : log_ring_copy(*state_))
    if (e.kind == kind) out.push_back(e.text);
  return out;
}

int ServerTest::state_changes() { return changes_->load(); }

// The change runs with settings_mutex held, so it must not lock that mutex again.
void ServerTest::set_settings(const std::function<void(Settings&)>& change) {
  std::lock_guard lock(state_->settings_mutex);
  change(state_->settings);
}

}  // namespace tovan::test
