/*
 * Sends the set-up details through the bridge, and checks the way a phone would reach this PC.
 * Both functions work from one settings snapshot, so a change made during a request doesn't mix
 * old and new values. The check goes from the nearest hop outwards and stops at the first failure,
 * so its message names the hop that broke.
 */
#include "peers/relay_setup.h"
#include "core/json_fields.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/services.h"
#include "core/text_utils.h"
#include "core/utf8.h"
#include "peers/bridge.h"
#include "peers/relay_frames.h"

namespace tovan {

std::expected<void, std::string> email_setup(AppState& state, std::string to) {
  to = trim_white(to);
  const auto settings = settings_snapshot(state);
  const auto base = relay_base_url(settings.bridge_url);
  if (!settings.use_bridge || base.empty())
    return std::unexpected("Turn the Tovan bridge on first (Options), since it sends the email.");
  nlohmann::json body = {
      {"accessCode", settings.access_code}, {"id", settings.pc_id}, {"pcId", settings.pc_id}, {"to", to}};
  auto answer = http_post(state.http_client, base + "/mail",
                          compact_json(body),
                          {{"content-type", "application/json"}, {"x-tovan-secret", settings.pc_secret}},
                          timing_ms("relay_mail_limit"));
  if (!answer) return std::unexpected(fmt::format("Couldn't reach the bridge: {}", answer.error().message));
  // A body such as {"error":{"message":"Bad address"}} gives "Bad address"; with another shape,
  // such as {"error":"Bad address"}, the caller gets the start of the raw text instead.
  if (!answer->ok()) {
    const auto text = utf8_lossy(answer->body);
    auto parsed = parse_other_json(text);
    if (parsed.is_object() && parsed.contains("error") && parsed["error"].is_object() &&
        parsed["error"].contains("message") && parsed["error"]["message"].is_string())
      return std::unexpected(parsed["error"]["message"].get<std::string>());
    return std::unexpected(std::string(first_chars(text, 200)));
  }
  {
    // Reached once the bridge has accepted the mail, so a failed send keeps the earlier address.
    // The lock covers just this assignment.
    std::lock_guard lock(state.settings_mutex);
    state.settings.email = to;
  }
  // An error from saving is returned although the mail has already gone out, so trying again sends
  // a second one.
  auto saved = persist_settings(state);
  emit_state_changed(state);
  app_log(state, "info", fmt::format("Emailed the setup details to {}", to));
  return saved;
}

std::expected<std::string, std::string> test_connection(AppState& state) {
  const auto settings = settings_snapshot(state);
  const auto port = settings.port;
  auto local = http_get(state.http_client, fmt::format("http://127.0.0.1:{}/", port), {},
                        timing_ms("relay_test_local_limit"));
  if (!local || !local->ok()) return std::unexpected(fmt::format("Nothing is answering on port {} on this PC.", port));
  if (!settings.use_bridge)
    return fmt::format("Answering on port {}. The bridge is off, so phones must be on this network.", port);
  const auto status = bridge_status(state);
  // Compares the exact status text: rewording it in bridge_status would make this test fail on a
  // working bridge.
  if (status != "Connected")
    return std::unexpected(fmt::format("This PC answers on port {}, but the bridge says: {}", port, status));
  // Asks through the relay's address for this PC, with the access code as the bearer token.
  auto round_trip =
      http_get(state.http_client, fmt::format("{}/p/{}/v1/models", relay_base_url(settings.bridge_url), settings.pc_id),
               {{"authorization", "Bearer " + settings.access_code}}, timing_ms("relay_test_round_trip_limit"));
  if (!round_trip) return std::unexpected(fmt::format("Couldn't reach the bridge: {}", round_trip.error().message));
  if (!round_trip->ok())
    return std::unexpected(
        fmt::format("The bridge answered {} \u2014 phones may not get through.", round_trip->status));
  return std::string("All good: a phone anywhere can reach this PC.");
}

}  // namespace tovan
