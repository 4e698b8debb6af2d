#pragma once
// identity.json: the PC id, PC secret and access code by which this PC is known,
// kept beside settings.json so that a lost settings file does not change them.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "core/settings.h"
#include "core/strict_json.h"

namespace tovan {

struct Identity {
  std::string pc_id;
  std::string pc_secret;
  std::string access_code;
  bool operator==(const Identity&) const = default;
};

inline constexpr std::string_view k_identity_file_name = "identity.json";

JsonStatus read_json(const Json& v, Identity& out);

// The file's text: five lines, no final line break.
std::string identity_json_text(const Identity& identity);
// Strict read of identity.json's text (an object or an array of the three values).
std::optional<Identity> parse_identity(std::string_view text);

// identity.json of the data folder, or nothing when it is missing or invalid
// (an invalid one is kept as identity.json.bad before a save replaces it).
std::optional<Identity> load_identity(const std::filesystem::path& data_dir);
// Creates the data folder and writes identity.json whole.
std::expected<void, std::string> save_identity(const std::filesystem::path& data_dir, const Identity& identity);

// The three values of the settings that identity.json keeps.
Identity identity_of(const Settings& settings);
// True when the settings' pc_id, pc_secret or access_code differ from what
// identity.json last held, so that it must be written again.
bool identity_changed(const Settings& settings, const Identity& last_written);

struct IdentityReconciliation {
  // What identity.json holds once the start-up step has acted on `write`.
  Identity on_disk;
  // identity.json must be written anew (with on_disk, taken from the settings).
  bool write = false;
  // The settings keys whose values came from identity.json.
  std::vector<std::string> taken;
};

// Start-up: takes the stored identity into freshly loaded settings. A stored
// record with a non-empty pc_id gives its pc_id and pc_secret, and its access
// code unless the settings file itself held a non-empty one; otherwise the
// file is to be written from the settings.
IdentityReconciliation reconcile_identity(Settings& settings, const std::optional<Identity>& stored,
                                          bool file_has_access_code);

}  // namespace tovan
