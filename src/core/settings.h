#pragma once
// The settings record and settings.json.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "core/strict_json.h"

namespace tovan {

// Fields in file order; every field's JSON key is its name.
struct Settings {
  uint16_t port = 8787;
  std::string access_code;
  std::string openai_key;
  std::map<std::string, std::string> api_keys;
  std::map<std::string, std::vector<AiAccount>> ai_accounts;
  std::map<std::string, std::string> ai_account_in_use;
  std::map<std::string, std::vector<std::string>> ai_accounts_picked;
  std::string custom_url;
  std::vector<std::string> extra_models;
  std::string ollama_url;
  bool use_openai = true;
  bool use_ollama = true;
  bool use_chatgpt = true;
  std::optional<Tokens> chatgpt;
  std::vector<std::string> disabled;
  std::vector<std::string> known;
  bool use_bridge = true;
  std::string bridge_url;
  std::string pc_id;
  std::string pc_secret;
  std::string email;
  std::string account_token;
  std::string account_email;
  std::vector<OtherPc> other_pcs;
  bool keep_running = false;
  std::vector<std::string> old_ids;
  bool use_claude_desktop = true;
  std::string claude_account;
  std::vector<std::string> claude_accounts_picked;
  std::map<std::string, std::string> claude_account_names;
  std::map<std::string, std::string> claude_account_emails;
  std::string claude_reply_dir;
  std::string claude_cli_dir;
  bool keep_text_copies = true;
  int32_t claude_click_from_bottom = 110;
  bool require_2fa = false;
  std::string totp_secret;
  std::vector<Device> devices;

  bool operator==(const Settings&) const = default;
};

inline constexpr std::string_view k_settings_file_name = "settings.json";

// A new record with every default: a fresh access code and PC secret each call,
// and the PC id derived from this machine.
Settings default_settings();

// The strict reader of settings.json's text: one object, no key twice, nothing
// but white space after it. Missing keys take the defaults.
std::expected<Settings, std::string> parse_settings(std::string_view text);
// The same field rules on an already parsed value (whose keys are unique).
std::expected<Settings, std::string> settings_from_value(const Json& value);

struct LoadedSettings {
  Settings settings;
  // The file's object holds a non-empty "access_code" string.
  bool file_has_access_code = false;
  // The file was there but could not be read whole (kept as "settings.json.bad").
  bool damaged = false;
  // Of a damaged file: the keys that went back to their defaults, in the
  // order settings.json lists them.
  std::vector<std::string> defaulted;
  // Of a damaged file: whether it was copied to "settings.json.bad", and else
  // the system's words for why it could not be read.
  bool kept_aside = false;
  std::string read_error;
  // Keys that went back to their defaults but were then brought back from
  // identity.json (the start-up step moves them here).
  std::vector<std::string> restored;
};

// The start-up read; never fails. A file that fails the strict read is kept as
// "settings.json.bad", and every top-level value it still holds that reads on
// its own is kept over the defaults, also from a file cut short or with
// broken parts. The relay stays off when its switch could not be read.
LoadedSettings load_settings(const std::filesystem::path& settings_path);

// The activity-log line about a damaged file (empty when it was not damaged).
std::string damaged_settings_text(const LoadedSettings& loaded);

// The record as settings.json holds it: pretty JSON, 2-space indent, keys in
// field order, map keys in byte order, no final line break.
std::string settings_json_text(const Settings& settings);
// The same record as a JSON object.
OrderedJson settings_to_json(const Settings& settings);

}  // namespace tovan
