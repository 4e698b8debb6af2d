/*
 * Checks and applies the settings the window sends. The usual path is to refuse texts that are too
 * long, change the settings in memory under their lock, release it, then save and announce. Key,
 * address, model and account changes also refresh the model list, but only when the state is the
 * one the program runs on. A failed save is reported as an error while the change in memory stays.
 * Autostart goes to the platform instead and leaves these settings alone.
 */
#include <fmt/format.h>

#include "commands/commands.h"
#include "core/ai_accounts.h"
#include "core/text_utils.h"
#include "core/utf8.h"
#include "models/models.h"
#include "peers/bridge.h"
#include "platform/autostart.h"
#include "platform/system.h"
#include "server/server.h"

namespace tovan {

namespace {

using nlohmann::json;

constexpr std::string_view k_default_ollama_url = "http://localhost:11434";

// Keys, addresses, folders and names are short: one this long is a mistake
// (a file pasted whole), and every state the window asks for would carry it.
constexpr size_t k_short_setting_limit = 4096;

constexpr std::string_view k_key_too_long = "That key is too long.";
constexpr std::string_view k_address_too_long = "That address is too long.";
constexpr std::string_view k_folder_too_long = "That folder path is too long.";
constexpr std::string_view k_name_too_long = "That name is too long.";

// Counts bytes, not characters: 4096 bytes pass and 4097 are refused.
bool too_long(std::string_view text) { return text.size() > k_short_setting_limit; }

// The first refusal for a text of the change that is too long: a key's own
// under "key", else a name's.
std::optional<std::string_view> too_long_in(const json& value, std::string_view key = {}, int depth = 0) {
  if (value.is_string()) {
    if (!too_long(value.get_ref<const std::string&>())) return std::nullopt;
    return key == "key" ? k_key_too_long : k_name_too_long;
  }
  // Strings are measured before this test, so one at depth 5 is still checked. An object or array
  // at depth 5 isn't entered, which bounds the recursion.
  if (depth > 4) return std::nullopt;
  if (value.is_object()) {
    for (const auto& [k, v] : value.items())
      if (auto refusal = too_long_in(v, k, depth + 1)) return refusal;
  } else if (value.is_array()) {
    // Items keep the key of their array, so a long string inside a "key" array is still refused as
    // a key.
    for (const auto& v : value)
      if (auto refusal = too_long_in(v, key, depth + 1)) return refusal;
  }
  return std::nullopt;
}

// The save's outcome as the reply: the change holds either way, but the
// window says when it will not outlive the program.
CommandResult saved_reply(const std::expected<void, std::string>& saved, std::string reply = "null") {
  if (!saved) return std::unexpected(unsaved_change_text(saved.error()));
  return reply;
}

// The shared owner of this state, for the tasks a change starts; none for a
// state the program does not run on (a test's own).
std::shared_ptr<AppState> shared_of(AppState& state) {
  // Compared by address: a state with equal contents doesn't count as the program's own.
  auto shared = managed_state();
  return shared.get() == &state ? shared : nullptr;
}

// Saves, announces and refreshes the model list, as every key and account
// change does.
std::expected<void, std::string> save_and_refresh(AppState& state) {
  // A failed save doesn't stop the announcement or the refresh, because the settings in memory
  // have changed already.
  auto saved = persist_settings(state);
  emit_state_changed(state);
  if (auto shared = shared_of(state)) start_model_refresh(shared);
  return saved;
}

// The options form, read as the page sends it: twelve keys, claude_cli_dir optional.
struct Patch {
  // These defaults are only placeholders: read_patch fills every field from the page or refuses
  // the patch, and only claude_cli_dir may keep its empty one.
  uint16_t port = 0;
  std::string openai_key, ollama_url;
  bool use_openai = false, use_ollama = false, use_chatgpt = false, use_bridge = false;
  std::string bridge_url;
  bool use_claude_desktop = false;
  std::string claude_reply_dir, claude_cli_dir;
  bool keep_text_copies = false;
};

// Reads the fields one after another, so the first bad one decides the message. The helpers count
// on args.invalid not returning: need() dereferences its pointer right after it, and text() and
// flag() go on to convert the value.
Patch read_patch(const CommandArgs& args) {
  const json value = args.value("patch");
  if (!value.is_object()) args.invalid("patch", type_mismatch(value, "struct Patch"));
  auto field = [&](const char* key) -> const json* {
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
  };
  auto need = [&](const char* key) -> const json& {
    const json* v = field(key);
    if (!v) args.invalid("patch", fmt::format("missing field `{}`", key));
    return *v;
  };
  auto text = [&](const char* key) {
    const json& v = need(key);
    if (!v.is_string()) args.invalid("patch", type_mismatch(v, "a string"));
    return v.get<std::string>();
  };
  auto flag = [&](const char* key) {
    const json& v = need(key);
    if (!v.is_boolean()) args.invalid("patch", type_mismatch(v, "a boolean"));
    return v.get<bool>();
  };
  Patch p;
  const json& port = need("port");
  if (!port.is_number_integer()) args.invalid("patch", type_mismatch(port, "u16"));
  // A huge unsigned number would turn negative in the cast, so it is capped at 2147483648 first.
  // 70000 stays 70000 and 18446744073709551615 becomes 2147483648; both then fail the range test
  // with a positive number in the message.
  const auto n = port.is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(port.get<uint64_t>(), 1u << 31))
                                           : port.get<int64_t>();
  if (n < 0 || n > 65535) args.invalid("patch", fmt::format("invalid value: integer `{}`, expected u16", n));
  p.port = static_cast<uint16_t>(n);
  p.openai_key = text("openai_key");
  p.ollama_url = text("ollama_url");
  p.use_openai = flag("use_openai");
  p.use_ollama = flag("use_ollama");
  p.use_chatgpt = flag("use_chatgpt");
  p.use_bridge = flag("use_bridge");
  p.bridge_url = text("bridge_url");
  p.use_claude_desktop = flag("use_claude_desktop");
  p.claude_reply_dir = text("claude_reply_dir");
  // An absent or null value leaves the folder empty, while one of another type is still refused by
  // text().
  if (const json* v = field("claude_cli_dir"); v && !v->is_null()) p.claude_cli_dir = text("claude_cli_dir");
  p.keep_text_copies = flag("keep_text_copies");
  return p;
}

}  // namespace

