/*
 * Builds the shared state from the stores on disk and starts what runs beside the window.
 * setup_app drives it: it records the data folder, starts the runtime, gets the state from
 * build_state, registers the backends and only then starts the background work. The window's side
 * comes in as a callback, and showing the window and printing the banner come last. The spawned
 * tasks take the state as a shared_ptr, so it lives on after setup_app returns.
 */
#include "app/startup.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "app/keep_running.h"
#include "app/update.h"
#include "bridges/claude/claude_code.h"
#include "bridges/codex/codex_history.h"
#include "histories/transcript_reader.h"
#include "bridges/codex/codex_runner.h"
#include "bridges/codex/codex_thread.h"
#include "bridges/desktop/cursor_chat.h"
#include "bridges/claude/claude_send.h"
#include "chats/chat_writer.h"
#include "chats/text_copies.h"
#include "core/async.h"
#include "core/codes.h"
#include "core/identity.h"
#include "core/store.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "models/agent_probes.h"
#include "models/chat_backends.h"
#include "models/attachments.h"
#include "models/models.h"
#include "platform/keep_running.h"
#include "peers/bridge.h"
#include "platform/desktop.h"
#include "platform/network.h"
#include "platform/system.h"
#ifdef TOVAN_TEST_HOOKS
#include "core/services.h"
#include "platform/simulated_desktop.h"
#endif
#include "server/deliveries.h"
#include "server/server.h"

namespace tovan {

std::shared_ptr<AppState> build_state(const std::filesystem::path& data_folder,
                                      std::function<void(const std::string&, const std::string&)> emit_event) {
  const auto settings_path = data_folder / k_settings_file_name;
  // Before any store is read: one running copy at a time, so every temporary
  // file of the stores' naming here is a leftover of a stop half way.
  // Chat files whose end a stop left half rewritten are mended from their journals first.
  if (const size_t mended = chats::finish_chat_file_rewrites(data_folder / "chats"))
    file_log("info", fmt::format("Finished rewriting {} chat files left half written by an earlier stop.", mended));
  size_t leftovers = remove_leftover_store_temps(data_folder);
  leftovers += remove_leftover_store_temps(data_folder / "chats");
  if (leftovers) file_log("info", fmt::format("Removed {} temporary files left by an earlier stop.", leftovers));
  auto loaded = load_settings(settings_path);
  // The result has three parts used below: write says whether identity.json has to be saved,
  // on_disk is the content it should then have, and taken lists the settings keys whose values
  // came from it.
  const auto reconciled = reconcile_identity(loaded.settings, load_identity(data_folder), loaded.file_has_access_code);
  // Stays true when no write was needed, since the file is then taken to hold on_disk already.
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
      // The key moves from one list to the other before damaged_settings_text reads them, so the
      // text is built from the corrected lists. A taken key that had not been defaulted is left
      // out of both steps.
      loaded.defaulted.erase(it);
      loaded.restored.push_back(key);
    }
  // Has to be built before the next line moves the settings out of loaded.
  const std::string damaged = damaged_settings_text(loaded);
  state->settings = std::move(loaded.settings);
  // After a failed write this stays unset, so a later save doesn't take identity.json for up to
  // date.
  if (identity_on_disk) state->identity_written = reconciled.on_disk;
  // The file log alone would keep it from the user.
  if (!damaged.empty()) app_log(*state, "err", damaged);
  persist_settings(*state);
  return state;
}

