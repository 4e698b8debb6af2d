// Who may use this PC's API: the access code, two-step verification of
// phones, and the devices the request guard has seen.
#include <fmt/format.h>

#include "commands/commands.h"
#include "core/codes.h"
#include "core/devices.h"
#include "core/json_fields.h"
#include "core/qr.h"
#include "core/services.h"
#include "core/strict_json.h"
#include "core/totp.h"

namespace tovan {

namespace {

constexpr std::string_view k_base32_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Cuts the bytes into 5-bit groups, highest bits first, and adds no "=" at the end. The bytes FF
// 00 are the bits 11111 11100 00000 0, so the groups 31, 28, 0 and a padded 0 give "74AA".
std::string base32(const std::vector<uint8_t>& bytes) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t b : bytes) {
    // Bits already written fall off the top of the unsigned buffer. At most 4 are left from the
    // byte before, so no more than 12 are still to be read.
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += k_base32_alphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // The last 1 to 4 bits are filled up with zeros on the right. A length divisible by 5, such as
  // the 20-byte secret, never gets here.
  if (bits > 0) out += k_base32_alphabet[(buffer << (5 - bits)) & 31];
  return out;
}

// Callers have changed the settings in memory by now, so an error here means "changed but not
// saved", not "refused".
CommandResult saved_null(const std::expected<void, std::string>& saved) {
  if (!saved) return std::unexpected(unsaved_change_text(saved.error()));
  return std::string("null");
}

}  // namespace

CommandResult cmd_new_access_code(AppState& state, const CommandArgs&) {
  {
    std::lock_guard lock(state.settings_mutex);
    state.settings.access_code = make_access_code();
  }
  // The block above has ended, so saving and announcing run without the settings lock.
  auto saved = persist_settings(state);
  emit_state_changed(state);
  app_log(state, "info", "Made a new access code: phones using the old one are disconnected");
  return saved_null(saved);
}

// The id and the code stand after "#": a browser keeps that part to itself and doesn't send it
// with the page request.
std::string pairing_link(const Settings& settings) {
  return fmt::format("{}/app/#id={}&code={}", service_url("webapp"), settings.pc_id, settings.access_code);
}

// The link is built anew from the current settings, so a picture drawn before cmd_new_access_code
// still shows the old code.
CommandResult cmd_pair_qr(AppState& state, const CommandArgs&) {
  return json_string(qr_svg(pairing_link(settings_snapshot(state))));
}

CommandResult cmd_twofa_setup(AppState& state, const CommandArgs&) {
  // 20 bytes are 160 bits, which make exactly 32 base32 characters.
  const auto secret = base32(random_bytes(20));
  {
    std::lock_guard lock(state.totp_mutex);
    // Only the pending secret changes here; the settings wait for cmd_twofa_enable. A second setup
    // replaces it, and codes made from the earlier picture then no longer match.
    state.pending_totp_secret = secret;
  }
  const auto uri = fmt::format(
      "otpauth://totp/Tovan%20Desktop:{}?secret={}&issuer=Tovan%20Desktop&digits=6&period=30",
      settings_snapshot(state).pc_id, secret);
  OrderedJson reply = {{"secret", secret}, {"qr_svg", qr_svg(uri)}};
  return reply.dump();
}

// Moves the pending secret into the settings once a code proves that the authenticator app has it.
// A wrong code leaves the pending secret in place, so the user can try the next code without a new
// setup.
CommandResult cmd_twofa_enable(AppState& state, const CommandArgs& args) {
  const auto code = args.text("code");
  std::optional<std::string> secret;
  {
    std::lock_guard lock(state.totp_mutex);
    secret = state.pending_totp_secret;
  }
  if (!secret) return std::unexpected("Start again: click Turn on.");
  if (!check_totp_code(*secret, code))
    return std::unexpected(
        "That code doesn't match. Use the newest code for Tovan Desktop in your authenticator app.");
  {
    std::lock_guard lock(state.settings_mutex);
    state.settings.totp_secret = *secret;
    state.settings.require_2fa = true;
    state.settings.devices.clear();  // every phone verifies again
  }
  auto saved = persist_settings(state);
  emit_state_changed(state);
  {
    std::lock_guard lock(state.totp_mutex);
    // Dropped even when the save failed, since the settings in memory hold the secret by now.
    // Enabling again needs a new setup.
    state.pending_totp_secret.reset();
  }
  app_log(state, "info", "Two-step verification is on: each phone must be verified once with a code");
  return saved_null(saved);
}

CommandResult cmd_twofa_disable(AppState& state, const CommandArgs&) {
  {
    std::lock_guard lock(state.settings_mutex);
    state.settings.require_2fa = false;
    // With the secret gone too, turning verification on again has to start from cmd_twofa_setup.
    state.settings.totp_secret.clear();
    state.settings.devices.clear();
  }
  auto saved = persist_settings(state);
  emit_state_changed(state);
  app_log(state, "info", "Two-step verification is off");
  return saved_null(saved);
}

CommandResult cmd_remove_device(AppState& state, const CommandArgs& args) {
  const auto id = args.text("id");
  {
    std::lock_guard lock(state.settings_mutex);
    // An id that isn't there removes nothing, and the command still saves and succeeds.
    std::erase_if(state.settings.devices, [&](const Device& d) { return d.id == id; });
  }
  auto saved = persist_settings(state);
  emit_state_changed(state);
  app_log(state, "info", "Removed a verified phone");
  return saved_null(saved);
}

// These rows come from the list found through settings_path, not from settings.devices, which
// cmd_remove_device edits.
CommandResult cmd_my_devices(AppState& state, const CommandArgs&) {
  OrderedJson rows = OrderedJson::array();
  for (const auto& d : devices_newest_first(state.settings_path))
    rows.push_back(
        OrderedJson{{"id", d.id}, {"name", d.name}, {"first_seen", d.first_seen}, {"last_seen", d.last_seen}});
  return compact_json(rows);
}

// block_device has three outcomes: an error, false for a device that isn't linked, and true. The
// first two both reach the page as errors.
CommandResult cmd_unlink_device(AppState& state, const CommandArgs& args) {
  auto unlinked = block_device(state, args.text("id"));
  if (!unlinked) return std::unexpected(unlinked.error());
  if (!*unlinked) return std::unexpected("That device isn't linked any more.");
  return std::string("null");
}

}  // namespace tovan
