#pragma once
// The shared state of the running program, reached by every window command,
// route handler and background task through shared ownership.
#include <atomic>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/http_client.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/settings.h"

namespace tovan {

class FifoLock;

// One entry of the model list.
struct ModelEntry {
  std::string id;  // backend and model joined by "/"
  std::string backend;
  std::string name;
  bool enabled = false;
  bool operator==(const ModelEntry&) const = default;
};

// A one-shot stop signal: firing it runs the callbacks once.
class StopSignal {
 public:
  void fire();
  bool fired() const;
  // Runs at once when already fired.
  void on_fire(std::function<void()> callback);

 private:
  mutable std::mutex mutex_;
  bool fired_ = false;
  std::vector<std::function<void()>> callbacks_;
};

struct ServerSlot {
  std::string status;
  std::shared_ptr<StopSignal> shutdown;  // of the listener that runs now
};

inline constexpr size_t k_log_ring_limit = 300;

struct AppState {
  AppState();
  ~AppState();

  // Sends a named event with a JSON payload to the window (may be empty).
  std::function<void(const std::string& name, const std::string& payload_json)> emit_event;
  // Asks the window toolkit's run loop to end with the exit code (orderly exit).
  std::function<void(int exit_code)> request_exit;
  std::filesystem::path settings_path;

  std::mutex settings_mutex;
  Settings settings;

  std::mutex models_mutex;
  std::vector<ModelEntry> models;
  std::mutex backends_mutex;
  std::map<std::string, std::string> backends;

  std::mutex log_mutex;
  std::deque<LogEntry> log_ring;

  std::mutex server_mutex;
  ServerSlot server;

  std::mutex bridge_status_mutex;
  std::string bridge_status;

  HttpClientConfig http_client;  // the shared client: 20 s connect limit, no overall one
  std::atomic<uint64_t> bridge_generation{0};
  std::unique_ptr<FifoLock> refresh_lock;

  std::mutex totp_mutex;
  std::optional<std::string> pending_totp_secret;

  // What identity.json last held, so a save rewrites it when it must.
  std::mutex identity_mutex;
  std::optional<Identity> identity_written;
  // Serialises saves so settings.json always ends up with the newest record.
  std::mutex save_mutex;

  std::filesystem::path data_dir() const { return settings_path.parent_path(); }
};

// A copy of the live settings, taken under the settings lock.
Settings settings_snapshot(AppState& state);
// Writes the live settings to settings.json (and identity.json when its three
// values changed) and refreshes picked_claude_accounts. A failure is logged
// and comes back; the live settings keep the change either way.
std::expected<void, std::string> persist_settings(AppState& state);
// The one sentence a caller answers with when its change could not be saved
// (the running program keeps it until it ends).
std::string unsaved_change_text(std::string_view save_error);
// Tells the window to reload its state.
void emit_state_changed(AppState& state);
// Changes the settings under the lock, then saves and announces them; the
// save's failure comes back.
std::expected<void, std::string> change_settings(AppState& state, const std::function<void(Settings&)>& change);

// Writes the line to the file log, keeps it in the ring and sends it to the window.
void app_log(AppState& state, std::string_view kind, std::string_view text);
// The same, with another text for the file log (a refusal names its caller
// there, while the activity log keeps the text the window shows).
void app_log(AppState& state, std::string_view kind, std::string_view text, std::string_view file_text);
std::vector<LogEntry> log_ring_copy(AppState& state);
void clear_log_ring(AppState& state);

// The shared state handed to every window command; the first registration wins.
void manage_state(std::shared_ptr<AppState> state);
std::shared_ptr<AppState> managed_state();

// Claude Desktop accounts whose chats are listed, refreshed at each save.
std::vector<std::string> picked_claude_accounts();

}  // namespace tovan