void check_pc_id(AppState& state) {
  // Known already: the machine id is not read at all.
  if (!settings_snapshot(state).pc_id.empty()) return;
  const auto machine_id = machine_pc_id();
  // Without a machine id the setting stays empty, and the next start tries again.
  if (machine_id.empty()) return;
  std::string previous;
  {
    // The lock covers only the exchange of the two ids; saving, the event and the activity line
    // follow once it is released. The previous id is read again here because the earlier snapshot
    // was taken under no lock that still holds.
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

std::string no_backend_text(bool drives_windows) {
  std::vector<std::string_view> providers;
  // "custom" is left out because the sentence below describes it separately, together with its
  // custom_url.
  for (const auto& row : chat_backend_table())
    if (row.kind == BackendKind::api_provider && row.id != "custom") providers.push_back(row.id);
  std::string keys;
  // Joins the names as a sentence would: one gives "a", two give "a or b", three give "a, b or c".
  for (size_t i = 0; i < providers.size(); ++i)
    keys += fmt::format("{}{}", i == 0 ? "" : i + 1 == providers.size() ? " or " : ", ", providers[i]);
  std::string text = fmt::format(
      "No AI backend is ready to answer yet. Set one up in settings.json in the data folder while Tovan Desktop is "
      "stopped: an OpenAI key (openai_key), an API key in api_keys under {}, an OpenAI-compatible server "
      "(custom_url, its key if it needs one in api_keys under custom), or Ollama running at ollama_url (use_ollama); "
      "or install Claude Code (claude) or the Codex CLI (codex)",
      keys);
  // The text so far has no full stop, so this can still be added as one more alternative; the next
  // line closes the sentence.
  if (drives_windows) text += "; or open Claude Desktop (use_claude_desktop) or Cursor";
  text += ". A ChatGPT sign-in isn't offered in the window yet.";
  return text;
}

// One ready backend is enough for nullopt. An empty map has none, so it gives the text as well.
std::optional<std::string> no_backend_line(const std::map<std::string, std::string>& statuses, bool drives_windows) {
  for (const auto& [backend, status] : statuses)
    if (status_means_ready(status)) return std::nullopt;
  return no_backend_text(drives_windows);
}

std::string start_banner(uint16_t port, const std::vector<platform::LanAddress>& lan,
                         const std::filesystem::path& data_folder) {
  std::string out = "The phone connects to this PC at (OpenAI-compatible base address, with the access code):\n";
  for (const auto& row : lan) out += fmt::format("  {}  {}\n", row.url, row.label);
  if (lan.empty()) out += "  (no network address: the phone can't reach this PC over a network now)\n";
  out += fmt::format("  http://127.0.0.1:{}/v1  this PC only\n", port);
  out += fmt::format("Port {}. Data folder: {}\n", port, data_folder.string());
  out += fmt::format("The access code is kept in {} (\"access_code\").\n", (data_folder / k_settings_file_name).string());
  return out;
}

namespace {

// A newcomer's first chat would only hear that no model is known: the first
// refresh says where backends are switched on when none answers.
Task<void> first_model_refresh(std::shared_ptr<AppState> state) {
  // The statuses are read only after the refresh has finished; before it they would say nothing
  // about which backends answer.
  co_await gather_models(state);
  std::map<std::string, std::string> statuses;
  {
    // Copied under the lock, so the lock isn't held while the line is built and logged.
    std::lock_guard lock(state->backends_mutex);
    statuses = state->backends;
  }
  if (auto line = no_backend_line(statuses, platform::desktop()->drives_windows())) app_log(*state, "info", *line);
}

void print_banner(AppState& state) {
  const auto port = settings_snapshot(state).port;
  const auto text = start_banner(port, platform::lan_addresses(platform::ipv4_addresses(), port), state.data_dir());
  std::fputs(text.c_str(), stdout);
  // Output that goes to a pipe or file is usually buffered in full, so without the flush the
  // banner could stay unseen while the program runs.
  std::fflush(stdout);
}

}  // namespace

void start_background_work(const std::shared_ptr<AppState>& state) {
  restart_server(state);
  start_bridge(state);
  // The folder is worked out from the state at each call, not fixed here at start.
  CopiesFolder copies_folder = [](AppState& s) { return chats_text_dir(attachments_dir(s)); };
  spawn_task(text_copies_task(state, std::move(copies_folder)));
  start_keep_running_check(state);
  // A failed check answers false, the same as any answer other than "yes".
  set_keep_running_query([] {
    auto answer = platform::check_keep_running();
    return answer && *answer == "yes";
  });
  probe_agents_after_refreshes();
  start_agent_probes(state);
  spawn_task(update_loop(state));
  spawn_task(first_model_refresh(state));
}

void setup_app(App& app, const std::vector<std::string>& argv_with_program, const std::function<void()>& window_side) {
  auto base = platform::appdata_dir();
  if (!base) throw std::runtime_error("error while running Tovan Desktop: the application data folder is unknown");
  // Has to come before data_dir() is dereferenced on the next line, as this call records the
  // folder that it returns.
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

  // Started before build_state and before any task is spawned by start_background_work.
  start_runtime();
  // What the bounded readers' caches hold goes beside the resident size in
  // the line written whenever memory is handed back.
  add_cache_to_memory_report("Claude Code transcripts", histories::transcript_cache_bytes);
  add_cache_to_memory_report("Codex histories", codex::codex_history_cache_bytes);
  add_cache_to_memory_report("Codex threads", codex::codex_thread_cache_bytes);
  // The callback refers to app.shell, so the App has to outlive every use of the state. run_main
  // keeps it as a local until the run loop returns, and main then ends the process with std::_Exit
  // while tasks may still run.
  auto state = build_state(folder, [&shell = app.shell](const std::string& name, const std::string& payload) {
    shell.emit(name, payload);
  });
  // Set before update_loop is spawned: end_program uses it to ask the run loop to stop, and ends
  // the process directly when it is empty.
  state->request_exit = [&shell = app.shell](int code) { shell.request_exit(code); };
  manage_state(state);
  // Done before the server starts, so the server doesn't begin with an empty id when this machine
  // can supply one.
  check_pc_id(*state);
  // The backends and deliveries are registered before the background work, which starts the server
  // and the first model refresh.
  register_claude_code_backend();
  codex::register_codex_backend();
  cursor::register_cursor_backend();
  register_claude_desktop_backend();
  register_queue_deliveries();
  start_background_work(state);
  // run_main's callback fills app.context and starts the window front, so it has to run before
  // show_main_window below.
  window_side();

  app.shell.set_tray(tray_model());
  start_tray_icon(app);
  if (!started_minimized(argv_with_program)) {
    show_main_window(app);
    print_banner(*state);
  } else {
    print_banner(*state);
    // No window, so no address: say how to get one.
    std::fputs("Tovan Desktop runs without its window. Start it again (without --minimized) to get the "
               "window's address.\n",
               stdout);
    std::fflush(stdout);
  }
}

}  // namespace tovan
