#pragma once
// devices.json: the devices the request guard has seen, and the unlinked ids
// it refuses. The store lives in memory for the run (loaded once, changed
// under its lock, written through), so the guard reads no file; an unlink can
// never be undone by an overlapping request.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/state.h"

namespace tovan {

struct SeenDevice {
  std::string id;
  std::string name;
  int64_t first_seen = 0;
  int64_t last_seen = 0;
  std::vector<std::string> old_ids;
  bool operator==(const SeenDevice&) const = default;
};

struct DeviceStore {
  std::vector<SeenDevice> devices;
  std::vector<std::string> blocked;
  bool operator==(const DeviceStore&) const = default;
};

inline constexpr size_t k_devices_kept = 50;
inline constexpr size_t k_blocked_kept = 200;
inline constexpr int64_t k_device_quiet_ms = 30'000;

std::filesystem::path devices_path(const std::filesystem::path& settings_path);
// The file as it is now. A missing or unreadable file reads as the empty
// store; a damaged one is kept as ".bad" and gives what it still holds (every
// whole record and blocked id before the damage, and a blocked list that still
// reads after it). Records may also be arrays of their values in field order.
DeviceStore load_device_store(const std::filesystem::path& settings_path);
std::string device_store_text(const DeviceStore& store);
// Replaces the store in memory and writes it; the failure comes back.
std::expected<void, std::string> save_device_store(AppState& state, const DeviceStore& store);
std::vector<SeenDevice> devices_newest_first(const std::filesystem::path& settings_path);
// Shows each device, newest first, to visit, under the store's shared lock
// (visit takes no other lock and doesn't touch the store): the list without a
// copy of every record.
void visit_devices_newest_first(const std::filesystem::path& settings_path,
                                const std::function<void(const SeenDevice&)>& visit);

// The store in memory is loaded on first use; the guard loads it on the
// blocking pool first so that no request thread reads the file.
bool devices_loaded(const std::filesystem::path& settings_path);
void load_devices(const std::filesystem::path& settings_path);
// Returns once the writes left behind so far have been tried. The program's
// orderly stop finishes them through flush_kept_stores.
void wait_for_device_writes(const std::filesystem::path& settings_path);

struct Pruned {
  std::vector<std::string> ids;
  std::optional<int64_t> earliest_first_seen;
};
// Removes the other records that carry this name; never the record of the id.
Pruned prune_devices(std::vector<SeenDevice>& devices, const std::string& id, const std::string& name);

// Unlinks a device: removes its record and blocks its ids. Its name, or
// nothing when no record has that id; an error when the store could not be
// read (nothing changes) or saved (the device stays blocked for this run and
// the next change writes it again).
std::expected<std::optional<std::string>, std::string> block_device(AppState& state, const std::string& id);
bool device_is_blocked(AppState& state, const std::string& id);
// The request guard's record of a device that passed its checks: changed in
// memory, written behind the request (a failed write is logged once and
// retried with the next change).
// owner, when the state is shared, keeps a late failure from reaching a state
// that is gone; without it the state must outlive the write.
void record_device(AppState& state, const std::string& id, const std::optional<std::string>& name,
                   std::weak_ptr<AppState> owner = {});

}  // namespace tovan
