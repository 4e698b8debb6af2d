/*
 * Keeps two JSON maps on disk with a copy of each in memory, and a table of running processes in
 * memory only. A lookup or save finds the store's path, takes that map's mutex, lets load fill the
 * memory copy if the path is new, and then works on that copy. The process table has a mutex of
 * its own, held while a process is started, marked finished or signalled. A run goes through
 * begin_codex_run, add_codex_run_key, finish_codex_run before reaping, and then
 * remove_codex_run_keys.
 */
#include "bridges/codex/codex_stores.h"

#include <map>
#include <mutex>

#include "bridges/codex/codex_locations.h"
#include "core/fast_json.h"
#include "core/json_fields.h"
#include "core/log.h"
#include "core/store.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace tovan::codex {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// One store's map in memory, loaded from the folder it was read from; a
// different folder (tests, a changed data folder) loads again.
struct KeptMap {
  std::mutex mutex;
  // Path that value was loaded from; empty until the first load.
  std::optional<fs::path> file;
  json value = json::object();
  bool bad = false;  // the file failed to parse: kept aside before the next save
};

KeptMap& sessions_map() {
  static KeptMap m;
  return m;
}
KeptMap& run_state_map() {
  static KeptMap m;
  return m;
}

std::expected<fs::path, std::string> store_file(const char* name) {
  auto dir = codex_store_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / name;
}

// Under the map's lock.
void load(KeptMap& m, const fs::path& file, bool text_values) {
  // Only the path is compared, so a file is read once and later calls answer from memory.
  if (m.file == file) return;
  m.file = file;
  m.value = json::object();
  m.bad = false;
  auto bytes = platform::read_file_if_present(file);
  if (!bytes || !*bytes) return;
  auto parsed = read_other_json(**bytes);
  bool ok = parsed && parsed->is_object();
  // One value that is not a string rejects the whole file: {"a":"x","b":5} gives an empty map
  // marked bad.
  if (ok && text_values)
    for (const auto& [key, value] : parsed->items()) ok = ok && value.is_string();
  if (ok)
    m.value = std::move(*parsed);
  else
    m.bad = true;
}

// Under the map's lock: writes the changed copy, and only then keeps it.
std::optional<std::string> save(KeptMap& m, json copy) {
  StoreFile store(*m.file);
  auto held = store.lock();
  // Must come before store.save, which puts the new content in the file's place.
  if (m.bad) store.keep_bad_copy(held);
  if (auto dir = m.file->parent_path(); !platform::is_dir(dir))
    if (auto made = platform::create_private_dir(dir); !made) return made.error().system_text();
  auto saved = store.save(held, compact_json(copy));
  if (!saved) return saved.error().system_text();
  m.value = std::move(copy);
  // Cleared only after a successful write, so a failed save leaves the next one to keep the bad
  // file aside.
  m.bad = false;
  return std::nullopt;
}

std::mutex& runs_mutex() {
  static std::mutex m;
  return m;
}
// Several keys can share one slot, so a finish or a stop through one key holds for the others.
std::map<std::string, std::shared_ptr<CodexRunSlot>, std::less<>>& runs() {
  static std::map<std::string, std::shared_ptr<CodexRunSlot>, std::less<>> table;
  return table;
}

}  // namespace

std::expected<fs::path, std::string> codex_store_dir() {
  if (auto dir = data_dir()) return *dir;
  // Never a folder other users share.
  return platform::private_scratch_dir(k_app_identifier);
}

std::optional<std::string> rollout_stamp(const fs::path& path) {
  auto info = platform::file_info(path, false);
  if (!info || info->modified_ns < 0) return std::nullopt;
  // A 2048-byte file modified at 1700000000000000000 ns gives "2048:1700000000000000000"; a change
  // of size or time gives another stamp.
  return std::to_string(info->size) + ":" + std::to_string(info->modified_ns);
}

