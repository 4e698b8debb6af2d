#include "core/settings.h"

#include <algorithm>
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

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skip_space(std::string_view text, size_t pos) {
  while (pos < text.size() && is_space(text[pos])) ++pos;
  return pos;
}

// Settings nest a few levels at most; a member deeper than this is damage.
constexpr size_t k_deepest_member = 32;

struct Stretch {
  size_t end = 0;      // the ',' or '}' that ends it at the object's own level, or the text's end
  size_t deepest = 0;  // how deep it nests
};

// The member starting at pos, up to the delimiter that follows it. One pass
// with a depth count, so however deep a value nests nothing recurses.
Stretch member_stretch(std::string_view text, size_t pos) {
  Stretch stretch;
  size_t depth = 0;
  bool in_string = false;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (in_string) {
      if (c == '\\')
        ++pos;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      stretch.deepest = std::max(stretch.deepest, ++depth);
    } else if (c == '}' || c == ']') {
      if (depth == 0) {
        if (c == '}') break;
      } else {
        --depth;
      }
    } else if (c == ',' && depth == 0) {
      break;
    }
  }
  stretch.end = std::min(pos, text.size());
  return stretch;
}

// The members of the file's top-level object that still read, a repeated key
// keeping its last value, in file order. A member broken in itself is passed
// over; the last one of a file cut short is dropped, since even a number there
// may have lost digits.
std::vector<std::pair<std::string, Json>> readable_members(std::string_view text) {
  std::vector<std::pair<std::string, Json>> members;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  size_t pos = skip_space(text, 0);
  if (pos >= text.size() || text[pos] != '{') return members;
  ++pos;
  while (true) {
    pos = skip_space(text, pos);
    if (pos < text.size() && text[pos] == ',') pos = skip_space(text, pos + 1);
    if (pos >= text.size() || text[pos] == '}') break;
    // Key and value are one stretch up to the next ',' or '}' of this level.
    const Stretch stretch = member_stretch(text, pos);
    const bool cut = stretch.end >= text.size();
    const std::string_view member = text.substr(pos, stretch.end - pos);
    pos = stretch.end;
    if (stretch.deepest > k_deepest_member) continue;
    // The key is the first JSON string; the value follows its colon.
    if (member.empty() || member[0] != '"') continue;
    size_t key_end = 1;
    while (key_end < member.size() && member[key_end] != '"') key_end += member[key_end] == '\\' ? 2 : 1;
    if (key_end >= member.size()) continue;
    auto key = parse_lenient_json(member.substr(0, key_end + 1));
    const size_t after_key = skip_space(member, key_end + 1);
    if (!key || !key->is_string() || after_key >= member.size() || member[after_key] != ':') continue;
    auto value = parse_lenient_json(member.substr(after_key + 1));
    if (!value) continue;
    // A string whose closing quote survived the cut is whole (a secret kept
    // rather than lost); anything else there may have lost its end.
    if (cut && !value->is_string()) break;
    std::string name = key->get<std::string>();
    std::erase_if(members, [&](const auto& m) { return m.first == name; });
    members.emplace_back(std::move(name), std::move(*value));
  }
  return members;
}

}  // namespace

LoadedSettings load_settings(const std::filesystem::path& settings_path) {
  const StoreFile store(settings_path);
  const auto held = store.lock();
  const auto read = store.read();
  if (read && !*read) return {default_settings(), false, false, {}};
  if (read && utf8_valid(**read)) {
    if (auto strict = parse_settings(**read)) {
      auto loose = parse_lenient_json(**read);
      return {std::move(*strict), loose && has_access_code(*loose), false, {}};
    }
  }
  // The start-up save is about to write over it: keep what was there.
  LoadedSettings loaded{default_settings(), false, true, {}};
  loaded.kept_aside = store.keep_bad_copy(held);
  if (!read) loaded.read_error = read.error().system_text();
  const auto members = read ? readable_members(**read) : std::vector<std::pair<std::string, Json>>{};

  // Each member is tried on its own over a base that reads, so one bad value
  // costs only itself.
  Json base = settings_to_json(loaded.settings);
  std::vector<std::string_view> kept;
  for (const auto& [key, value] : members) {
    Json candidate = base;
    candidate[key] = value;
    if (!settings_from_value(candidate)) continue;
    base = std::move(candidate);
    kept.push_back(key);
    if (key == "access_code") loaded.file_has_access_code = has_access_code(base);
  }
  if (auto merged = settings_from_value(base)) loaded.settings = std::move(*merged);
  for (const auto& field : k_settings_fields)
    if (std::find(kept.begin(), kept.end(), field.key) == kept.end()) loaded.defaulted.emplace_back(field.key);
  auto lost = [&](std::string_view key) { return std::find(kept.begin(), kept.end(), key) == kept.end(); };
  // A relay the user had switched off must not come back on by itself, and
  // two-step verification must not switch itself off: it stays on until the
  // user switches it.
  if (lost("use_bridge")) loaded.settings.use_bridge = false;
  if (lost("require_2fa")) loaded.settings.require_2fa = true;
  return loaded;
}

std::string damaged_settings_text(const LoadedSettings& loaded) {
  if (!loaded.damaged) return {};
  std::string text;
  if (loaded.kept_aside)
    text = "settings.json was damaged; it is kept as settings.json.bad";
  else if (!loaded.read_error.empty())
    text = "settings.json could not be read (" + loaded.read_error + ")";
  else
    text = "settings.json was damaged and could not be kept aside";
  std::vector<std::string_view> back;
  bool relay_off = false;
  bool two_step_on = false;
  bool secret_lost = false;
  for (const auto& key : loaded.defaulted) {
    if (key == "use_bridge")
      relay_off = true;
    else if (key == "require_2fa")
      two_step_on = true;
    else
      back.push_back(key);
    if (key == "totp_secret") secret_lost = true;
  }
  if (back.empty()) {
    text += " and every setting in it was recovered.";
  } else {
    text += ". Back to their defaults: ";
    for (size_t i = 0; i < back.size(); ++i) {
      if (i) text += ", ";
      text += back[i];
    }
    text += '.';
  }
  if (!loaded.restored.empty()) {
    text += " Brought back from identity.json: ";
    for (size_t i = 0; i < loaded.restored.size(); ++i) {
      if (i) text += ", ";
      text += loaded.restored[i];
    }
    text += '.';
  }
  if (relay_off) text += " The relay is off until you switch it back on.";
  if (two_step_on) text += " Two-step verification is on until you switch it off.";
  if (secret_lost && loaded.settings.require_2fa)
    text += " Two-step verification's secret was lost: set it up again in the window; until then phones that "
            "aren't verified yet are refused.";
  return text;
}

}  // namespace tovan
