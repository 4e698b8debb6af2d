#include "app/startup.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "app/keep_running.h"
#include "app/update.h"
#include "bridges/claude/claude_code.h"
#include "bridges/codex/codex_runner.h"
#include "bridges/desktop/cursor_chat.h"
#include "bridges/claude/claude_send.h"
#include "chats/text_copies.h"
#include "core/async.h"
#include "core/codes.h"
#include "core/identity.h"
#include "core/store.h"
#include "core/log.h"
#include "core/settings.h"
#include "models/agent_probes.h"
#include "models/models.h"
#include "platform/keep_running.h"
#include "peers/bridge.h"
#include "platform/system.h"
#ifdef TOVAN_TEST_HOOKS
#include "core/services.h"
#include "platform/simulated_desktop.h"
#endif
#include "server/server.h"

namespace tovan {

std::shared_ptr<AppState> build_state(const std::filesystem::path& data_folder,
                                      std::function<void(const std::string&, const std::string&)> emit_event) {
  const auto settings_path = data_folder / k_settings_file_name;
  // Before any store is read: one running copy at a time, so every temporary
  // file of the stores' naming here is a leftover of a stop half way.
  size_t leftovers = remove_leftover_store_temps(data_folder);
  leftovers += remove_leftover_store_temps(data_folder / "chats");
  if (leftovers) file_log("info", fmt::format("Removed {} temporary files left by an earlier stop.", leftovers));
  auto loaded = load_settings(settings_path);
  const auto reconciled = reconcile_identity(loaded.settings, load_identity(data_folder), loaded.file_has_access_code);
  bool identity_on_disk = true;
  if (reconciled.write) {
    if (auto saved = save_identity(data_folder, reconciled.on_disk); !saved) {
      file_log("err", saved.error());
      identity_on_disk = false;  // the next save tries again
    }
  }

  auto state = std::make_shared<AppState>();
  state->emit_event = std::move(emit_event);
  state->settings_path = settings_path;
  // What identity.json brought back did not go back to its default.
  for (const auto& key : reconciled.taken)
    if (auto it = std::find(loaded.defaulted.begin(), loaded.defaulted.end(), key); it != loaded.defaulted.end()) {
      loaded.defaulted.erase(it);
      loaded.restored.push_back(key);
    }
  const std::string damaged = damaged_settings_text(loaded);
  state->settings = std::move(loaded.settings);
  if (identity_on_disk) state->identity_written = reconciled.on_disk;
  // The file log alone would keep it from the user.
  if (!damaged.empty()) app_log(*state, "err", damaged);
  persist_settings(*state);
  return state;
}

void check_pc_id(AppState& state) {
  const auto machine_id = machine_pc_id();
  if (machine_id.empty() || !settings_snapshot(state).pc_id.empty()) return;
  std::string previous;
  {
    std::lock_guard lock(state.settings_mutex);
    previous = state.settings.pc_id;
    state.settings.pc_id = machine_id;
  }
  persist_settings(state);
  emit_state_changed(state);
  app_log(state, "info",
          previous.empty() ? fmt::format("This PC is now known as {}", machine_id)
                           : fmt::format("This PC is now known as {} (was {}; it still answers to that)", machine_id,
                                         previous));
}

namespace {

// A newcomer's first chat would only hear that no model is known: the first
// refresh says where backends are switched on when none answers.
Task<void> first_model_refresh(std::shared_ptr<AppState> state) {
  const auto list = co_await gather_models(state);
  if (std::none_of(list.begin(), list.end(), [](const ModelEntry& e) { return e.enabled; }))
    app_log(*state, "info", k_no_backend_text);
}

}  // namespace

void start_background_work(const std::shared_ptr<AppState>& state) {
  restart_server(state);
  start_bridge(state);
  spawn_task(text_copies_task(state));
  start_keep_running_check(state);
  set_keep_running_query([] {
    auto answer = platform::check_keep_running();
    return answer && *answer == "yes";
  });
  probe_agents_after_refreshes();
  start_agent_probes(state);
  spawn_task(update_loop(state));
  spawn_task(first_model_refresh(state));
}

void setup_app(App& app, const std::vector<std::string>& argv_with_program) {
  auto base = platform::appdata_dir();
  if (!base) throw std::runtime_error("error while running Tovan Desktop: the application data folder is unknown");
  record_data_dir(*base / k_app_identifier);
  const auto folder = *data_dir();
#ifdef TOVAN_TEST_HOOKS
  // End-to-end tests drive other programs' windows on a scripted desktop.
  if (auto scene = test_override_text("desktop_scene")) {
    if (auto used = platform::use_desktop_scene(*scene); !used) {
      std::fprintf(stderr, "Tovan Desktop can't start: %s\n", used.error().c_str());
      throw std::runtime_error("error while running Tovan Desktop: " + used.error());
    }
  }
#endif

  start_runtime();
  auto state = build_state(folder, [&shell = app.shell](const std::string& name, const std::string& payload) {
    shell.emit(name, payload);
  });
  state->request_exit = [&shell = app.shell](int code) { shell.request_exit(code); };
  manage_state(state);
  check_pc_id(*state);
  register_claude_code_backend();
  codex::register_codex_backend();
  cursor::register_cursor_backend();
  register_claude_desktop_backend();
  start_background_work(state);

  app.shell.set_tray(tray_model());
  if (!started_minimized(argv_with_program)) {
    show_main_window(app);
  } else {
    // No window, so no address: say how to get one.
    std::fputs("Tovan Desktop runs without its window. Start it again (without --minimized) to get the "
               "window's address.\n",
               stdout);
    std::fflush(stdout);
  }
}

}  // namespace tovan
