#include "core/settings.h"

#include <array>

#include "core/codes.h"
#include "core/store.h"
#include "core/services.h"
#include "core/utf8.h"

namespace tovan {

namespace {

constexpr std::array<JsonField<Settings>, 38> k_settings_fields = {
    json_field<&Settings::port>("port"),
    json_field<&Settings::access_code>("access_code"),
    json_field<&Settings::openai_key>("openai_key"),
    json_field<&Settings::api_keys>("api_keys"),
    json_field<&Settings::ai_accounts>("ai_accounts"),
    json_field<&Settings::ai_account_in_use>("ai_account_in_use"),
    json_field<&Settings::ai_accounts_picked>("ai_accounts_picked"),
    json_field<&Settings::custom_url>("custom_url"),
    json_field<&Settings::extra_models>("extra_models"),
    json_field<&Settings::ollama_url>("ollama_url"),
    json_field<&Settings::use_openai>("use_openai"),
    json_field<&Settings::use_ollama>("use_ollama"),
    json_field<&Settings::use_chatgpt>("use_chatgpt"),
    json_field<&Settings::chatgpt>("chatgpt"),
    json_field<&Settings::disabled>("disabled"),
    json_field<&Settings::known>("known"),
    json_field<&Settings::use_bridge>("use_bridge"),
    json_field<&Settings::bridge_url>("bridge_url"),
    json_field<&Settings::pc_id>("pc_id"),
    json_field<&Settings::pc_secret>("pc_secret"),
    json_field<&Settings::email>("email"),
    json_field<&Settings::account_token>("account_token"),
    json_field<&Settings::account_email>("account_email"),
    json_field<&Settings::other_pcs>("other_pcs"),
    json_field<&Settings::keep_running>("keep_running"),
    json_field<&Settings::old_ids>("old_ids"),
    json_field<&Settings::use_claude_desktop>("use_claude_desktop"),
    json_field<&Settings::claude_account>("claude_account"),
    json_field<&Settings::claude_accounts_picked>("claude_accounts_picked"),
    json_field<&Settings::claude_account_names>("claude_account_names"),
    json_field<&Settings::claude_account_emails>("claude_account_emails"),
    json_field<&Settings::claude_reply_dir>("claude_reply_dir"),
    json_field<&Settings::claude_cli_dir>("claude_cli_dir"),
    json_field<&Settings::keep_text_copies>("keep_text_copies"),
    json_field<&Settings::claude_click_from_bottom>("claude_click_from_bottom"),
    json_field<&Settings::require_2fa>("require_2fa"),
    json_field<&Settings::totp_secret>("totp_secret"),
    json_field<&Settings::devices>("devices"),
};

bool has_access_code(const Json& value) {
  if (!value.is_object()) return false;
  const auto it = value.find("access_code");
  return it != value.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

}  // namespace

Settings default_settings() {
  Settings s;
  s.access_code = make_access_code();
  s.ollama_url = "http://localhost:11434";
  s.bridge_url = service_url("relay") + "/bridge";
  s.pc_id = machine_pc_id();
  s.pc_secret = random_code(32);
  return s;
}

std::expected<Settings, std::string> settings_from_value(const Json& value) {
  Settings read;
  std::vector<bool> present;
  if (auto r = read_record<Settings>(value, k_settings_fields, read, RecordForm::object_only, &present); !r) {
    return std::unexpected("settings.json could not be read (" + r.error() + ").");
  }
  // The defaults are built only when a key is missing: they query the machine id.
  std::optional<Settings> defaults;
  for (size_t i = 0; i < k_settings_fields.size(); ++i) {
    if (present[i]) continue;
    if (!defaults) defaults = default_settings();
    k_settings_fields[i].copy(read, *defaults);
  }
  return read;
}

std::expected<Settings, std::string> parse_settings(std::string_view text) {
  auto value = parse_strict_json(text);
  if (!value) return std::unexpected("settings.json could not be read: " + value.error());
  if (!value->is_object()) return std::unexpected("settings.json does not hold an object.");
  return settings_from_value(*value);
}

OrderedJson settings_to_json(const Settings& settings) {
  return write_record<Settings>(settings, k_settings_fields);
}

std::string settings_json_text(const Settings& settings) { return pretty_json_text(settings_to_json(settings)); }

LoadedSettings load_settings(const std::filesystem::path& settings_path) {
  const StoreFile store(settings_path);
  const auto held = store.lock();
  const auto read = store.read();
  if (!read || !*read || !utf8_valid(**read)) {
    // The start-up save is about to write over it: keep what was there.
    if (!read || *read) store.keep_bad_copy(held);
    return {default_settings(), false};
  }
  const std::string& text = **read;
  if (auto strict = parse_settings(text)) {
    auto loose = parse_lenient_json(text);
    return {std::move(*strict), loose && has_access_code(*loose)};
  }
  store.keep_bad_copy(held);

  auto loose = parse_lenient_json(text);
  if (!loose || !loose->is_object()) return {default_settings(), false};

  // Each top-level value of the file is tried on its own over a base that reads.
  Json base = settings_to_json(default_settings());
  for (const auto& [key, value] : loose->items()) {
    Json candidate = base;
    candidate[key] = value;
    if (settings_from_value(candidate)) base = std::move(candidate);
  }
  auto merged = settings_from_value(base);
  return {merged ? std::move(*merged) : default_settings(), has_access_code(*loose)};
}

}  // namespace tovan
