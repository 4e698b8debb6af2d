// The window's one read of everything it shows.
#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "chats/text_copies.h"
#include "commands/commands.h"
#include "core/json_fields.h"
#include "core/services.h"
#include "core/strict_json.h"
#include "models/agent_probes.h"
#include "models/attachments.h"
#include "models/chatgpt_tokens.h"
#include "platform/autostart.h"
#include "platform/desktop.h"
#include "platform/network.h"

namespace tovan {

// Gathers the view from one copy of the settings and from values guarded by separate locks. Each
// lock is taken and released by itself, so no two are held together here and no order between them
// matters. The parts may therefore come from slightly different moments: a server status can be
// newer than the port beside it.
std::string state_view_json(AppState& state) {
  const Settings settings = settings_snapshot(state);
  std::string bridge;
  {
    std::lock_guard lock(state.bridge_status_mutex);
    bridge = state.bridge_status;
  }
  // The window gets the folder attachments_dir works out, not the raw claude_reply_dir setting,
  // and the chats folder is derived from the same one.
  const auto reply_dir = attachments_dir(state);
  const auto chats_dir = chats_text_dir(reply_dir);

  // Made as an array from the start, so that no devices gives [] and not null. The other lists and
  // objects below are begun the same way.
  OrderedJson devices = OrderedJson::array();
  for (const auto& d : settings.devices)
    devices.push_back(OrderedJson{{"id", d.id}, {"name", d.name}, {"added", d.added}, {"last_used", d.last_used}});

  // Codex's sign-in file is small and read as it stands; no child program runs here.
  const auto codex_email = codex_account_email();
  // The email of the program's own ChatGPT sign-in comes first. Codex's account fills in when
  // there is no such sign-in or its token yields no email, and with neither the value stays null.
  OrderedJson chatgpt = nullptr;
  if (settings.chatgpt)
    if (auto email = chatgpt_email(settings.chatgpt->id_token); !email.empty()) chatgpt = email;
  if (chatgpt.is_null() && codex_email && !codex_email->empty()) chatgpt = *codex_email;

  OrderedJson addresses = OrderedJson::array();
  // Built with the port in the settings copy; the server's own state isn't asked.
  for (const auto& row : lan_addresses(platform::ipv4_addresses(), settings.port))
    addresses.push_back(OrderedJson{{"url", row.url}, {"label", row.label}});

  std::string server;
  {
    std::lock_guard lock(state.server_mutex);
    server = state.server.status;
  }
  OrderedJson models = OrderedJson::array();
  {
    std::lock_guard lock(state.models_mutex);
    // The rows are copied out under the lock, because the list must not change while the loop
    // walks it.
    for (const auto& m : state.models)
      models.push_back(OrderedJson{{"id", m.id}, {"backend", m.backend}, {"name", m.name}, {"enabled", m.enabled}});
  }
  OrderedJson backends = OrderedJson::object();
  {
    std::lock_guard lock(state.backends_mutex);
    for (const auto& [id, text] : state.backends) backends[id] = text;
  }

  // Used twice below. keep_running is true when either the setting or the probed task says so, and
  // a probe without an answer counts as no. The same probes feed the "has" entry.
  const auto probes = last_agent_probes();
  OrderedJson api_keys = OrderedJson::object();
  // Copied from the map as it is, so only providers with a stored entry appear. OpenAI's key has
  // its own field in the view.
  for (const auto& [provider, key] : settings.api_keys) api_keys[provider] = key;

  // The larger parts are moved in, so none of them may be read after this. The statuses and the
  // settings copy are only read.
  OrderedJson view = {
      {"port", settings.port},
      {"access_code", settings.access_code},
      {"openai_key", settings.openai_key},
      {"api_keys", std::move(api_keys)},
      {"custom_url", settings.custom_url},
      {"extra_models", settings.extra_models},
      {"ollama_url", settings.ollama_url},
      {"use_openai", settings.use_openai},
      {"use_ollama", settings.use_ollama},
      {"use_chatgpt", settings.use_chatgpt},
      {"use_bridge", settings.use_bridge},
      {"bridge_url", settings.bridge_url},
      {"bridge_status", bridge},
      {"pc_id", settings.pc_id},
      {"email", settings.email},
      {"account_email", settings.account_email},
      {"use_claude_desktop", settings.use_claude_desktop},
      {"claude_reply_dir", reply_dir.string()},
      {"claude_cli_dir", settings.claude_cli_dir},
      {"keep_text_copies", settings.keep_text_copies},
      {"chats_dir", chats_dir.string()},
      {"require_2fa", settings.require_2fa},
      {"devices", std::move(devices)},
      {"chatgpt_email", std::move(chatgpt)},
      {"addresses", std::move(addresses)},
      {"server", server},
      {"models", std::move(models)},
      {"backends", std::move(backends)},
      {"autostart", platform::autostart_enabled()},
      {"keep_running", settings.keep_running || probes.keep_running_task.value_or(false)},
      {"version", TOVAN_VERSION},
      {"pc_name", platform::computer_name()},
      {"has", agents_on_pc(settings, probes, codex_email && !codex_email->empty(),
                           platform::desktop()->drives_windows())},
      // The maker's web-app address, which Settings opens and shares.
      {"website", service_url("webapp")},
  };
  return compact_json(view);
}

// No error to pass on: the view is a plain string, which becomes a successful result.
CommandResult cmd_get_state(AppState& state, const CommandArgs&) { return state_view_json(state); }

}  // namespace tovan
