#include "core/state.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/store.h"
#include "core/text_utils.h"
#include "platform/files.h"

namespace tovan {

void StopSignal::fire() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex_);
    if (fired_) return;
    fired_ = true;
    callbacks.swap(callbacks_);
  }
  for (auto& cb : callbacks) cb();
}

bool StopSignal::fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

void StopSignal::on_fire(std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    if (!fired_) {
      callbacks_.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

AppState::AppState() : refresh_lock(std::make_unique<FifoLock>()) {}
AppState::~AppState() = default;

namespace {
std::mutex g_managed_mutex;
std::shared_ptr<AppState> g_managed;
std::mutex g_picked_mutex;
std::vector<std::string> g_picked;
}  // namespace

void manage_state(std::shared_ptr<AppState> state) {
  std::lock_guard lock(g_managed_mutex);
  if (!g_managed) g_managed = std::move(state);
}

std::shared_ptr<AppState> managed_state() {
  std::lock_guard lock(g_managed_mutex);
  return g_managed;
}

std::vector<std::string> picked_claude_accounts() {
  std::lock_guard lock(g_picked_mutex);
  return g_picked;
}

Settings settings_snapshot(AppState& state) {
  std::lock_guard lock(state.settings_mutex);
  return state.settings;
}

namespace {

// The file is a plain file of this user's alone that holds exactly these bytes.
bool settings_file_holds(const StoreFile& store, std::string_view text) {
  const auto info = platform::file_info(store.path(), false);
  if (!info || info->kind != platform::FileKind::file || (info->mode & 077) != 0 || info->size != text.size())
    return false;
  const auto now = store.read();
  return now && *now && **now == text;
}

}  // namespace

std::expected<void, std::string> persist_settings(AppState& state) {
  // One save at a time, each writing the record as it stands when it starts,
  // so the newest record is always the last one written.
  std::lock_guard save(state.save_mutex);
  const Settings snapshot = settings_snapshot(state);
  {
    std::vector<std::string> picked;
    if (!snapshot.claude_accounts_picked.empty())
      picked = snapshot.claude_accounts_picked;
    else if (!snapshot.claude_account.empty())
      picked = {snapshot.claude_account};
    std::lock_guard lock(g_picked_mutex);
    g_picked = std::move(picked);
  }
  auto failed = [&](std::string text) -> std::expected<void, std::string> {
    app_log(state, "err", text);
    return std::unexpected(std::move(text));
  };
  if (auto made = platform::create_private_dir(state.settings_path.parent_path()); !made)
    return failed(std::move(made.error().text));
  std::string text;
  try {
    text = settings_json_text(snapshot);
  } catch (const std::exception& e) {
    return failed(std::string("Couldn't save settings.json: ") + e.what());
  }
  {
    const StoreFile store(state.settings_path);
    const auto held = store.lock();
    // Every start and every model refresh saves the settings, mostly unchanged:
    // a file that already holds these bytes, private to the user, stays as it
    // is, which spares the start its slowest step (the flush to disk).
    if (!settings_file_holds(store, text))
      if (auto saved = store.save(held, text); !saved) return failed(std::move(saved.error().text));
  }

  // identity.json follows the settings' id, secret and access code, so a lost
  // settings.json never brings back a code the user replaced.
  std::lock_guard identity(state.identity_mutex);
  if (!state.identity_written || identity_changed(snapshot, *state.identity_written)) {
    const auto fresh = identity_of(snapshot);
    if (auto saved = save_identity(state.data_dir(), fresh); !saved) return failed(std::move(saved.error()));
    state.identity_written = fresh;
  }
  return {};
}

std::string unsaved_change_text(std::string_view save_error) {
  std::string text = "The change wasn't saved (";
  text.append(save_error);
  while (!text.empty() && text.back() == '.') text.pop_back();
  text += ").";
  return text;
}

void emit_state_changed(AppState& state) {
  if (state.emit_event) state.emit_event("state-changed", "null");
}

std::expected<void, std::string> change_settings(AppState& state, const std::function<void(Settings&)>& change) {
  {
    std::lock_guard lock(state.settings_mutex);
    change(state.settings);
  }
  auto saved = persist_settings(state);
  emit_state_changed(state);
  return saved;
}

namespace {
// Characters of one activity-log entry and of its file-log line: a caller's
// text quoted in a message cannot make an entry large.
constexpr size_t k_log_entry_limit = 2'000;
}  // namespace

void app_log(AppState& state, std::string_view kind, std::string_view text) { app_log(state, kind, text, text); }

void app_log(AppState& state, std::string_view kind, std::string_view text, std::string_view file_text) {
  LogEntry entry{local_time_of_day(now_ms()), std::string(kind), clip_chars(text, k_log_entry_limit, "…")};
  file_log(kind, clip_chars(file_text, k_log_entry_limit, "…"));
  {
    std::lock_guard lock(state.log_mutex);
    state.log_ring.push_back(entry);
    while (state.log_ring.size() > k_log_ring_limit) state.log_ring.pop_front();
  }
  if (state.emit_event) state.emit_event("log", log_entry_json(entry));
}

std::vector<LogEntry> log_ring_copy(AppState& state) {
  std::lock_guard lock(state.log_mutex);
  return {state.log_ring.begin(), state.log_ring.end()};
}

void clear_log_ring(AppState& state) {
  std::lock_guard lock(state.log_mutex);
  state.log_ring.clear();
}

}  // namespace tovan