std::optional<std::string> codex_session_of(const std::string& chat_key) {
  auto file = store_file("codex-sessions.json");
  if (!file) return std::nullopt;
  auto& m = sessions_map();
  std::lock_guard lock(m.mutex);
  load(m, *file, true);
  auto it = m.value.find(chat_key);
  if (it == m.value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> save_codex_sessions(const std::string& chat_key, const std::string& session_id) {
  auto file = store_file("codex-sessions.json");
  if (!file) return file.error();
  auto& m = sessions_map();
  std::lock_guard lock(m.mutex);
  load(m, *file, true);
  json copy = m.value;
  copy[chat_key] = session_id;
  return save(m, std::move(copy));
}

// The stamp is taken here, which ties the outcome to the rollout as it is at this moment. Nothing
// is returned both after a save and when there was no rollout to stamp, so callers can't tell the
// two apart.
std::optional<std::string> save_codex_run_state(const std::string& session_id, const std::string& error) {
  auto rollout = find_rollout(codex_home(), session_id);
  if (!rollout) return std::nullopt;
  auto stamp = rollout_stamp(*rollout);
  if (!stamp) return std::nullopt;
  auto file = store_file("codex-run-state.json");
  if (!file) return file.error();
  auto& m = run_state_map();
  std::lock_guard lock(m.mutex);
  // The values here are objects; asking for text values would mark this store's own files as bad.
  load(m, *file, false);
  json copy = m.value;
  // Keys sort as written: "error", then "stamp".
  copy[session_id] = json{{"error", error}, {"stamp", *stamp}};
  return save(m, std::move(copy));
}

std::optional<json> codex_run_state_of(const std::string& session_id) {
  auto file = store_file("codex-run-state.json");
  if (!file) return std::nullopt;
  auto& m = run_state_map();
  std::lock_guard lock(m.mutex);
  load(m, *file, false);
  auto it = m.value.find(session_id);
  if (it == m.value.end()) return std::nullopt;
  return *it;
}

// The check, the start and the insert share one lock, so two callers can't both start a run for
// one key. start must not call this table's functions, because the mutex is not recursive. If it
// fails, the table stays unchanged.
std::expected<std::shared_ptr<CodexRunSlot>, std::string> begin_codex_run(
    const std::string& key, const std::function<std::expected<pid_t, std::string>()>& start) {
  std::lock_guard lock(runs_mutex());
  if (runs().contains(key)) return std::unexpected(std::string(k_already_working));
  auto pid = start();
  if (!pid) return std::unexpected(pid.error());
  auto slot = std::make_shared<CodexRunSlot>();
  slot->pid = *pid;
  runs().insert_or_assign(key, slot);
  return slot;
}

void add_codex_run_key(const std::string& key, const std::shared_ptr<CodexRunSlot>& slot) {
  std::lock_guard lock(runs_mutex());
  runs().insert_or_assign(key, slot);
}

// The keys stay in the table: from here stop_codex_run returns false, while codex_run_active stays
// true until the keys are removed.
void finish_codex_run(const std::shared_ptr<CodexRunSlot>& slot) {
  std::lock_guard lock(runs_mutex());
  slot->finished = true;
}

// Slots are compared by pointer. If run B has taken over a session id that run A added, A's
// cleanup leaves B's entry in place.
void remove_codex_run_keys(const std::vector<std::string>& keys, const std::shared_ptr<CodexRunSlot>& slot) {
  std::lock_guard lock(runs_mutex());
  for (const auto& key : keys)
    if (auto it = runs().find(key); it != runs().end() && it->second == slot) runs().erase(it);
}

bool codex_run_active(const std::string& key) {
  std::lock_guard lock(runs_mutex());
  return runs().contains(key);
}

bool stop_codex_run(const std::string& key) {
  std::lock_guard lock(runs_mutex());
  auto it = runs().find(key);
  if (it == runs().end() || it->second->finished) return false;
  // Signalled under the lock: the run marks itself finished under it before
  // reaping, so this process id is still its own.
  return kill_process_tree(it->second->pid);
}

}  // namespace tovan::codex