CommandResult cmd_save_settings(AppState& state, const CommandArgs& args) {
  const Patch patch = read_patch(args);
  // read_patch takes the whole 16-bit range, so 0 to 1023 are turned away here, before anything
  // has changed.
  if (patch.port < 1024) return std::unexpected("Pick a port from 1024 to 65535.");
  if (too_long(patch.openai_key)) return std::unexpected(std::string(k_key_too_long));
  if (too_long(patch.ollama_url) || too_long(patch.bridge_url)) return std::unexpected(std::string(k_address_too_long));
  if (too_long(patch.claude_reply_dir) || too_long(patch.claude_cli_dir))
    return std::unexpected(std::string(k_folder_too_long));
  // Kept from before the change, to tell below whether the port, the OpenAI key or the relay
  // differ.
  const Settings old = settings_snapshot(state);

  // Tidied before it is compared, so a slash or space added at the end of the stored address
  // doesn't restart the relay.
  std::string bridge_url = without_trailing_slashes(trim_white(patch.bridge_url));
  // Clearing the box brings back the default address.
  if (bridge_url.empty()) bridge_url = default_settings().bridge_url;
  const bool restart_relay = patch.use_bridge != old.use_bridge || bridge_url != old.bridge_url;
  {
    std::lock_guard lock(state.settings_mutex);
    auto& s = state.settings;
    s.port = patch.port;
    const auto key = trim_white(patch.openai_key);
    s.openai_key = key;
    // Runs after the new key is stored, because sync_in_use_key reads it back from the settings.
    // An unchanged key leaves the account records alone.
    if (key != old.openai_key) sync_in_use_key(s, "openai");
    auto ollama = without_trailing_slashes(trim_white(patch.ollama_url));
    // As with the relay address, an empty box means the default.
    s.ollama_url = ollama.empty() ? std::string(k_default_ollama_url) : ollama;
    s.use_openai = patch.use_openai;
    s.use_ollama = patch.use_ollama;
    s.use_chatgpt = patch.use_chatgpt;
    s.use_bridge = patch.use_bridge;
    s.bridge_url = bridge_url;
    s.use_claude_desktop = patch.use_claude_desktop;
    s.claude_reply_dir = trim_white(patch.claude_reply_dir);
    s.claude_cli_dir = trim_white(patch.claude_cli_dir);
    s.keep_text_copies = patch.keep_text_copies;
  }
  auto saved = persist_settings(state);
  emit_state_changed(state);
  if (auto shared = shared_of(state)) {
    // The server restarts only for a new port and the relay only for a new address or switch. The
    // model list is refreshed on every save, and all of this starts after the new values are in
    // place.
    if (patch.port != old.port) restart_server(shared);
    if (restart_relay) start_bridge(shared);
    start_model_refresh(shared);
  }
  return saved_reply(saved);
}

