#pragma once
// Google Drive sign-in with the user's own OAuth client: gdrive.json, the
// sign-in in the browser with a loopback listener and PKCE, the token
// requests, and a valid access token for the Drive tools.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async.h"
#include "core/state.h"

namespace tovan {

// gdrive.json, keys in this order.
struct DriveStore {
  std::string client_id;
  std::string client_secret;
  std::string refresh;
  std::string access;
  uint64_t expires_at = 0;  // Unix ms
  std::string email;
  bool operator==(const DriveStore&) const = default;
};

inline constexpr std::string_view k_drive_scope = "https://www.googleapis.com/auth/drive.readonly email";
inline constexpr std::string_view k_drive_not_connected =
    "Google Drive isn't connected on this PC. Sign in from the Google Drive card in Tovan Desktop.";
inline constexpr std::string_view k_drive_no_client = "Add the Google client id and secret first (Google Drive card).";
inline constexpr std::string_view k_drive_client_changed =
    "The Google client changed while you signed in. Sign in again.";
inline constexpr std::string_view k_drive_no_refresh_token =
    "Google gave no refresh token. Remove Tovan Desktop's access at https://myaccount.google.com/permissions and sign "
    "in again.";
// A token this close to its end is refreshed first.
inline constexpr int64_t k_drive_refresh_margin_ms = 60'000;

std::filesystem::path drive_store_path(const std::filesystem::path& settings_path);
// The store as read: empty when missing, unreadable or malformed in any way.
DriveStore load_drive_store(const std::filesystem::path& settings_path);
// The store's text (pretty, keys in order) and its strict reading.
std::string drive_store_text(const DriveStore& store);
std::optional<DriveStore> parse_drive_store(std::string_view text);
// Writes the store whole (not reported when it fails, but logged).
void save_drive_store(AppState& state, const DriveStore& store);

// The token endpoint's JSON answer to a form of these pairs, in order.
Task<std::expected<nlohmann::json, std::string>> google_token_request(
    std::shared_ptr<AppState> state, std::vector<std::pair<std::string, std::string>> pairs);
// When an answer's access token ends: now plus expires_in seconds (3600 when
// missing, fractional or too large), never below 0.
uint64_t drive_expires_at(const nlohmann::json& answer, int64_t now);
// A valid access token, refreshed when it ends within the margin.
Task<std::expected<std::string, std::string>> drive_access_token(std::shared_ptr<AppState> state);

// The listener's whole HTTP answer: the page with the message (HTML-escaped).
std::string sign_in_page(int status, std::string_view message);
// The authorization address for a sign-in.
std::string drive_authorize_url(std::string_view client_id, std::string_view redirect, std::string_view challenge,
                                std::string_view state);

// The window's commands.
nlohmann::json gdrive_status(AppState& state);
void gdrive_save_client(AppState& state, std::string_view id, std::string_view secret);
Task<std::expected<std::string, std::string>> gdrive_sign_in(std::shared_ptr<AppState> state);
void gdrive_sign_out(AppState& state);

}  // namespace tovan