CommandResult cmd_save_api_key(AppState& state, const CommandArgs& args) {
  const auto provider = args.text("provider");
  const auto key = trim_white(args.text("key"));
  if (too_long(key)) return std::unexpected(std::string(k_key_too_long));
  if (too_long(provider)) return std::unexpected(std::string(k_name_too_long));
  {
    std::lock_guard lock(state.settings_mutex);
    // An empty key is how the page removes one: the provider's entry goes away instead of staying
    // with an empty text.
    if (key.empty())
      state.settings.api_keys.erase(provider);
    else
      state.settings.api_keys[provider] = key;
    // Under the same lock as the key change, so nobody holding that lock sees the new key with the
    // old account record.
    sync_in_use_key(state.settings, provider);
  }
  return saved_reply(save_and_refresh(state));
}

CommandResult cmd_save_custom_url(AppState& state, const CommandArgs& args) {
  const auto url = trim_white(args.text("url"));
  if (too_long(url)) return std::unexpected(std::string(k_address_too_long));
  {
    std::lock_guard lock(state.settings_mutex);
    state.settings.custom_url = url;
  }
  return saved_reply(save_and_refresh(state));
}

CommandResult cmd_set_extra_model(AppState& state, const CommandArgs& args) {
  const auto id = args.text("id");
  const bool on = args.flag("on");
  // The length counts only when turning on, so a long id already in the list can still be taken
  // out.
  if (on && too_long(id)) return std::unexpected(std::string(k_name_too_long));
  {
    std::lock_guard lock(state.settings_mutex);
    // Erased in both cases: turning on an id twice leaves one entry, now at the end, and turning
    // off an unknown one changes nothing.
    std::erase(state.settings.extra_models, id);
    if (on) state.settings.extra_models.push_back(id);
  }
  return saved_reply(save_and_refresh(state));
}

CommandResult cmd_ai_accounts(AppState& state, const CommandArgs&) {
  return list_ai_accounts(settings_snapshot(state)).dump();
}

CommandResult cmd_ai_account(AppState& state, const CommandArgs& args) {
  const json change = args.value("change");
  // Every text in the change is measured first, down to the depth limit, so a refused change
  // leaves the accounts as they were.
  if (auto refusal = too_long_in(change)) return std::unexpected(std::string(*refusal));
  {
    std::lock_guard lock(state.settings_mutex);
    // Gives no result: a change it can't use leaves the settings as they are, and the command
    // still saves and replies with the list.
    apply_ai_account_command(state.settings, change);
  }
  auto saved = save_and_refresh(state);
  // The list is read after the change, so the page sees the new account in use. When the save
  // failed, the error takes its place.
  return saved_reply(saved, list_ai_accounts(settings_snapshot(state)).dump());
}

// Turning on registers this program's current path with "--minimized" as its argument; turning off
// needs no path.
CommandResult cmd_set_autostart(AppState&, const CommandArgs& args) {
  const bool on = args.flag("on");
  std::expected<void, std::string> result;
  if (on) {
    auto program = platform::own_program_path();
    if (!program) return std::unexpected("The program's own path could not be read.");
    result = platform::enable_autostart(*program, {"--minimized"});
  } else {
    result = platform::disable_autostart();
  }
  if (!result) return std::unexpected(result.error());
  return std::string("null");
}

}  // namespace tovan
